/*
 * Tests the reply readers, which turn a JSON reply body into typed records such as RemoteNode,
 * TreeBody and GroupMember, and report a failure with a message otherwise. Each reader takes
 * either an object keyed by field name or an array whose values fill the fields by position. The
 * table-driven suites check which bodies are accepted and how integer literals convert. The named
 * tests check the values and defaults that come out. The TreeBodyStream tests feed the same bodies
 * in pieces and require exactly the answer or error text that read_tree_body gives for the whole
 * body.
 */
#include "cloud/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesperon {
namespace {

using ReadsFn = bool (*)(std::string_view);

// Wraps any reader whose result has ok() as a plain bool function, so readers with different
// result types can share the one ReadsFn column of the case table. Read is a non-type template
// parameter, so each reads<read_x> is a distinct function with its own address.
template <auto Read>
bool reads(std::string_view body) {
  // Only success matters here; the record read is dropped.
  return Read(body).ok();
}

// Holds only id, name, kind and size, which the table shows RemoteNode needs: dropping size or id
// fails. Every other node field keeps its default.
constexpr std::string_view kNode = R"({"id":"n1","name":"a.txt","kind":"file","size":12})";
// A complete user record in object form. It is reused inside tree and login bodies.
constexpr std::string_view kUser = R"({"name":"Ann","email":"ann@example.com","plan":"Pro"})";
// Has exactly the six keys GroupMember needs. The "member without accessAll" case shows that the
// last key is not optional, while color, spacePercent, accessMode and folderIds may be left out.
constexpr std::string_view kMember =
    R"({"id":"m1","name":"Bob","email":"bob@example.com","role":"Read only","you":false,"accessAll":true})";

// Builds a tree body with just the two keys the tree reader needs, user and nodes. The nodes text
// is spliced in raw, so callers can pass null, an object or a bad node to test rejection.
std::string tree_with(std::string_view nodes) {
  return std::string(R"({"user":)") + std::string(kUser) + R"(,"nodes":)" + std::string(nodes) +
         "}";
}

// Builds a group reply with space and group in object form and one member spliced in raw. No
// password_note is given, so a failure here can come only from the member.
std::string group_reply_with_member(std::string_view member) {
  return std::string(R"({"space":{"usedBytes":1,"quotaBytes":2},"group":{"maxUsers":3,"members":[)") +
         std::string(member) + "]}}";
}

// One accept-or-reject case. label names the case in failure output, read is a reads<> adapter,
// body is the input and ok is the expected outcome.
struct ShapeCase {
  const char* label;
  ReadsFn read;
  std::string body;
  bool ok;
};

// Parameterised fixture; each kShapeCases entry becomes its own test instance.
class ReplyShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ReplyShape, ReadsOnlyWellShapedBodies) {
  const ShapeCase& c = GetParam();
  // Prints the label and body so a failing instance shows which input broke.
  EXPECT_EQ(c.read(c.body), c.ok) << c.label << ": " << c.body;
}

// The cases establish these rules. The body must be exactly one value, with only space, tab, CR or
// LF around it. Known keys must not repeat or be null unless the field is optional text, such as
// sha256. Unknown keys may repeat and hold any well-formed value. Array forms allow an exact range
// of lengths; for example a node takes 5 to 10 values, and "node array of 4" fails even though it
// holds the first four fields.
const ShapeCase kShapeCases[] = {
    // Framing of the whole body.
    {"empty object", reads<read_peek_body>, "{}", true},
    {"blanks around", reads<read_peek_body>, " \t\r\n{} \n\t\r ", true},
    {"empty body", reads<read_peek_body>, "", false},
    {"only blanks", reads<read_peek_body>, " \n ", false},
    {"byte-order mark", reads<read_peek_body>, "\xEF\xBB\xBF{}", false},
    {"second object", reads<read_peek_body>, "{}{}", false},
    {"text after", reads<read_peek_body>, "{} x", false},
    {"form feed after", reads<read_peek_body>, "{}\f", false},
    {"nul after", reads<read_peek_body>, std::string("{}\0", 3), false},
    {"nul then more", reads<read_peek_body>, std::string("{}\0{\"x\"", 7), false},
    {"comment before", reads<read_peek_body>, "/**/{}", false},
    {"not a record", reads<read_peek_body>, "5", false},
    {"unclosed", reads<read_peek_body>, R"({"revision":"r")", false},

    // RemoteNode keys, nulls and types.
    {"node minimal", reads<read_remote_node>, std::string(kNode), true},
    {"node without size", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"folder"})", false},
    {"node without id", reads<read_remote_node>, R"({"name":"b","kind":"file","size":1})", false},
    {"node id in other case", reads<read_remote_node>, R"({"Id":"a","name":"b","kind":"file","size":1})", false},
    {"node escaped key", reads<read_remote_node>, R"({"i\u0064":"a","name":"b","kind":"file","size":1})", true},
    {"node size string", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"file","size":"12"})", false},
    {"node size null", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"file","size":null})", false},
    {"node writable null", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"file","size":1,"writable":null})", false},
    {"node shared as 1", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"file","size":1,"shared":1})", false},
    {"node name as number", reads<read_remote_node>, R"({"id":"a","name":5,"kind":"file","size":1})", false},
    {"node sha256 null", reads<read_remote_node>, R"({"id":"a","name":"b","kind":"file","size":1,"sha256":null})", true},
    {"node id twice", reads<read_remote_node>, R"({"id":"a","id":"a","name":"b","kind":"file","size":1})", false},
    {"node parentId null then text", reads<read_remote_node>, R"({"id":"a","parentId":null,"parentId":"p","name":"b","kind":"file","size":1})", false},
    {"node unknown key twice", reads<read_remote_node>, R"({"id":"a","x":1,"name":"b","x":{"y":[1,{}]},"kind":"file","size":1})", true},
    {"node unknown key deep value", reads<read_remote_node>, R"({"id":"a","x":[[[{"a":[null,true,-1.5e9,"s"]}]]],"name":"b","kind":"file","size":1})", true},
    {"node unknown key malformed", reads<read_remote_node>, R"({"id":"a","x":[1,],"name":"b","kind":"file","size":1})", false},
    {"node unknown key bad escape", reads<read_remote_node>, R"({"id":"a","x":"\q","name":"b","kind":"file","size":1})", false},
    {"node text with bad UTF-8", reads<read_remote_node>, "{\"id\":\"a\xff\",\"name\":\"b\",\"kind\":\"file\",\"size\":1}", false},
    {"node text with lone surrogate", reads<read_remote_node>, R"({"id":"\ud800","name":"b","kind":"file","size":1})", false},
    {"node odd kind", reads<read_remote_node>, R"({"id":"","name":"b","kind":"link","size":1,"sha256":"xyz"})", true},

    // RemoteNode array form: 5 to 10 values, the second always there.
    {"node array of 5", reads<read_remote_node>, R"(["a",null,"b","file",12])", true},
    {"node array of 10", reads<read_remote_node>, R"(["a","p","b","file",12,null,5,true,false,true])", true},
    {"node array of 4", reads<read_remote_node>, R"(["a",null,"b","file"])", false},
    {"node array without parent", reads<read_remote_node>, R"(["a","b","file",12])", false},
    {"node array of 1", reads<read_remote_node>, R"(["a"])", false},
    {"node array of 11", reads<read_remote_node>, R"(["a",null,"b","file",12,null,5,true,false,true,1])", false},
    {"node array empty", reads<read_remote_node>, "[]", false},

    // ShareNotice: three defaulted texts.
    {"notice empty object", reads<read_share_notice>, "{}", true},
    {"notice empty array", reads<read_share_notice>, "[]", true},
    {"notice array of 3", reads<read_share_notice>, R"(["f","n","a"])", true},
    {"notice array of 4", reads<read_share_notice>, R"(["f","n","a","x"])", false},
    {"notice name null", reads<read_share_notice>, R"({"name":null})", false},

    // Whole replies that need a key.
    {"node wrap empty", reads<read_node_wrap>, "{}", false},
    {"node wrap null node", reads<read_node_wrap>, R"({"node":null})", false},
    {"node wrap", reads<read_node_wrap>, R"({"node":)" + std::string(kNode) + "}", true},
    {"node wrap array form", reads<read_node_wrap>, R"([["a",null,"b","folder",0]])", true},
    {"login empty", reads<read_login_body>, "{}", false},
    {"login", reads<read_login_body>, R"({"token":"t","user":)" + std::string(kUser) + "}", true},
    {"login without user", reads<read_login_body>, R"({"token":"t"})", false},
    {"login array of 2", reads<read_login_body>, R"(["t",["n","e","p"]])", true},
    {"login array of 1", reads<read_login_body>, R"(["t"])", false},
    {"login user array of 2", reads<read_login_body>, R"(["t",["n","e"]])", false},
    {"tree empty", reads<read_tree_body>, "{}", false},
    {"tree empty nodes", reads<read_tree_body>, tree_with("[]"), true},
    {"tree null nodes", reads<read_tree_body>, tree_with("null"), false},
    {"tree nodes as object", reads<read_tree_body>, tree_with(kNode), false},
    {"tree revision null", reads<read_tree_body>, R"({"user":)" + std::string(kUser) + R"(,"nodes":[],"revision":null})", false},
    {"tree array of 2", reads<read_tree_body>, R"([["n","e","p"],[]])", true},
    {"tree array of 7", reads<read_tree_body>, R"([["n","e","p"],[],[],[1,2],[3],"r",[]])", true},
    {"tree array of 8", reads<read_tree_body>, R"([["n","e","p"],[],[],[1,2],[3],"r",[],0])", false},
    {"tree node without size", reads<read_tree_body>, tree_with(R"([{"id":"a","name":"b","kind":"folder"}])"), false},
    {"peek revision null", reads<read_peek_body>, R"({"revision":null})", false},
    {"peek notices null", reads<read_peek_body>, R"({"notices":null})", false},
    {"peek array of 2", reads<read_peek_body>, R"(["r",[{}]])", true},
    {"peek array of 3", reads<read_peek_body>, R"(["r",[],1])", false},
    {"part", reads<read_part_reply>, R"({"offset":4194304,"done":false})", true},
    {"part null node", reads<read_part_reply>, R"({"offset":1,"done":true,"node":null})", true},
    {"part without offset", reads<read_part_reply>, R"({"done":true})", false},
    {"part without done", reads<read_part_reply>, R"({"offset":1})", false},
    {"part negative offset", reads<read_part_reply>, R"({"offset":-1,"done":false})", false},
    {"part bad node", reads<read_part_reply>, R"({"offset":1,"done":true,"node":{"id":"a"}})", false},
    {"part array of 2", reads<read_part_reply>, "[1,false]", true},
    {"part array of 1", reads<read_part_reply>, "[1]", false},
    {"release only version", reads<read_release_body>, R"({"version":"1.2"})", true},
    {"release without version", reads<read_release_body>, "{}", false},
    {"release notes as text", reads<read_release_body>, R"({"version":"1.2","notes":"x"})", false},
    {"release note as number", reads<read_release_body>, R"({"version":"1.2","notes":["a",1]})", false},
    {"release array of 8", reads<read_release_body>, R"(["1","t",["a"],"u","2","w",[],"v"])", true},
    {"release array of 9", reads<read_release_body>, R"(["1","t",["a"],"u","2","w",[],"v","x"])", false},
    {"release array empty", reads<read_release_body>, "[]", false},

    // Account and group records.
    {"space without used", reads<read_space_info>, R"({"quotaBytes":1})", false},
    {"space zero used", reads<read_space_info>, R"({"usedBytes":0,"quotaBytes":1})", true},
    {"space array of 1", reads<read_space_info>, "[1]", false},
    {"user array of 3", reads<read_user_body>, R"(["n","e","p"])", true},
    {"user array of 2", reads<read_user_body>, R"(["n","e"])", false},
    {"device negative seen", reads<read_account_device>, R"({"kind":"web","label":"x","seenAt":-1,"current":false})", true},
    {"device current as text", reads<read_account_device>, R"({"kind":"web","label":"x","seenAt":1,"current":"true"})", false},
    {"member minimal", reads<read_group_member>, std::string(kMember), true},
    {"member without accessAll", reads<read_group_member>, R"({"id":"m","name":"n","email":"e","role":"r","you":true})", false},
    {"member color null", reads<read_group_member>, R"({"id":"m","name":"n","email":"e","role":"r","you":true,"accessAll":true,"color":null})", false},
    {"member extra key", reads<read_group_member>, R"({"id":"m","name":"n","email":"e","role":"r","you":true,"accessAll":true,"extra":[1]})", true},
    {"member extra key twice", reads<read_group_member>, R"({"id":"m","name":"n","email":"e","role":"r","you":true,"accessAll":true,"extra":1,"extra":2})", true},
    {"member role twice", reads<read_group_member>, R"({"id":"m","name":"n","email":"e","role":"r","role":"r","you":true,"accessAll":true})", false},
    {"member array of 9", reads<read_group_member>, R"(["m","n","e","r",false,"#fff",5,"pick",true])", true},
    {"member array of 10", reads<read_group_member>, R"(["m","n","e","r",false,"#fff",5,"pick",true,["f"]])", true},
    {"member array of 8", reads<read_group_member>, R"(["m","n","e","r",false,"#fff",5,"pick"])", false},
    {"member array of 11", reads<read_group_member>, R"(["m","n","e","r",false,"#fff",5,"pick",true,[],0])", false},
    {"folder parent null", reads<read_group_folder>, R"({"id":"f","parentId":null,"name":"n"})", true},
    {"folder without parent", reads<read_group_folder>, R"({"id":"f","name":"n"})", true},
    {"folder array of 3", reads<read_group_folder>, R"(["f",null,"n"])", true},
    {"folder array of 2", reads<read_group_folder>, R"(["f","n"])", false},
    {"work group array of 1", reads<read_work_group>, "[3]", true},
    {"work group array empty", reads<read_work_group>, "[]", false},
    {"work group members null", reads<read_work_group>, R"({"maxUsers":1,"members":null})", false},
    {"group reply without note", reads<read_group_reply>, group_reply_with_member(kMember), true},
    {"group reply note null", reads<read_group_reply>, R"({"space":[1,2],"group":[3],"password_note":null})", false},
    {"group reply member color null", reads<read_group_reply>, group_reply_with_member(R"({"id":"m","name":"n","email":"e","role":"r","you":true,"accessAll":true,"color":null})"), false},
    {"group reply without group", reads<read_group_reply>, R"({"space":[1,2]})", false},
    {"group reply array of 2", reads<read_group_reply>, "[[1,2],[3]]", true},
    {"link url only", reads<read_link_body>, R"({"url":"https://x"})", true},
    {"link mail error null", reads<read_link_body>, R"({"url":"https://x","mailError":null})", true},
    {"link url null", reads<read_link_body>, R"({"url":null})", false},
    {"link array of 1", reads<read_link_body>, R"(["https://x"])", true},
    {"link array of 4", reads<read_link_body>, R"(["https://x",1,null,2])", false},
    {"trash empty", reads<read_trash_body>, R"({"items":[]})", true},
    {"trash without items", reads<read_trash_body>, "{}", false},
    {"trash items null", reads<read_trash_body>, R"({"items":null})", false},
    {"trash item without trashedAt", reads<read_trash_body>, R"({"items":[{"id":"a","name":"b","kind":"file","size":1}]})", false},
    {"trash item negative time", reads<read_trash_body>, R"({"items":[{"id":"a","name":"b","kind":"file","size":1,"trashedAt":-7}]})", true},
    {"trash item negative size", reads<read_trash_body>, R"({"items":[{"id":"a","name":"b","kind":"file","size":-1,"trashedAt":7}]})", false},
    {"trashed file array of 5", reads<read_trashed_file>, R"(["a","b","file",1,2])", true},
    {"trashed file array of 4", reads<read_trashed_file>, R"(["a","b","file",1])", false},
};

// Creates one test per table entry, named by index under the Cases prefix.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyShape, ::testing::ValuesIn(kShapeCases));

// Integer fields: the literal in the body, and the value it gives ("" when it must not read).
struct NumberCase {
  // Selects the target field: "u64" and "u32" choose unsigned fields, and any other text chooses
  // the signed 64-bit field.
  const char* width;
  // Spliced verbatim into the body, so quotes, signs and exponents reach the reader unchanged.
  const char* literal;
  // Expected decimal text of the stored value. An empty string means the body must be rejected.
  const char* value;
};

// Routes each width to a real field: u64 to SpaceInfo.usedBytes, u32 to WorkGroup.maxUsers,
// anything else to LinkBody.expiresAt. The other required keys get fixed valid values, so only the
// literal under test can cause a failure. ok is set on every path, and the value comes back as
// text so that success and failure compare the same way.
std::string read_number(std::string_view width, const std::string& literal, bool& ok) {
  if (width == "u64") {
    // quotaBytes is fixed at 0 because the "space without used" case shows both byte counts are
    // required.
    auto r = read_space_info(R"({"quotaBytes":0,"usedBytes":)" + literal + "}");
    ok = r.ok();
    return ok ? std::to_string(r->usedBytes) : "";
  }
  if (width == "u32") {
    // maxUsers alone is enough here; "work group array of 1" shows the members list is optional.
    auto r = read_work_group(R"({"maxUsers":)" + literal + "}");
    ok = r.ok();
    return ok ? std::to_string(r->maxUsers) : "";
  }
  // Fallback for "i64" and any other width: expiresAt accepts negatives, as the -2 in
  // GroupReplyNoteAndLinkDefaults shows.
  auto r = read_link_body(R"({"url":"u","expiresAt":)" + literal + "}");
  ok = r.ok();
  return ok ? std::to_string(r->expiresAt) : "";
}

class IntegerField : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IntegerField, TakesOnlyIntegersInRange) {
  const NumberCase& c = GetParam();
  bool ok = false;
  const std::string got = read_number(c.width, c.literal, ok);
  // A non-empty expected value means the read must succeed. For rejected literals both sides of
  // the next check are "", so it also passes.
  EXPECT_EQ(ok, *c.value != '\0') << c.width << " " << c.literal;
  EXPECT_EQ(got, c.value) << c.width << " " << c.literal;
}

// A literal is taken only if it is a plain JSON integer that fits. Fractions like "5.0",
// exponents, a leading zero, a plus sign, quoted numbers, booleans and null are rejected. The
// limits are exact: 18446744073709551615 fits u64 but the next value does not, and
// -9223372036854775808 fits i64 but -9223372036854775809 does not. "-0" reads as 0 even in an
// unsigned field.
const NumberCase kNumberCases[] = {
    {"u64", "0", "0"},
    {"u64", "18446744073709551615", "18446744073709551615"},
    {"u64", "18446744073709551616", ""},
    {"u64", "-1", ""},
    {"u64", "-0", "0"},  // minus zero is zero, not a negative number
    {"u64", "5.0", ""},
    {"u64", "12.5", ""},
    {"u64", "1e3", ""},
    {"u64", "1E3", ""},
    {"u64", "\"12\"", ""},
    {"u64", "true", ""},
    {"u64", "null", ""},
    {"u64", "012", ""},
    {"u64", "+1", ""},
    {"u32", "4294967295", "4294967295"},
    {"u32", "4294967296", ""},
    {"u32", "-1", ""},
    {"u32", "12.5", ""},
    {"u32", "1e2", ""},
    {"i64", "-5", "-5"},
    {"i64", "9223372036854775807", "9223372036854775807"},
    {"i64", "9223372036854775808", ""},
    {"i64", "-9223372036854775808", "-9223372036854775808"},
    {"i64", "-9223372036854775809", ""},
    {"i64", "18446744073709551616", ""},
    {"i64", "0.0", ""},
    {"i64", "-1.5e2", ""},
};

// One test per number case, in the same Cases naming scheme.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerField, ::testing::ValuesIn(kNumberCases));

// Comparing with a default-built RemoteNode that has only the four given fields set shows that the
// reader's defaults equal the struct's own. The checks below spell those defaults out: writable is
// the one flag that defaults to true.
TEST(ReplyReader, NodeWithRequiredKeysOnlyTakesDefaults) {
  auto node = read_remote_node(kNode);
  ASSERT_TRUE(node.ok()) << node.error();
  RemoteNode expected;
  expected.id = "n1";
  expected.name = "a.txt";
  expected.kind = "file";
  expected.size = 12;
  EXPECT_EQ(*node, expected);
  EXPECT_FALSE(node->parentId.has_value());
  EXPECT_FALSE(node->sha256.has_value());
  EXPECT_EQ(node->updatedAt, 0);
  EXPECT_FALSE(node->shared);
  EXPECT_TRUE(node->writable);
  EXPECT_FALSE(node->preview);
}

TEST(ReplyReader, NodeKeepsEveryGivenValue) {
  // Keys come in reverse order, so the fields are matched by name and not by position.
  auto node = read_remote_node(
      R"({"preview":true,"writable":false,"shared":true,"updatedAt":-5,"sha256":"",)"
      R"("size":18446744073709551615,"kind":"folder","name":"Docs \"A\" \u00e9\ud83d\ude00","parentId":"p","id":"x"})");
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(node->id, "x");
  EXPECT_EQ(node->parentId, std::optional<std::string>("p"));
  // JSON escapes, including a surrogate pair, must come out as raw UTF-8 bytes in the string.
  EXPECT_EQ(node->name, "Docs \"A\" \xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(node->kind, "folder");
  EXPECT_EQ(node->size, 18446744073709551615ULL);
  // An explicit empty sha256 must stay present; only an absent key leaves the optional empty.
  EXPECT_EQ(node->sha256, std::optional<std::string>(""));  // empty text, not none
  EXPECT_EQ(node->updatedAt, -5);
  EXPECT_TRUE(node->shared);
  EXPECT_FALSE(node->writable);
  EXPECT_TRUE(node->preview);
}

// The shortest array form: id, parentId as null, name, kind and size. The remaining five fields
// take the same defaults as the object form.
TEST(ReplyReader, NodeArrayOfFiveTakesDefaultsForTheRest) {
  auto node = read_remote_node(R"(["id7",null,"b.txt","file",12])");
  ASSERT_TRUE(node.ok()) << node.error();
  RemoteNode expected;
  expected.id = "id7";
  expected.name = "b.txt";
  expected.kind = "file";
  expected.size = 12;
  EXPECT_EQ(*node, expected);
}

TEST(ReplyReader, TreeWithUserAndNodesOnly) {
  // Mixes an object node and an eight-value array node in one list. In the array, position 6 is
  // updatedAt (9) and position 7 is shared (true), as checked below.
  auto tree = read_tree_body(tree_with(std::string("[") + std::string(kNode) + "," +
                                       R"(["f",null,"Docs","folder",0,null,9,true])" + "]"));
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->user, (UserBody{"Ann", "ann@example.com", "Pro"}));
  ASSERT_EQ(tree->nodes.size(), 2U);
  EXPECT_EQ(tree->nodes[0].id, "n1");
  EXPECT_EQ(tree->nodes[1].kind, "folder");
  EXPECT_EQ(tree->nodes[1].updatedAt, 9);
  EXPECT_TRUE(tree->nodes[1].shared);
  // Only user and nodes were given, so devices, space, group, revision and notices all keep empty
  // or default values.
  EXPECT_TRUE(tree->devices.empty());
  EXPECT_EQ(tree->space, SpaceInfo{});
  EXPECT_EQ(tree->group, WorkGroup{});
  EXPECT_EQ(tree->revision, "");
  EXPECT_TRUE(tree->notices.empty());
}

TEST(ReplyReader, FullTreeReadsEveryPart) {
  // Every key of the tree appears in shuffled order, plus an unknown nested key that must be
  // skipped. Folders mix the array and object forms. The member uses the ten-value array whose
  // last entry is folderIds.
  auto tree = read_tree_body(
      R"({"revision":"r9","notices":[{"folderId":"f","name":"x.txt","actor":"Bob"},{}],)"
      R"("group":{"maxUsers":5,"folders":[["f",null,"Team"],{"id":"g","parentId":"f","name":"Sub"}],)"
      R"("members":[["m","Bob","b@x","Read only",false,"#123456",40,"pick",false,["f","g"]]]},)"
      R"("space":{"quotaBytes":100,"usedBytes":7},"devices":[{"kind":"web","label":"Firefox","seenAt":-3,"current":true}],)"
      R"("nodes":[],"user":["Ann","ann@example.com","Pro"],"unknown":{"deep":[[]]}})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->revision, "r9");
  ASSERT_EQ(tree->notices.size(), 2U);
  // An empty object is a valid notice, with all three texts left at their defaults.
  EXPECT_EQ(tree->notices[0], (ShareNotice{"f", "x.txt", "Bob"}));
  EXPECT_EQ(tree->notices[1], ShareNotice{});
  EXPECT_EQ(tree->group.maxUsers, 5U);
  ASSERT_EQ(tree->group.folders.size(), 2U);
  EXPECT_EQ(tree->group.folders[0], (GroupFolder{"f", std::nullopt, "Team"}));
  EXPECT_EQ(tree->group.folders[1], (GroupFolder{"g", "f", "Sub"}));
  ASSERT_EQ(tree->group.members.size(), 1U);
  EXPECT_EQ(tree->group.members[0],
            (GroupMember{"m", "Bob", "b@x", "Read only", false, "#123456", 40, "pick", false, {"f", "g"}}));
  // The body gives quotaBytes 100 before usedBytes 7, but SpaceInfo{7, 100} shows usedBytes is the
  // first field.
  EXPECT_EQ(tree->space, (SpaceInfo{7, 100}));
  ASSERT_EQ(tree->devices.size(), 1U);
  EXPECT_EQ(tree->devices[0], (AccountDevice{"web", "Firefox", -3, true}));
}

TEST(ReplyReader, MemberWithoutDefaultedKeys) {
  auto member = read_group_member(kMember);
  ASSERT_TRUE(member.ok()) << member.error();
  // The four keys left out of kMember take empty text, zero, empty text and an empty list.
  EXPECT_EQ(member->color, "");
  EXPECT_EQ(member->spacePercent, 0U);
  EXPECT_EQ(member->accessMode, "");
  EXPECT_TRUE(member->folderIds.empty());
  EXPECT_TRUE(member->accessAll);

  // A nine-value array fills every field except folderIds, which stays empty.
  auto nine = read_group_member(R"(["m","n","e","r",true,"#fff",5,"files",false])");
  ASSERT_TRUE(nine.ok()) << nine.error();
  EXPECT_EQ(*nine, (GroupMember{"m", "n", "e", "r", true, "#fff", 5, "files", false, {}}));
}

TEST(ReplyReader, UserArrayIsNameEmailPlan) {
  auto user = read_user_body(R"(["Ann","ann@example.com","Pro"])");
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, (UserBody{"Ann", "ann@example.com", "Pro"}));
}

TEST(ReplyReader, GroupReplyNoteAndLinkDefaults) {
  // "passwordNote" is an unknown key and is skipped, so the field stays empty; only the exact key
  // "password_note" fills it.
  auto reply = read_group_reply(R"({"space":[1,2],"group":[3],"passwordNote":"wrong key"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->password_note, "");  // the status key is not the reply's key
  auto noted = read_group_reply(R"({"space":[1,2],"group":[3],"password_note":"sent"})");
  ASSERT_TRUE(noted.ok()) << noted.error();
  EXPECT_EQ(noted->password_note, "sent");

  // With only url given, expiresAt defaults to 0 and mailError to none.
  auto link = read_link_body(R"({"url":"https://x/s/1"})");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(*link, (LinkBody{"https://x/s/1", 0, std::nullopt}));
  auto mailed = read_link_body(R"({"url":"u","expiresAt":-2,"mailError":"bounced"})");
  ASSERT_TRUE(mailed.ok()) << mailed.error();
  EXPECT_EQ(*mailed, (LinkBody{"u", -2, "bounced"}));
}

TEST(ReplyReader, PartReplyNode) {
  // With no node key, the optional stays empty; the "part null node" case shows an explicit null
  // does the same.
  auto none = read_part_reply(R"({"offset":10,"done":true})");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->node.has_value());
  auto with = read_part_reply(std::string(R"({"offset":10,"done":true,"node":)") + std::string(kNode) + "}");
  ASSERT_TRUE(with.ok()) << with.error();
  ASSERT_TRUE(with->node.has_value());
  EXPECT_EQ(with->node->id, "n1");
  EXPECT_EQ(with->offset, 10U);
}

TEST(ReplyReader, ReleaseWithVersionOnly) {
  // Only version is required; every other ReleaseBody field must equal its default.
  auto release = read_release_body(R"({"version":"0.2.0"})");
  ASSERT_TRUE(release.ok()) << release.error();
  ReleaseBody expected;
  expected.version = "0.2.0";
  EXPECT_EQ(*release, expected);
}

// Builds a tree of count nodes with ids n0, n1 and so on. The node at index bad_at gets its size
// as quoted text, which the reader rejects. Passing bad_at == count leaves every node valid; for
// example many_nodes(3, 1) spoils only n1.
std::string many_nodes(std::size_t count, std::size_t bad_at) {
  std::string nodes = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) nodes += ',';
    nodes += R"({"id":"n)" + std::to_string(i) + R"(","parentId":"root","name":"f.txt","kind":"file","size":)";
    nodes += i == bad_at ? "\"12\"" : "12";
    nodes += "}";
  }
  return tree_with(nodes + "]");
}

TEST(ReplyReader, OneBadNodeFailsTheWholeTree) {
  // bad_at equals count, so all 2000 nodes are valid and all must be kept in order.
  auto good = read_tree_body(many_nodes(2000, 2000));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->nodes.size(), 2000U);
  EXPECT_EQ(good->nodes[1999].id, "n1999");

  // One bad node, whether in the middle or last, must fail the whole tree rather than return a
  // partial list.
  EXPECT_FALSE(read_tree_body(many_nodes(2000, 1500)).ok());
  EXPECT_FALSE(read_tree_body(many_nodes(2000, 1999)).ok());
}

// However a body is cut into pieces, the streamed reading gives read_tree_body's answer, also
// when it hands each node out as it is read.
TEST(TreeBodyStream, GivesTheWholeReadingsAnswerHoweverTheBodyIsCut) {
  const std::string listing = tree_with("[" + std::string(kNode) + "]");
  // Covers valid bodies, padding, a large list with and without a bad last node, the array form,
  // empty and blank bodies, a whole and a cut byte-order mark, NUL bytes after and inside the
  // body, trailing text, a missing final brace and a repeated user key.
  const std::string bodies[] = {
      listing,
      " \r\n" + listing + " \t",
      many_nodes(300, 300),
      many_nodes(300, 299),
      R"([["n","e","p"],[["a",null,"b","file",1]],[],[1,2],[3],"r",[]])",
      "",
      " ",
      "\xEF\xBB\xBF" + listing,
      "\xEF\xBB",
      listing + std::string("\0", 1),
      listing.substr(0, 30) + std::string("\0", 1) + listing.substr(30),
      listing + " x",
      listing.substr(0, listing.size() - 1),
      R"({"user":)" + std::string(kUser) + R"(,"user":)" + std::string(kUser) + R"(,"nodes":[]})",
  };
  for (const std::string& body : bodies) {
    const auto whole = read_tree_body(body);
    // Piece sizes of 1, 2 and 7 cut through tokens at shifting points. 4096 and body.size() + 1
    // feed most or all of the body in one call. For the empty body no feed happens and finish
    // alone must report the error.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                    std::size_t{4096}, body.size() + 1}) {
      SCOPED_TRACE(::testing::PrintToString(body.substr(0, 60)) + " in pieces of " +
                   std::to_string(piece));
      TreeBodyStream stream;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        // Once feed returns false no more input is given. finish must still report the same error
        // the whole reading gives.
        if (!stream.feed(std::string_view(body).substr(at, piece))) break;
      }
      const auto streamed = stream.finish();
      // Streamed and whole readings must agree on success. On failure the error text must match
      // exactly.
      ASSERT_EQ(streamed.ok(), whole.ok()) << (whole.ok() ? streamed.error() : whole.error());
      if (whole.ok()) {
        EXPECT_EQ(*streamed, *whole);
      } else {
        EXPECT_EQ(streamed.error(), whole.error());
      }

      // Nodes handed out one by one as read: the same nodes, in order, and the rest alike.
      TreeBodyStream handing;
      std::vector<RemoteNode> handed;
      // Once a handler is set, each node goes to the callback by rvalue, in body order.
      handing.hand_nodes([&](RemoteNode&& node) { handed.push_back(std::move(node)); });
      for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!handing.feed(std::string_view(body).substr(at, piece))) break;
      }
      const auto read = handing.finish();
      ASSERT_EQ(read.ok(), whole.ok());
      if (whole.ok()) {
        // Handed nodes are not kept in the result, so the whole reading is copied with its nodes
        // removed for the comparison.
        TreeBody rest = *whole;
        EXPECT_EQ(handed, rest.nodes);
        rest.nodes.clear();
        EXPECT_EQ(*read, rest);
      } else {
        EXPECT_EQ(read.error(), whole.error());
      }
    }
  }
}

// Feeding only an open object with a pending key returns true, because nothing wrong has been seen
// yet. The stream is then dropped without finish.
TEST(TreeBodyStream, AReadingLeftUnfinishedEndsWithItsObject) {
  TreeBodyStream stream;
  EXPECT_TRUE(stream.feed(R"({"user":)"));
}

TEST(ReplyReader, DeepNestingInSkippedValues) {
  // Nesting of 200000 levels, far deeper than a recursive descent of one frame per level would
  // normally handle.
  constexpr std::size_t kDepth = 200000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // Deep but balanced nesting under an unknown key is skipped and the read succeeds.
  EXPECT_TRUE(read_peek_body(R"({"junk":)" + deep + R"(,"revision":"r"})").ok());
  // Unbalanced: must fail, not crash.
  EXPECT_FALSE(read_peek_body(R"({"junk":)" + std::string(kDepth, '[') + "}").ok());
  // Deep nesting where a record is expected fails at the first level.
  EXPECT_FALSE(read_peek_body(R"({"notices":[)" + deep + "]}").ok());
}

// Each malformed node body must fail with a message naming the fault. Both a one-value and an
// eleven-value array report the same expected length.
TEST(ReplyReader, FailureNamesTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","name":"b","kind":"file"})", "missing field `size`"},
      {R"({"id":"a","id":"a","name":"b","kind":"file","size":1})", "duplicate field `id`"},
      {R"({"id":"a","name":"b","kind":"file","size":"1"})", "invalid type"},
      {R"({"id":"a","name":"b","kind":"file","size":-1})", "invalid value"},
      {R"(["a"])", "struct RemoteNode with 10 elements"},
      {R"(["a",null,"b","file",12,null,5,true,false,true,1])", "struct RemoteNode with 10 elements"},
      {R"({"id":"a","name":"b","kind":"file","size":1} {})", "trailing characters"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& [body, says] : cases) {
    auto node = read_remote_node(body);
    ASSERT_FALSE(node.ok()) << body;
    // Only a substring of the message is required, so the surrounding text may vary.
    EXPECT_NE(node.error().find(says), std::string::npos) << body << " -> " << node.error();
  }
}

}  // namespace
}  // namespace vesperon
