/*
 * Creates the home folder, then points HOME and XDG_DATA_HOME into the scratch tree.
 */
#include "support/temp_home.h"

#include <filesystem>

namespace vesperon::testing {

TempHome::TempHome() {
  std::filesystem::create_directories(home());
  home_env_.emplace("HOME", home().string());
  data_env_.emplace("XDG_DATA_HOME", data().string());
}

}  // namespace vesperon::testing
