// How fast the local test service answers, so that benchmarks of the program against it know
// it is not their bottleneck: a 100,000-node tree listing, and a 1 GiB download and upload
// (whole and in 4 MiB parts) over loopback. Prints figures; asserts nothing.
//
// VESPERON_BENCH_NODES and VESPERON_BENCH_BYTES override the two sizes.
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testserver/service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesperon::testserver::Service;

// Converts the steady-clock time elapsed since `start` into fractional seconds; every printed
// timing goes through it.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the variable as a base-10 number; a set variable whose text does not begin with digits
// yields 0, not `fallback`.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Peak resident size of this process, which hosts both the service and the client, divided by
// 1024, reading `ru_maxrss` as KiB.
long max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Uses decimal megabytes (1e6), so 1 GiB in 1 s prints about 1074 MB/s.
double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main() {
  const auto node_count = env_number("VESPERON_BENCH_NODES", 100000);
  const auto file_bytes = env_number("VESPERON_BENCH_BYTES", 1ull << 30);

  // `mkdtemp` rewrites the trailing XXXXXX in place, so the writable buffer of `pattern` becomes
  // the real folder name.
  std::string pattern = (fs::temp_directory_path() / "vesperon-testserver-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  {
    // The service lives in this block so that it is destroyed before `remove_all` deletes its data
    // folder below.
    Service service(dir / "data");
    if (auto started = service.start(); !started) {
      std::fprintf(stderr, "start: %s\n", started.refusal().error.c_str());
      return 1;
    }
    // The tree: folders of 99 small files each, made in one go.
    auto start = Clock::now();
    // Each folder plus its 99 files makes 100 nodes, so 100000 gives 1000 folders; the count
    // printed is the service's own `nodes` figure, not `node_count`.
    const auto folders = std::max<std::uint64_t>(1, node_count / 100);
    auto populated =
        service.control("populate", nlohmann::json{{"folders", folders}, {"files", 99}, {"size", 40}});
    if (!populated) {
      std::fprintf(stderr, "populate: %s\n", populated.refusal().error.c_str());
      return 1;
    }
    const std::uint64_t made = populated.value()["nodes"];
    std::printf("build %llu nodes: %.2f s\n", static_cast<unsigned long long>(made), seconds_since(start));

    // The 300-second read and write timeouts leave room for the 1 GiB transfers.
    httplib::Client client("127.0.0.1", service.port());
    client.set_tcp_nodelay(true);
    client.set_read_timeout(300);
    client.set_write_timeout(300);
    const auto login = client.Post(
        "/api/desktop.php",
        R"({"action":"login","device":"bench","email":"user@example.com","password":"password"})",
        "application/json");
    if (!login || login->status != 200) return 1;
    // The token from the login reply is sent as a header on every later request.
    const httplib::Headers token{{"X-Vesperon-Token", nlohmann::json::parse(login->body)["token"]}};

    std::vector<double> times;
    std::uint64_t listing_bytes = 0;
    // Three timed runs; `listing_bytes` restarts each run, so the printed size is that of the last
    // listing.
    for (int run = 0; run < 3; ++run) {
      listing_bytes = 0;
      start = Clock::now();
      // The receiver only counts bytes, so the client never holds the whole body in memory.
      const auto got = client.Get("/api/desktop.php", token, [&](const char*, std::size_t n) {
        listing_bytes += n;
        return true;
      });
      times.push_back(seconds_since(start));
      if (!got || got->status != 200) return 1;
    }
    // After sorting three times, `times[1]` is the median.
    std::sort(times.begin(), times.end());
    std::printf("tree listing of %llu nodes: %.3f s (median of 3), %.1f MB, %.0f nodes/s; max RSS %ld MiB\n",
                static_cast<unsigned long long>(made), times[1], static_cast<double>(listing_bytes) / 1e6,
                static_cast<double>(made) / times[1], max_rss_mib());

    // 1 GiB down.
    start = Clock::now();
    auto big = service.control("file", nlohmann::json{{"path", "big.bin"}, {"size", file_bytes}});
    if (!big) return 1;
    std::printf("make %llu-byte file in the store: %.2f s\n", static_cast<unsigned long long>(file_bytes),
                seconds_since(start));
    // The download below names the file by the id the service returned for it.
    const std::string big_id = big.value()["node"]["id"];
    std::uint64_t received = 0;
    start = Clock::now();
    const auto down = client.Get("/api/desktop.php?action=download&id=" + big_id, token, [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    const double down_s = seconds_since(start);
    // The byte count must match exactly; a short or long body fails the run.
    if (!down || down->status != 200 || received != file_bytes) return 1;
    std::printf("download: %.2f s, %.0f MB/s\n", down_s, mb_per_s(received, down_s));

    // 1 GiB up, whole, streamed from a generator.
    std::string block(1 << 20, '\0');
    // A 1 MiB pattern that is reused for every block of the upload.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 10));
    httplib::MultipartFormDataProviderItems file_part{
        {"file",
         [&](std::size_t offset, httplib::DataSink& sink) {
           // The provider is called with a growing offset. For 1.5 MiB it writes 1 MiB at offset
           // 0, then 0.5 MiB at 1 MiB, then ends the stream at 1.5 MiB.
           if (offset >= file_bytes) {
             sink.done();
             return true;
           }
           const auto n = std::min<std::uint64_t>(block.size(), file_bytes - offset);
           return sink.write(block.data(), static_cast<std::size_t>(n));
         },
         "up.bin", "application/octet-stream"}};
    start = Clock::now();
    const auto up = client.Post("/api/desktop.php", token, {{"parentId", "", "", ""}, {"name", "up.bin", "", ""}},
                                file_part);
    const double up_s = seconds_since(start);
    if (!up || up->status != 200) {
      std::fprintf(stderr, "upload failed: %s\n", up ? up->body.c_str() : httplib::to_string(up.error()).c_str());
      return 1;
    }
    std::printf("whole-file upload: %.2f s, %.0f MB/s (received, stored and digested)\n", up_s,
                mb_per_s(file_bytes, up_s));

    // 1 GiB up in 4 MiB parts, as the program sends large files.
    constexpr std::uint64_t part_size = 4 << 20;
    std::string part(part_size, '\0');
    // The 4 MiB part is the 1 MiB pattern repeated four times.
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = block[i % block.size()];
    start = Clock::now();
    std::uint64_t offset = 0;
    while (offset < file_bytes) {
      // The last part may be shorter. For 1 GiB, 256 parts of exactly 4 MiB.
      const auto n = std::min(part_size, file_bytes - offset);
      // The part streams from memory, as the program streams it from its file.
      httplib::MultipartFormDataProviderItems part_file{
          {"file",
           [&](std::size_t at, httplib::DataSink& sink) {
             if (at >= n) {
               sink.done();
               return true;
             }
             // Offers all remaining bytes of the part from `at` in one write.
             return sink.write(part.data() + at, static_cast<std::size_t>(n - at));
           },
           "parts.bin", ""}};
      // Every part carries the same upload id plus its own offset and the full total, so the
      // service can join the parts into one file.
      const auto reply = client.Post("/api/desktop.php", token,
                                     httplib::MultipartFormDataItems{
                                         {"action", "part", "", ""},
                                         {"uploadId", "0123456789abcdef0123456789abcdef", "", ""},
                                         {"offset", std::to_string(offset), "", ""},
                                         {"total", std::to_string(file_bytes), "", ""},
                                         {"name", "parts.bin", "", ""},
                                         {"mode", "new", "", ""},
                                         {"parentId", "", "", ""}},
                                     part_file);
      if (!reply || reply->status != 200) {
        std::fprintf(stderr, "part at %llu failed\n", static_cast<unsigned long long>(offset));
        return 1;
      }
      // The next offset comes from the service's reply rather than `offset + n`, so the loop
      // follows what the service reports as received.
      offset = nlohmann::json::parse(reply->body)["offset"];
    }
    const double parts_s = seconds_since(start);
    std::printf("upload in 4 MiB parts: %.2f s, %.0f MB/s (incl. the final digest)\n", parts_s,
                mb_per_s(file_bytes, parts_s));
    std::printf("max RSS %ld MiB\n", max_rss_mib());
    start = Clock::now();
    // Stopping is timed on its own, apart from the transfers.
    service.stop();
    std::printf("stop: %.2f s\n", seconds_since(start));
  }
  auto start = Clock::now();
  std::error_code ec;
  // The `error_code` form keeps a failed removal from throwing, and the result is not checked.
  fs::remove_all(dir, ec);
  std::printf("clean-up: %.2f s\n", seconds_since(start));
  return 0;
}
