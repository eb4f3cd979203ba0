// A temporary home for tests that touch the program's folders: HOME and XDG_DATA_HOME point
// into a scratch folder (home/ and data/ below root()) for the life of the object and are put
// back afterwards. The rest of root() is free for the test (a service's data, files "outside").
//
// Set the environment before any thread of the test starts and let those threads end before
// the object goes; the environment is process-wide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/scratch_tree.h"

namespace vesperon::testing {

class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return scratch_.root(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path sync_folder() const { return home() / "Vesperon"; }
  std::filesystem::path app_folder() const { return data() / "VESPERON"; }

 private:
  ScratchTree scratch_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> data_env_;
};

}  // namespace vesperon::testing
