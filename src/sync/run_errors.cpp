#include "sync/run_errors.h"

#include "cloud/status.h"

namespace vesperon {

void RunErrors::line(const std::string& where, const Error& error) {
  note(error);
  push_status_error(where, error.message);
}

void RunErrors::note(const Error& error) {
  if (error.kind == ErrorKind::not_connected) offline_ = true;
}

}  // namespace vesperon
