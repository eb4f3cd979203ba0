// Kill rounds: the real sync tool is started again and again and cut at a random moment (SIGKILL
// or SIGTERM) while the service answers slowly, so cuts land with transfers in flight, applied
// or not, their answers read or not. Between cuts the user moves, renames, swaps, edits, copies,
// deletes and adds files and renames folders. Nobody changes the cloud, so once runs are left to
// finish, both sides must hold exactly what the user left: every path with its content, no
// conflict copy, nothing brought back, nothing lost.
//
// A seed makes the tree and every change; the cut moments fall where they fall, and the check at
// the end does not depend on them. A failure shows the seed, the history of cuts and changes and
// the differences. bench/kill_rounds.sh runs many seeds by hand through the disabled test below.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/support/child_process.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct KillRounds {
  unsigned seed;
  int interval_ms;  // the cuts fall between half and one and a half of this after each start
  int rounds;
};

void PrintTo(const KillRounds& row, std::ostream* out) {
  *out << "seed " << row.seed << " every " << row.interval_ms << " ms, " << row.rounds
       << " rounds";
}

constexpr int kFolders = 10;
constexpr int kFiles = 160;
// Most files share a few sizes, so that swaps and edits often keep the size.
constexpr std::size_t kSizes[] = {40, 40, 300, 300, 2000, 9000, 60000, 250000};
// Requests the service slows down; the tree listing answers at once.
const std::vector<std::string> kSlowed{"mkdir",  "upload", "replace", "part",
                                       "rename", "delete", "download"};
// Slowed requests per run: more than any run sends.
constexpr int kSlowedCount = 1500;
constexpr int kMaxSettleRuns = 5;

class KillRoundsTest : public EngineTest {
 protected:
  void run_rounds(const KillRounds& row) {
    rng_.seed(row.seed);
    seed_ = row.seed;
    note("seed " + std::to_string(row.seed) + ", cuts every ~" + std::to_string(row.interval_ms) +
         " ms, " + std::to_string(row.rounds) + " rounds");
    std::cout << "[ kill rounds ] seed " << row.seed << " interval " << row.interval_ms
              << " ms rounds " << row.rounds << std::endl;
    make_tree();
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(same_tree(remote_tree(), model_)) << history_.str();

    for (int round = 1; round <= row.rounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(cut_run(round, row.interval_ms));
      const int changes = 2 + static_cast<int>(pick(10));
      for (int i = 0; i < changes; ++i) change();
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    const auto local = same_tree(local_tree(), model_);
    const auto remote = same_tree(remote_tree(), model_);
    EXPECT_TRUE(local) << "the local folder, seed " << seed_ << "\n" << history_.str();
    EXPECT_TRUE(remote) << "the cloud, seed " << seed_ << "\n" << history_.str();
    std::cout << "[ kill rounds ] seed " << row.seed << " interval " << row.interval_ms << " ms: "
              << (local && remote ? "same as the user left" : "DIFFERS") << std::endl;
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  void note(const std::string& line) { history_ << "  " << line << "\n"; }

  // Unique bytes of one size: each content the user ever wrote can be told from every other.
  std::string content(std::size_t size) {
    std::string text = "s" + std::to_string(seed_) + " v" + std::to_string(++versions_) + "\n";
    text += sample_bytes(size, seed_ * 100003u + static_cast<unsigned>(versions_));
    text.resize(size);
    return text;
  }
  std::size_t some_size() { return kSizes[pick(std::size(kSizes))]; }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& [rel, body] : model_) {
      if (!rel.ends_with('/')) out.push_back(rel);
    }
    return out;
  }
  // Folders as "a/b/" ("" is the top).
  std::vector<std::string> folders() const {
    std::vector<std::string> out{""};
    for (const auto& [rel, body] : model_) {
      if (rel.ends_with('/')) out.push_back(rel);
    }
    return out;
  }
  std::string new_name(const std::string& folder, const char* stem) {
    return folder + stem + std::to_string(++names_) + (pick(4) == 0 ? ".bin" : ".txt");
  }

  void make_tree() {
    for (int i = 0; i < kFolders; ++i) {
      const auto all = folders();
      const std::string folder = all[pick(static_cast<unsigned>(all.size()))] + "d" +
                                 std::to_string(++names_) + "/";
      fs::create_directories(local_path(folder));
      model_[folder] = "";
    }
    const auto all = folders();
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = new_name(all[pick(static_cast<unsigned>(all.size()))], "f");
      model_[rel] = content(some_size());
      write_local(rel, model_[rel]);
    }
    note("tree: " + std::to_string(kFolders) + " folders, " + std::to_string(kFiles) + " files");
  }

  // The service takes a while over every changing request; some apply before the wait and
  // hold their answer half sent, so a cut there loses an answer to an applied change.
  void slow_service() {
    clear_faults();
    for (int i = 0; i < kSlowedCount; ++i) {
      inject({{"kind", "delay"},
              {"match", kSlowed},
              {"ms", 10 + static_cast<int>(pick(140))},
              {"midBody", pick(3) == 0}});
    }
  }

  std::string requests_so_far() {
    std::map<std::string, int> counts;
    for (const auto& entry : service_->request_log()) {
      ++counts[entry.value("action", std::string())];
    }
    std::string out;
    for (const auto& [name, n] : counts) out += " " + name + " " + std::to_string(n);
    return out.empty() ? " none" : out;
  }

  // Whether the status the tool prints as its last line has no error lines.
  static bool no_error_lines(const std::string& output) {
    std::istringstream lines(output);
    std::string line, last;
    while (std::getline(lines, line)) {
      if (!line.empty()) last = line;
    }
    const auto status = nlohmann::json::parse(last, nullptr, false);
    return status.is_object() && status.contains("errors") && status["errors"].is_array() &&
           status["errors"].empty();
  }

  std::unique_ptr<ChildProcess> start_tool() {
    service_->clear_request_log();
    return start_sync_tool(VESPERON_SYNC_BIN, home_->root(), runs_);
  }

  // The child's exit code; one that hangs is killed and fails the test.
  int finish(ChildProcess& child) {
    if (const auto code = child.wait_for(kChildGiveUp)) return *code;
    ADD_FAILURE() << "the tool did not end, seed " << seed_ << "\n" << history_.str();
    child.kill();
    return child.wait();
  }

  void cut_run(int round, int interval_ms) {
    slow_service();
    const int after = interval_ms / 2 + static_cast<int>(pick(static_cast<unsigned>(interval_ms)));
    const bool term = pick(2) == 0;
    auto child = start_tool();
    ASSERT_TRUE(child->started());
    std::string how;
    if (const auto ended = child->wait_for(milliseconds(after))) {
      how = "ended by itself with " + std::to_string(*ended);
    } else if (term) {
      child->signal(SIGTERM);
      const int code = finish(*child);
      how = "SIGTERM at " + std::to_string(after) + " ms, ended with " + std::to_string(code);
    } else {
      child->kill();
      how = "SIGKILL at " + std::to_string(after) + " ms";
    }
    note("run " + std::to_string(round) + ": " + how + "; requests:" + requests_so_far());
    clear_faults();
  }

  // One change of the user's, here and in the model. Nothing but the cut runs touches the
  // folder, so the model is what the folder must end as.
  void change() {
    const auto all_files = files();
    const auto all_folders = folders();
    const auto any_file = [&] { return all_files[pick(static_cast<unsigned>(all_files.size()))]; };
    const auto any_folder = [&] {
      return all_folders[pick(static_cast<unsigned>(all_folders.size()))];
    };
    const unsigned kind = all_files.size() < 2 ? 6 : pick(9);
    switch (kind) {
      case 0: {  // edit, often at the same size
        const std::string rel = any_file();
        const std::size_t size = pick(2) == 0 ? model_[rel].size() : some_size();
        model_[rel] = content(size);
        write_local(rel, model_[rel]);
        note("edit " + rel + " (" + std::to_string(size) + " bytes)");
        break;
      }
      case 1: {  // rename within its folder
        const std::string rel = any_file();
        const std::string to = new_name(rel.substr(0, rel.rfind('/') + 1), "r");
        move_file(rel, to);
        note("rename " + rel + " -> " + to);
        break;
      }
      case 2: {  // move to another folder
        const std::string rel = any_file();
        const std::string to = any_folder() + rel.substr(rel.rfind('/') + 1);
        if (model_.count(to) != 0) return;
        move_file(rel, to);
        note("move " + rel + " -> " + to);
        break;
      }
      case 3:
      case 4: {  // swap two files, often of one size
        const std::string a = any_file();
        std::vector<std::string> same;
        for (const auto& rel : all_files) {
          if (rel != a && model_[rel].size() == model_[a].size()) same.push_back(rel);
        }
        std::string b = (!same.empty() && pick(2) == 0)
                            ? same[pick(static_cast<unsigned>(same.size()))]
                            : any_file();
        if (b == a) return;
        const fs::path spare = home_->root() / "swap";
        fs::rename(local_path(a), spare);
        fs::rename(local_path(b), local_path(a));
        fs::rename(spare, local_path(b));
        std::swap(model_[a], model_[b]);
        note("swap " + a + " <-> " + b);
        break;
      }
      case 5: {  // copy
        const std::string rel = any_file();
        const std::string to = new_name(any_folder(), "c");
        fs::copy_file(local_path(rel), local_path(to));
        model_[to] = model_[rel];
        note("copy " + rel + " -> " + to);
        break;
      }
      case 6: {  // new files, a few in one folder
        const std::string folder = any_folder();
        for (unsigned n = 1 + pick(6); n > 0; --n) {
          const std::string to = new_name(folder, "n");
          model_[to] = content(some_size());
          write_local(to, model_[to]);
          note("new " + to);
        }
        break;
      }
      case 7: {  // delete
        const std::string rel = any_file();
        remove_local(rel);
        model_.erase(rel);
        note("delete " + rel);
        break;
      }
      case 8: {  // rename a folder
        if (all_folders.size() < 2) return;
        const std::string from = all_folders[1 + pick(static_cast<unsigned>(all_folders.size() - 1))];
        const std::string parent = from.substr(0, from.rfind('/', from.size() - 2) + 1);
        const std::string to = parent + "e" + std::to_string(++names_) + "/";
        fs::rename(local_path(from), local_path(to));
        Tree renamed;
        for (auto& [rel, body] : model_) {
          renamed[rel.starts_with(from) ? to + rel.substr(from.size()) : rel] = std::move(body);
        }
        model_ = std::move(renamed);
        note("rename folder " + from + " -> " + to);
        break;
      }
    }
  }

  void move_file(const std::string& from, const std::string& to) {
    rename_local(from, to);
    model_[to] = std::move(model_[from]);
    model_.erase(from);
  }

  // Runs the tool to its end until one run sends nothing but the tree listing and ends without
  // error lines.
  void settle() {
    std::string last;
    for (int run = 0; run < kMaxSettleRuns; ++run) {
      auto child = start_tool();
      ASSERT_TRUE(child->started());
      const int code = finish(*child);
      const std::string requests = requests_so_far();
      note("settling run: ended with " + std::to_string(code) + "; requests:" + requests);
      ASSERT_EQ(code, 0) << child->output() << "\nseed " << seed_ << "\n" << history_.str();
      last = child->output();
      if (requests == " tree 1" && no_error_lines(last)) return;
    }
    FAIL() << "no run settled, seed " << seed_ << "; the last one said: " << last << "\n"
           << history_.str();
  }

  std::mt19937 rng_;
  unsigned seed_ = 0;
  int versions_ = 0;
  int names_ = 0;
  int runs_ = 0;
  Tree model_;
  std::ostringstream history_;
};

class E2eKillRoundsTest : public KillRoundsTest,
                          public ::testing::WithParamInterface<KillRounds> {};

TEST_P(E2eKillRoundsTest, BothSidesEndAsTheUserLeftThem) {
  run_rounds(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, E2eKillRoundsTest,
                         ::testing::Values(KillRounds{1, 300, 4}, KillRounds{2, 1500, 3},
                                           KillRounds{3, 300, 4}),
                         [](const ::testing::TestParamInfo<KillRounds>& row) {
                           return "seed_" + std::to_string(row.param.seed) + "_every_" +
                                  std::to_string(row.param.interval_ms) + "ms";
                         });

// One seed as bench/kill_rounds.sh gives it: KILL_ROUNDS_SEED, KILL_ROUNDS_INTERVAL_MS and
// KILL_ROUNDS_ROUNDS.
TEST_F(KillRoundsTest, DISABLED_ByHand) {
  const auto number = [](const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : std::atoi(value);
  };
  run_rounds({static_cast<unsigned>(number("KILL_ROUNDS_SEED", 1)),
              number("KILL_ROUNDS_INTERVAL_MS", 300), number("KILL_ROUNDS_ROUNDS", 8)});
}

}  // namespace
}  // namespace vesperon::testing
