/*
 * Tests the desktop file and work-group commands end to end against the real dispatcher. Each test
 * sends a command through call(), which turns the arguments into JSON text, passes them to
 * dispatch_command with a fake app, and parses the reply into an Answer. The fixture starts an
 * in-process test service in a temporary home. Tests shape that service with make() and control(),
 * or force one bad reply with inject(), then read back the logged API requests. Desktop status is
 * process-wide, so it is reset around every test, and marked_status() seeds values a failing
 * command must leave unchanged.
 */
#include "app/file_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "cloud/web_json.h"
#include "platform/os_error.h"
#include "support/scoped_env.h"
#include "app/support/signed_in_service.h"
#include "support/temp_home.h"
#include "testserver/service.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// String copies of the two refusal sentences, so they compare directly with the string held in an
// Answer and can fill FaultCase rows.
const std::string kNotConnectedText(kNotConnected);
const std::string kSignInText(kSignInRequired);

// The page's view of one call: resolved with a value, or rejected with a sentence.
struct Answer {
  // Comes from the dispatcher's reply; it also stays false in the default Answer that call()
  // returns when no handler serves the name.
  bool resolved = false;
  ojson value;  // the reply, or the rejection's sentence
};

// Builds save_member arguments with a fixed name, email and role; only the id, access mode, folder
// ids and password vary between tests. The default password passes the service's length check,
// which ARefusedGroupChangeLeavesTheStatusAsItWas trips with "short".
json member_args(const std::string& id, const std::string& access_mode,
                 const std::vector<std::string>& folder_ids = {},
                 const std::string& password = "long enough") {
  return {{"id", id},           {"name", "Bea"},           {"email", "bea@example.com"},
          {"role", "Editor"},   {"accessMode", access_mode}, {"folderIds", folder_ids},
          {"password", password}};
}

// The real dispatcher against the test service in this process, signed in, in a temporary home.
class FileCommandsTest : public ::testing::Test {
 protected:
  // Status is shared by the whole process, so it is cleared before this test's service starts and
  // again after the service has stopped.
  FileCommandsTest() { reset_status(); }
  ~FileCommandsTest() override {
    service_.stop();
    reset_status();
  }

  // ASSERT_NO_FATAL_FAILURE aborts the test here if the service fails to start, instead of letting
  // every call run with no service; the service keeps its data under the temporary root.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_.start(home_.root() / "service")); }

  Answer call(std::string_view name, const json& args = json::object()) {
    // The arguments go as JSON text, as the page would send them; an empty optional means the name
    // has no handler, which is flagged as a failure and answered with an unresolved null Answer.
    auto reply = dispatch_command(name, args.dump(), app_);
    EXPECT_TRUE(reply.has_value()) << name << " is not served";
    if (!reply) return {};
    // Parsed as ordered_json so tests can check the key order of the reply as it was sent.
    return {reply->resolved, ojson::parse(reply->json)};
  }

  // A refused control operation marks the test failed and returns null, so lookups on the result
  // still run instead of stopping the test.
  ojson control(std::string_view op, const json& args) {
    auto out = service_->control(op, args);
    EXPECT_TRUE(out.ok()) << op << ": " << out.refusal().error;
    return out.ok() ? out.value() : ojson();
  }
  // A node made through the control interface, as another device would; its wire form.
  ojson make(std::string_view op, json args) { return control(op, args)["node"]; }
  static std::string id_of(const ojson& node) { return node["id"].get<std::string>(); }

  // The fault's "match" names the request it hits. Because the ASSERT is inside a helper, a
  // failure only returns from inject, and the calling test carries on.
  void inject(const json& fault) {
    auto added = service_->inject(fault);
    ASSERT_TRUE(added.ok()) << added.refusal().error;
  }

  // The API requests logged since the last clear.
  std::vector<ojson> requests() const {
    // Copies the log, so a test can count and index the entries after later calls have added to
    // it.
    std::vector<ojson> found;
    for (const auto& entry : service_->request_log()) found.push_back(entry);
    return found;
  }

  // What the page would be told of a node that lies at `rel` (or at the sync folder itself).
  std::string local(const std::string& rel = {}) const {
    // An empty rel stands for the sync folder itself, which is where nodes that cannot be placed
    // are reported.
    return rel.empty() ? home_.sync_folder().string() : (home_.sync_folder() / rel).string();
  }

  static void write_file(const fs::path& path, const std::string& content) {
    // Parent folders are made first. This is also how tests bring the sync folder into existence,
    // since listing does not create it.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Declared first, so it is built before service_ and app_ and destroyed after them.
  testing::TempHome home_;
  testing::SignedInService service_;
  testing::FakeApp app_;
};

struct CommandCase {
  const char* name;
  json args;
  // The same names serve as the "match" value of injected faults.
  const char* request;  // the service's name of the request it makes
};

// One call of each command with arguments that reach the service. The ids need not exist, because
// these rows only run with no token or with an injected fault.
std::vector<CommandCase> every_command() {
  return {
      {"list_files", json::object(), "tree"},
      {"list_trash", json::object(), "trash"},
      {"restore_trash", {{"id", "n1"}}, "restore"},
      {"file_link", {{"id", "n1"}, {"email", ""}}, "link"},
      {"save_member", member_args("", "files"), "group"},
      {"remove_member", {{"id", "m1"}}, "group"},
  };
}

// Writes recognizable values into the shared status under its lock and returns a copy, so a test
// can later compare the whole status against it.
DesktopStatus marked_status() {
  with_status_lock([](DesktopStatus& status) {
    status.usedBytes = 7;
    status.quotaBytes = 9;
    status.maxUsers = 3;
    GroupMember member;
    member.id = "m0";
    member.name = "Old";
    status.members = {member};
    GroupFolder folder;
    folder.id = "f0";
    folder.name = "Old";
    status.folders = {folder};
    status.passwordNote = "kept";
  });
  return status_snapshot();
}

TEST_F(FileCommandsTest, WithoutATokenEveryCommandIsRefusedAndNothingIsSent) {
  // With no stored token, every command must stop before any network request or sync request.
  remove_device_token();
  const DesktopStatus before = marked_status();
  for (const CommandCase& command : every_command()) {
    const Answer answer = call(command.name, command.args);
    EXPECT_FALSE(answer.resolved) << command.name;
    EXPECT_EQ(answer.value, kSignInText) << command.name;
  }
  // An empty log shows the refusal came before any request was sent, not from a 401 reply.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(app_.sync_requests.empty());
  EXPECT_EQ(status_snapshot(), before);
}

// Each failure of the service gives the command's sentence, changes no status and asks for no
// run; only restore_trash counts a 2xx reply by its status alone.
TEST_F(FileCommandsTest, ServiceFailuresGiveTheirSentences) {
  // Each row pairs a fault with the sentence the page should get. An error text is passed through
  // only when the reply is JSON and its error is a string.
  const struct FaultCase {
    const char* what;
    json fault;
    std::string sentence;
  } faults[] = {
      {"dropped connection", {{"kind", "drop"}}, kNotConnectedText},
      {"error reply with a text",
       {{"kind", "error"}, {"status", 403}, {"error", "You may not do this"}},
       "You may not do this"},
      {"error reply that is not JSON",
       {{"kind", "error"}, {"status", 502}, {"body", "<html>bad</html>"},
        {"contentType", "text/html"}},
       kNotConnectedText},
      {"error reply whose error is not a text",
       {{"kind", "error"}, {"status", 400}, {"body", R"({"error":7})"},
        {"contentType", "application/json"}},
       kNotConnectedText},
      {"2xx reply that does not read", {{"kind", "body"}}, kNotConnectedText},
  };
  for (const CommandCase& command : every_command()) {
    for (const FaultCase& row : faults) {
      SCOPED_TRACE(std::string(command.name) + ", " + row.what);
      // Each pass starts from a cleared log, no sync requests and freshly marked status, so the
      // checks below see only this one call.
      service_->clear_request_log();
      app_.sync_requests.clear();
      const DesktopStatus before = marked_status();
      json fault = row.fault;
      // Aims the fault at the single request this command makes.
      fault["match"] = command.request;
      inject(fault);

      const Answer answer = call(command.name, command.args);

      const auto sent = requests();
      ASSERT_EQ(sent.size(), 1u);
      // The logged entry carries the fault, showing that this request consumed it.
      EXPECT_TRUE(sent[0].contains("fault")) << sent[0].dump();
      EXPECT_EQ(status_snapshot(), before);
      // A "body" fault makes a 2xx reply unreadable. restore_trash judges only the status, so it
      // still resolves with null and asks for one plain run, just like a real restore.
      const bool restored = command.name == std::string("restore_trash") &&
                            row.fault["kind"] == "body";
      if (restored) {
        EXPECT_TRUE(answer.resolved);
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(app_.sync_requests, std::vector<bool>{false});
      } else {
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.value, row.sentence);
        EXPECT_TRUE(app_.sync_requests.empty());
      }
    }
  }
}

// The bytes on the wire: method, query in order, the token header, JSON bodies compact with
// their keys in ascending order, every argument unchanged.
TEST_F(FileCommandsTest, RequestsGoOutInTheirWireForm) {
  // The save_member row below sends an empty password, and its body must carry this prefixed value
  // rather than the plain text.
  const std::string empty_password = "sha256:" + std::string(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const struct WireCase {
    const char* command;
    json args;
    const char* method;
    // The logged pairs as dumped JSON, so comparing the text also checks their order.
    const char* query;  // the logged pairs
    const char* body;   // none for a GET
  } rows[] = {
      {"list_files", json::object(), "GET", "[]", nullptr},
      {"list_trash", json::object(), "GET", R"([["action","trash"]])", nullptr},
      {"restore_trash", {{"id", " n 1 "}}, "POST", "[]", R"({"action":"restore","id":" n 1 "})"},
      {"file_link", {{"id", "n1"}, {"email", ""}}, "POST", "[]",
       R"({"action":"link","email":"","id":"n1"})"},
      {"file_link", {{"id", ""}, {"email", " Ann@Example.COM "}}, "POST", "[]",
       R"({"action":"link","email":" Ann@Example.COM ","id":""})"},
      {"save_member", member_args("", "pick", {"f2", "f1"}, ""), "POST", "[]", nullptr},
      {"remove_member", {{"id", " m1"}}, "POST", "[]",
       R"({"action":"group","id":" m1","op":"remove"})"},
  };
  // Kept outside the table because it embeds empty_password. Its keys are ascending, and accessAll
  // is false because the mode is "pick", not exactly "files".
  const std::string member_body =
      R"({"accessAll":false,"accessMode":"pick","action":"group","email":"bea@example.com",)"
      R"("folderIds":["f2","f1"],"id":"","name":"Bea","op":"add","password":")" +
      empty_password + R"(","role":"Editor"})";

  for (const WireCase& row : rows) {
    SCOPED_TRACE(row.command);
    // Clearing per row leaves exactly this command's request in the log.
    service_->clear_request_log();
    (void)call(row.command, row.args);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const ojson& request = sent[0];
    EXPECT_EQ(request["method"], row.method);
    EXPECT_EQ(request["path"], "/api/desktop.php");
    EXPECT_EQ(request["query"].dump(), row.query);
    EXPECT_EQ(request["userAgent"], "VESPERON-Desktop/0.1.21");
    std::vector<std::string> headers = request["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), "X-Vesperon-Token"), headers.end());
    // A 401 here would mean the service did not accept the stored token.
    EXPECT_NE(request["status"], 401) << "the stored token went out";
    // save_member takes the built body, other rows take their own, and a GET expects no body at
    // all.
    const std::string body = row.command == std::string("save_member") ? member_body
                             : row.body != nullptr                     ? row.body
                                                                       : std::string();
    if (body.empty()) {
      EXPECT_FALSE(request.contains("body"));
    } else {
      EXPECT_EQ(request["contentType"], "application/json");
      EXPECT_EQ(request["bodyCompact"], true);
      EXPECT_EQ(request["body"].dump(), body);
    }
  }
}

TEST_F(FileCommandsTest, ListFilesPlacesEveryNodeInTheSyncFolder) {
  // Docs and s.txt are made shared on the service; the list must show Docs as shared and s.txt as
  // not shared.
  const ojson docs = make("folder", {{"path", "Docs"}, {"shared", true}});
  const ojson here = make("file", {{"path", "Docs/here.txt"}, {"content", "abc"},
                                   {"preview", true}});
  const ojson away = make("file", {{"path", "Docs/away.txt"}, {"content", "de"}});
  const ojson shared_file = make("file", {{"path", "s.txt"}, {"content", "x"}, {"shared", true}});
  const ojson empty = make("folder", {{"path", "Empty"}});
  // Only here.txt exists on disk, so among the files it alone is present. Docs is present because
  // write_file created it; Empty was never made locally.
  write_file(home_.sync_folder() / "Docs" / "here.txt", "abc");

  const Answer answer = call("list_files");
  ASSERT_TRUE(answer.resolved) << answer.value;
  ASSERT_TRUE(answer.value.is_array());
  EXPECT_EQ(answer.value.size(), 5u);

  const struct Expected {
    const ojson* node;
    std::string rel;
    bool present;
    bool shared;
  } rows[] = {
      {&docs, "Docs", true, true},
      {&here, "Docs/here.txt", true, false},
      {&away, "Docs/away.txt", false, false},
      {&shared_file, "s.txt", false, false},  // a shared file shows as not shared
      {&empty, "Empty", false, false},
  };
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.rel);
    const ojson& node = *row.node;
    // localPath, present and shared come from the command; the other fields are copied from the
    // node as the service made it.
    const ojson expected{{"id", node["id"]},
                         {"parentId", node["parentId"]},
                         {"name", node["name"]},
                         {"kind", node["kind"]},
                         {"size", node["size"]},
                         {"updatedAt", node["updatedAt"]},
                         {"localPath", local(row.rel)},
                         {"present", row.present},
                         {"shared", row.shared},
                         {"preview", node["preview"]}};
    bool found = false;
    for (const ojson& entry : answer.value) {
      if (entry["id"] != node["id"]) continue;
      found = true;
      // Comparing dumps also checks that the keys come in the page's order.
      EXPECT_EQ(entry.dump(), expected.dump());  // keys in the page's order
    }
    EXPECT_TRUE(found);
  }
}

// Nodes that cannot be placed stay in the list at the sync folder's own path; names that meet
// get the copy name marked with the id; parent ids pass through as sent.
TEST_F(FileCommandsTest, ListFilesKeepsNodesThatHaveNoPlace) {
  // The tree covers a root, a missing parent, a two-node loop, two names that meet, a ".." folder
  // with a child, a kind spelled "Folder", and a shared top-level folder.
  const json nodes = json::array({
      {{"id", "top"}, {"parentId", nullptr}, {"name", "Top"}, {"kind", "folder"}, {"size", 0},
       {"updatedAt", 11}},
      {{"id", "orphan"}, {"parentId", "gone"}, {"name", "o.txt"}, {"kind", "file"}, {"size", 1}},
      {{"id", "loopA"}, {"parentId", "loopB"}, {"name", "A"}, {"kind", "folder"}, {"size", 0}},
      {{"id", "loopB"}, {"parentId", "loopA"}, {"name", "B"}, {"kind", "folder"}, {"size", 0}},
      {{"id", "x1"}, {"parentId", "top"}, {"name", "x.txt"}, {"kind", "file"}, {"size", 3}},
      {{"id", "x2"}, {"parentId", "top"}, {"name", " x.txt "}, {"kind", "file"}, {"size", 4}},
      {{"id", "dots"}, {"parentId", "top"}, {"name", ".."}, {"kind", "folder"}, {"size", 0}},
      {{"id", "below"}, {"parentId", "dots"}, {"name", "in.txt"}, {"kind", "file"}, {"size", 0}},
      {{"id", "cap"}, {"name", "Cap"}, {"kind", "Folder"}, {"size", 0}, {"shared", true}},
      {{"id", "team"}, {"name", "Team"}, {"kind", "folder"}, {"size", 0}, {"shared", true}},
  });
  const json tree = {{"user", {{"name", "T"}, {"email", "t@example.com"}, {"plan", "Pro"}}},
                     {"nodes", nodes}};
  // Count 2 covers both list_files calls below.
  inject({{"kind", "body"}, {"match", "tree"}, {"body", tree.dump()}, {"count", 2}});

  // Before the sync folder exists nothing is present, and listing does not make it.
  Answer answer = call("list_files");
  ASSERT_TRUE(answer.resolved) << answer.value;
  for (const ojson& entry : answer.value) EXPECT_EQ(entry["present"], false) << entry["id"];
  EXPECT_FALSE(fs::exists(home_.sync_folder()));

  // x2's name " x.txt " meets x1's "x.txt", so x2 is placed under the copy name marked with its
  // id. Only that copy exists, so x1 is reported absent.
  write_file(home_.sync_folder() / "Top" / "x (x2).txt", "copy");
  answer = call("list_files");
  ASSERT_TRUE(answer.resolved) << answer.value;
  // Nodes without a place (orphan, loop, "..", and the child below "..") take the sync folder's
  // own path, and are present once that folder exists.
  const struct Row {
    const char* id;
    ojson parent_id;
    std::string local_path;
    bool present;
    bool shared;
  } rows[] = {
      {"top", nullptr, local("Top"), true, false},
      {"orphan", "gone", local(), true, false},
      {"loopA", "loopB", local(), true, false},
      {"loopB", "loopA", local(), true, false},
      {"x1", "top", local("Top/x.txt"), false, false},
      {"x2", "top", local("Top/x (x2).txt"), true, false},
      {"dots", "top", local(), true, false},
      {"below", "dots", local(), true, false},
      {"cap", nullptr, local("Cap"), false, false},  // "Folder" is not "folder"
      {"team", nullptr, local("Team"), false, true},
  };
  // One entry per node, in the service's order, so entries are matched by index.
  ASSERT_EQ(answer.value.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const ojson& entry = answer.value[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry["id"], row.id) << "the service's order";
    EXPECT_EQ(entry["parentId"], row.parent_id);
    EXPECT_EQ(entry["localPath"], row.local_path);
    EXPECT_EQ(entry["present"], row.present);
    EXPECT_EQ(entry["shared"], row.shared);
  }
  EXPECT_EQ(answer.value[5]["name"], " x.txt ") << "the name as the service sent it";
}

TEST_F(FileCommandsTest, ListFilesFailsWhenTheSyncFolderCannotBeHad) {
  // The older folder cannot move to the new name: a dangling link holds that name.
  fs::create_directories(home_.home() / "My VESPERON Files");
  // A dangling link holds the new folder name, so moving the older folder fails with EEXIST, and
  // list_files rejects with the OS sentence for that error.
  fs::create_symlink(home_.root() / "nowhere", home_.sync_folder());
  const Answer answer = call("list_files");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, os_error_text(EEXIST));
  // The tree request was still made; the failure comes from the folder step, not from the service.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FileCommandsTest, ListTrashAnswersTheTrashAsSent) {
  Answer answer = call("list_trash");
  ASSERT_TRUE(answer.resolved) << answer.value;
  // An empty trash resolves to an empty array, not an error.
  EXPECT_EQ(answer.value, ojson::array());

  const ojson first = make("file", {{"path", "a.txt"}, {"content", "aaaa"}});
  const ojson second = make("folder", {{"path", "Old"}});
  // Deleting through control puts both nodes in the trash, as another device would.
  control("delete", {{"id", id_of(first)}});
  control("delete", {{"id", id_of(second)}});
  answer = call("list_trash");
  ASSERT_TRUE(answer.resolved) << answer.value;
  ASSERT_EQ(answer.value.size(), 2u);
  for (const ojson& item : answer.value) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    // Each item holds exactly these keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "size", "trashedAt"}));
    EXPECT_GT(item["trashedAt"].get<std::int64_t>(), 0);
    const ojson& node = item["id"] == first["id"] ? first : second;
    EXPECT_EQ(item["name"], node["name"]);
    EXPECT_EQ(item["kind"], node["kind"]);
    EXPECT_EQ(item["size"], node["size"]);
  }
}

// A single item missing trashedAt rejects the whole listing with the not-connected sentence; the
// other items are not returned.
TEST_F(FileCommandsTest, ATrashItemWithoutTrashedAtFailsTheWholeListing) {
  const std::string body =
      R"({"items":[{"id":"a","name":"a.txt","kind":"file","size":1,"trashedAt":5},)"
      R"({"id":"b","name":"b.txt","kind":"file","size":2}]})";
  inject({{"kind", "body"}, {"match", "trash"}, {"body", body}});
  const Answer answer = call("list_trash");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, kNotConnectedText);
}

TEST_F(FileCommandsTest, RestoreBringsTheItemBackAndAsksForOneRun) {
  const ojson node = make("file", {{"path", "Docs/r.txt"}, {"content", "r"}});
  control("delete", {{"id", id_of(node)}});
  // The delete through control must have removed the node from its path before the restore.
  ASSERT_FALSE(service_->node_at("Docs/r.txt"));

  const Answer answer = call("restore_trash", {{"id", id_of(node)}});
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(service_->node_at("Docs/r.txt"));
  EXPECT_EQ(app_.sync_requests, std::vector<bool>{false}) << "a plain run, not the user's";

  // Restoring it again is refused by the service: its sentence, and no run.
  const Answer again = call("restore_trash", {{"id", id_of(node)}});
  EXPECT_FALSE(again.resolved);
  EXPECT_TRUE(again.value.is_string());
  EXPECT_NE(again.value, kNotConnectedText);
  // The count is still one, so the refused restore asked for no run.
  EXPECT_EQ(app_.sync_requests.size(), 1u);
}

TEST_F(FileCommandsTest, FileLinkAnswersUrlExpiryAndMailError) {
  const ojson node = make("file", {{"path", "l.txt"}, {"content", "l"}});
  const Answer plain = call("file_link", {{"id", id_of(node)}, {"email", ""}});
  ASSERT_TRUE(plain.resolved) << plain.value;
  std::vector<std::string> keys;
  for (const auto& [key, value] : plain.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "expiresAt", "mailError"}));
  // rfind at position 0 checks that the URL starts with the service origin followed by "/s/".
  EXPECT_EQ(plain.value["url"].get<std::string>().rfind(service_->origin() + "/s/", 0), 0u);
  EXPECT_GT(plain.value["expiresAt"].get<std::int64_t>(), 0);
  EXPECT_EQ(plain.value["mailError"], "");

  // The test service fails to mail this address. The link still resolves, and the failure is
  // reported in mailError.
  const Answer mailed = call("file_link", {{"id", id_of(node)}, {"email", "fail@example.com"}});
  ASSERT_TRUE(mailed.resolved) << mailed.value;
  EXPECT_EQ(mailed.value["mailError"], "The e-mail could not be sent");
}

TEST_F(FileCommandsTest, ALinkReplyWithOnlyAUrlGetsZeroExpiryAndAnEmptyMailError) {
  inject({{"kind", "body"}, {"match", "link"}, {"body", R"({"url":"https://example.com/s/k"})"}});
  const Answer answer = call("file_link", {{"id", "n1"}, {"email", ""}});
  ASSERT_TRUE(answer.resolved) << answer.value;
  // The missing fields are filled with 0 and "", and the keys keep their fixed order.
  EXPECT_EQ(answer.value.dump(), R"({"url":"https://example.com/s/k","expiresAt":0,"mailError":""})");
}

// The op depends only on whether the id is blank, judged by white space as named in the labels;
// the id itself is sent untrimmed.
TEST_F(FileCommandsTest, SaveMemberChoosesUpdateOnlyForAnIdThatIsNotBlank) {
  const struct Row {
    const char* what;
    std::string id;
    const char* op;
  } rows[] = {
      {"empty", "", "add"},
      {"blanks", "   ", "add"},
      {"tab, ideographic space, no-break space", "\t\xE3\x80\x80\xC2\xA0", "add"},
      {"plain id", "m1", "update"},
      {"id between blanks", " m1 ", "update"},
      {"zero width space is not white space", "\xE2\x80\x8B", "update"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    service_->clear_request_log();
    (void)call("save_member", member_args(row.id, "files"));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["op"], row.op);
    EXPECT_EQ(sent[0]["body"]["id"], row.id) << "the id goes as given";
  }
}

TEST_F(FileCommandsTest, SaveMemberGivesAccessToAllOnlyForExactlyFiles) {
  const struct Row {
    const char* mode;
    bool access_all;
  } rows[] = {{"files", true},   {"Files", false}, {"folders", false},
              {"pick", false},   {"", false},      {"files ", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    service_->clear_request_log();
    (void)call("save_member", member_args("", row.mode));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["accessMode"], row.mode);
    EXPECT_EQ(sent[0]["body"]["accessAll"], row.access_all);
  }
}

TEST_F(FileCommandsTest, GroupChangesAnswerTheStatusWithTheNewGroup) {
  // A shared folder gives the "pick" member a real folder id to hold.
  const ojson team = make("folder", {{"path", "Team"}, {"shared", true}});
  const std::string team_id = id_of(team);

  Answer answer = call("save_member", member_args("", "pick", {team_id}));
  ASSERT_TRUE(answer.resolved) << answer.value;
  // The note and maxUsers come from the test service's reply, passed into the status.
  EXPECT_EQ(answer.value["passwordNote"], "Bea can sign in with the password you chose.");
  EXPECT_EQ(answer.value["maxUsers"], 5);
  std::string bea_id;
  for (const ojson& member : answer.value["members"]) {
    if (member["email"] != "bea@example.com") continue;
    bea_id = id_of(member);
    EXPECT_EQ(member["accessMode"], "pick");
    EXPECT_EQ(member["folderIds"], ojson::array({team_id}));
  }
  ASSERT_FALSE(bea_id.empty()) << answer.value["members"];
  // The reply is the whole status record, identical to serializing the stored status after the
  // change.
  EXPECT_EQ(answer.value.dump(), ojson::parse(desktop_status_json(status_snapshot())).dump())
      << "the reply is the status record";

  // An update with an empty password: the reply carries no note, and the earlier note must be
  // cleared.
  json change = member_args(bea_id, "files", {}, "");
  change["name"] = "Bea B";
  answer = call("save_member", change);
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(answer.value["passwordNote"], "") << "no note in the reply clears the old one";
  bool changed = false;
  for (const ojson& member : answer.value["members"]) {
    if (member["id"] != bea_id) continue;
    changed = true;
    EXPECT_EQ(member["name"], "Bea B");
    EXPECT_EQ(member["accessAll"], true);
  }
  EXPECT_TRUE(changed);

  answer = call("remove_member", {{"id", bea_id}});
  ASSERT_TRUE(answer.resolved) << answer.value;
  for (const ojson& member : answer.value["members"]) EXPECT_NE(member["id"], bea_id);
  // The stored status must now hold the same member count as the reply.
  EXPECT_EQ(status_snapshot().members.size(), answer.value["members"].size());
}

TEST_F(FileCommandsTest, ARefusedGroupChangeLeavesTheStatusAsItWas) {
  // Both refusals below come from the service, and their sentences pass through unchanged.
  const DesktopStatus before = marked_status();
  const Answer short_password = call("save_member", member_args("", "files", {}, "short"));
  EXPECT_FALSE(short_password.resolved);
  EXPECT_EQ(short_password.value, "The password must have at least 8 characters");
  const Answer unknown = call("remove_member", {{"id", "nobody"}});
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.value, "This person is not in your work group");
  // Neither refusal touched the marked status.
  EXPECT_EQ(status_snapshot(), before);
}

}  // namespace
}  // namespace vesperon
