// Times the reading of a large tree listing: our strict reader against a plain document parse
// of the same body (the floor: a parse that checks nothing and builds a tree).
//
// Usage: reply_reader_bench [nodes] [rounds]   (defaults 100000 and 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reply_reader.h"

namespace {

// Builds one listing of count nodes; every tenth node is a folder, and node i's parent is
// (i-1)/10*10, so folder 10 holds nodes 11 to 20: nine files and the next folder.
std::string tree_body(std::size_t count) {
  std::string body =
      R"({"user":{"name":"Bench User","email":"bench@example.com","plan":"Business"},"revision":"r-1","nodes":[)";
  // Roughly 260 bytes per node plus 512 for the head and tail, so appending rarely reallocates.
  body.reserve(count * 260 + 512);
  char line[512];
  for (std::size_t i = 0; i < count; ++i) {
    const bool folder = i % 10 == 0;
    // The root gets a bare JSON null; every other node gets a quoted id.
    char parent[32] = "null";
    if (i != 0) std::snprintf(parent, sizeof parent, "\"node-%08zu\"", (i - 1) / 10 * 10);
    // n is the length snprintf wrote; a comma precedes every node but the first, keeping the array
    // valid.
    const int n = std::snprintf(
        line, sizeof line,
        R"(%s{"id":"node-%08zu","parentId":%s,"name":"%s %zu%s","kind":"%s","size":%zu,)"
        R"("sha256":%s,"updatedAt":%zu,"shared":%s,"writable":true,"preview":%s})",
        i == 0 ? "" : ",", i, parent, folder ? "Folder" : "Quarterly report", i,
        folder ? "" : ".pdf", folder ? "folder" : "file", folder ? 0 : 1000 + i * 37,
        folder ? "null" : "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"",
        1700000000000 + i, i % 50 == 0 ? "true" : "false", i % 3 == 0 ? "true" : "false");
    body.append(line, static_cast<std::size_t>(n));
  }
  body +=
      R"(],"devices":[{"kind":"desktop","label":"bench","seenAt":1700000000000,"current":true}],)"
      R"("space":{"usedBytes":123456789,"quotaBytes":1000000000000},"group":{"maxUsers":5},"notices":[]})";
  return body;
}

// Returns the smallest wall time in milliseconds over the rounds; with zero or fewer rounds the
// callable never runs and 1e300 comes back.
template <class F>
double best_ms(int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

// MB/s is decimal megabytes over seconds: 26 MB in 130 ms gives 200 MB/s.
void report(const char* what, double ms, std::size_t bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s %9.2f ms  %8.1f MB/s\n", what, ms, mb / (ms / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The body is built once, outside every timed run.
  const std::string body = tree_body(count);
  std::printf("tree listing: %zu nodes, %.1f MB, best of %d\n", count,
              static_cast<double>(body.size()) / 1e6, rounds);

  // Set by the strict reader; the streamed run uses it as the node count to expect.
  std::size_t read_nodes = 0;
  const double ours = best_ms(rounds, [&] {
    auto tree = vesperon::read_tree_body(body);
    if (!tree.ok()) {
      std::fprintf(stderr, "read_tree_body failed: %s\n", tree.error().c_str());
      std::exit(1);
    }
    read_nodes = tree->nodes.size();
  });
  report("read_tree_body", ours, body.size());

  // As fetch_tree reads it: in pieces of libcurl's usual 16 KiB, through the reading thread.
  const double streamed = best_ms(rounds, [&] {
    // A new stream each round, so no state carries over between rounds.
    vesperon::TreeBodyStream stream;
    // 16 << 10 is 16384 bytes; substr clamps the last piece to what remains.
    constexpr std::size_t kPiece = 16 << 10;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      // Once feed refuses a piece, feeding stops and finish decides the outcome.
      if (!stream.feed(std::string_view(body).substr(at, kPiece))) break;
    }
    auto tree = stream.finish();
    // An error, or a node count unlike the whole-body reader's, ends the program; "count" marks
    // the second case.
    if (!tree.ok() || tree->nodes.size() != read_nodes) {
      std::fprintf(stderr, "TreeBodyStream failed: %s\n", tree.ok() ? "count" : tree.error().c_str());
      std::exit(1);
    }
  });
  report("TreeBodyStream, 16 KiB pieces", streamed, body.size());

  std::size_t dom_nodes = 0;
  const double dom = best_ms(rounds, [&] {
    // The whole body becomes a document tree; parse throws on text that is not valid JSON.
    const auto doc = nlohmann::json::parse(body);
    dom_nodes = doc["nodes"].size();
  });
  report("nlohmann::json::parse (DOM)", dom, body.size());

  // Below 1.00, the strict reader beat the plain parse; the two node counts are printed side by
  // side, not compared.
  std::printf("nodes read: %zu / %zu; ratio %.2fx of the DOM parse time\n", read_nodes, dom_nodes,
              ours / dom);
  return 0;
}
