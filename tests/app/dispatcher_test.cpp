/*
 * Tests the command dispatcher: the fixed command table, the argument check that each table row
 * applies before a body runs, the lane each call is routed to, how a body's result or failure
 * becomes the single reply, and a few of the program's real commands. RecordingTable binds every
 * table row to a body that records the values it received, so the tests can tell a rejected call
 * (no record) from a served one (one record with the values in row order). ProgramCommandsTest
 * runs the real commands against a fake app and a temporary home. Its status is shared and reached
 * through free functions, so it is reset before and after each test.
 */
#include "app/dispatcher.h"

#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/support/fake_app.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

using nlohmann::json;

// Every command of the table served by a body that records the arguments it was given.
class RecordingTable : public ::testing::Test {
 protected:
  // One record per body run: the command name plus each argument of its row turned into text.
  struct Call {
    std::string command;
    std::vector<std::string> texts;  // in row order; a list is joined with "|", a bool as 0/1
  };

  // Members are built in declaration order, so app_ and calls_ exist before dispatcher_. The
  // bodies only touch calls_ when a dispatch runs, not while they are being bound.
  RecordingTable() : dispatcher_(bindings()) {}

  std::vector<CommandBinding> bindings() {
    std::vector<CommandBinding> result;
    for (const CommandSpec& row : command_table()) {
      // The lambda keeps a reference to the table row, so it relies on command_table() returning
      // storage that outlives the dispatcher. The AppHandle argument is ignored; an app-handle key
      // is only marked as "app".
      result.push_back({row.name, [this, &row](const CommandArgs& args, AppHandle&) {
                          Call call{std::string(row.name), {}};
                          for (const ArgSpec& arg : row.args) {
                            switch (arg.kind) {
                              case ArgKind::kText: call.texts.push_back(args.text(arg.key)); break;
                              case ArgKind::kTextList: {
                                std::string joined;
                                // Each item is followed by a separator, so ["/b.png","/a.png"]
                                // becomes "/b.png|/a.png|" and an empty list becomes "".
                                for (const auto& t : args.texts(arg.key)) joined += t + "|";
                                call.texts.push_back(joined);
                                break;
                              }
                              case ArgKind::kBool:
                                call.texts.push_back(args.flag(arg.key) ? "1" : "0");
                                break;
                              case ArgKind::kAppHandle: call.texts.push_back("app"); break;
                            }
                          }
                          calls_.push_back(call);
                          // Every recording body resolves with the same JSON string, so a "ran"
                          // reply shows the body was reached.
                          return Result<std::string>(std::string("\"ran\""));
                        }});
    }
    return result;
  }

  // A missing optional means the dispatcher does not serve the name at all, which is distinct from
  // a rejected reply.
  std::optional<CommandReply> call(std::string_view name, std::string_view args) {
    return dispatcher_.dispatch(name, args, app_);
  }

  testing::FakeApp app_;
  std::vector<Call> calls_;
  CommandDispatcher dispatcher_;
};

// Both the order and the count are checked, so adding, removing or reordering a row fails this
// test.
TEST_F(RecordingTable, TableHoldsTheTwentyOneCommandsWithTheirRows) {
  std::vector<std::string> names;
  for (const CommandSpec& row : command_table()) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "sign_in", "sign_out", "sync_now", "desktop_status", "save_member",
                       "remove_member", "restore_trash", "list_files", "list_trash", "file_link",
                       "open_item", "reveal_item", "reveal_sync_folder", "sync_folder",
                       "uninstall", "quit_app", "check_update", "open_update", "app_version",
                       "cloud_thumb", "file_thumbs"}));
  // The key order of save_member matters: when several keys fail, this order decides which one the
  // rejection names.
  const CommandSpec* save = find_command("save_member");
  ASSERT_NE(save, nullptr);
  std::vector<std::string> keys;
  for (const ArgSpec& arg : save->args) keys.emplace_back(arg.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "email", "role", "accessMode",
                                            "folderIds", "password"}));
}

// Calls that fail their argument check: the rejection names the first failing key of the row
// and the command, and the body never runs.
TEST_F(RecordingTable, BadArgumentsAreRejectedNamingTheFirstFailingKey) {
  // Each row gives the key and the reason phrase the rejection must contain. Only substrings are
  // checked, so the wording around them may vary.
  const struct Row {
    const char* command;
    const char* args;
    const char* key;
    const char* reason;
  } rows[] = {
      {"sign_in", R"({})", "email", "missing field `email`"},
      {"sign_in", R"({"email":"a@b.c"})", "password", "missing field `password`"},
      {"sign_in", R"({"email":null,"password":"x"})", "email", "invalid type: null"},
      {"sign_in", R"({"email":"a@b.c","password":7})", "password", "invalid type: integer"},
      {"sign_in", R"({"email":["a"],"password":"x"})", "email", "invalid type: sequence"},
      {"sign_in", R"({"email":{},"password":"x"})", "email", "invalid type: map"},
      {"sign_in", R"({"Email":"a@b.c","password":"x"})", "email", "missing field `email`"},
      // Not one JSON object: every key counts as absent.
      {"sign_in", R"(["a@b.c","x"])", "email", "missing field `email`"},
      {"sign_in", R"("a@b.c")", "email", "missing field `email`"},
      {"sign_in", "not json", "email", "missing field `email`"},
      {"sign_in", "", "email", "missing field `email`"},
      {"sign_in", R"({"email":"a@b.c","password":"x")", "email", "missing field `email`"},
      // The first of two missing keys in row order.
      {"save_member",
       R"({"id":"1","email":"e","role":"r","accessMode":"all","folderIds":[]})", "name",
       "missing field `name`"},
      {"save_member",
       R"({"id":"1","name":"n","email":"e","role":"r","accessMode":"all","folderIds":null,"password":""})",
       "folderIds", "invalid type: null"},
      {"save_member",
       R"({"id":"1","name":"n","email":"e","role":"r","accessMode":"all","folderIds":["a",1],"password":""})",
       "folderIds", "invalid type: integer, expected a string"},
      {"uninstall", R"({"deleteFiles":"true"})", "deleteFiles",
       "invalid type: string, expected a boolean"},
      {"uninstall", R"({"deleteFiles":1})", "deleteFiles", "invalid type: integer"},
      {"uninstall", R"({})", "deleteFiles", "missing field `deleteFiles`"},
      {"file_link", R"({"id":"n1","email":false})", "email", "invalid type: boolean"},
      {"file_thumbs", R"({"paths":"/a.png"})", "paths", "expected a sequence of strings"},
      {"open_update", R"({"url":1.5})", "url", "invalid type: floating point"},
      {"open_update", R"({"url":"/d","browser":"yes"})", "browser", "invalid type: string"},
      {"open_update", R"({"browser":true})", "url", "missing field `url`"},
      {"cloud_thumb", R"({"ID":"n1"})", "id", "missing field `id`"},
  };
  // The same fixture and calls_ serve every row, so a body run by any row shows up in the final
  // check below.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    auto reply = call(row.command, row.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->resolved);
    // The rejection is carried as one JSON string, not as an object with fields.
    const json text = json::parse(reply->json);
    ASSERT_TRUE(text.is_string());
    const std::string sentence = text.get<std::string>();
    // The key and the command are each wrapped in backticks in the sentence, as in "invalid args
    // `password` for command `sign_in`".
    EXPECT_NE(sentence.find("`" + std::string(row.key) + "`"), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("`" + std::string(row.command) + "`"), std::string::npos) << sentence;
    EXPECT_NE(sentence.find(row.reason), std::string::npos) << sentence;
  }
  // The streamed message is only evaluated when the check fails, so calls_.front() is never
  // reached on an empty vector.
  EXPECT_TRUE(calls_.empty()) << "a body ran: " << calls_.front().command;
}

TEST_F(RecordingTable, ArgumentErrorReadsAsTheShellsSentence) {
  // Only password is missing, so the sentence names it: the key, the command, then the reason
  // after a colon.
  auto reply = call("sign_in", R"({"email":"a@b.c"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->json),
            "invalid args `password` for command `sign_in`: missing field `password`");
}

TEST_F(RecordingTable, WrongKindNeverEchoesTheValue) {
  // The password holds a list where text is expected. The reply must name the wrong kind without
  // quoting the value.
  auto reply = call("save_member",
                    R"({"id":"1","name":"n","email":"e","role":"r","accessMode":"a",)"
                    R"("folderIds":[],"password":["hunter2"]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json.find("hunter2"), std::string::npos) << reply->json;
}

// Calls whose arguments pass: the body runs once with the values in row order.
TEST_F(RecordingTable, GoodArgumentsReachTheBodyUnchanged) {
  // taken holds the texts a recorded Call must hold, in the encoding RecordingTable uses.
  const struct Row {
    const char* command;
    const char* args;
    std::vector<std::string> taken;
  } rows[] = {
      // Empty strings and empty lists are values.
      {"sign_in", R"({"email":"","password":""})", {"", ""}},
      {"sign_in", R"({"password":"   ","email":" Ann@B.C ","extra":1})", {" Ann@B.C ", "   "}},
      {"save_member",
       R"({"id":"1","name":"n","email":"e","role":"r","accessMode":"all","folderIds":[],"password":""})",
       {"1", "n", "e", "r", "all", "", ""}},
      {"file_thumbs", R"({"paths":["/b.png","/a.png"]})", {"/b.png|/a.png|"}},
      {"uninstall", R"({"deleteFiles":true})", {"app", "1"}},
      {"uninstall", R"({"deleteFiles":false})", {"app", "0"}},
      // "browser" may be left out: it reads as false.
      {"open_update", R"({"url":"/d"})", {"/d", "0"}},
      {"open_update", R"({"url":"/d","browser":true})", {"/d", "1"}},
      // Commands without keys never look at the arguments.
      {"sync_now", R"({"x":1})", {}},
      {"desktop_status", "not json", {}},
      {"quit_app", "", {"app"}},
      {"app_version", "[]", {}},
  };
  // Each row clears calls_ first, so exactly one record means exactly one body run for this row.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    calls_.clear();
    // For uninstall with deleteFiles true, the row's app-handle key records "app" and the flag
    // records "1", giving {"app", "1"}. quit_app has only the handle, so it records {"app"} even
    // when its arguments are empty.
    auto reply = call(row.command, row.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->resolved) << reply->json;
    EXPECT_EQ(reply->json, "\"ran\"");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].command, row.command);
    EXPECT_EQ(calls_[0].texts, row.taken);
  }
}

TEST_F(RecordingTable, NamesThatAreNotExactlyInTheTableAreNotServed) {
  // Matching is exact: letter case, surrounding spaces, a dash for an underscore, a prefix and the
  // empty name are all unserved.
  for (const char* name : {"Sign_in", "sign_in ", " sign_in", "signin", "SIGN_IN", "sign",
                           "desktop-status", "", "sign_in\n", "show-uninstall"}) {
    EXPECT_EQ(call(name, "{}"), std::nullopt) << name;
  }
  // An 8-byte view with a trailing NUL must not match "sign_in", so names are compared with their
  // full length and not as C strings.
  EXPECT_EQ(call(std::string_view("sign_in\0", 8), "{}"), std::nullopt);
  EXPECT_TRUE(calls_.empty());
}

// Which thread serves a call: nothing that answers from memory or the local disk shares a lane
// with a request to the service, so a stalled service never holds the status, Sign out or Quit;
// the status and Sign out share none with the desktop or the uninstall, and the update check
// none with the listings.
TEST(CommandLaneTest, CallsThatNeedNoNetworkNeverShareALaneWithOnesThatDo) {
  // open_update is routed by its arguments as well as its name: with browser false it goes to
  // kDownload, and with browser true (page) it goes to kDesktop.
  const std::string download =
      json{{"url", "/d/VESPERON-0.2.0.deb"}, {"browser", false}}.dump();
  const std::string page = json{{"url", "/terms.html"}, {"browser", true}}.dump();
  const struct Row {
    std::string name;
    std::string args;
    CommandLane lane;
  } rows[] = {
      {"quit_app", "{}", CommandLane::kAtOnce},
      {"app_version", "{}", CommandLane::kAtOnce},
      {"desktop_status", "{}", CommandLane::kStatus},
      {"sign_out", "{}", CommandLane::kStatus},  // its logout goes on a thread of its own
      {"sync_now", "{}", CommandLane::kStatus},
      {"sync_folder", "{}", CommandLane::kLocal},
      {"uninstall", "{}", CommandLane::kLocal},
      {"open_item", "{}", CommandLane::kDesktop},
      {"reveal_item", "{}", CommandLane::kDesktop},
      {"reveal_sync_folder", "{}", CommandLane::kDesktop},
      {"open_update", page, CommandLane::kDesktop},
      {"file_thumbs", "{}", CommandLane::kLocalPictures},
      {"sign_in", "{}", CommandLane::kChanges},
      {"save_member", "{}", CommandLane::kChanges},
      {"remove_member", "{}", CommandLane::kChanges},
      {"restore_trash", "{}", CommandLane::kChanges},
      {"list_files", "{}", CommandLane::kNetwork},
      {"list_trash", "{}", CommandLane::kNetwork},
      {"file_link", "{}", CommandLane::kNetwork},
      {"check_update", "{}", CommandLane::kUpdateCheck},
      {"cloud_thumb", "{}", CommandLane::kCloudPictures},
      {"open_update", download, CommandLane::kDownload},
      {"no_such_command", "{}", CommandLane::kLocal},
  };
  // Collecting the tested names lets the loop below fail for any table command that has no row
  // here.
  std::set<std::string> routed;
  for (const Row& row : rows) {
    EXPECT_EQ(command_lane(row.name, row.args), row.lane) << row.name << " " << row.args;
    routed.insert(row.name);
  }
  for (const CommandSpec& command : command_table()) {
    EXPECT_TRUE(routed.count(std::string(command.name))) << command.name << " has no row here";
  }
}

TEST(DispatcherTest, BodyResultBecomesTheOneAnswer) {
  testing::FakeApp app;
  int runs = 0;
  // Only three of the four bodies are bound to names that are in the table and called here, which
  // is why runs ends at 3.
  CommandDispatcher dispatcher({
      {"remove_member",
       [&](const CommandArgs&, AppHandle&) -> Result<std::string> {
         ++runs;
         // The error sentence, quotes included, must come back unchanged, encoded as one JSON
         // string.
         return make_error("Only the group's owner can remove \"members\"");
       }},
      {"list_files",
       [&](const CommandArgs&, AppHandle&) -> Result<std::string> {
         ++runs;
         // A thrown exception must still produce a rejected reply holding a string, not escape
         // dispatch.
         throw std::runtime_error("boom");
       }},
      {"sign_out", [&](const CommandArgs&, AppHandle&) -> Result<std::string> {
         ++runs;
         return std::string("{\"signedIn\":false}");
       }},
      {"no_such_command", [&](const CommandArgs&, AppHandle&) -> Result<std::string> {
         ++runs;
         return std::string("null");
       }},
  });

  auto failed = dispatcher.dispatch("remove_member", R"({"id":"7"})", app);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->resolved);
  // The sentence unchanged, as one JSON string.
  EXPECT_EQ(json::parse(failed->json), "Only the group's owner can remove \"members\"");

  auto thrown = dispatcher.dispatch("list_files", "{}", app);
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->resolved);
  EXPECT_TRUE(json::parse(thrown->json).is_string());

  // sign_out has no keys in its row, so empty arguments pass and the body's JSON is returned
  // verbatim as the resolved value.
  auto value = dispatcher.dispatch("sign_out", "", app);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->resolved);
  EXPECT_EQ(value->json, "{\"signedIn\":false}");

  // A body bound to a name outside the table is never served, and unbound names are not either.
  EXPECT_EQ(dispatcher.dispatch("no_such_command", "{}", app), std::nullopt);
  // sign_in is in the table but has no bound body, so it is not served either.
  EXPECT_EQ(dispatcher.dispatch("sign_in", R"({"email":"a","password":"b"})", app), std::nullopt);
  EXPECT_EQ(runs, 3);
}

// --- The program's own table ---------------------------------------------------------------

class ProgramCommandsTest : public ::testing::Test {
 protected:
  // Status survives between tests, so it is reset on both entry and exit. A test that fails midway
  // still leaves a clean status for the next one.
  ProgramCommandsTest() { reset_status(); }
  ~ProgramCommandsTest() override { reset_status(); }

  // Returns a JSON null when the reply is missing, so the caller's comparison fails instead of
  // parsing a nonexistent reply.
  static json resolved_json(const std::optional<CommandReply>& reply) {
    EXPECT_TRUE(reply.has_value());
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->resolved) << reply->json;
    return json::parse(reply->json);
  }

  // Writes a 64-character token, which the status refresh then reads as being signed in. ASSERT
  // only ends this helper, not the calling test.
  static void store_token() {
    ASSERT_TRUE(write_device_token(std::string(64, 'a')).ok());
  }

  testing::TempHome home_;
  testing::FakeApp app_;
};

TEST_F(ProgramCommandsTest, AppVersionAnswersTheVersionWithOrWithoutArguments) {
  for (const char* args : {"", "{}", R"({"x":1})", "garbage"}) {
    // app_version ignores its arguments, so even "garbage" resolves to the same version string.
    EXPECT_EQ(resolved_json(dispatch_command("app_version", args, app_)), "0.1.21") << args;
  }
}

TEST_F(ProgramCommandsTest, QuitAnswersNullAndAsksForExitCodeZeroOnce) {
  auto reply = dispatch_command("quit_app", "", app_);
  EXPECT_EQ(resolved_json(reply), nullptr);
  // The fake app records each exit request, so exactly one request with code 0 is expected.
  EXPECT_EQ(app_.exit_codes, std::vector<int>{0});
}

TEST_F(ProgramCommandsTest, DesktopStatusRefreshesThenAnswersTheSnapshot) {
  json signed_out = resolved_json(dispatch_command("desktop_status", "", app_));
  EXPECT_EQ(signed_out["signedIn"], false);
  EXPECT_EQ(signed_out["phase"], "signedout");
  EXPECT_EQ(signed_out["message"], "Not connected");
  EXPECT_EQ(signed_out["folder"], home_.sync_folder().string());
  // The keys in the order the page reads them.
  std::vector<std::string> keys;
  for (auto it = signed_out.begin(); it != signed_out.end(); ++it) keys.push_back(it.key());
  // Only the number of keys is checked here, not their names or order.
  EXPECT_EQ(keys.size(), 22u);

  // The token is written between the two dispatches, so the second refresh sees it and reports
  // ready and signed in.
  store_token();
  json signed_in = resolved_json(dispatch_command("desktop_status", "{}", app_));
  EXPECT_EQ(signed_in["signedIn"], true);
  EXPECT_EQ(signed_in["phase"], "ready");
  EXPECT_EQ(signed_in["message"], "Signed in");
}

TEST_F(ProgramCommandsTest, SyncFolderAnswersThePathAndMakesTheFolder) {
  EXPECT_EQ(resolved_json(dispatch_command("sync_folder", "", app_)),
            home_.sync_folder().string());
  // Answering the path also creates the folder on disk.
  EXPECT_TRUE(std::filesystem::is_directory(home_.sync_folder()));
}

TEST_F(ProgramCommandsTest, SyncNowWithoutTokenIsRefusedAndChangesNothing) {
  // A notice is set beforehand so the test can show that the refusal leaves the status untouched.
  with_status_lock([](DesktopStatus& status) { status.notice = "Your files are already synchronized."; });
  auto reply = dispatch_command("sync_now", "", app_);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  // Without a token the call is rejected with this sentence, and no sync request reaches the fake
  // app.
  EXPECT_EQ(json::parse(reply->json), "Sign in to VESPERON Desktop");
  EXPECT_TRUE(app_.sync_requests.empty());
  EXPECT_EQ(status_snapshot().notice, "Your files are already synchronized.");
}

TEST_F(ProgramCommandsTest, SyncNowClearsTheNoticeAndAsksTheEngineForTheUsersRun) {
  store_token();
  with_status_lock([](DesktopStatus& status) { status.notice = "old notice"; });

  // The extra key is ignored because sync_now's row has no keys. The reply is the refreshed status
  // with the notice cleared.
  json reply = resolved_json(dispatch_command("sync_now", R"({"extra":true})", app_));
  EXPECT_EQ(reply["notice"], "");
  // Exactly one sync request is recorded, and its flag is true.
  EXPECT_EQ(app_.sync_requests, std::vector<bool>{true});
}

}  // namespace
}  // namespace vesperon
