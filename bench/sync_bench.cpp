// Whole sync runs over a large tree against the local test service (in this process, loopback),
// each in a temporary home: the first sync up (files made locally, cloud empty), the first sync
// down (cloud filled, local empty), a run with nothing to do in the same process, and one in a
// fresh process (this program started again with --noop-child). Per run: wall time, requests
// the service received, and peak memory per entry (files and folders).
//
// The floor, measured in the same home: `curl` fetching the same tree listing plus
// `find -printf` over the same sync folder (best of 3 each). Aim: a run with nothing to do
// within 3 times the floor, and under 0.5 KB of peak memory per entry.
//
// Memory: the in-process runs share the process with the test service (and its request log),
// so their figure is the peak resident size during the run, service included; the fresh
// process runs the engine alone, and its figure is that process's own high-water mark. Figures
// only, nothing is asserted.
//
// The peer: rclone bisync between a local folder and `rclone serve sftp` on loopback, on the
// same tree (first sync down and up with --resync, then a run with nothing to do), each in a
// process of its own whose peak is read by wait4 from a small go-between (this program with
// --measure). The service's own share: a plain curl loop of the same downloads (one
// connection, then 8 in parallel) and of as many new-file uploads. A summary prints the
// ratios against the peer and the floor.
//
// Memory between runs: the tray program lives for days, so what an idle engine keeps after a
// run matters more than its peak. A new process holding a sync engine, as the program does, runs
// the first sync down and then a run with nothing to do through the engine's worker; its
// resident size (VmRSS) is read while idle before the first run and after each.
//
// Usage: sync_bench [--ours] [--idle] [small|full|large ...]   (default full; --ours: no peer, no
//   curl loop; --idle: only the memory between runs)
//   small  730 files in 72 folders (10 files and 8 subfolders per folder, 2 levels)
//   full   46,810 files in 4,680 folders (10 files and 8 subfolders per folder, 4 levels)
//   large  100,000 files in 11,110 folders (9 files and 10 subfolders per folder, 4 levels,
//          10 at the top)
// VESPERON_BENCH_CHILD_WRAP: a command put in front of the fresh process, words split on spaces
// (e.g. "perf record -g -o /tmp/noop.data"), to profile the run with nothing to do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "platform/free_memory.h"
#include "sync/change_notice.h"
#include "sync/revision_marker.h"
#include "sync/engine.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"
#include "testserver/service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesperon::testserver::Service;

constexpr std::size_t kFileBytes = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Shape {
  const char* name;
  int fanout;     // subfolders per folder, above the last level
  int levels;     // levels of folders below the sync folder
  int files;      // files per folder
  int top_files;  // files directly in the sync folder
  std::uint64_t folder_count() const {
    std::uint64_t total = 0, level = 1;
    for (int i = 0; i < levels; ++i) total += (level *= static_cast<std::uint64_t>(fanout));
    return total;
  }
  std::uint64_t file_count() const {
    return folder_count() * static_cast<std::uint64_t>(files) + static_cast<std::uint64_t>(top_files);
  }
  std::uint64_t entries() const { return folder_count() + file_count(); }
};

std::optional<Shape> shape_named(const std::string& name) {
  if (name == "small") return Shape{"small", 8, 2, 10, 10};
  if (name == "full") return Shape{"full", 8, 4, 10, 10};
  if (name == "large") return Shape{"large", 10, 4, 9, 10};
  return std::nullopt;
}

std::string folder_name(int i) { return "Folder " + std::to_string(i + 1); }
std::string file_name(int i) { return "file " + std::to_string(i + 1) + ".txt"; }

// Relative paths of every folder of the shape, parents before children ("" is the top).
std::vector<std::string> folder_paths(const Shape& shape) {
  std::vector<std::string> out{""};
  std::size_t level_start = 0;
  for (int level = 0; level < shape.levels; ++level) {
    const std::size_t level_end = out.size();
    for (std::size_t p = level_start; p < level_end; ++p) {
      for (int f = 0; f < shape.fanout; ++f) {
        const std::string parent = out[p];
        out.push_back(parent.empty() ? folder_name(f) : parent + "/" + folder_name(f));
      }
    }
    level_start = level_end;
  }
  return out;
}

void write_small_file(const fs::path& path, const std::string& seed) {
  std::string content;
  while (content.size() < kFileBytes) content += seed + "\n";
  content.resize(kFileBytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("cannot write " + path.string());
  }
  ::close(fd);
}

void make_local_tree(const Shape& shape, const fs::path& root) {
  for (const auto& rel : folder_paths(shape)) {
    const fs::path dir = rel.empty() ? root : root / rel;
    fs::create_directories(dir);
    const int files = rel.empty() ? shape.top_files : shape.files;
    for (int i = 0; i < files; ++i) write_small_file(dir / file_name(i), rel + "/" + file_name(i));
  }
}

// Folders of files in one store transaction per parent: each call makes `fanout` folders of
// `files` files below one folder of the level above.
void make_remote_tree(const Shape& shape, Service& service) {
  for (int i = 0; i < shape.top_files; ++i) {
    auto made = service.control("file", {{"path", file_name(i)}, {"size", kFileBytes}, {"seed", i}});
    if (!made) fail("file: " + made.refusal().error);
  }
  const auto folders = folder_paths(shape);
  std::uint64_t parents = 0, level = 1;
  for (int i = 0; i + 1 < shape.levels; ++i) parents += (level *= static_cast<std::uint64_t>(shape.fanout));
  for (std::uint64_t p = 0; p <= parents; ++p) {
    nlohmann::json args{{"folders", shape.fanout}, {"files", shape.files}, {"size", kFileBytes}};
    if (!folders[p].empty()) args["parentPath"] = folders[p];
    auto made = service.control("populate", args);
    if (!made) fail("populate: " + made.refusal().error);
  }
}

// Peak resident size of this process, and its reset (Linux 4.0+), so each run has its own peak.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::size_t length = std::strlen(field);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return -1;
}

long peak_rss_kb() { return status_kb("VmHWM:"); }
long rss_kb() { return status_kb("VmRSS:"); }
// The heap and other private pages only: the mapped binary and libraries are not the engine's.
long anon_kb() { return status_kb("RssAnon:"); }

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Figures {
  double seconds = 0;
  std::uint64_t requests = 0;
  long peak_kb = 0;
  long start_kb = 0;  // resident size when the run began
  std::string outcome = "ok";
};

void print_figures(const char* what, const Figures& f, const Shape& shape, double floor_s) {
  const auto entries = static_cast<double>(shape.entries());
  std::printf("  %-28s %8.2f s  %7llu requests  peak %7ld KB = %.2f KB/entry, %7ld KB above start = %.2f KB/entry",
              what, f.seconds, static_cast<unsigned long long>(f.requests), f.peak_kb,
              static_cast<double>(f.peak_kb) / entries, f.peak_kb - f.start_kb,
              static_cast<double>(f.peak_kb - f.start_kb) / entries);
  if (floor_s > 0) std::printf("  %.1fx floor", f.seconds / floor_s);
  if (f.outcome != "ok") std::printf("  [%s]", f.outcome.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string error_line_summary() {
  const auto status = vesperon::status_snapshot();
  if (status.errors.empty()) return "ok";
  return std::to_string(status.errors.size()) + " error lines, first: " + status.errors.front();
}

// The log keeps only its newest entries, so requests are counted by sequence number.
std::uint64_t last_request_seq(const Service& service) {
  const auto log = service.request_log();
  return log.empty() ? 0 : log.back().value("seq", std::uint64_t{0});
}

Figures run_here(Service& service) {
  const std::uint64_t seq_before = last_request_seq(service);
  reset_peak_rss();
  Figures f;
  f.start_kb = rss_kb();
  const auto start = Clock::now();
  const vesperon::Status result = vesperon::sync_once();
  f.seconds = seconds_since(start);
  f.peak_kb = peak_rss_kb();
  f.requests = last_request_seq(service) - seq_before;
  f.outcome = result ? error_line_summary() : "run error: " + result.error();
  return f;
}

// Runs `argv` with its standard output into `out` (or /dev/null); returns the exit status.
int spawn_wait(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double best_of_3(const std::function<void()>& body) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, seconds_since(start));
  }
  return best;
}


// A command's wall time and peak resident size. The command runs under this program started
// again with --measure, which forks it from a small image and reads its peak with wait4: a
// child spawned straight from this large process would count this one's pages too.
struct Measured {
  double seconds = 0;
  long peak_kb = 0;
  int code = 0;
};

Measured run_measured(const std::vector<std::string>& command, const fs::path& scratch,
                      const std::string& out = "/dev/null") {
  const fs::path peak_file = scratch / "peak.txt";
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), "--measure",
                                peak_file.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  Measured m;
  const auto start = Clock::now();
  m.code = spawn_wait(argv, out);
  m.seconds = seconds_since(start);
  std::ifstream in(peak_file);
  in >> m.peak_kb;
  return m;
}

int measure_child(int argc, char** argv) {
  if (argc < 4) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  std::ofstream(argv[2]) << usage.ru_maxrss << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// `rclone serve sftp` of one folder on a free loopback port, with the environment that names
// it as the remote "benchsftp:" for the rclone commands this program starts.
class RcloneServer {
 public:
  RcloneServer(const fs::path& served, const fs::path& scratch) {
    const fs::path obscured = scratch / "obscured.txt";
    if (spawn_wait({"rclone", "obscure", "bench-password"}, obscured.string()) != 0) {
      fail("rclone obscure failed (is rclone installed? scripts/install-deps)");
    }
    std::string pass = read_text(obscured);
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    const fs::path config = scratch / "rclone.conf";
    std::ofstream(config).flush();
    port_ = free_loopback_port();
    ::setenv("RCLONE_CONFIG", config.c_str(), 1);
    ::setenv("RCLONE_CONFIG_BENCHSFTP_TYPE", "sftp", 1);
    ::setenv("RCLONE_CONFIG_BENCHSFTP_HOST", "127.0.0.1", 1);
    ::setenv("RCLONE_CONFIG_BENCHSFTP_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("RCLONE_CONFIG_BENCHSFTP_USER", "bench", 1);
    ::setenv("RCLONE_CONFIG_BENCHSFTP_PASS", pass.c_str(), 1);
    std::vector<std::string> argv{"rclone", "serve", "sftp", served.string(), "--addr",
                                  "127.0.0.1:" + std::to_string(port_), "--user", "bench",
                                  "--pass", "bench-password", "--config", config.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch / "serve.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("cannot start rclone serve sftp");
    for (int i = 0; i < 200 && !port_answers(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!port_answers(port_)) fail("rclone serve sftp did not come up");
  }
  ~RcloneServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RcloneServer(const RcloneServer&) = delete;
  RcloneServer& operator=(const RcloneServer&) = delete;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct PeerFigures {
  Measured down, up, noop;
};

// rclone bisync on the same tree: first sync down (the served folder full, the local one
// empty), first sync up (the other way round), then a run with nothing to do.
PeerFigures bench_peer(const Shape& shape) {
  std::string pattern = (fs::temp_directory_path() / "vesperon-peer-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
  const fs::path root = pattern;
  PeerFigures out;
  const auto bisync = [&](const fs::path& local, const fs::path& work, bool resync) {
    std::vector<std::string> argv{"rclone", "bisync", local.string(), "benchsftp:",
                                  "--workdir", work.string(), "-q"};
    if (resync) argv.push_back("--resync");
    Measured m = run_measured(argv, root, (root / "bisync.out").string());
    if (m.code != 0) std::printf("  [rclone bisync exit code %d]\n", m.code);
    return m;
  };
  const auto side = [&](bool cloud_full, Measured& first) {
    const fs::path here = root / (cloud_full ? "down" : "up");
    const fs::path served = here / "served", local = here / "local", work = here / "work";
    fs::create_directories(served);
    fs::create_directories(local);
    fs::create_directories(work);
    make_local_tree(shape, cloud_full ? served : local);
    RcloneServer server(served, here);
    first = bisync(local, work, true);
    if (!cloud_full) out.noop = bisync(local, work, false);
  };
  side(true, out.down);
  side(false, out.up);
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

// The service's own share: the same downloads as a plain curl loop (one connection, then 8 in
// parallel), and as many new-file uploads into one folder.
struct CurlFigures {
  double downloads = 0, downloads_parallel = 0, uploads = 0;
};

// The run with nothing to do, in a new process: the child writes "seconds peak_kb start_kb
// outcome".
// Its high-water mark is read from /proc inside the child, since the rusage of a spawned child
// also counts the parent's pages it briefly shared.
Figures run_in_fresh_process(Service& service, const fs::path& home) {
  std::vector<std::string> argv;
  if (const char* wrap = std::getenv("VESPERON_BENCH_CHILD_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--noop-child");
  const fs::path out = home / "child.out";
  const std::uint64_t seq_before = last_request_seq(service);
  const auto start = Clock::now();
  const int code = spawn_wait(argv, out.string());
  Figures f;
  const double outside = seconds_since(start);
  f.requests = last_request_seq(service) - seq_before;
  std::ifstream in(out);
  std::string rest;
  in >> f.seconds >> f.peak_kb >> f.start_kb;
  std::getline(in, rest);
  f.outcome = code == 0 ? rest.substr(rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                                       : rest.find_first_not_of(' '))
                        : "exit code " + std::to_string(code);
  std::printf("  (fresh process, start to exit: %.2f s)\n", outside);
  return f;
}

int noop_child() {
  vesperon::use_one_heap();  // as the program does at its start
  vesperon::install_run_flags_hooks();
  vesperon::install_sync_hooks();
  vesperon::TEST_set_notice_display([](const std::string&, const std::string&) {});
  const long start_kb = rss_kb();
  const auto start = Clock::now();
  const vesperon::Status result = vesperon::sync_once();
  const double seconds = seconds_since(start);
  std::printf("%.6f %ld %ld %s\n", seconds, peak_rss_kb(), start_kb,
              result ? error_line_summary().c_str() : ("run error: " + result.error()).c_str());
  return result ? 0 : 1;
}

// One run through the engine's worker, as the program starts it; returns once the engine is
// idle again.
void run_through_engine(vesperon::SyncEngine& engine) {
  engine.request_sync();
  while (engine.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The engine alone in this process: writes "idle_kb idle_anon_kb after_first_kb first_anon_kb
// peak_first_kb after_noop_kb noop_anon_kb outcome" once it has run twice.
int idle_child() {
  vesperon::use_one_heap();  // as the program does at its start
  vesperon::install_sync_hooks();
  vesperon::TEST_set_notice_display([](const std::string&, const std::string&) {});
  vesperon::SyncEngine engine;
  const long idle_kb = rss_kb();
  const long idle_anon_kb = anon_kb();
  reset_peak_rss();
  run_through_engine(engine);
  const long after_first_kb = rss_kb();
  const long first_anon_kb = anon_kb();
  const long peak_first_kb = peak_rss_kb();
  const std::string outcome = error_line_summary();
  run_through_engine(engine);
  const long after_noop_kb = rss_kb();
  const long noop_anon_kb = anon_kb();
  std::printf("%ld %ld %ld %ld %ld %ld %ld %s\n", idle_kb, idle_anon_kb, after_first_kb,
              first_anon_kb, peak_first_kb, after_noop_kb, noop_anon_kb, outcome.c_str());
  return 0;
}

// A temporary home with the test service in it, signed in; put back and removed at the end.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "vesperon-sync-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    service_ = std::make_unique<Service>(root_ / "service");
    if (auto started = service_->start(); !started) fail("service: " + started.refusal().error);
    ::setenv("VESPERON_SERVICE_ORIGIN", service_->origin().c_str(), 1);
    vesperon::HttpClient client = vesperon::api_client();
    auto login = vesperon::send_login(client, "user@example.com", "password", "Bench PC");
    if (!login) fail("login: " + login.error());
    token_ = login->token;
    if (!vesperon::write_device_token(token_)) fail("cannot store the device token");
    vesperon::reset_remote_marker();
    vesperon::reset_status();
  }
  ~BenchHome() {
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path sync_folder() const { return root_ / "Vesperon"; }
  Service& service() { return *service_; }

  // curl fetching the tree listing, plus find listing the sync folder; best of 3 each.
  double floor_seconds() {
    const fs::path header = root_ / "token-header";
    {
      std::ofstream out(header);
      out << "X-Vesperon-Token: " << token_ << "\n";
    }
    fs::permissions(header, fs::perms::owner_read | fs::perms::owner_write);
    const std::string url = service_->api_url();
    const double curl_s = best_of_3([&] {
      if (spawn_wait({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "@" + header.string(), url}) != 0) {
        fail("curl failed");
      }
    });
    const double find_s = best_of_3([&] {
      if (spawn_wait({"find", sync_folder().string(), "-printf", "%P %y %s %T@\\n"}) != 0) fail("find failed");
    });
    std::printf("  floor: curl tree listing %.3f s + find -printf %.3f s = %.3f s\n", curl_s, find_s,
                curl_s + find_s);
    return curl_s + find_s;
  }

  // The downloads of every file of the cloud tree, as curl runs them from one config file.
  CurlFigures curl_downloads() {
    auto listed = service_->control("nodes", nlohmann::json::object());
    if (!listed) fail("nodes: " + listed.refusal().error);
    const fs::path config = root_ / "curl-downloads.cfg";
    {
      std::ofstream out(config);
      for (const auto& node : listed.value()["nodes"]) {
        if (node.value("kind", std::string()) != "file" || node.value("trashed", false)) continue;
        if (out.tellp() > 0) out << "next\n";
        out << "url = \"" << service_->api_url() << "?action=download&id="
            << node.value("id", std::string()) << "\"\nheader = \"X-Vesperon-Token: " << token_
            << "\"\noutput = \"/dev/null\"\n";
      }
    }
    CurlFigures f;
    auto start = Clock::now();
    if (spawn_wait({"curl", "-sS", "--fail", "-K", config.string()}) != 0) fail("curl loop failed");
    f.downloads = seconds_since(start);
    start = Clock::now();
    if (spawn_wait({"curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "8", "-K",
                    config.string()}) != 0) {
      fail("parallel curl loop failed");
    }
    f.downloads_parallel = seconds_since(start);
    return f;
  }

  // A new-file upload of every file of the sync folder into one fresh cloud folder.
  double curl_uploads() {
    auto folder = service_->control("folder", {{"path", "curl loop"}});
    if (!folder) fail("folder: " + folder.refusal().error);
    const std::string parent = folder.value()["node"].value("id", std::string());
    const fs::path config = root_ / "curl-uploads.cfg";
    {
      std::ofstream out(config);
      std::uint64_t n = 0;
      for (auto it = fs::recursive_directory_iterator(sync_folder());
           it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path().string().find("curl loop") != std::string::npos) {
          continue;
        }
        if (n > 0) out << "next\n";
        out << "url = \"" << service_->api_url() << "\"\nheader = \"X-Vesperon-Token: " << token_
            << "\"\nform = \"parentId=" << parent << "\"\nform = \"name=" << n + 1
            << ".txt\"\nform = \"file=@" << it->path().string()
            << "\"\noutput = \"/dev/null\"\n";
        ++n;
      }
    }
    const auto start = Clock::now();
    if (spawn_wait({"curl", "-sS", "--fail", "-K", config.string()}) != 0) fail("curl uploads failed");
    return seconds_since(start);
  }

 private:
  fs::path root_;
  std::unique_ptr<Service> service_;
  std::string token_;
};

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

// The engine alone in a new process over an empty tree: the base that memory per entry is
// counted above.
long empty_run_peak_kb() {
  BenchHome home;
  fs::create_directories(home.sync_folder());
  (void)run_here(home.service());
  return run_in_fresh_process(home.service(), home.root()).peak_kb;
}

// The resident size of an idle engine in a new process, before and after a first sync down of
// the shape and after a run with nothing to do.
void bench_idle_memory(const Shape& shape) {
  BenchHome home;
  make_remote_tree(shape, home.service());
  const fs::path out = home.root() / "idle.out";
  const int code = spawn_wait({fs::read_symlink("/proc/self/exe").string(), "--idle-child"},
                              out.string());
  std::ifstream in(out);
  long idle_kb = 0, idle_anon_kb = 0, after_first_kb = 0, first_anon_kb = 0, peak_first_kb = 0,
       after_noop_kb = 0, noop_anon_kb = 0;
  std::string outcome;
  in >> idle_kb >> idle_anon_kb >> after_first_kb >> first_anon_kb >> peak_first_kb >>
      after_noop_kb >> noop_anon_kb;
  std::getline(in, outcome);
  if (code != 0) outcome = " exit code " + std::to_string(code);
  std::printf("  idle engine, new process: %ld KB before any run; after the first sync down %ld KB "
              "(%+ld KB, peak %ld KB); after a run with nothing to do %ld KB (%+ld KB) [%s]\n"
              "  of which private (heap): %ld KB before; %ld KB after the first; %ld KB after the "
              "one with nothing to do\n",
              idle_kb, after_first_kb, after_first_kb - idle_kb, peak_first_kb, after_noop_kb,
              after_noop_kb - idle_kb,
              outcome.empty() ? "" : outcome.substr(outcome.find_first_not_of(' ')).c_str(),
              idle_anon_kb, first_anon_kb, noop_anon_kb);
  std::fflush(stdout);
}

void bench_shape(const Shape& shape, bool with_peer) {
  std::printf("== %s tree: %llu files in %llu folders (%llu entries)\n", shape.name,
              static_cast<unsigned long long>(shape.file_count()),
              static_cast<unsigned long long>(shape.folder_count()),
              static_cast<unsigned long long>(shape.entries()));
  std::fflush(stdout);

  const long empty_kb = empty_run_peak_kb();
  std::printf("  engine over an empty tree, new process: peak %ld KB\n", empty_kb);
  double floor_s = 0;
  Figures up, down, noop_up, noop_down;
  CurlFigures curl;
  {
    BenchHome home;
    auto start = Clock::now();
    make_local_tree(shape, home.sync_folder());
    std::printf("  (local tree written in %.2f s)\n", seconds_since(start));
    print_figures("first sync up", up = run_here(home.service()), shape, 0);
    // Once the cloud holds the tree: before the first sync up its listing is empty.
    floor_s = home.floor_seconds();
    print_figures("nothing to do, same process", run_here(home.service()), shape, floor_s);
    noop_up = run_in_fresh_process(home.service(), home.root());
    print_figures("nothing to do, new process", noop_up, shape, floor_s);
    if (with_peer) {
      curl.uploads = home.curl_uploads();
      std::printf("  curl loop: %llu new-file uploads on one connection %.2f s\n",
                  static_cast<unsigned long long>(shape.file_count()), curl.uploads);
    }
  }
  {
    BenchHome home;
    auto start = Clock::now();
    make_remote_tree(shape, home.service());
    std::printf("  (cloud tree made in %.2f s)\n", seconds_since(start));
    print_figures("first sync down", down = run_here(home.service()), shape, 0);
    floor_s = home.floor_seconds();
    print_figures("nothing to do, same process", run_here(home.service()), shape, floor_s);
    noop_down = run_in_fresh_process(home.service(), home.root());
    print_figures("nothing to do, new process", noop_down, shape, floor_s);
    if (with_peer) {
      const CurlFigures got = home.curl_downloads();
      curl.downloads = got.downloads;
      curl.downloads_parallel = got.downloads_parallel;
      std::printf("  curl loop: the same downloads on one connection %.2f s, 8 in parallel %.2f s\n",
                  curl.downloads, curl.downloads_parallel);
    }
  }
  bench_idle_memory(shape);
  const double entries = static_cast<double>(shape.entries());
  const double per_entry = static_cast<double>(noop_down.peak_kb - empty_kb) / entries;
  std::printf("  memory: nothing to do, new process, %.2f KB/entry above the empty run\n", per_entry);
  if (with_peer) {
    const PeerFigures peer = bench_peer(shape);
    std::printf("  rclone bisync over sftp on loopback: first down %.2f s (peak %ld KB), first up "
                "%.2f s (peak %ld KB), nothing to do %.2f s (peak %ld KB)\n",
                peer.down.seconds, peer.down.peak_kb, peer.up.seconds, peer.up.peak_kb,
                peer.noop.seconds, peer.noop.peak_kb);
    std::printf("  ratios (aim): first down ours/rclone %.2f (<= 0.5), first up ours/rclone %.2f "
                "(<= 0.5), nothing to do ours/floor %.2f (<= 3), ours/rclone %.2f, peak ours/rclone "
                "%.2f, %.2f KB/entry (<= 0.5)\n",
                ratio(down.seconds, peer.down.seconds), ratio(up.seconds, peer.up.seconds),
                ratio(noop_down.seconds, floor_s), ratio(noop_down.seconds, peer.noop.seconds),
                ratio(static_cast<double>(noop_down.peak_kb), static_cast<double>(peer.noop.peak_kb)),
                per_entry);
    std::printf("  the service's share: first down ours/curl loop %.2f (8 parallel: %.2f), first up "
                "ours/curl loop %.2f\n",
                ratio(down.seconds, curl.downloads), ratio(down.seconds, curl.downloads_parallel),
                ratio(up.seconds, curl.uploads));
  } else {
    std::printf("  aim: nothing to do within 3x the floor (%.2f), peak under 0.5 KB/entry\n",
                ratio(noop_down.seconds, floor_s));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--noop-child") == 0) return noop_child();
  if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure_child(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--idle-child") == 0) return idle_child();

  std::vector<Shape> shapes;
  bool with_peer = true;
  bool idle_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ours") == 0) {
      with_peer = false;
      continue;
    }
    if (std::strcmp(argv[i], "--idle") == 0) {
      idle_only = true;
      continue;
    }
    auto shape = shape_named(argv[i]);
    if (!shape) {
      std::fprintf(stderr, "usage: sync_bench [--ours] [--idle] [small|full|large ...]\n");
      return 2;
    }
    shapes.push_back(*shape);
  }
  if (shapes.empty()) shapes.push_back(*shape_named("full"));

  vesperon::install_run_flags_hooks();
  vesperon::install_sync_hooks();
  vesperon::TEST_set_notice_display([](const std::string&, const std::string&) {});
  for (const auto& shape : shapes) {
    if (!idle_only) {
      bench_shape(shape, with_peer);
      continue;
    }
    std::printf("== %s tree: %llu entries\n", shape.name,
                static_cast<unsigned long long>(shape.entries()));
    bench_idle_memory(shape);
  }
  return 0;
}
