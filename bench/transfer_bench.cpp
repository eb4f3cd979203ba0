// Times a download and a part upload of one large file over loopback against the local test
// service (running in this process), and the `curl` tool doing the same transfers: the download
// as one GET written to a file, the upload as the same 4 MiB parts in one curl process (parts
// chained with --next over one connection). Ours includes hashing every received byte and
// flushing the file to disk before the final rename; curl does neither, so the download is
// also compared with curl followed by an fsync of its file. Best of the rounds,
// alternating, each from a clean page cache state (sync before each timing). Aim: at least 80%
// of curl's throughput. Figures only, nothing is asserted.
//
// Usage: transfer_bench [MiB] [rounds]   (defaults 1024 and 2; files go in $TMPDIR)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/test_file.h"
#include "cloud/api.h"
#include "sync/content_hash.h"
#include "sync/transfers.h"
#include "testserver/service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Cuts `source` into part files of the part size, for curl to send one by one.
std::vector<fs::path> split_parts(const fs::path& source, const fs::path& folder) {
  fs::create_directories(folder);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open " + source.string());
  std::vector<char> buffer(vesperon::kPartSize);
  std::vector<fs::path> parts;
  for (;;) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(in, buffer.data() + got, buffer.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    const fs::path part = folder / ("part-" + std::to_string(parts.size()));
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::write(out, buffer.data(), got) != static_cast<ssize_t>(got)) {
      fail("cannot write " + part.string());
    }
    ::close(out);
    parts.push_back(part);
  }
  ::close(in);
  return parts;
}

// Runs curl with `args` and waits; true when it exits with 0.
bool run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    fail("cannot run curl");
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each timing starts with no dirty pages left by earlier writes, so no transfer pays for the
// write-back of another.
double seconds_of(const std::function<void()>& work) {
  ::sync();
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_s(std::uint64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) * 1024 * 1024;

  std::string pattern = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path sync_folder = root / "sync";
  fs::create_directories(sync_folder);

  vesperon::testserver::Service service(root / "service");
  if (auto started = service.start(); !started) fail("service: " + started.refusal().error);
  ::setenv("VESPERON_SERVICE_ORIGIN", service.origin().c_str(), 1);
  vesperon::HttpClient client = vesperon::api_client();
  const vesperon::testserver::AccountSpec account;
  auto login = vesperon::send_login(client, account.email, account.password, "Bench PC");
  if (!login) fail("login: " + login.error());
  const std::string token = login->token;
  const std::string token_header = std::string(vesperon::kTokenHeader) + ": " + token;

  const fs::path source = root / "source.bin";
  if (!vesperon::bench::write_test_file(source, mib)) fail("cannot write " + source.string());
  const auto parts = split_parts(source, root / "parts");
  auto local_sha = vesperon::file_sha256(source);
  if (!local_sha) fail("hash: " + local_sha.error());
  std::printf("transfer_bench: %zu MiB over loopback, best of %d rounds\n", mib, rounds);

  double ours_up = 1e30, curl_up = 1e30, ours_down = 1e30, curl_down = 1e30;
  double curl_down_synced = 1e30;
  std::string remote_id;
  for (int round = 0; round < rounds; ++round) {
    const std::string ours_name = "ours-" + std::to_string(round) + ".bin";
    // Each transfer gets a client of its own, as curl gets a process of its own.
    vesperon::HttpClient up_client = vesperon::api_client();
    vesperon::Result<vesperon::RemoteNode> node = vesperon::store_failed_error();
    ours_up = std::min(ours_up, seconds_of([&] {
      node = vesperon::upload_new_file(up_client, token, std::nullopt, source, ours_name, false);
    }));
    if (!node) fail("our upload: " + node.error());
    if (node->sha256 != *local_sha) fail("our upload arrived with another hash");
    remote_id = node->id;

    const std::string curl_name = "curl-" + std::to_string(round) + ".bin";
    const std::string upload_id = vesperon::make_upload_id(curl_name);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) args.push_back("--next");
      const std::vector<std::string> part_args = {
          "-sS", "-o", "/dev/null", "-f", "-H", token_header,
          "-F", "action=part", "-F", "uploadId=" + upload_id,
          "-F", "offset=" + std::to_string(i * vesperon::kPartSize),
          "-F", "total=" + std::to_string(bytes), "-F", "name=" + curl_name,
          "-F", "mode=new", "-F", "parentId=",
          "-F", "file=@" + parts[i].string() + ";filename=" + curl_name,
          service.api_url()};
      args.insert(args.end(), part_args.begin(), part_args.end());
    }
    bool curl_ok = false;
    curl_up = std::min(curl_up, seconds_of([&] { curl_ok = run_curl(args); }));
    const auto curl_node = service.node_at(curl_name);
    if (!curl_ok || !curl_node || curl_node->sha256 != *local_sha) fail("curl's upload failed");

    const std::string rel = "down/ours-" + std::to_string(round) + ".bin";
    vesperon::HttpClient down_client = vesperon::api_client();
    vesperon::Result<std::string> digest = std::string();
    ours_down = std::min(ours_down, seconds_of([&] {
      digest = vesperon::download_file(down_client, token, remote_id, bytes, sync_folder, rel);
    }));
    if (!digest || *digest != *local_sha) fail("our download: " + (digest ? "hash" : digest.error()));
    fs::remove(sync_folder / rel);

    const fs::path curl_out = root / ("curl-down-" + std::to_string(round) + ".bin");
    const std::string url = service.api_url() + "?action=download&id=" + remote_id;
    ::sync();
    const auto curl_start = Clock::now();
    curl_ok = run_curl({"-sS", "-f", "-o", curl_out.string(), "-H", token_header, url});
    curl_down = std::min(curl_down, std::chrono::duration<double>(Clock::now() - curl_start).count());
    // The same file made durable, as ours is before its rename.
    const int written = ::open(curl_out.c_str(), O_RDONLY | O_CLOEXEC);
    if (written >= 0) {
      ::fsync(written);
      ::close(written);
    }
    curl_down_synced = std::min(curl_down_synced,
                                std::chrono::duration<double>(Clock::now() - curl_start).count());
    if (!curl_ok || fs::file_size(curl_out) != bytes) fail("curl's download failed");
    fs::remove(curl_out);
  }

  std::printf("  download  ours %8.1f MB/s   curl %8.1f MB/s   ratio %5.1f%%\n",
              mb_per_s(bytes, ours_down), mb_per_s(bytes, curl_down), 100.0 * curl_down / ours_down);
  std::printf("            (curl with its file flushed to disk too: %8.1f MB/s   ratio %5.1f%%)\n",
              mb_per_s(bytes, curl_down_synced), 100.0 * curl_down_synced / ours_down);
  std::printf("  upload    ours %8.1f MB/s   curl %8.1f MB/s   ratio %5.1f%%\n",
              mb_per_s(bytes, ours_up), mb_per_s(bytes, curl_up), 100.0 * curl_up / ours_up);
  service.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
