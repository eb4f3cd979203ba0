#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>

namespace vesperon::testing {

TempHome::TempHome() {
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::filesystem::create_directories(home());
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data().c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace vesperon::testing
