// vesperon-sync: one sync run with the program's own folders, device token and service origin,
// for the demo and for trying the engine without the window.
//
// Prints the final status as JSON on the standard output. Exit code 0 when the run finished
// (errors of single items included, they are in the status), 1 when the run ended with an
// error (printed on the standard error stream, as the sync worker reports it) or when the
// status, the help or the version could not be written out (a full device, a closed pipe), 2
// for a wrong command line (any argument it does not take, even beside --help or --version).
// Signed out, it ends before anything is made on disk.
//
// SIGTERM and SIGINT (Ctrl-C) end the run as Quit ends the program's: the transfers under way
// are cut, the run stops at its next safe point (each acknowledged transfer is recorded as it
// is answered), the status is printed, and the exit code is 128 plus the signal's number (143,
// 130). A run that has not stopped kStopLimit after the signal (a file system that stops
// answering) is cut off where it stands once the status is printed, as a kill would cut it.
// The signals are taken first thing in main; before that (while the dynamic loader maps and
// binds the libraries) a signal still ends the process at once, as it ends any program. For a
// signed-in user the status printed after a signal says signed in and the run stopped, also
// when the run was stopped before it began or was cut off.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/broken_pipe.h"
#include "platform/free_memory.h"
#include "platform/product.h"
#include "platform/utf8.h"
#include "sync/crash_point.h"
#include "sync/engine.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"

namespace {

constexpr const char* kUsage = R"(Usage: vesperon-sync [--user-asked] [--help] [--version]

Runs one sync of the sync folder ($HOME/Vesperon) with the cloud store, using the device token
in $XDG_DATA_HOME/VESPERON (default ~/.local/share/VESPERON) and the service origin of the
build or of VESPERON_SERVICE_ORIGIN. Prints the final status as JSON.

  --user-asked   run as "Sync now" does (the status notice says when nothing changed)
  --help         this text
  --version      the version

Exit code: 0 when the run finished (item errors are listed in the status), 1 when it ended
with an error or the status could not be written, 143 or 130 when SIGTERM or Ctrl-C stopped
it (the transfers under way are cut, the finished ones stay recorded). One run at a time uses
these folders: while the app or another vesperon-sync runs a sync, this one waits a few
seconds for it, then ends with an error.
)";

constexpr std::chrono::milliseconds kStopLimit{4000};

// The status goes out once, from the main thread at the run's end or from the signal watcher
// cutting off a run that did not stop in time.
std::mutex g_output;
bool g_printed = false;
int g_signal = 0;          // under g_output
bool g_signed_in = false;  // under g_output: a token was there when the run began
bool g_user_asked = false;  // under g_output
std::atomic<bool> g_run_ended{false};

// A signal stopped the run of a signed-in user, perhaps before it said anything (the record
// then still holds the signed-out default) or while it went on: the status says so.
void show_run_stopped() {
  vesperon::with_status_lock([](vesperon::DesktopStatus& status) { status.signedIn = true; });
  vesperon::finish_stopped_sync_status(g_user_asked);
}

// False when the status could not be written out whole.
bool print_status_once() {
  if (g_printed) return true;
  g_printed = true;
  std::cout << vesperon::write_desktop_status() << std::endl;
  if (std::cout) return true;
  std::cerr << "vesperon-sync: the status could not be written\n";
  return false;
}

// The answer of --help or --version; its exit code.
int answer(std::string_view text, const char* what) {
  std::cout << text << std::flush;
  if (std::cout) return 0;
  std::cerr << "vesperon-sync: the " << what << " could not be written\n";
  return 1;
}

[[noreturn]] void watch_signals(sigset_t wanted) {
  int number = 0;
  while (sigwait(&wanted, &number) != 0) {
  }
  {
    std::lock_guard lock(g_output);
    g_signal = number;
  }
  vesperon::QUIT_REQUESTED.exchange(true);  // cuts the run's transfers
  std::this_thread::sleep_for(kStopLimit);
  std::lock_guard lock(g_output);
  if (g_signed_in && !g_run_ended.load()) show_run_stopped();
  print_status_once();
  std::fflush(nullptr);
  std::_Exit(128 + number);
}

// Blocks SIGTERM and SIGINT in every thread (before any other exists) and hands them to a
// thread of their own. Without that thread they keep ending the process at once.
void take_stop_signals() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  try {
    std::thread(watch_signals, wanted).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a signal from here on stops the run and gets its status.
  take_stop_signals();
  vesperon::fail_writes_to_broken_pipes();
  // The heap as the app keeps it, so a run here costs what it costs there.
  vesperon::use_one_heap();
  vesperon::map_large_blocks();

  bool user_asked = false;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
      continue;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      // The first of --help and --version decides, as in the app.
      if (!help) version = true;
      continue;
    }
    if (std::strcmp(argv[i], "--user-asked") == 0) {
      user_asked = true;
      continue;
    }
    // Refused wherever it stands, --help included; shown escaped and cut, as the app does.
    std::cerr << "vesperon-sync: unknown option '"
              << vesperon::escaped_for_line(argv[i], vesperon::kShownArgumentChars)
              << "' (see --help)\n";
    return 2;
  }
  if (version) {
    return answer("vesperon-sync " + std::string(vesperon::kProductVersion) + "\n", "version");
  }
  if (help) return answer(kUsage, "help");

  // The same hooks the application installs: the change count and the "working" state.
  vesperon::install_run_flags_hooks();
  vesperon::install_sync_hooks();
  if (user_asked) vesperon::USER_SYNC_REQUESTED.exchange(true);

  // Without a token no run can start; the run would make the application folder for its lock
  // first, so the token is looked at before it.
  const bool signed_in = vesperon::read_device_token().has_value();
  {
    std::lock_guard lock(g_output);
    g_signed_in = signed_in;
    g_user_asked = user_asked;
  }
  vesperon::hold_point("before the run");  // test builds: a signal that comes before the run
  vesperon::Status outcome =
      signed_in ? vesperon::sync_once() : vesperon::make_error(std::string(vesperon::kSignInRequired));
  g_run_ended.store(true);
  int code = 0;
  if (!outcome) {
    // As the sync worker reports a failed run, but without setting the folder state "plain":
    // on Linux that state has no mark, and this process ends here, so all it would do is make
    // the sync folder and the application folder, which a run that could not start must not.
    std::cerr << "VESPERON sync: " << outcome.error() << "\n";
    vesperon::set_status_error_signed(outcome.error());
    code = 1;
  }
  std::lock_guard lock(g_output);
  // A run stopped before its start returns at once and says nothing of itself.
  if (g_signal != 0 && outcome && signed_in && vesperon::status_snapshot().phase == "signedout") {
    show_run_stopped();
  }
  if (!print_status_once() && code == 0) code = 1;
  // A watcher still waiting finds the status printed and ends the process with this code too.
  return g_signal != 0 ? 128 + g_signal : code;
}
