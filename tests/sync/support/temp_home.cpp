/*
 * Saves HOME and XDG_DATA_HOME, noting which were unset, and points them into the scratch folder;
 * the destructor sets saved values back and unsets the variables that were absent.
 */
#include "sync/support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

#include "cloud/folders.h"

namespace vesperon::testing {

TempHome::TempHome() {
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", root().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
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

void TempHome::sign_in() const {
  // A failed write throws std::runtime_error.
  if (!write_device_token(std::string(64, 'a'))) throw std::runtime_error("token not stored");
}

}  // namespace vesperon::testing
