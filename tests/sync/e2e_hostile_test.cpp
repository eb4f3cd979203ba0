// End-to-end: a tree whose names and ids try to reach outside the sync folder, and links inside
// it. Nothing outside the sync folder is touched; refused items get error lines and are neither
// created here nor uploaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sync/content_hash.h"
#include "sync/support/engine_fixture.h"

namespace vesperon::testing {
namespace {

namespace fs = std::filesystem;

std::string sha_of(const std::string& content) {
  ContentHasher hasher;
  hasher.update(content);
  return *hasher.finish();
}

nlohmann::json node(const std::string& id, const nlohmann::json& parent, const std::string& name,
                    const std::string& kind, const std::string& content = {}) {
  nlohmann::json sha = nullptr;
  if (kind == "file") sha = sha_of(content);
  return {{"id", id},        {"parentId", parent},     {"name", name},
          {"kind", kind},    {"size", content.size()}, {"sha256", sha},
          {"updatedAt", 1},  {"shared", false},        {"writable", true},
          {"preview", false}};
}

std::vector<std::string> entries_below(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using E2eHostile = EngineTest;

TEST_F(E2eHostile, NamesAndLinksNeverLeadOutsideTheSyncFolder) {
  const fs::path outside = home_->root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "sentinel.txt") << "do not touch";
  put_remote({{"ok.txt", "fine"}, {"Linked/x.txt", "through a link?"}});
  fs::create_directories(sync_folder_);
  fs::create_symlink(outside, local_path("Linked"));
  write_local({{"bad\\name.txt", "local"}, {"tab\tname.txt", "local"}, {" padded.txt", "local"}});
  const Tree remote_before = remote_tree();
  const auto outside_before = entries_below(outside);

  nlohmann::json tree = raw_tree();
  auto& nodes = tree["nodes"];
  nodes.push_back(node("up", nullptr, "..", "folder"));
  nodes.push_back(node("up-out", "up", "outside", "folder"));
  nodes.push_back(node("up-out-file", "up-out", "sentinel.txt", "file", "overwritten"));
  nodes.push_back(node("slash", nullptr, "a/b", "file", "x"));
  nodes.push_back(node("backslash", nullptr, "..\\outside\\sentinel.txt", "file", "x"));
  nodes.push_back(node("control", nullptr, "bell\x07.txt", "file", "x"));
  nodes.push_back(node("dot", nullptr, ".", "folder"));
  nodes.push_back(node("blank-dots", nullptr, " .. ", "folder"));
  nodes.push_back(node("../../outside", nullptr, "innocent.txt", "file", "x"));
  nodes.push_back(node("hold:abc", nullptr, "held.txt", "file", "x"));
  inject({{"kind", "error"},
          {"match", "tree"},
          {"status", 200},
          {"count", 2},
          {"contentType", "application/json"},
          {"body", tree.dump()}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.requests, (std::vector<std::string>{"tree", "download"}));  // ok.txt alone

  // One line per refused item (nothing for what lies below a refused folder), one per local
  // name that cannot go to the cloud, and the folder and file behind the link.
  EXPECT_EQ(run.status.message, "Finished with errors");
  const auto& lines = run.status.errors;
  EXPECT_EQ(lines.size(), 8u + 3u + 2u) << ::testing::PrintToString(lines);
  const auto has_line_for = [&](const std::string& name) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(name + ": ", 0) == 0; });
  };
  for (const char* name : {"..", "a/b", "innocent.txt", "held.txt", "bad\\name.txt",
                           "tab\uFFFDname.txt", "Linked", "Linked/x.txt"}) {
    EXPECT_TRUE(has_line_for(name)) << name;
  }

  EXPECT_EQ(entries_below(outside), outside_before);
  std::ifstream sentinel(outside / "sentinel.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sentinel), {}), "do not touch");
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"ok.txt", "fine"},
                                           {"Linked", "-> " + outside.string()},
                                           {"bad\\name.txt", "local"},
                                           {"tab\tname.txt", "local"},
                                           {" padded.txt", "local"}}));
  EXPECT_TRUE(same_tree(remote_tree(), remote_before));
  for (const char* id : {"up", "up-out", "up-out-file", "slash", "control", "../../outside"}) {
    EXPECT_EQ(seen_rows().count(id), 0u) << id;
  }
  expect_converged(lines);
}

// A listing that names one id twice, the second time with another name, place and content.
// Only the first node of the id counts, so the run and the next agree on one file and the next
// run has nothing to do (the passes used to disagree on which node an id meant, and downloaded
// the file again in every run).
TEST_F(E2eHostile, ARepeatedIdInTheListingCountsAsItsFirstNodeOnly) {
  put_remote({{"Docs/a.txt", "first"}, {"b.txt", "other"}});
  nlohmann::json tree = raw_tree();
  auto& nodes = tree["nodes"];
  const auto first = std::find_if(nodes.begin(), nodes.end(),
                                  [](const nlohmann::json& n) { return n["name"] == "a.txt"; });
  ASSERT_NE(first, nodes.end());
  nlohmann::json repeated = node(first->at("id"), nullptr, "renamed.txt", "file", "repeated");
  nodes.push_back(repeated);
  const std::string listing = tree.dump();
  inject({{"kind", "error"},
          {"match", "tree"},
          {"status", 200},
          {"count", 2},
          {"contentType", "application/json"},
          {"body", listing}});

  const RunReport run = sync();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_TRUE(run.status.errors.empty()) << ::testing::PrintToString(run.status.errors);
  EXPECT_EQ(run.count("download"), 2u);
  EXPECT_TRUE(same_tree(local_tree(), Tree{{"Docs/", ""}, {"Docs/a.txt", "first"},
                                           {"b.txt", "other"}}));
  expect_converged();
}

}  // namespace
}  // namespace vesperon::testing
