// vesperon-sync: one sync run with the program's own folders, device token and service origin,
// for the demo and for trying the engine without the window.
//
// Prints the final status as JSON on the standard output. Exit code 0 when the run finished
// (errors of single items included, they are in the status), 1 when the run ended with an
// error (printed on the standard error stream, as the sync worker reports it) or when the help
// could not be written, 2 for a wrong command line (any argument it does not take, even beside
// --help). Signed out, it ends before anything is made on disk.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/utf8.h"
#include "sync/engine.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"

namespace {

constexpr const char* kUsage = R"(Usage: vesperon-sync [--user-asked]

Runs one sync of the sync folder ($HOME/Vesperon) with the cloud store, using the device token
in $XDG_DATA_HOME/VESPERON (default ~/.local/share/VESPERON) and the service origin of the
build or of VESPERON_SERVICE_ORIGIN. Prints the final status as JSON.

  --user-asked   run as "Sync now" does (the status notice says when nothing changed)
  --help         this text

Exit code: 0 when the run finished (item errors are listed in the status), 1 when it ended
with an error. One run at a time uses these folders: while the app or another vesperon-sync
runs a sync, this one waits a few seconds for it, then ends with an error.
)";

}  // namespace

int main(int argc, char** argv) {
  bool user_asked = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
      continue;
    }
    if (std::strcmp(argv[i], "--user-asked") == 0) {
      user_asked = true;
      continue;
    }
    // Refused wherever it stands, --help included; shown escaped and cut, as the app does.
    std::cerr << "vesperon-sync: unknown option '" << vesperon::escaped_for_line(argv[i], 80)
              << "' (see --help)\n";
    return 2;
  }
  if (help) {
    std::cout << kUsage << std::flush;
    if (std::cout) return 0;
    std::cerr << "vesperon-sync: the help could not be written\n";
    return 1;
  }

  // The same hooks the application installs: the change count and the "working" state.
  vesperon::install_run_flags_hooks();
  vesperon::install_sync_hooks();
  if (user_asked) vesperon::USER_SYNC_REQUESTED.exchange(true);

  // Without a token no run can start; the run would make the application folder for its lock
  // first, so the token is looked at before it.
  vesperon::Status outcome = vesperon::read_device_token()
                                 ? vesperon::sync_once()
                                 : vesperon::make_error(std::string(vesperon::kSignInRequired));
  int code = 0;
  if (!outcome) {
    // As the sync worker reports a failed run, but without setting the folder state "plain":
    // on Linux that state has no mark, and this process ends here, so all it would do is make
    // the sync folder and the application folder, which a run that could not start must not.
    std::cerr << "VESPERON sync: " << outcome.error() << "\n";
    vesperon::set_status_error_signed(outcome.error());
    code = 1;
  }
  std::cout << vesperon::write_desktop_status() << "\n";
  return code;
}
