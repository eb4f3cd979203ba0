// Writing to a pipe whose reader has gone (`vesperon --help | true`) fails with EPIPE, as a
// write to a full device fails, instead of ending the process by SIGPIPE with 141: the program
// then answers the failed write with its own exit code.
//
// The signal gets a handler that does nothing rather than being ignored: an ignored signal stays
// ignored in every program this process starts (a file manager, a browser), a handled one goes
// back to its default there.
#pragma once

namespace vesperon {

// Call first thing in main, before other threads exist. Never fails in practice (sigaction of
// a valid signal); should it, the default stays.
void fail_writes_to_broken_pipes();

}  // namespace vesperon
