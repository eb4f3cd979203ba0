/*
 * Installs a do-nothing SIGPIPE handler, so a write to a pipe with no reader fails with EPIPE and
 * the process does not exit.
 */
#include "platform/broken_pipe.h"

#include <signal.h>

namespace vesperon {

namespace {
void ignore_signal(int /*number*/) {}
}  // namespace

void fail_writes_to_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vesperon
