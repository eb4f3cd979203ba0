/*
 * Tests how map_remote_paths turns a flat list of remote nodes into relative paths keyed by node
 * id. Names are trimmed, paths that collide get a copy label, and hostile names or ids, over-long
 * paths and loops are kept off disk. Most cases are table rows; each row's nodes go through one
 * call, and the test compares the resulting path map and the refusal ids in order. Further tests
 * cover the helpers: the path-length budget, shortened display paths, id checks, splitting and
 * joining relative paths, and reverse lookup from path to id.
 */
#include "sync/path_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesperon {
namespace {

// A parent of std::nullopt makes the node top-level; kind defaults to "folder" so most rows only
// give id, parent and name.
RemoteNode node(std::string id, std::optional<std::string> parent, std::string name,
                std::string kind = "folder") {
  RemoteNode n;
  n.id = std::move(id);
  n.parentId = std::move(parent);
  n.name = std::move(name);
  n.kind = std::move(kind);
  return n;
}

// One table row: the trace label, the input nodes, the exact expected path map, and the ids
// expected in the refusal list.
struct MapCase {
  const char* what;
  std::vector<RemoteNode> nodes;
  RemotePathMap paths;
  std::vector<std::string> refused_ids;  // in order
};

// Keeps only the ids so a row can check which nodes were refused and in what order, without
// spelling out messages or display names.
std::vector<std::string> ids_of(const std::vector<PathRefusal>& refused) {
  std::vector<std::string> ids;
  for (const auto& r : refused) ids.push_back(r.id);
  return ids;
}

TEST(MapRemotePaths, Table) {
  // 255 bytes is the longest name the table expects to pass. In the length row, "b" collides with
  // "a", and its copy name (255 bytes plus " (b)") goes past the limit, so "b" is refused.
  const std::string long_name(255, 'n');
  const std::string too_long_name(256, 'n');
  // The input order is not parents first, yet the nesting row still resolves. On a collision, the
  // node that comes later in input order gets " (id)" inserted before the extension. In the
  // copy-path row, "x" already holds "report (r2).pdf", so "r2" is refused rather than sharing it.
  const std::vector<MapCase> cases = {
      {"nesting, children listed before their parents",
       {node("f", "d", "a.jpg", "file"), node("d", "p", "2024"), node("p", std::nullopt, "Photos")},
       {{"p", "Photos"}, {"d", "Photos/2024"}, {"f", "Photos/2024/a.jpg"}},
       {}},
      {"white space trimmed at both ends, Unicode blanks too",
       {node("p", std::nullopt, "  Photos  "), node("x", "p", "\u00a0x y\u3000")},
       {{"p", "Photos"}, {"x", "Photos/x y"}},
       {}},
      {"missing parent: no path for it and below, no refusal",
       {node("a", "gone", "a"), node("b", "a", "b"), node("c", std::nullopt, "c")},
       {{"c", "c"}},
       {}},
      {"parent loops and a self loop end without paths",
       {node("a", "b", "a"), node("b", "a", "b"), node("s", "s", "s"), node("under", "a", "u"),
        node("ok", std::nullopt, "ok")},
       {{"ok", "ok"}},
       {}},
      {"same path: the later node gets its id as label",
       {node("r1", std::nullopt, "report.pdf", "file"), node("r2", std::nullopt, "report.pdf", "file"),
        node("d", std::nullopt, "docs"), node("d2", "d", "report.pdf", "file"),
        node("d3", "d", "report.pdf", "file")},
       {{"r1", "report.pdf"}, {"r2", "report (r2).pdf"}, {"d", "docs"}, {"d2", "docs/report.pdf"},
        {"d3", "docs/report (d3).pdf"}},
       {}},
      {"names equal after trimming collide",
       {node("a", std::nullopt, "a"), node("b", std::nullopt, " a ")},
       {{"a", "a"}, {"b", "a (b)"}},
       {}},
      {"below a renamed folder, paths follow the ancestors' names",
       {node("d1", std::nullopt, "docs"), node("d2", std::nullopt, "docs"),
        node("x1", "d1", "x", "file"), node("x2", "d2", "x", "file"), node("y2", "d2", "y", "file")},
       {{"d1", "docs"}, {"d2", "docs (d2)"}, {"x1", "docs/x"}, {"x2", "docs/x (x2)"},
        {"y2", "docs/y"}},
       {}},
      {"a copy path that is taken too is refused, never shared",
       {node("x", std::nullopt, "report (r2).pdf", "file"), node("r1", std::nullopt, "report.pdf", "file"),
        node("r2", std::nullopt, "report.pdf", "file")},
       {{"x", "report (r2).pdf"}, {"r1", "report.pdf"}},
       {"r2"}},
      {"a shared id is mapped once, from the last node with it",
       {node("x", std::nullopt, "first"), node("y", std::nullopt, "other"),
        node("x", std::nullopt, "last")},
       {{"x", "last"}, {"y", "other"}},
       {}},
      {"names of 255 bytes pass; a copy name beyond 255 bytes is refused",
       {node("a", std::nullopt, long_name), node("b", std::nullopt, long_name)},
       {{"a", long_name}},
       {"b"}},
      {"an id of dots stays inside one component of the copy name",
       {node("r1", std::nullopt, "r.txt", "file"), node("..", std::nullopt, "r.txt", "file")},
       {{"r1", "r.txt"}, {"..", "r (..).txt"}},
       {}},
      {"kinds other than file and folder are mapped alike",
       {node("o", std::nullopt, "odd", "shortcut")},
       {{"o", "odd"}},
       {}},
  };
  // SCOPED_TRACE tags every failure with the row's label, because all rows run inside this one
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MappedTree mapped = map_remote_paths(c.nodes);
    EXPECT_EQ(mapped.paths, c.paths);
    EXPECT_EQ(ids_of(mapped.refused), c.refused_ids);
  }
}

struct HostileCase {
  const char* what;
  std::string name;
  std::string id;
  const char* message;
};

// Each hostile node has a child and a grandchild with plain names: none of the three may get a
// path, and only the hostile node is listed. A plain sibling is unaffected.
TEST(MapRemotePaths, HostileNamesAndIdsAreRefusedWithEverythingBelow) {
  // These two messages are shared by several rows, so the text only has to be right once.
  const char* bad_name_slash = "The name contains \"/\" or \"\\\"";
  const char* bad_id = "The service gave this item an id that cannot be used";
  const std::vector<HostileCase> cases = {
      {"empty", "", "h", "The name is empty"},
      {"only blanks", " \u00a0 ", "h", "The name is empty"},
      {"dot", ".", "h", "The names \".\" and \"..\" cannot be used"},
      {"dot dot", "..", "h", "The names \".\" and \"..\" cannot be used"},
      {"dot dot in blanks", " .. ", "h", "The names \".\" and \"..\" cannot be used"},
      {"slash", "a/b", "h", bad_name_slash},
      {"climbing slashes", "../../etc", "h", bad_name_slash},
      {"backslash", "..\\..\\x", "h", bad_name_slash},
      {"NUL", std::string("a\0b", 3), "h", "The name contains a control character"},
      {"tab", "a\tb", "h", "The name contains a control character"},
      {"trailing line end", "name\n", "h", "The name contains a control character"},
      {"DEL", "a\x7f", "h", "The name contains a control character"},
      {"stray byte", "a\xff", "h", "The name is not valid UTF-8 text"},
      {"overlong slash", "a\xc0\xaf", "h", "The name is not valid UTF-8 text"},
      {"surrogate", "a\xed\xa0\x80", "h", "The name is not valid UTF-8 text"},
      {"cut short", "a\xe2\x82", "h", "The name is not valid UTF-8 text"},
      {"256 bytes", std::string(256, 'x'), "h", "The name is longer than 255 bytes"},
      {"256 bytes after trimming is still too long", " " + std::string(256, 'x') + " ", "h",
       "The name is longer than 255 bytes"},
      {"id like a hold record", "a", "hold:0123", bad_id},
      {"empty id", "a", "", bad_id},
      {"id with a slash", "a", "../x", bad_id},
      {"id with a backslash", "a", "x\\y", bad_id},
      {"id with a line end", "a", "x\ny", bad_id},
      {"id not UTF-8", "a", "x\xfe", bad_id},
      {"id of 256 bytes", "a", std::string(256, 'i'), bad_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The child is listed before its hostile parent, and c.id is both the hostile node's id and
    // the child's parent. This means a bad id also cuts off the subtree, even the empty id, where
    // the child's parent is "".
    const std::vector<RemoteNode> nodes = {
        node("child", c.id, "child"), node("grandchild", "child", "g.txt", "file"),
        node(c.id, std::nullopt, c.name), node("sibling", std::nullopt, "sibling")};
    const MappedTree mapped = map_remote_paths(nodes);
    EXPECT_EQ(mapped.paths, (RemotePathMap{{"sibling", "sibling"}}));
    // Exactly one refusal: the child and grandchild get no path and no refusal of their own, the
    // same as nodes below a missing parent.
    ASSERT_EQ(mapped.refused.size(), 1u);
    EXPECT_EQ(mapped.refused[0].id, c.id);
    EXPECT_EQ(mapped.refused[0].message, c.message);
  }
}

// The name holds a line end and a stray 0xff byte. The refused record replaces each with one
// U+FFFD, so the text can be shown as is.
TEST(MapRemotePaths, RefusedNamesAreSafeToShow) {
  const MappedTree mapped =
      map_remote_paths({node("a", std::nullopt, std::string("x\ny\xff", 4))});
  ASSERT_EQ(mapped.refused.size(), 1u);
  EXPECT_EQ(mapped.refused[0].name, "x\uFFFDy\uFFFD");
}

TEST(MapRemotePaths, DeepChainNeedsNoStackAndStopsAtThePathLimit) {
  constexpr std::size_t kDepth = 100'000;
  std::vector<RemoteNode> nodes;
  nodes.reserve(kDepth);
  // Deepest first, the order that makes a naive walk descend the whole chain at once.
  for (std::size_t i = kDepth; i-- > 0;) {
    nodes.push_back(node("n" + std::to_string(i),
                         i == 0 ? std::nullopt : std::optional("n" + std::to_string(i - 1)), "d"));
  }
  const MappedTree mapped = map_remote_paths(nodes);
  // Node i has the path "d" + i * "/d": 2i + 1 bytes, so 2047 is the last one within 4095.
  ASSERT_EQ(mapped.paths.size(), 2048u);
  EXPECT_EQ(mapped.paths.at("n2047").size(), 4095u);
  EXPECT_FALSE(mapped.paths.contains("n2048"));
  // Only n2048 is listed; the ~98,000 nodes below it are dropped without their own refusals.
  ASSERT_EQ(mapped.refused.size(), 1u);
  EXPECT_EQ(mapped.refused[0].id, "n2048");
  // The line names the path it would have had, its first 48 and last 68 bytes.
  std::string head, tail;
  // The would-be path of n2048 starts "d/d/…" and ends "…/d". So 24 repeats of "d/" give the
  // 48-byte head, and 34 of "/d" give the 68-byte tail.
  for (int i = 0; i < 24; ++i) head += "d/";
  for (int i = 0; i < 34; ++i) tail += "/d";
  EXPECT_EQ(mapped.refused[0].name, head + "\u2026" + tail);
  EXPECT_EQ(mapped.refused[0].message,
            "The path would be longer than this computer allows (4096 bytes)");
}

// A run gives the room its sync folder's path leaves: here 10 bytes, so "abcd/efgh" (9) fits,
// "abcd/efgh/i" (11) and a top-level name of 11 bytes do not.
TEST(MapRemotePaths, PathLimitGivenByTheCaller) {
  const std::vector<RemoteNode> nodes{node("a", std::nullopt, "abcd"), node("b", "a", "efgh"),
                                      node("c", "b", "i"), node("d", "c", "j"),
                                      node("e", std::nullopt, "elevenbytes")};
  // The second argument replaces the default limit. "d" sits under the refused "c", so it appears
  // in neither list.
  const MappedTree mapped = map_remote_paths(nodes, 10);
  EXPECT_EQ(mapped.paths, (RemotePathMap{{"a", "abcd"}, {"b", "abcd/efgh"}}));
  // Each refusal names the full path the node would have had, with the kPathTooLong message, in
  // input order.
  EXPECT_EQ(mapped.refused,
            (std::vector<PathRefusal>{
                {"c", "abcd/efgh/i", std::string(kPathTooLong)},
                {"e", "elevenbytes", std::string(kPathTooLong)}}));
}

TEST(RelPaths, MaxRelPathBytesLeavesRoomForTheFolderAndASlash) {
  // "/home/u/Vesperon" is 16 bytes, plus one for the joining slash, which is 17. A 4094-byte
  // folder plus the slash uses all 4095, which leaves 0.
  EXPECT_EQ(max_rel_path_bytes("/home/u/Vesperon"), 4095u - 17u);
  EXPECT_EQ(max_rel_path_bytes(std::string(4094, 'f')), 0u);
}

TEST(RelPaths, ShortenedPathKeepsWholeCharacters) {
  EXPECT_EQ(shortened_path("a/b"), "a/b");
  // A 120-byte path comes back whole.
  const std::string fits(120, 'p');
  EXPECT_EQ(shortened_path(fits), fits);
  // "é" is two bytes; the cuts fall inside one at the head (byte 48) and at the tail.
  std::string path = std::string(47, 'h') + "\u00e9" + std::string(100, 'm') + "\u00e9" +
                     std::string(67, 't');
  EXPECT_EQ(shortened_path(path), std::string(47, 'h') + "\u2026" + std::string(67, 't'));
}

TEST(MapRemotePaths, DeepLoopEnds) {
  constexpr std::size_t kDepth = 100'000;
  std::vector<RemoteNode> nodes;
  for (std::size_t i = 0; i < kDepth; ++i) {
    // A ring: each node's parent is the next one, and n99999 points back to n0. No node reaches a
    // root, so nothing is mapped. The walk must still finish without 100,000 levels of recursion.
    nodes.push_back(node("n" + std::to_string(i), "n" + std::to_string((i + 1) % kDepth), "d"));
  }
  const MappedTree mapped = map_remote_paths(nodes);
  // Loops are dropped silently; no refusal is recorded for them.
  EXPECT_TRUE(mapped.paths.empty());
  EXPECT_TRUE(mapped.refused.empty());
}

TEST(CheckRemoteId, AcceptsOrdinaryIds) {
  // The ids here show that only a lowercase "hold:" at the very start is rejected. "HOLD:x" and "a
  // hold:b" pass, and non-ASCII UTF-8 such as "é" is fine.
  for (const char* id : {"n1", "6f1c2a9e-0d3b-4b6e-9a77-1d2c3b4a5f60", "HOLD:x", "a hold:b", "é"}) {
    EXPECT_TRUE(check_remote_id(id).ok()) << id;
  }
  // The bare prefix is enough to be rejected, even with nothing after it.
  EXPECT_FALSE(check_remote_id("hold:").ok());
}

TEST(RelPaths, ParentAndName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
    const char* name;
  };
  // The split happens at the last slash. With no slash there is no parent; a trailing slash gives
  // an empty name; and a dot in a folder name has no special meaning.
  const Case cases[] = {
      {"a", std::nullopt, "a"},
      {"a/b/c", "a/b", "c"},
      {"a/", "a", ""},
      {"", std::nullopt, ""},
      {"dir.x/file", "dir.x", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_rel_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  }
}

TEST(RelPaths, JoinNeverLeavesTheFolder) {
  const std::filesystem::path folder = "/home/u/Vesperon";
  struct Case {
    const char* rel;
    const char* joined;
  };
  // Empty and "." components are dropped, and ".." is discarded rather than applied, so
  // "a//b/./../c" keeps b. A leading slash does not make the path absolute, and no input climbs
  // above the folder.
  const Case cases[] = {
      {"a//b/./../c", "/home/u/Vesperon/a/b/c"},
      {"", "/home/u/Vesperon"},
      {"/./../", "/home/u/Vesperon"},
      {"../../etc/passwd", "/home/u/Vesperon/etc/passwd"},
      {"/abs", "/home/u/Vesperon/abs"},
      {"a\\..\\b", "/home/u/Vesperon/a\\..\\b"},  // a backslash is an ordinary byte here
      {"x/y.txt", "/home/u/Vesperon/x/y.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_rel_path(folder, c.rel), std::filesystem::path(c.joined)) << c.rel;
  }
}

TEST(RelPaths, ReverseMapAndLookup) {
  const RemotePathMap paths = {{"1", "a"}, {"2", "a/b"}};
  // Swaps keys and values so a local path can be looked up by id. A path that is not in the map
  // gives std::nullopt.
  const ReversePathMap reverse = reverse_path_map(paths);
  EXPECT_EQ(reverse, (ReversePathMap{{"a", "1"}, {"a/b", "2"}}));
  EXPECT_EQ(remote_id_for_path(reverse, "a/b"), "2");
  EXPECT_EQ(remote_id_for_path(reverse, "a/c"), std::nullopt);
}

}  // namespace
}  // namespace vesperon
