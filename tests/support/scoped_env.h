// Sets (or unsets, with nullopt) an environment variable for the life of the object, then puts
// back what was there. The environment is process-wide: set it before the test's threads start.
#pragma once

#include <optional>
#include <string>

namespace vesperon::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vesperon::testing
