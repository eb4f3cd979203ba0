// Times file_sha256 against `openssl dgst -sha256` (run as a child process) on the same file,
// best of several alternating rounds with the file in the page cache. Aim: at least 90% of the
// openssl tool's throughput.
//
// Usage: content_hash_bench [MiB] [rounds]   (defaults 1024 and 3; the file goes in $TMPDIR)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/test_file.h"
#include "sync/content_hash.h"

// The POSIX process environment, handed unchanged to the spawned openssl so it runs with this
// program's variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reports to standard error and exits with status 1, so no caller needs an error path after
// calling it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "content_hash_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `openssl dgst -sha256 FILE` and returns the digest it prints.
std::string openssl_digest(const fs::path& file) {
  // out[0] is the read end kept by this process; out[1] is the write end that becomes openssl's
  // standard output.
  int out[2];
  if (::pipe(out) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child needs only the write end, so its copy of the read end is closed before openssl
  // starts.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"),
                  const_cast<char*>("-sha256"), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  // posix_spawnp searches PATH for "openssl" and returns an error number instead of setting errno;
  // nonzero means no child exists.
  const int spawned = ::posix_spawnp(&child, "openssl", &actions, nullptr, argv, environ);
  // The parent's write end is closed next; while it stays open, read never returns 0 and the loop
  // below would block after openssl exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) fail("cannot run openssl");
  std::string text;
  char chunk[256];
  // Reads until end of file (0, once openssl closes its output) or an error (-1); either ends the
  // loop.
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  // Reaps the child; a signal death or a nonzero exit status both count as failure.
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("openssl dgst failed");
  // "SHA2-256(path)= <hex>\n"
  const auto at = text.rfind("= ");
  if (at == std::string::npos) fail("unexpected openssl output: " + text);
  std::string digest = text.substr(at + 2);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is rejected by the check below.
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) fail("usage: content_hash_bench [MiB] [rounds]");

  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer from
  // pattern.data().
  std::string pattern = (fs::temp_directory_path() / "vesperon-hash-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  const fs::path folder = pattern;
  const fs::path file = folder / "data.bin";
  if (!vesperon::bench::write_test_file(file, mib)) fail("cannot write " + file.string());

  // Starting at 1e300 lets the first round's time always win; the minimum over rounds is the best
  // time.
  double ours = 1e300;
  double theirs = 1e300;
  std::string our_digest;
  std::string their_digest;
  // Each round times openssl first, then ours, so both read the file after the other has just
  // touched it.
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    their_digest = openssl_digest(file);
    theirs = std::min(theirs, seconds_since(start));

    start = std::chrono::steady_clock::now();
    vesperon::Result<std::string> digest = vesperon::file_sha256(file);
    ours = std::min(ours, seconds_since(start));
    if (!digest.ok()) fail(digest.error());
    our_digest = *digest;
  }
  // Cleanup runs before the digest check, and this overload reports errors through the code rather
  // than throwing.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // Only the last round's digests are compared.
  if (our_digest != their_digest) fail("digests differ: " + our_digest + " vs " + their_digest);

  // MiB are converted to decimal MB: 1024 MiB is 1073.74 MB.
  const double megabytes = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  std::printf("content hash of %zu MiB, best of %d\n", mib, rounds);
  std::printf("  file_sha256          %9.1f MB/s  (%.3f s)\n", megabytes / ours, ours);
  std::printf("  openssl dgst -sha256 %9.1f MB/s  (%.3f s)\n", megabytes / theirs, theirs);
  // With the same byte count, their time over ours equals our throughput over theirs: openssl 1.0
  // s and ours 1.1 s give 0.91.
  std::printf("  throughput ratio     %9.2f  (aim: at least 0.90)\n", theirs / ours);
  return 0;
}
