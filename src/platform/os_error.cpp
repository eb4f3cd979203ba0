#include "platform/os_error.h"

#include <string.h>

namespace vesperon {

namespace {

// strerror_r comes in two shapes: GNU returns the text (maybe not in buf), XSI fills buf.
[[maybe_unused]] const char* message_of(const char* result, const char* /*buf*/) { return result; }
[[maybe_unused]] const char* message_of(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256] = {};
  const char* message = message_of(strerror_r(errnum, buf, sizeof buf), buf);
  std::string text = message != nullptr && *message != '\0' ? message : "Unknown error";
  text += " (os error ";
  text += std::to_string(errnum);
  text += ')';
  return text;
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace vesperon
