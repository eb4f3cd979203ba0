// A throwaway home for tests that touch the application or sync folder: HOME and XDG_DATA_HOME
// point into a fresh temporary directory for the life of the object and are restored after.
#pragma once

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <optional>
#include <string>

namespace vesperon::testing {

class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "vesperon-home-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error(
        "mkdtemp", std::error_code(errno, std::generic_category()));
    root_ = pattern;
    home_ = root_ / "home";
    data_ = root_ / "data";
    // Only home_ is created; data_ is left absent for the code under test to make.
    std::filesystem::create_directories(home_);
    // Saved before setenv so the destructor can put back the caller's values.
    save("HOME", saved_home_);
    save("XDG_DATA_HOME", saved_data_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", saved_home_);
    restore("XDG_DATA_HOME", saved_data_);
    std::error_code ignored;
    // Owner access is added back to the root before remove_all, and both report into ignored so
    // the destructor never throws.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path app_folder() const { return data_ / "VESPERON"; }
  std::filesystem::path sync_folder() const { return home_ / "Vesperon"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves slot empty, so restore unsets it instead of setting an empty
    // string.
    if (const char* value = ::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::filesystem::path root_, home_, data_;
  std::optional<std::string> saved_home_, saved_data_;
};

}  // namespace vesperon::testing
