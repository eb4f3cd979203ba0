/*
 * Tests the desktop client's service calls against a local RecordingServer, which records each
 * request and answers with a reply the test sets. The ApiTest fixture writes a stored device token
 * and two upload files into a temporary home, resets the shared status record, and points the
 * service origin at the recording server before it builds the client. Row tables pair each request
 * kind with its expected wire form, or with the sentence it must yield for unreadable, refused and
 * failed replies. Further tests cover token checks, listing limits, downloads, thumbnails, origin
 * validation and refused transports such as redirects, plain http off loopback and untrusted
 * certificates.
 */
#include "cloud/api.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>

#include "cloud/origin.h"
#include "cloud/status.h"
#include "cloud/support/recording_server.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

using namespace std::chrono_literals;
using testing::NoProxyEnv;
using testing::RecordedPart;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::ScopedEnv;

// Sixty-four visible ASCII characters, so every sender accepts it; the token tests corrupt a copy
// of it to check refusal.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
// A reply that wraps one node record under "node"; the mkdir and new-file replies are read from
// this shape, and the record's parentId is checked against it.
const std::string kNodeWrap =
    R"({"node":{"id":"n9","parentId":"p1","name":"Docs","kind":"folder","size":0}})";
// An owned copy of the not-connected sentence, so it compares directly with std::string errors and
// can be stored in Outcome values.
const std::string kNotConnectedText(kNotConnected);

// Creates any missing parent folders first, then writes the bytes in binary mode and replaces
// earlier content; used by SetUp and by tests that overwrite the token file.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Each test gets its own temporary home, recording server and origin override, so requests and
// files never carry over between tests.
class ApiTest : public ::testing::Test {
 protected:
  // The token file ends with a newline, yet the wire test expects the header to equal kToken
  // exactly, so the reader must strip it; reset_status clears the shared status record so one
  // test's group change cannot show up in the next.
  void SetUp() override {
    write_file(home.app_folder() / "device.token", kToken + "\n");
    write_file(home.root() / "Report.pdf", "%PDF-1.7 report");
    write_file(home.root() / "photo.PNG", std::string("\x89PNG\r\n", 6));
    reset_status();
  }

  void use_origin(const std::string& origin) {
    origin_env.reset();  // restore first, so the new guard restores the right value later
    origin_env = std::make_unique<ScopedEnv>("VESPERON_SERVICE_ORIGIN", origin);
  }

  NoProxyEnv no_proxy;
  testing::TempHome home;
  RecordingServer server;
  // Reads server.origin() while it is constructed, so it must stay declared after server; teardown
  // runs in reverse order, restoring the variable before the server stops.
  std::unique_ptr<ScopedEnv> origin_env =
      std::make_unique<ScopedEnv>("VESPERON_SERVICE_ORIGIN", server.origin());
  // The origin is looked up for each request, not fixed in the client: the transport-failure test
  // moves the origin after this client exists, and the client follows it.
  HttpClient client = api_client();
};

// ---- Wire form of every request kind -----------------------------------------------------

const std::string kPartBytes("part\0bytes", 10);

// One expected request: the sender to call, and the method, target, token header and body that
// sender must produce.
struct WireRow {
  const char* kind;
  // Receives the temporary home so that file uploads can name the files SetUp wrote.
  std::function<void(HttpClient&, const std::filesystem::path& dir)> send;
  const char* method;
  const char* target;
  // Whether the X-Vesperon-Token header must be present; among these rows only login sends without
  // it.
  bool token;
  // Set for JSON bodies; when it is empty, parts decide between a multipart body and no body at
  // all.
  std::optional<std::string> json;
  // Multipart fields in wire order, each holding a field name, file name, content type and
  // content; empty strings mean the attribute is absent.
  std::vector<RecordedPart> parts;
};

// Builds one row per request kind. The expected JSON bodies list their keys alphabetically, while
// arrays keep their given order, as folderIds ["f2","f1"] shows. The rename row sends the invalid
// byte 0xFF and expects the UTF-8 replacement character in its place. The thumbnail id "Ab_12 &x"
// is expected in the query as Ab_12+%26x, with the blank turned into + and the ampersand into %26.
std::vector<WireRow> wire_rows() {
  // Every JSON request goes to the one endpoint by POST. token defaults to true, so only login has
  // to opt out.
  auto json_row = [](const char* kind, auto send, const char* json, bool token = true) {
    return WireRow{kind, send, "POST", "/api/desktop.php", token, json, {}};
  };
  // GET rows carry their action in the query string and never send a body.
  auto get_row = [](const char* kind, auto send, const char* target) {
    return WireRow{kind, send, "GET", target, true, std::nullopt, {}};
  };
  using Dir = const std::filesystem::path&;
  return {
      get_row(
          "tree", [](HttpClient& c, Dir) { (void)fetch_tree(c, kToken, 60s); }, "/api/desktop.php"),
      get_row(
          "trash", [](HttpClient& c, Dir) { (void)fetch_trash(c, kToken); },
          "/api/desktop.php?action=trash"),
      get_row(
          "thumbnail",
          [](HttpClient& c, Dir) { (void)fetch_thumbnail(c, kToken, "Ab_12 &x", 100); },
          "/api/desktop.php?action=thumb&id=Ab_12+%26x&make=1"),
      get_row(
          "download",
          [](HttpClient& c, Dir) { (void)download_content(c, kToken, "n1", DownloadSink{}); },
          "/api/desktop.php?action=download&id=n1"),
      get_row(
          "change check", [](HttpClient&, Dir) { (void)ping_server(); },
          "/api/desktop.php?action=ping"),
      json_row(
          "login",
          [](HttpClient& c, Dir) { (void)send_login(c, "ann@example.com", "pä ss\"", "laptop"); },
          R"({"action":"login","device":"laptop","email":"ann@example.com","password":"pä ss\""})",
          false),
      json_row(
          "logout", [](HttpClient& c, Dir) { send_logout(c, kToken); }, R"({"action":"logout"})"),
      json_row(
          "share link", [](HttpClient& c, Dir) { (void)request_share_link(c, kToken, "n1", ""); },
          R"({"action":"link","email":"","id":"n1"})"),
      json_row(
          "restore", [](HttpClient& c, Dir) { (void)restore_item(c, kToken, ""); },
          R"({"action":"restore","id":""})"),
      json_row(
          "work-group change",
          [](HttpClient&, Dir) {
            (void)post_group_action({{"op", "update"},
                                     {"id", "m1"},
                                     {"name", "Bo"},
                                     {"email", "bo@example.com"},
                                     {"role", "member"},
                                     {"accessMode", "files"},
                                     {"accessAll", true},
                                     {"folderIds", {"f2", "f1"}},
                                     {"password", ""}});
          },
          R"({"accessAll":true,"accessMode":"files","action":"group","email":"bo@example.com",)"
          R"("folderIds":["f2","f1"],"id":"m1","name":"Bo","op":"update","password":"","role":"member"})"),
      json_row(
          "make folder at the top",
          [](HttpClient& c, Dir) { (void)remote_mkdir(c, kToken, std::nullopt, "Docs"); },
          R"({"action":"mkdir","name":"Docs","parentId":""})"),
      json_row(
          "delete", [](HttpClient& c, Dir) { (void)remote_delete(c, kToken, "n1"); },
          R"({"action":"delete","id":"n1"})"),
      json_row(
          "rename",
          [](HttpClient& c, Dir) { (void)remote_rename(c, kToken, "n1", "B\xFF.txt", "p2"); },
          "{\"action\":\"rename\",\"id\":\"n1\",\"name\":\"B\xEF\xBF\xBD.txt\",\"parentId\":\"p2\"}"),
      WireRow{"new file",
              [](HttpClient& c, Dir dir) {
                (void)send_new_file(c, kToken, std::nullopt, dir / "Report.pdf",
                                    "Report (this computer).pdf");
              },
              "POST",
              "/api/desktop.php",
              true,
              std::nullopt,
              {{"parentId", "", "", ""},
               {"name", "", "", "Report (this computer).pdf"},
               {"file", "Report (this computer).pdf", "application/pdf", "%PDF-1.7 report"}}},
      WireRow{"new content",
              [](HttpClient& c, Dir dir) {
                (void)send_new_content(c, kToken, "n1", dir / "photo.PNG", "photo.PNG");
              },
              "POST",
              "/api/desktop.php",
              true,
              std::nullopt,
              {{"action", "", "", "replace"},
               {"id", "", "", "n1"},
               {"file", "photo.PNG", "image/png", std::string("\x89PNG\r\n", 6)}}},
      WireRow{"upload part of a new file",
              [](HttpClient& c, Dir) {
                // Offset 4194304 into a 10000000-byte total, with a parent and no target id. The
                // expected parts use mode "new" and end with the file part, whose content type
                // stays empty.
                UploadPartRequest part{"0123456789abcdef0123456789abcdef", 4194304, 10000000,
                                       "big.png", "p1", std::nullopt, kPartBytes};
                (void)send_upload_part(c, kToken, part);
              },
              "POST",
              "/api/desktop.php",
              true,
              std::nullopt,
              {{"action", "", "", "part"},
               {"uploadId", "", "", "0123456789abcdef0123456789abcdef"},
               {"offset", "", "", "4194304"},
               {"total", "", "", "10000000"},
               {"name", "", "", "big.png"},
               {"mode", "", "", "new"},
               {"parentId", "", "", "p1"},
               {"file", "big.png", "", kPartBytes}}},
      WireRow{"upload part of a replacement",
              [](HttpClient& c, Dir) {
                // Offset 0 of 5000000, with a target id instead of a parent. Here the mode becomes
                // "replace", parentId is sent empty, and the id part comes after the file part.
                UploadPartRequest part{"0123456789abcdef0123456789abcdef", 0, 5000000, "big.bin",
                                       std::nullopt, "n7", kPartBytes};
                (void)send_upload_part(c, kToken, part);
              },
              "POST",
              "/api/desktop.php",
              true,
              std::nullopt,
              {{"action", "", "", "part"},
               {"uploadId", "", "", "0123456789abcdef0123456789abcdef"},
               {"offset", "", "", "0"},
               {"total", "", "", "5000000"},
               {"name", "", "", "big.bin"},
               {"mode", "", "", "replace"},
               {"parentId", "", "", ""},
               {"file", "big.bin", "", kPartBytes},
               {"id", "", "", "n7"}}},
  };
}

// Each row is sent once and only the newest recorded request is checked, so all the rows run
// against one server without clearing it. Every kind must carry the same User-Agent.
TEST_F(ApiTest, EveryRequestKindHasItsWireForm) {
  for (const WireRow& row : wire_rows()) {
    SCOPED_TRACE(row.kind);
    std::size_t before = server.requests().size();
    row.send(client, home.root());
    auto seen = server.requests();
    // Exactly one new request per sender; a sender that sent nothing or sent twice fails here.
    ASSERT_EQ(seen.size(), before + 1);
    const RecordedRequest& request = seen.back();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.target, row.target);
    EXPECT_EQ(request.header("User-Agent"), "VESPERON-Desktop/0.1.21");
    // nullopt means the header must be absent, not merely empty.
    EXPECT_EQ(request.header("X-Vesperon-Token"),
              row.token ? std::optional<std::string>(kToken) : std::nullopt);
    if (row.json) {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.body, *row.json);
    } else if (!row.parts.empty()) {
      // The boundary value is not fixed by the test, so only the prefix is compared; the parts are
      // then matched one by one in order.
      EXPECT_TRUE(request.header("Content-Type")->starts_with("multipart/form-data; boundary="));
      ASSERT_EQ(request.parts.size(), row.parts.size());
      for (std::size_t i = 0; i < row.parts.size(); ++i) {
        SCOPED_TRACE(row.parts[i].name);
        EXPECT_EQ(request.parts[i].name, row.parts[i].name);
        EXPECT_EQ(request.parts[i].file_name, row.parts[i].file_name);
        EXPECT_EQ(request.parts[i].content_type, row.parts[i].content_type);
        EXPECT_EQ(request.parts[i].content, row.parts[i].content);
      }
    } else {
      // A row with neither JSON nor parts must send an empty body and no Content-Type header.
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
  }
}

// ---- Success rule and reply sentences ----------------------------------------------------

TEST_F(ApiTest, OnlyTwoHundredsAreSuccess) {
  // The sampled statuses draw the line at 200..299: a 2xx reply is success even when its body
  // holds an error member, and every sampled 3xx, 4xx and 5xx reply is a failure.
  const int success[] = {200, 201, 202, 204, 250, 299};
  const int failure[] = {300, 301, 302, 307, 399, 400, 401, 403, 404, 409, 500, 503, 599};
  for (int status : success) {
    SCOPED_TRACE(status);
    // A 204 has no body by definition.
    server.reply(status, status == 204 ? "" : R"({"error":"Refused by the service"})");
    EXPECT_TRUE(remote_delete(client, kToken, "n1").ok());
    EXPECT_TRUE(restore_item(client, kToken, "n1").ok());
  }
  for (int status : failure) {
    SCOPED_TRACE(status);
    server.reply(status, R"({"error":"Refused by the service"})");
    // On failure the sentence is the reply's error text, the same for a redirect status as for a
    // server error.
    Status deleted = remote_delete(client, kToken, "n1");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), "Refused by the service");
  }
}

// reply_error accepts only a body that is, in full, one JSON object with a string "error" member.
// Anything else becomes the not-connected sentence with kind not_connected: a non-string error, a
// nested or missing member, an array, trailing text, truncated JSON, HTML or an empty body. An
// empty error string is kept as it is. read_only needs the words "read only" with a blank between
// them, in any letter case.
TEST(ReplyError, TakesOnlyAStringErrorMemberOfAnObject) {
  constexpr auto other = ErrorKind::other;
  constexpr auto offline = ErrorKind::not_connected;
  constexpr auto read_only = ErrorKind::read_only;
  struct Row {
    const char* body;
    std::string expected;
    ErrorKind kind;
  };
  const Row rows[] = {
      {R"({"error":"Quota exceeded"})", "Quota exceeded", other},
      {R"({"ok":false,"error":""})", "", other},
      {R"( {"error":"caf\u00e9 \"x\""} )", "caf\xC3\xA9 \"x\"", other},
      // The service's refusal to change an item, in any letter case; nothing else is one.
      {R"({"error":"This item is read only"})", "This item is read only", read_only},
      {R"({"error":"Folder is READ ONLY now"})", "Folder is READ ONLY now", read_only},
      {R"({"error":"read-only"})", "read-only", other},
      {R"({"error":"readonly"})", "readonly", other},
      // The service's own words are never taken for a lost connection.
      {R"({"error":"Not connected. Wait some minutes."})", kNotConnectedText, other},
      {R"({"error":42})", kNotConnectedText, offline},
      {R"({"error":{"text":"x"}})", kNotConnectedText, offline},
      {R"({"error":["x"]})", kNotConnectedText, offline},
      {R"({"error":null})", kNotConnectedText, offline},
      {R"({"message":"x"})", kNotConnectedText, offline},
      {R"({"inner":{"error":"x"}})", kNotConnectedText, offline},
      {R"(["error","x"])", kNotConnectedText, offline},
      {R"("x")", kNotConnectedText, offline},
      {R"({"error":"x"} trailing)", kNotConnectedText, offline},
      {R"({"error":"x")", kNotConnectedText, offline},
      {"<html><body>Proxy login</body></html>", kNotConnectedText, offline},
      {"", kNotConnectedText, offline},
  };
  // Every row uses status 400, so only the body decides the message and the kind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    HttpResponse reply;
    reply.status = 400;
    reply.body = row.body;
    const Error error = reply_error(reply);
    EXPECT_EQ(error.message, row.expected);
    EXPECT_EQ(error.kind, row.kind);
  }
}

// Each kind's result as a sentence, or none for success.
using Outcome = std::optional<std::string>;
// Turns any Result into its failure sentence, or nullopt on success, so rows with different result
// types compare alike.
template <class T>
Outcome outcome_of(const Result<T>& result) {
  return result.ok() ? Outcome() : Outcome(result.error());
}

// A request kind paired with the sentence it must yield when a 2xx reply cannot be read.
struct SentenceRow {
  const char* kind;
  std::function<Outcome(HttpClient&, const std::filesystem::path& dir)> send;
  // nullopt where the kind needs nothing from the reply body, as with restore and delete. Kinds
  // that read a record give the not-connected sentence, while mkdir, rename and the uploads give
  // their own sentences.
  Outcome unreadable_success;
};

std::vector<SentenceRow> sentence_rows() {
  using Dir = const std::filesystem::path&;
  const Outcome nc = kNotConnectedText;
  // Captured by value into the upload-part lambda, so each call sends its own one-byte content.
  const std::string part_bytes = "x";
  return {
      {"tree", [](HttpClient& c, Dir) { return outcome_of(fetch_tree(c, kToken, 45s)); }, nc},
      {"trash", [](HttpClient& c, Dir) { return outcome_of(fetch_trash(c, kToken)); }, nc},
      {"change check", [](HttpClient& c, Dir) { return outcome_of(check_changes(c, kToken)); },
       nc},
      {"login", [](HttpClient& c, Dir) { return outcome_of(send_login(c, "a@b.c", "p", "d")); },
       nc},
      {"share link",
       [](HttpClient& c, Dir) { return outcome_of(request_share_link(c, kToken, "n1", "")); }, nc},
      {"work-group change",
       [](HttpClient& c, Dir) {
         // Takes the client and token explicitly, unlike post_group_action, so the request goes
         // through this fixture's client.
         return outcome_of(send_group_change(c, kToken, {{"op", "remove"}, {"id", "m1"}}));
       },
       nc},
      {"restore", [](HttpClient& c, Dir) { return outcome_of(restore_item(c, kToken, "n1")); },
       std::nullopt},
      {"delete", [](HttpClient& c, Dir) { return outcome_of(remote_delete(c, kToken, "n1")); },
       std::nullopt},
      {"make folder",
       [](HttpClient& c, Dir) { return outcome_of(remote_mkdir(c, kToken, "p1", "Docs")); },
       std::string(kFolderNotAvailable)},
      {"rename",
       [](HttpClient& c, Dir) {
         return outcome_of(remote_rename(c, kToken, "n1", "B", std::nullopt));
       },
       std::string(kRenameFailed)},
      {"new file",
       [](HttpClient& c, Dir dir) {
         // .node picks the Result out of the upload outcome and drops its HTTP status.
         return outcome_of(send_new_file(c, kToken, "p1", dir / "Report.pdf", "Report.pdf").node);
       },
       std::string(kStoreFailed)},
      {"new content",
       [](HttpClient& c, Dir dir) {
         return outcome_of(send_new_content(c, kToken, "n1", dir / "Report.pdf", "Report.pdf").node);
       },
       std::string(kStoreFailed)},
      {"upload part",
       [part_bytes](HttpClient& c, Dir) {
         // Offset 0 of a one-byte total, with neither a parent nor a target id.
         UploadPartRequest part{"u", 0, 1, "a.bin", std::nullopt, std::nullopt, part_bytes};
         return outcome_of(send_upload_part(c, kToken, part));
       },
       std::string(kStoreFailed)},
  };
}

TEST_F(ApiTest, UnreadableSuccessGivesTheKindsSentence) {
  // An HTML page sent as a 200 reply with type text/html is the unreadable success that every row
  // is checked against.
  server.reply(200, "<html>welcome</html>", "text/html");
  for (const auto& row : sentence_rows()) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.send(client, home.root()), row.unreadable_success);
  }
}

// The text of a JSON error reply takes precedence over each kind's own sentence. A non-JSON error
// body, here a 502 HTML page, falls back to not connected for every kind.
TEST_F(ApiTest, ErrorReplyGivesTheServicesTextForEveryKind) {
  server.reply(409, R"({"error":"Name already taken"})");
  for (const auto& row : sentence_rows()) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.send(client, home.root()), "Name already taken");
  }
  server.reply(502, "<html>Bad gateway</html>", "text/html");
  for (const auto& row : sentence_rows()) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.send(client, home.root()), kNotConnectedText);
  }
}

TEST_F(ApiTest, TransportFailureIsNotConnectedForEveryKind) {
  {
    // The server exists only to supply an origin. It stops at the closing brace, so the later
    // requests go to an address where nothing answers.
    RecordingServer gone;
    use_origin(gone.origin());
  }
  for (const auto& row : sentence_rows()) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.send(client, home.root()), kNotConnectedText);
  }
}

// Readable replies map into records: a wrapped node for mkdir, the node plus status 201 for a new
// file, and offset and done for an upload part.
TEST_F(ApiTest, ReadableRepliesComeBackAsRecords) {
  server.reply(200, kNodeWrap);
  auto made = remote_mkdir(client, kToken, "p1", "Docs");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->id, "n9");
  EXPECT_EQ(made->parentId, "p1");

  server.reply(201, kNodeWrap);
  UploadOutcome stored = send_new_file(client, kToken, std::nullopt, home.root() / "Report.pdf",
                                       "Report.pdf");
  ASSERT_TRUE(stored.node.ok()) << stored.node.error();
  // The outcome keeps the real status, 201 here, rather than a generic success.
  EXPECT_EQ(stored.http_status, 201);

  server.reply(200, R"({"offset":4194304,"done":false})");
  UploadPartRequest part{"u", 0, 9000000, "a.bin", std::nullopt, std::nullopt, "abc"};
  auto accepted = send_upload_part(client, kToken, part);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  // The accepted offset comes from the reply, 4194304, not from the request's offset of 0.
  EXPECT_EQ(accepted->offset, 4194304u);
  EXPECT_FALSE(accepted->done);
}

// A refused upload still reports its HTTP status, so a 409 conflict can be told apart from other
// failures.
TEST_F(ApiTest, UploadConflictKeepsItsStatusForTheCaller) {
  server.reply(409, R"({"error":"exists"})");
  UploadOutcome outcome =
      send_new_file(client, kToken, "p1", home.root() / "Report.pdf", "Report.pdf");
  ASSERT_FALSE(outcome.node.ok());
  EXPECT_EQ(outcome.node.error(), "exists");
  EXPECT_EQ(outcome.http_status, 409);
}

// The local file is read before any request is made. Its failure keeps the system text, and
// http_status 0 marks that no reply was seen.
TEST_F(ApiTest, UnreadableUploadFileGivesItsSystemTextAndSendsNothing) {
  UploadOutcome outcome =
      send_new_file(client, kToken, std::nullopt, home.root() / "gone.txt", "gone.txt");
  ASSERT_FALSE(outcome.node.ok());
  EXPECT_EQ(outcome.node.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(outcome.http_status, 0);
  EXPECT_TRUE(server.requests().empty());
}

// ---- Token rules ---------------------------------------------------------------------------

TEST_F(ApiTest, SendersThatReadTheTokenNeedOne) {
  // With the token file gone, require_device_token and the senders that load the token themselves
  // all fail with the sign-in sentence before any request goes out.
  std::filesystem::remove(home.app_folder() / "device.token");
  auto token = require_device_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "Sign in to VESPERON Desktop");
  auto peek = ping_server();
  ASSERT_FALSE(peek.ok());
  EXPECT_EQ(peek.error(), "Sign in to VESPERON Desktop");
  auto status = post_group_action({{"op", "remove"}, {"id", "m1"}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Sign in to VESPERON Desktop");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, StoredTokenWithAControlByteIsNeverSent) {
  std::string bad = kToken;
  // One byte below 0x20, at index 10 of an otherwise valid token, is enough to refuse the stored
  // file.
  bad[10] = '\x01';
  write_file(home.app_folder() / "device.token", bad);
  auto peek = ping_server();
  ASSERT_FALSE(peek.ok());
  EXPECT_EQ(peek.error(), "Sign in to VESPERON Desktop");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, GivenTokenOutsideVisibleAsciiIsNeverSent) {
  // Caller-given tokens follow the same rule: an empty token, CR LF, a blank, a tab, a NUL or
  // non-ASCII bytes. fetch_tree fails with the sign-in sentence, and send_logout, which returns
  // nothing, must not send either; the check after the loop covers both.
  const std::string tokens[] = {"", "abc\r\nX-Injected: 1", "with blank", "tab\there",
                                std::string("nul\0byte", 8), "caf\xC3\xA9"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    auto tree = fetch_tree(client, token, 45s);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error(), "Sign in to VESPERON Desktop");
    send_logout(client, token);
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---- Tree listing ----------------------------------------------------------------------------

// A listing is read up to its limit, whether its length is announced or not.
TEST_F(ApiTest, TreeListingIsReadUpToItsLimit) {
  // Each node is an array whose third field is the name, as the check for "b" below shows.
  const std::string listing = R"({"user":["n","e","p"],"nodes":[["a",null,"b","file",1]]})";
  // The limit is the listing size plus 100, so 100 leading blanks reach it exactly and 101 go one
  // byte over.
  const std::uint64_t limit = listing.size() + 100;
  struct Row {
    const char* label;
    std::size_t padding;
    bool chunked;
    bool reads;
  };
  for (const Row& row : {Row{"at the limit", 100, false, true},
                         Row{"one byte over, announced", 101, false, false},
                         Row{"at the limit, not announced", 100, true, true},
                         Row{"one byte over, not announced", 101, true, false}}) {
    SCOPED_TRACE(row.label);
    // Leading blanks are valid JSON whitespace, so only the length differs between the rows.
    const std::string body = std::string(row.padding, ' ') + listing;
    server.set_handler([body, chunked = row.chunked](const RecordedRequest&,
                                                     httplib::Response& response) {
      if (!chunked) {
        response.set_content(body, "application/json");
        return;
      }
      // A chunked reply announces no length, so the limit must be enforced while the body is read.
      // Seven bytes are written per call, which spreads the body over many chunks.
      response.set_chunked_content_provider(
          "application/json", [body](std::size_t offset, httplib::DataSink& sink) {
            // Once the offset passes the end, sink.done() closes the stream.
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            return sink.write(body.data() + offset, std::min<std::size_t>(7, body.size() - offset));
          });
    });
    // The fourth argument overrides the limit that the three-argument calls use.
    auto tree = fetch_tree(client, kToken, 45s, limit);
    ASSERT_EQ(tree.ok(), row.reads) << (tree.ok() ? "" : tree.error());
    if (tree.ok()) {
      ASSERT_EQ(tree->nodes.size(), 1u);
      EXPECT_EQ(tree->nodes[0].name, "b");
    } else {
      // An over-limit listing is reported as not connected, with that kind, whether its length was
      // announced or not.
      EXPECT_EQ(tree.error(), kNotConnectedText);
      EXPECT_EQ(tree.kind(), ErrorKind::not_connected);
    }
  }
}

// Each id counts once, as its first node in the reply.
TEST_F(ApiTest, TreeListingKeepsTheFirstNodeOfEachId) {
  // Ids a and b each appear twice. The later copies, "three" and "four", are dropped, the first
  // ones are kept, and the order of first appearance is preserved.
  server.reply(200, R"({"user":["n","e","p"],"nodes":[["a",null,"one","folder",0],)"
                    R"(["b","a","two","file",2],["a",null,"three","file",3],)"
                    R"(["b",null,"four","file",4],["c","a","five","file",5]]})");
  auto tree = fetch_tree(client, kToken, 45s);
  ASSERT_TRUE(tree.ok()) << tree.error();
  std::vector<std::string> names;
  for (const RemoteNode& node : tree->nodes) names.push_back(node.id + " " + node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a one", "b two", "c five"}));
}

// ---- Work-group change into the status ------------------------------------------------------

TEST_F(ApiTest, GroupChangeUpdatesTheStatusRecord) {
  // A full group reply: space totals, the group limit and its members, and a password note.
  server.reply(200, R"({"space":{"usedBytes":10,"quotaBytes":100},)"
                    R"("group":{"maxUsers":5,"members":[{"id":"m1","name":"Bo","email":"b@x",)"
                    R"("role":"member","you":false,"accessAll":true}],"folders":[]},)"
                    R"("password_note":"Temporary password: k3y"})");
  auto status = post_group_action({{"op", "add"}, {"id", ""}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->usedBytes, 10u);
  EXPECT_EQ(status->quotaBytes, 100u);
  EXPECT_EQ(status->maxUsers, 5u);
  ASSERT_EQ(status->members.size(), 1u);
  EXPECT_EQ(status->members[0].name, "Bo");
  EXPECT_EQ(status->passwordNote, "Temporary password: k3y");
  // The reply also replaces the shared status record that status_snapshot returns.
  EXPECT_EQ(status_snapshot(), *status);

  // The second reply omits the members and the note. Both come back empty instead of carrying over
  // from the first reply.
  server.reply(200, R"({"space":{"usedBytes":11,"quotaBytes":100},"group":{"maxUsers":5}})");
  status = post_group_action({{"op", "remove"}, {"id", "m1"}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->passwordNote, "");
  EXPECT_TRUE(status->members.empty());
}

// ---- Download and thumbnail ---------------------------------------------------------------

TEST_F(ApiTest, DownloadStreamsTheBodyAfterTheExpectedHash) {
  std::string content(300000, '\0');
  // Byte i is i*7 truncated to a char, which repeats every 256 bytes and includes zero bytes, so
  // any cut at a NUL or any reordering would show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  server.set_handler([&](const RecordedRequest&, httplib::Response& response) {
    response.set_header("X-Content-SHA256", "abc123");
    response.set_content(content, "application/octet-stream");
  });
  std::vector<std::string> events;
  std::string received;
  DownloadSink sink;
  // Records how many bytes had arrived when start ran. The expected hash it receives comes from
  // the X-Content-SHA256 header.
  sink.start = [&](const std::optional<std::string>& expected) {
    events.push_back("start " + expected.value_or("none") + " after " +
                     std::to_string(received.size()));
    return Status();
  };
  sink.write = [&](std::string_view bytes) {
    received.append(bytes);
    return Status();
  };
  auto result = download_content(client, kToken, "n1", sink);
  ASSERT_TRUE(result.ok()) << result.error();
  // The result is that header's value.
  EXPECT_EQ(*result, "abc123");
  EXPECT_EQ(events, std::vector<std::string>{"start abc123 after 0"});
  EXPECT_EQ(received, content);

  // An empty body without the header still calls start once, with no hash, and the result is
  // nullopt.
  server.reply(200, "", "application/octet-stream");
  events.clear();
  received.clear();
  result = download_content(client, kToken, "n1", sink);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(events, std::vector<std::string>{"start none after 0"});
}

// An error status becomes the service's sentence, and neither start nor write runs.
TEST_F(ApiTest, DownloadErrorReplyNeverReachesTheSink) {
  server.reply(404, R"({"error":"The file is gone"})");
  bool touched = false;
  DownloadSink sink;
  sink.start = [&](const std::optional<std::string>&) {
    touched = true;
    return Status();
  };
  sink.write = [&](std::string_view) {
    touched = true;
    return Status();
  };
  auto result = download_content(client, kToken, "n1", sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The file is gone");
  EXPECT_FALSE(touched);
}

// A failure from start ends the download before any write, and a failure from write ends it too.
// Either way the sink's own message becomes the result.
TEST_F(ApiTest, DownloadSinkFailureIsTheResult) {
  server.reply(200, std::string(100000, 'd'), "application/octet-stream");
  DownloadSink refuse_start;
  refuse_start.start = [](const std::optional<std::string>&) {
    return Status(make_error("Permission denied (os error 13)"));
  };
  int writes = 0;
  refuse_start.write = [&](std::string_view) {
    ++writes;
    return Status();
  };
  auto result = download_content(client, kToken, "n1", refuse_start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_EQ(writes, 0);

  DownloadSink refuse_write;
  refuse_write.start = [](const std::optional<std::string>&) { return Status(); };
  refuse_write.write = [](std::string_view) {
    return Status(make_error("No space left on device (os error 28)"));
  };
  result = download_content(client, kToken, "n1", refuse_write);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
}

TEST_F(ApiTest, DownloadThatStallsIsNotConnected) {
  server.set_handler([&](const RecordedRequest&, httplib::Response& response) {
    // The handler holds its reply for 10 s while the client below gives up after 1 s without data,
    // so the wait ends as not connected instead of hanging.
    server.stall_for(10s);
    response.set_content("late", "application/octet-stream");
  });
  HttpSettings settings;
  settings.inactivity_limit = 1s;
  // A separate client is needed because the inactivity limit is a setting given at construction.
  HttpClient quick(settings);
  DownloadSink sink;
  sink.start = [](const std::optional<std::string>&) { return Status(); };
  sink.write = [](std::string_view) { return Status(); };
  auto result = download_content(quick, kToken, "n1", sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNotConnectedText);
}

// The thumbnail result keeps the status and the content type exactly as sent, letter case
// included. The byte limit is inclusive: 10 bytes fit a limit of 10, while a limit of 9 sets
// too_large and drops the bytes. A 404 is still ok(), carrying its status and no bytes.
TEST_F(ApiTest, ThumbnailReplyCarriesStatusTypeAndBoundedBytes) {
  server.reply(200, "0123456789", "image/PNG");
  auto exact = fetch_thumbnail(client, kToken, "abcd", 10);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->content_type, "image/PNG");
  EXPECT_EQ(exact->bytes, "0123456789");
  EXPECT_FALSE(exact->too_large);

  auto over = fetch_thumbnail(client, kToken, "abcd", 9);
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_TRUE(over->too_large);
  EXPECT_EQ(over->bytes, "");

  server.reply(404, "not here", "text/plain");
  auto missing = fetch_thumbnail(client, kToken, "abcd", 10);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->bytes, "");
}

// ---- Origin --------------------------------------------------------------------------------

TEST(Origin, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Row {
    const char* text;
    std::optional<std::string> origin;
  };
  // Accepted origins are normalized: the scheme and host are lowercased, a trailing slash is
  // dropped and explicit ports are kept, 443 included. Plain http is kept only for 127.x.y.z
  // written as four decimal parts, for localhost, and for the IPv6 loopback in either spelling.
  // User info, paths, queries, fragments, the ports 0, 65536 or empty, blanks, percent escapes and
  // a missing "//" are all refused.
  const Row rows[] = {
      {"https://service.example.com", "https://service.example.com"},
      {"HTTPS://Service.Example.COM:8443/", "https://service.example.com:8443"},
      {"https://10.0.0.1", "https://10.0.0.1"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.254.3.9", "http://127.254.3.9"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://LocalHost", "http://localhost"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"},
      {"http://example.com", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://127.1", std::nullopt},
      {"http://0x7f.0.0.1", std::nullopt},
      {"http://127.0.0.1.evil.com", std::nullopt},
      {"http://localhost.evil.com", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"ftp://service.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://user:pw@service.example.com", std::nullopt},
      {"http://evil.com@127.0.0.1", std::nullopt},
      {"https://service.example.com/api", std::nullopt},
      {"https://service.example.com?x=1", std::nullopt},
      {"https://service.example.com#top", std::nullopt},
      {"https://service.example.com:0", std::nullopt},
      {"https://service.example.com:65536", std::nullopt},
      {"https://service.example.com:", std::nullopt},
      {"https:service.example.com", std::nullopt},
      {"service.example.com", std::nullopt},
      {"", std::nullopt},
      {" https://service.example.com", std::nullopt},
      {"https://serv ice.example.com", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://service%2eexample.com", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(validate_origin(row.text), row.origin);
  }
}

TEST(Origin, EnvironmentOverridesTheBuiltInOrigin) {
  {
    // The override's trailing slash is not doubled when the endpoint paths are appended.
    ScopedEnv env("VESPERON_SERVICE_ORIGIN", "http://127.0.0.1:4000/");
    EXPECT_EQ(api_endpoint(), "http://127.0.0.1:4000/api/desktop.php");
    EXPECT_EQ(update_endpoint(), "http://127.0.0.1:4000/api/desktop-update.php");
  }
  {
    ScopedEnv env("VESPERON_SERVICE_ORIGIN", "http://service.example.com");
    // An invalid override yields no origin and no endpoints at all, rather than falling back to
    // the built-in origin.
    EXPECT_EQ(service_origin(), std::nullopt);
    EXPECT_EQ(api_endpoint(), std::nullopt);
    EXPECT_EQ(update_endpoint(), std::nullopt);
  }
  {
    // An empty value counts as unset, and the built-in origin, an https one, applies.
    ScopedEnv env("VESPERON_SERVICE_ORIGIN", "");
    auto origin = service_origin();
    ASSERT_TRUE(origin.has_value());
    EXPECT_TRUE(origin->starts_with("https://"));
  }
}

// The recording server stands in as an HTTP proxy: a request for a non-loopback plain-http
// origin would reach it if it were sent at all.
TEST_F(ApiTest, PlainHttpToAnotherHostIsNeverSent) {
  // Shows that the proxy is in use: a plain-http request for a foreign host arrives at the
  // recording server.
  ScopedEnv proxy("http_proxy", server.origin());
  HttpRequest probe;
  probe.url = "http://service.example.com/probe";
  ASSERT_TRUE(client.send(probe).ok());
  ASSERT_EQ(server.requests().size(), 1u) << "the proxy stand-in does not work";

  // Now the service origin itself is plain http off loopback. Both calls, including login, must
  // fail without going through the proxy, so the count stays at the probe's 1.
  use_origin("http://service.example.com");
  auto trash = fetch_trash(client, kToken);
  ASSERT_FALSE(trash.ok());
  EXPECT_EQ(trash.error(), kNotConnectedText);
  auto login = send_login(client, "a@b.c", "p", "d");
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), kNotConnectedText);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiTest, RedirectIsAnErrorAndTheTokenStaysHome) {
  // The redirect target is a live second server, so a followed redirect would be recorded there,
  // along with the token.
  RecordingServer elsewhere;
  server.set_handler([&](const RecordedRequest&, httplib::Response& response) {
    response.set_redirect(elsewhere.origin() + "/api/desktop.php");
  });
  auto trash = fetch_trash(client, kToken);
  ASSERT_FALSE(trash.ok());
  // A 3xx answer is reported as not connected, and only the first request reaches the home server.
  EXPECT_EQ(trash.error(), kNotConnectedText);
  EXPECT_TRUE(elsewhere.requests().empty());
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiTest, SelfSignedHttpsServerIsRefused) {
  std::filesystem::path cert, key;
  // The HTTPS server presents a certificate it made itself. The client rejects it during the
  // handshake, so nothing is recorded and the call ends as not connected.
  ASSERT_TRUE(testing::make_self_signed_certificate(home.root(), cert, key));
  RecordingServer secure(cert, key);
  use_origin(secure.origin());
  Status deleted = remote_delete(client, kToken, "n1");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), kNotConnectedText);
  EXPECT_TRUE(secure.requests().empty());
}

TEST(HexLower, WritesTwoLowerCaseDigitsPerByte) {
  // Each byte becomes two lower-case hex digits with any leading zero kept: 0x0F gives "0f" and
  // 0xA0 gives "a0". No bytes give an empty string.
  const std::array<unsigned char, 2> bytes{0x0F, 0xA0};
  EXPECT_EQ(hex_lower(bytes), "0fa0");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(MediaType, FollowsTheExtensionIgnoringCase) {
  // The extension is matched in any letter case and the folder part of the path is ignored.
  // Unknown extensions, no extension and a bare ".png" name all fall back to
  // application/octet-stream.
  EXPECT_EQ(media_type_for("a/Report.PDF"), "application/pdf");
  EXPECT_EQ(media_type_for("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(media_type_for("notes.txt"), "text/plain");
  EXPECT_EQ(media_type_for("archive.unknownext"), "application/octet-stream");
  EXPECT_EQ(media_type_for("Makefile"), "application/octet-stream");
  EXPECT_EQ(media_type_for(".png"), "application/octet-stream");
}

}  // namespace
}  // namespace vesperon
