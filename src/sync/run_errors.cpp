#include "sync/run_errors.h"

#include "cloud/status.h"
#include "sync/run_flags.h"

namespace vesperon {

void RunErrors::line(const std::string& where, const Error& error) {
  note(error);
  // Once a quit is asked for, a failure is most likely its own doing (a transfer it cut); the
  // run is ending without a verdict, so it writes no line.
  if (QUIT_REQUESTED.load()) return;
  push_status_error(where, error.message);
}

void RunErrors::note(const Error& error) {
  if (error.kind == ErrorKind::not_connected) offline_ = true;
}

std::string shown_local_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vesperon
