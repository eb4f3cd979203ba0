// vesperon-testserver: the local test service as a program, for the demo and for tests that
// want a separate process. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "testserver/service.h"

namespace {

// Printed to stdout for --help or -h, and the program then exits with status 0.
constexpr const char* usage = R"(Usage: vesperon-testserver --data DIR [options]

Serves the VESPERON cloud API on 127.0.0.1 (plain http), keeping its store in DIR.

  --data DIR        data folder (created when missing; a restart keeps its store)
  --port N          port to listen on; 0 (the default) takes any free port
  --email TEXT      account e-mail address           (default user@example.com)
  --password TEXT   account password                 (default password)
  --name TEXT       account holder's name            (default Test User)
  --plan TEXT       plan name                        (default Pro)
  --quota BYTES     storage quota in bytes           (default 107374182400)
  --max-users N     work group size limit            (default 5)
  --seed DIR        import DIR's files and folders at start (names already present are kept)
  --help            this text

Prints "listening on http://127.0.0.1:PORT" once it accepts requests. Test control lives under
/control/<op> (JSON, loopback only).
)";

// Succeeds only when the whole text parses as a number of type T. For example, "80x" fails because
// parsing stops at 'x', and a value too large for T fails with result_out_of_range.
template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Every flag except --help takes the next argument as its value. A flag in the last place
// therefore exits with status 2 as "needs a value" before its name is checked. All usage errors
// exit with 2, and a failed start exits with 1.
int main(int argc, char** argv) {
  using vesperon::testserver::AccountSpec;
  vesperon::testserver::ServiceConfig config;
  AccountSpec account;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "vesperon-testserver: " << flag << " needs a value (see --help)\n";
      return 2;
    }
    // The value is consumed here so that the loop's own ++i moves past it.
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--data") {
      config.data_dir = value;
    } else if (flag == "--port") {
      ok = number(value, config.port);
    } else if (flag == "--email") {
      account.email = value;
    } else if (flag == "--password") {
      account.password = value;
    } else if (flag == "--name") {
      account.name = value;
    } else if (flag == "--plan") {
      account.plan = value;
    } else if (flag == "--quota") {
      ok = number(value, account.quota_bytes);
    } else if (flag == "--max-users") {
      ok = number(value, account.max_users);
    } else if (flag == "--seed") {
      config.seed_dir = value;
    } else {
      std::cerr << "vesperon-testserver: unknown option " << flag << " (see --help)\n";
      return 2;
    }
    if (!ok) {
      std::cerr << "vesperon-testserver: " << flag << " takes a number, not " << value << "\n";
      return 2;
    }
  }
  // Only --data is required; every other setting keeps its default when its flag is absent.
  if (config.data_dir.empty()) {
    std::cerr << "vesperon-testserver: --data DIR is required (see --help)\n";
    return 2;
  }
  // Exactly one account is configured, built from the account flags.
  config.accounts.push_back(account);

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask is set before the Service is built, so the threads it starts inherit it. SIGINT and
  // SIGTERM then wait, pending, for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vesperon::testserver::Service service(config);
  if (auto started = service.start(); !started) {
    std::cerr << "vesperon-testserver: " << started.refusal().error << "\n";
    return 1;
  }
  // Printed only after start has returned, and flushed at once so that a parent process reading a
  // pipe sees the line straight away.
  std::printf("listening on %s\n", service.origin().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  // Blocks the main thread until either stop signal arrives; both end in stop() and exit status 0.
  sigwait(&stop_signals, &signal_number);
  service.stop();
  return 0;
}
