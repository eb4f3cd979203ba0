// System error texts as the user sees them: the system's message, a blank and the code in
// parentheses after "os error", e.g. "No such file or directory (os error 2)".
//
// Thread-safe (strerror_r). Never fails: an unknown code still gets the system's generic text.
#pragma once

#include <string>
#include <system_error>

#include "platform/result.h"

namespace vesperon {

// Text for an errno value.
std::string os_error_text(int errnum);

// Text for an error code from std::filesystem or similar. System and generic codes are errno
// values on this platform and read as os_error_text; codes of other categories give their own
// message with no number.
std::string io_error_text(const std::error_code& error);

// The error of a failed system call, worded as os_error_text words its errno value.
inline Error system_error(int errnum) { return make_error(os_error_text(errnum)); }

}  // namespace vesperon
