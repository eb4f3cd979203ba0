/*
 * Saves the variable's current value, then sets or unsets it; the destructor puts back the saved
 * value, or unsets the variable when it had none.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace vesperon::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vesperon::testing
