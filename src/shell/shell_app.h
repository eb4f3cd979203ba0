// The program: one GTK application (single instance by its id; a second start shows the
// running window and ends), the window "main" with the embedded page, the setup step, the tray
// and the command bridge.
//
// run_shell runs on the main thread and does not return: the process ends with 0 after a quit
// request, within 5 s of it whatever the sync engine is doing (a run that has not stopped by
// then is cut off, as a kill would cut it), or 101 (message on standard error) when the start
// fails. Background threads are not all joined, so the end skips static destructors (they
// could run under a live thread).
// The command line is read first (shell/command_line.h): --help and --version answer and end
// with 0, any other argument ends with the usage on standard error and exit code 2, before
// anything is made or shown.
#pragma once

namespace vesperon {

[[noreturn]] void run_shell(int argc, char** argv);

}  // namespace vesperon
