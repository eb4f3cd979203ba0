/*
 * Tests the JSON writers for web replies: each appends one value to a string, with members in a
 * fixed order and no spaces, and the tests compare the exact text. An absent parent id is written
 * as null and an absent mail error as an empty string, while 64-bit signed and unsigned numbers
 * come out in full. write_json_string is checked case by case for escapes and the replacement of
 * invalid UTF-8, and against nlohmann::json for every ASCII character.
 */
#include "cloud/web_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "cloud/reply_reader.h"

namespace vesperon {
namespace {

// Calls a writer on an empty string and returns what it appended, so any writer can be compared as
// text.
template <class T, class Write>
std::string written(const T& value, Write write) {
  std::string out;
  write(out, value);
  return out;
}

// An absent parent id becomes null while an empty one stays the empty string, so the two remain
// distinct.
TEST(WebJson, GroupFolderWithoutParentWritesNull) {
  EXPECT_EQ(written(GroupFolder{"f1", std::nullopt, "Docs"}, write_group_folder),
            R"({"id":"f1","parentId":null,"name":"Docs"})");
  EXPECT_EQ(written(GroupFolder{"f2", "", "Sub"}, write_group_folder),
            R"({"id":"f2","parentId":"","name":"Sub"})");
}

// The input has no color, spacePercent, accessMode or folderIds; reading fills them with empty or
// zero defaults, and the writer still emits every member.
TEST(WebJson, MemberReadWithoutDefaultsWritesEveryMember) {
  auto member = read_group_member(
      R"({"id":"m1","name":"Bob","email":"b@x","role":"Read only","you":false,"accessAll":true})");
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_EQ(written(*member, write_group_member),
            R"({"id":"m1","name":"Bob","email":"b@x","role":"Read only","you":false,"color":"",)"
            R"("spacePercent":0,"accessMode":"","accessAll":true,"folderIds":[]})");
  // 4294967295 is the largest 32-bit unsigned value and must be written in full.
  GroupMember full{"m2", "Cy", "c@x", "Collaborator", true, "#00ff00", 4294967295U, "pick", false, {"a", "b"}};
  EXPECT_EQ(written(full, write_group_member),
            R"({"id":"m2","name":"Cy","email":"c@x","role":"Collaborator","you":true,"color":"#00ff00",)"
            R"("spacePercent":4294967295,"accessMode":"pick","accessAll":false,"folderIds":["a","b"]})");
}

TEST(WebJson, DeviceWithNegativeTime) {
  // seenAt is signed, so a negative time keeps its sign.
  EXPECT_EQ(written(AccountDevice{"web", "Firefox", -1700000000000, true}, write_account_device),
            R"({"kind":"web","label":"Firefox","seenAt":-1700000000000,"current":true})");
}

TEST(WebJson, FileEntryMarksOnlyFoldersShared) {
  // The size lies above the signed 64-bit range and updatedAt is negative, covering both number
  // paths. The file's shared flag is set yet written as false, since only an entry of kind folder
  // keeps shared true.
  FileEntry file{"n1", std::nullopt, "a.txt", "file", 9223372036854775813ULL, -5,
                 "/home/u/Vesperon/a.txt", true, true, false};
  EXPECT_EQ(written(file, write_file_entry),
            R"({"id":"n1","parentId":null,"name":"a.txt","kind":"file","size":9223372036854775813,)"
            R"("updatedAt":-5,"localPath":"/home/u/Vesperon/a.txt","present":true,"shared":false,"preview":false})");
  FileEntry folder{"n2", "n0", "Team", "folder", 0, 1700000000000, "/home/u/Vesperon/Team", false, true, true};
  EXPECT_EQ(written(folder, write_file_entry),
            R"({"id":"n2","parentId":"n0","name":"Team","kind":"folder","size":0,)"
            R"("updatedAt":1700000000000,"localPath":"/home/u/Vesperon/Team","present":false,"shared":true,"preview":true})");
}

TEST(WebJson, ListsOfEntries) {
  EXPECT_EQ(file_entries_json({}), "[]");
  // The size is the largest uint64, and trashedAt is signed.
  EXPECT_EQ(trashed_files_json({TrashedFile{"t1", "old.txt", "file", 18446744073709551615ULL, -9},
                                TrashedFile{"t2", "Dir", "folder", 0, 0}}),
            R"([{"id":"t1","name":"old.txt","kind":"file","size":18446744073709551615,"trashedAt":-9},)"
            R"({"id":"t2","name":"Dir","kind":"folder","size":0,"trashedAt":0}])");
}

TEST(WebJson, LinkWithoutMailErrorWritesEmptyText) {
  // A missing mail error is written as an empty string, never as null.
  EXPECT_EQ(written(LinkBody{"https://x/s/1", -3, std::nullopt}, write_link_body),
            R"({"url":"https://x/s/1","expiresAt":-3,"mailError":""})");
  EXPECT_EQ(written(LinkBody{"u", 9, "no such mailbox"}, write_link_body),
            R"({"url":"u","expiresAt":9,"mailError":"no such mailbox"})");
}

struct TextCase {
  const char* label;
  std::string in;
  std::string out;  // without the quotes
};

class JsonString : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonString, EscapesAndReplaces) {
  const TextCase& c = GetParam();
  std::string out;
  write_json_string(out, c.in);
  EXPECT_EQ(out, "\"" + c.out + "\"") << c.label;
}

// A truncated multi-byte sequence becomes one replacement, while an overlong form, a surrogate or
// a value above the highest code point becomes one replacement per byte. A byte after a bad one,
// such as the letter or the quote, is kept and escaped as usual; valid multi-byte sequences, DEL
// and the slash pass through unchanged.
const TextCase kTextCases[] = {
    {"plain", "abc", "abc"},
    {"empty", "", ""},
    {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {"other controls", std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
    {"delete and slash stay", "\x7f/", "\x7f/"},
    {"two-byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    {"lone continuation", "\x80", "\xEF\xBF\xBD"},
    {"truncated at end", "a\xE2\x82", "a\xEF\xBF\xBD"},
    {"truncated before ASCII", "\xE2\x82x", "\xEF\xBF\xBDx"},
    {"truncated four-byte", "\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
    {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"bad byte then quote", "\xFE\"", "\xEF\xBF\xBD\\\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, JsonString, ::testing::ValuesIn(kTextCases));

TEST(WebJson, EveryAsciiCharacterSurvivesAStandardParser) {
  for (int c = 0; c < 128; ++c) {
    // Brackets around the character keep a bad escape from hiding at either end; c = 0 puts a NUL
    // inside the string.
    const std::string text = std::string("<") + static_cast<char>(c) + ">";
    std::string out;
    write_json_string(out, text);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text) << c;
  }
}

TEST(WebJson, DesktopStatusWritesAll21Members) {
  // Extreme values, such as the largest uint64 for usedBytes and changes, a negative device time
  // and a quote inside shareNotice, check that each nested member goes through its own writer.
  DesktopStatus status;
  status.signedIn = true;
  status.email = "ann@example.com";
  status.name = "Ann";
  status.plan = "Pro";
  status.phase = "syncing";
  status.message = "Synchronizing files";
  status.pending = 3;
  status.active = "x.txt";
  status.errors = {"a.txt: Not connected. Wait some minutes."};
  status.done = {"c.txt", "b.txt"};
  status.folder = "/home/ann/Vesperon";
  status.devices = {AccountDevice{"web", "Firefox", -1, false}};
  status.usedBytes = 18446744073709551615ULL;
  status.quotaBytes = 1000;
  status.maxUsers = 5;
  status.members = {GroupMember{"m", "Bob", "b@x", "Read only", false, "#123456", 40, "files", true, {"f"}}};
  status.folders = {GroupFolder{"f", std::nullopt, "Team"}, GroupFolder{"g", "f", "Sub"}};
  status.passwordNote = "note";
  status.notice = "";
  status.shareNotice = "Bob changed \"x.txt\"";
  status.progress = 42;
  status.changes = 18446744073709551615ULL;
  EXPECT_EQ(desktop_status_json(status),
            R"({"signedIn":true,"email":"ann@example.com","name":"Ann","plan":"Pro","phase":"syncing",)"
            R"("message":"Synchronizing files","pending":3,"active":"x.txt",)"
            R"("errors":["a.txt: Not connected. Wait some minutes."],"done":["c.txt","b.txt"],)"
            R"("folder":"/home/ann/Vesperon","devices":[{"kind":"web","label":"Firefox","seenAt":-1,"current":false}],)"
            R"("usedBytes":18446744073709551615,"quotaBytes":1000,"maxUsers":5,)"
            R"("members":[{"id":"m","name":"Bob","email":"b@x","role":"Read only","you":false,"color":"#123456",)"
            R"("spacePercent":40,"accessMode":"files","accessAll":true,"folderIds":["f"]}],)"
            R"("folders":[{"id":"f","parentId":null,"name":"Team"},{"id":"g","parentId":"f","name":"Sub"}],)"
            R"("passwordNote":"note","notice":"","shareNotice":"Bob changed \"x.txt\"","progress":42,)"
            R"("changes":18446744073709551615})");
}

TEST(WebJson, SignedOutStatusHasNoNulls) {
  DesktopStatus status;
  status.phase = "signedout";
  status.message = "Not connected";
  // 255 is outside the 0 to 100 progress range; the writer does not clamp it and writes the uint8
  // as a number, not as a character.
  status.progress = 255;
  EXPECT_EQ(desktop_status_json(status),
            R"({"signedIn":false,"email":"","name":"","plan":"","phase":"signedout","message":"Not connected",)"
            R"("pending":0,"active":"","errors":[],"done":[],"folder":"","devices":[],"usedBytes":0,)"
            R"("quotaBytes":0,"maxUsers":0,"members":[],"folders":[],"passwordNote":"","notice":"",)"
            R"("shareNotice":"","progress":255,"changes":0})");
}

TEST(WebJson, AppendsToWhatIsThere) {
  // The writer appends after the existing text instead of replacing it, so callers can build
  // arrays piece by piece.
  std::string out = "[";
  write_trashed_file(out, TrashedFile{"t", "n", "file", 1, 2});
  EXPECT_EQ(out, R"([{"id":"t","name":"n","kind":"file","size":1,"trashedAt":2})");
}

}  // namespace
}  // namespace vesperon
