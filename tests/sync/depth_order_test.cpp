/*
 * These tests cover path_depth and a family of sorts keyed by it. path_depth counts '/' characters
 * and nothing else. Each sort is stable, so entries of equal depth keep their input order, which
 * several cases below check directly.
 */
#include "sync/depth_order.h"

#include <gtest/gtest.h>

namespace vesperon {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Paths = std::vector<std::string>;

TEST(PathDepth, CountsEverySlashAndNothingElse) {
  struct Case {
    const char* path;
    std::size_t depth;
  };
  // Slashes are not collapsed or trimmed, so "a//b" and "a/b/" count 2 and "/a" counts 1.
  // Backslashes never count, and non-ASCII bytes are just bytes.
  const Case cases[] = {
      {"", 0},      {"a", 0},         {"a/b", 1},          {"a//b", 2},
      {"a/b/", 2},  {"/a", 1},        {"a\\b\\c", 0},      {"é/ü\\x/y", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(path_depth(c.path), c.depth) << c.path;
}

TEST(SortPathsByDepth, ShallowestFirstAndStable) {
  Paths paths = {"z/y/x", "b", "q/r", "a", "c/d", "e/f/g", "m"};
  sort_paths_by_depth(paths);
  // "b", "a" and "m" are all depth 0 and stay in input order instead of being sorted by name.
  EXPECT_EQ(paths, (Paths{"b", "a", "m", "q/r", "c/d", "z/y/x", "e/f/g"}));

  Paths empty;
  sort_paths_by_depth(empty);
  EXPECT_TRUE(empty.empty());
  Paths one = {"a/b"};
  sort_paths_by_depth(one);
  EXPECT_EQ(one, Paths{"a/b"});
}

TEST(SortIdsByMappedDepth, UnmappedIdsCountAsTopLevel) {
  const std::unordered_map<std::string, std::string> map = {
      {"deep", "a/b/c"}, {"mid", "a/b"}, {"top", "a"}, {"mid2", "x/y"}};
  Paths ids = {"deep", "mid", "gone", "top", "mid2", "gone2"};
  sort_ids_by_mapped_depth(ids, map);
  // "gone" and "gone2" are missing from the map and rank at depth 0. They tie with "top" and keep
  // input order around it.
  EXPECT_EQ(ids, (Paths{"gone", "top", "gone2", "mid", "mid2", "deep"}));

  Paths unmapped = {"c", "a", "b"};
  sort_ids_by_mapped_depth(unmapped, {});
  EXPECT_EQ(unmapped, (Paths{"c", "a", "b"}));
}

TEST(SortSeenByDepthDesc, DeepestFirstAndStableAmongEquals) {
  // Equal depths keep input order: this is not the ascending order reversed.
  Pairs seen = {{"1", "a"}, {"2", "a/b"}, {"3", "c"}, {"4", "a/b/c"}, {"5", "d/e"}};
  sort_seen_by_depth_desc(seen);
  // Depths 2, 1, 1, 0, 0: "2" stays before "5" and "1" before "3". A reversed ascending sort would
  // swap both pairs.
  EXPECT_EQ(seen, (Pairs{{"4", "a/b/c"}, {"2", "a/b"}, {"5", "d/e"}, {"1", "a"}, {"3", "c"}}));
}

TEST(SortSeenByDepth, ShallowestFirstAndStable) {
  Pairs seen = {{"1", "a/b"}, {"2", "c"}, {"3", "d/e"}, {"4", "f"}};
  sort_seen_by_depth(seen);
  EXPECT_EQ(seen, (Pairs{{"2", "c"}, {"4", "f"}, {"1", "a/b"}, {"3", "d/e"}}));
}

TEST(SortFolderPathsByDepth, KeyIsThePathNotTheId) {
  Pairs folders = {{"a/b", "x/y/z/w"}, {"c", "q/q/q"}, {"d/e", "1"}, {"f", "2"}};
  sort_folder_paths_by_depth(folders);
  // Only the first element counts: "c" and "f" are depth 0 although their second elements hold
  // slashes.
  EXPECT_EQ(folders, (Pairs{{"c", "q/q/q"}, {"f", "2"}, {"a/b", "x/y/z/w"}, {"d/e", "1"}}));
}

}  // namespace
}  // namespace vesperon
