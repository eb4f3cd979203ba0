// A temporary home for tests that touch the program's folders: HOME and XDG_DATA_HOME point
// into a scratch folder for the life of the object and are put back afterwards.
//
// Set the environment before any thread of the test starts and let those threads end before
// the object goes; the environment is process-wide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/support/scratch_tree.h"

namespace vesperon::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return scratch_.root(); }
  std::filesystem::path sync_folder() const { return root() / "Vesperon"; }
  std::filesystem::path app_folder() const { return root() / "data" / "VESPERON"; }
  // Stores a device token of the accepted form, so the program counts as signed in.
  void sign_in() const;

 private:
  ScratchTree scratch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vesperon::testing
