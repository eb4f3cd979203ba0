// Injected faults, the request log and the HTTP control interface of the test service.
#include <chrono>
#include <map>
#include <thread>

#include "sync/support/wait_until.h"
#include "testserver/digest.h"
#include "testserver/support/service_fixture.h"

namespace vesperon::testserver::testing {
namespace {

using json = nlohmann::json;

using FaultsTest = ServiceTest;

TEST_F(FaultsTest, AFaultFiresExactlyCountTimesOnMatchingRequestsOnly) {
  // The fault matches only ping requests and fires twice, each time answering 503 with "Busy" as
  // the error text.
  control("fault", json{{"kind", "error"}, {"match", "ping"}, {"count", 2}, {"status", 503}, {"error", "Busy"}});
  // A tree request does not match the fault, so it is answered normally with an empty listing and
  // uses up none of the count.
  EXPECT_EQ(tree()["nodes"].size(), 0u) << "the tree does not match";
  for (int i = 0; i < 2; ++i) {
    const auto reply = get({{"action", "ping"}});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.error(), "Busy");
  }
  // The third ping is answered normally, and a fault whose count has run out is no longer listed.
  EXPECT_EQ(get({{"action", "ping"}}).status, 200);
  EXPECT_TRUE(control("faults")["faults"].empty());
}

TEST_F(FaultsTest, AnErrorFaultAppliesNoChange) {
  // An error fault can carry a raw body instead of an error text, and the reply body is then
  // exactly that text. The file never appears, so the upload was refused before it ran.
  control("fault", json{{"kind", "error"}, {"match", "upload"}, {"status", 500}, {"body", "<html>proxy</html>"}});
  const auto reply = upload_new("", "a.txt", "a");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "<html>proxy</html>");
  EXPECT_FALSE(tree_node("a.txt"));
}

TEST_F(FaultsTest, FaultsCanAimAtOneItem) {
  const auto a = upload_new("", "a.txt", "a").json()["node"]["id"].get<std::string>();
  const auto b = upload_new("", "b.txt", "b").json()["node"]["id"].get<std::string>();
  // The id limits the fault to downloads of b. Downloading a leaves it untouched, and without a
  // count it fires once, so the second download of b succeeds.
  control("fault", json{{"kind", "error"}, {"match", "download"}, {"id", b}, {"status", 404}, {"error", "gone"}});
  EXPECT_EQ(get({{"action", "download"}, {"id", a}}).status, 200);
  EXPECT_EQ(get({{"action", "download"}, {"id", b}}).status, 404);
  EXPECT_EQ(get({{"action", "download"}, {"id", b}}).status, 200);
}

TEST_F(FaultsTest, ADroppedConnectionBeforeOrAfterTheChange) {
  control("fault", json{{"kind", "drop"}, {"match", "mkdir"}});
  // A drop fault closes the connection without a reply, so sent is false. By default it fires
  // before the change, so no folder is made.
  EXPECT_FALSE(post(json{{"action", "mkdir"}, {"name", "Before"}, {"parentId", ""}}).sent);
  EXPECT_FALSE(tree_node("Before"));

  // With after set, the connection is still dropped, but only once the folder has been made, so
  // the client sees a failure for a change that did happen.
  control("fault", json{{"kind", "drop"}, {"match", "mkdir"}, {"after", true}});
  EXPECT_FALSE(post(json{{"action", "mkdir"}, {"name", "After"}, {"parentId", ""}}).sent);
  EXPECT_TRUE(tree_node("After"));
}

TEST_F(FaultsTest, ATruncatedBodyIsNotAWholeReply) {
  // The file is 20000 bytes so that a full download can be told apart from a cut-off one by its
  // length.
  const auto id = upload_new("", "t.bin", std::string(20000, 'x')).json()["node"]["id"].get<std::string>();
  for (const char* match : {"download", "tree"}) {
    control("fault", json{{"kind", "truncate"}, {"match", match}});
    const auto reply = match == std::string("tree") ? get({}) : get({{"action", "download"}, {"id", id}});
    // A truncated reply either fails outright or arrives short, and either outcome passes. What
    // must never happen is a reply that looks whole.
    EXPECT_FALSE(reply.sent && reply.body.size() >= 20000) << match;
  }
  // Each truncate fault fired once, so a later download is whole again.
  EXPECT_EQ(get({{"action", "download"}, {"id", id}}).body.size(), 20000u);
}

TEST_F(FaultsTest, ShaFaultsChangeOnlyTheHeader) {
  const auto id = upload_new("", "s.txt", "content").json()["node"]["id"].get<std::string>();
  const auto right = sha256_hex("content");
  std::string upper = right;
  // The "upper" case expects the true digest in capital hex, and the "missing" case expects no
  // header at all. In both cases the body is unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* sha;
    std::optional<std::string> header;
  } cases[] = {{"upper", upper}, {"missing", std::nullopt}};
  for (const auto& c : cases) {
    control("fault", json{{"kind", "sha"}, {"match", "download"}, {"sha", c.sha}});
    const auto reply = get({{"action", "download"}, {"id", id}});
    EXPECT_EQ(reply.body, "content");
    const auto header = reply.headers.find("x-content-sha256");
    // A header that is absent maps to nullopt, so one comparison covers both the changed header
    // and the missing one.
    EXPECT_EQ(header == reply.headers.end() ? std::nullopt : std::optional(header->second), c.header) << c.sha;
  }
  control("fault", json{{"kind", "sha"}, {"match", "download"}, {"sha", "wrong"}});
  // With "wrong" the header keeps the 64-character form of a digest but differs from the real one.
  const auto wrong = get({{"action", "download"}, {"id", id}}).headers.find("x-content-sha256")->second;
  EXPECT_EQ(wrong.size(), 64u);
  EXPECT_NE(wrong, right);
}

TEST_F(FaultsTest, ABodyFaultAppliesTheChangeButAnswersAnUnreadableRecord) {
  // A body fault lets the folder be made and answers 200, but the reply's node is null, so a
  // client cannot read the record it made.
  control("fault", json{{"kind", "body"}, {"match", "mkdir"}});
  const auto reply = post(json{{"action", "mkdir"}, {"name", "Made"}, {"parentId", ""}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json(), (json{{"node", nullptr}}));
  EXPECT_TRUE(tree_node("Made"));
}

TEST_F(FaultsTest, DelaysHoldTheReplyBeforeOrInTheMiddle) {
  for (const bool mid : {false, true}) {
    // A 300 ms delay is placed before the reply, then in the middle of its body. Either way the
    // ping must still arrive whole and take at least 290 ms, which leaves 10 ms of slack.
    control("fault", json{{"kind", "delay"}, {"match", "ping"}, {"ms", 300}, {"midBody", mid}});
    const auto start = std::chrono::steady_clock::now();
    const auto reply = get({{"action", "ping"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.json().contains("revision"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290)) << mid;
  }
}

TEST_F(FaultsTest, AnOversizeDownloadSendsMoreThanListedAndHashesWhatItSends) {
  const auto id = upload_new("", "o.txt", "content").json()["node"]["id"].get<std::string>();
  // Three extra bytes follow the stored "content", giving "contentmor". The digest header covers
  // those 10 bytes, while the listing still gives the stored size, 7.
  control("fault", json{{"kind", "oversize"}, {"match", "download"}, {"bytes", 3}});
  const auto reply = get({{"action", "download"}, {"id", id}});
  EXPECT_EQ(reply.body, "contentmor");
  EXPECT_EQ(reply.headers.find("x-content-sha256")->second, sha256_hex("contentmor"));
  EXPECT_EQ(tree_node("o.txt").value()["size"], 7);
}

TEST_F(FaultsTest, APaddedReplyStillReadsAndTheLogCountsItsBytes) {
  const auto plain = get({});
  // The pad fault puts 100000 spaces before the tree body. JSON allows leading whitespace, so the
  // reply still parses.
  control("fault", json{{"kind", "pad"}, {"match", "tree"}, {"bytes", 100000}});
  // The log is cleared here so that its single entry is the padded request.
  service_->clear_request_log();
  const auto padded = get({});
  EXPECT_EQ(padded.body, std::string(100000, ' ') + plain.body);
  // Noted once the service let go of the reply, which may be just after the client has it.
  ASSERT_TRUE(vesperon::testing::wait_until([&] {
    const auto log = service_->request_log();
    return log.size() == 1 && log[0].contains("sentBytes");
  }));
  // sentBytes counts everything sent as the body, padding included, which comes to 100000 plus the
  // plain body's length.
  EXPECT_EQ(service_->request_log()[0]["sentBytes"], padded.body.size());
}

TEST_F(FaultsTest, ATrickleSendsTheWholeBodyByteByByte) {
  const auto id = upload_new("", "t.txt", "12345").json()["node"]["id"].get<std::string>();
  // Each byte of the five-byte body goes out on its own, 60 ms apart.
  control("fault", json{{"kind", "trickle"}, {"match", "download"}, {"ms", 60}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get({{"action", "download"}, {"id", id}}).body, "12345");
  // Five bytes leave at least four gaps of 60 ms, which is 240 ms, less 10 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * 60 - 10));
}

TEST_F(FaultsTest, StopEndsAStalledReplyAtOnce) {
  control("fault", json{{"kind", "delay"}, {"match", "ping"}, {"ms", 60000}});
  // The caller's request is held for 60 seconds. The 100 ms sleep gives it time to reach the
  // service before stop is called.
  std::thread caller([&] { get({{"action", "ping"}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  service_->stop();
  caller.join();
  // Stop must end the held reply and let the caller's thread finish well before the full minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FaultsTest, AForgetSessionFaultLosesTheUploadSession) {
  const std::string id = "ffffffffffffffffffffffffffffffff";
  // The first part sends 50 of the 100 declared bytes, so the session reports offset 50.
  ASSERT_EQ(part(id, 0, 100, "p.bin", std::string(50, 'p')).json()["offset"], 50);
  // Once the session is forgotten, the next part gets offset 0, which tells the client to start
  // the upload over.
  control("fault", json{{"kind", "forget-session"}, {"match", "part"}});
  EXPECT_EQ(part(id, 50, 100, "p.bin", std::string(50, 'p')).json()["offset"], 0);
}

TEST_F(FaultsTest, BadFaultsAreRefused) {
  const auto edit = json{{"op", "edit"}, {"path", "a.txt"}, {"content", "x"}};
  // The descriptors are refused for these reasons: no kind, an unknown kind, a zero count, an
  // unknown sha mode, an unknown key, a land fault with no ops, empty ops, ops that is not an
  // array, an op without a name, an unknown op, a clear-faults op inside a land, and ops on a
  // fault that is not a land.
  for (const auto& desc : {json{{"match", "ping"}}, json{{"kind", "explode"}}, json{{"kind", "error"}, {"count", 0}},
                           json{{"kind", "sha"}, {"sha", "maybe"}}, json{{"kind", "error"}, {"colour", "red"}},
                           json{{"kind", "land"}}, json{{"kind", "land"}, {"ops", json::array()}},
                           json{{"kind", "land"}, {"ops", edit}},
                           json{{"kind", "land"}, {"ops", {edit, {{"path", "b.txt"}}}}},
                           json{{"kind", "land"}, {"ops", {{{"op", "explode"}}}}},
                           json{{"kind", "land"}, {"ops", {{{"op", "clear-faults"}}}}},
                           json{{"kind", "error"}, {"ops", json::array({edit})}}}) {
    EXPECT_FALSE(service_->inject(desc).ok()) << desc.dump();
    // The direct inject call and the control request must refuse the same descriptors.
    EXPECT_FALSE(service_->control("fault", desc).ok()) << desc.dump();
  }
  // No refused descriptor may leave a fault behind.
  EXPECT_TRUE(control("faults")["faults"].empty());
}

TEST_F(FaultsTest, AChangeLandingOnTheListingShowsFromTheNextListingOn) {
  control("file", json{{"path", "a.txt"}, {"content", "mine"}});
  control("folder", json{{"path", "D"}});
  const auto before = tree();
  // On the next tree request the land fault runs three changes as another device would: it edits
  // a.txt, deletes D and adds new.txt.
  ASSERT_TRUE(service_->inject(json{{"kind", "land"},
                                    {"match", "tree"},
                                    {"ops",
                                     {{{"op", "edit"}, {"path", "a.txt"}, {"content", "theirs"}},
                                      {{"op", "delete"}, {"path", "D"}},
                                      {{"op", "file"}, {"path", "new.txt"}, {"content", "n"}}}}})
                  .ok());
  // After clearing, log entries 0 and 1 are the two listings that follow.
  service_->clear_request_log();

  // The rows stream after the ops ran, so this holds only if the snapshot came first.
  const auto landing = tree();
  EXPECT_EQ(landing["nodes"], before["nodes"]);
  EXPECT_EQ(landing["revision"], before["revision"]);
  // The listing still shows the state from before the changes, yet the store's revision has
  // already moved.
  EXPECT_NE(service_->revision(), before["revision"]) << "the store had the change by the time the reply was in";

  const auto next = tree();
  std::map<std::string, json> by_name;
  // Keying the nodes by name lets each change be checked without depending on listing order.
  for (const auto& node : next["nodes"]) by_name[node["name"].get<std::string>()] = node;
  EXPECT_EQ(by_name["a.txt"]["sha256"], sha256_hex("theirs"));
  EXPECT_FALSE(by_name.contains("D"));
  EXPECT_TRUE(by_name.contains("new.txt"));

  const auto log = service_->request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["fault"]["kind"], "land");
  // The first listing's entry names the land fault and records all three ops, each with the reply
  // it got. The second entry has none, since the fault fired once.
  ASSERT_EQ(log[0]["landed"].size(), 3u);
  for (const auto& landed : log[0]["landed"]) EXPECT_TRUE(landed.contains("reply")) << landed.dump();
  EXPECT_FALSE(log[1].contains("landed"));

  // Ahead of the snapshot, the listing it lands on shows it already.
  ASSERT_TRUE(service_->inject(json{{"kind", "land"},
                                    {"match", "tree"},
                                    {"ahead", true},
                                    {"ops", {{{"op", "edit"}, {"path", "a.txt"}, {"content", "later"}}}}})
                  .ok());
  bool shown = false;
  const auto ahead = tree();
  for (const auto& node : ahead["nodes"]) {
    // shown takes its value from the a.txt node, so it is true only if that node carries the
    // digest of "later".
    if (node["name"] == "a.txt") shown = node["sha256"] == sha256_hex("later");
  }
  // On failure the listing and the last log entry are printed to show where the change went.
  EXPECT_TRUE(shown) << ahead.dump() << service_->request_log().back().dump();
}

TEST_F(FaultsTest, AChangeLandsJustAheadOfTheWriteItMatches) {
  const auto mine = upload_new("", "a.txt", "mine").json()["node"]["id"].get<std::string>();
  struct Case {
    const char* match;
    json op;
    std::vector<FormField> request;
    int status;
    const char* stays;  // the content a.txt or b.txt ends with
  } cases[] = {
      // The client's content comes after the other device's, so it is the one kept.
      {"replace", {{"op", "edit"}, {"path", "a.txt"}, {"content", "theirs"}},
       {{"action", "replace", ""}, {"id", mine, ""}, {"file", "client", "a.txt"}}, 200, "client"},
      // The other device took the name first.
      {"upload", {{"op", "file"}, {"path", "b.txt"}, {"content", "theirs"}},
       {{"parentId", "", ""}, {"name", "b.txt", ""}, {"file", "client", "b.txt"}}, 409, "theirs"},
  };
  // The faults here are added through the HTTP control route, not through the fixture's helper.
  httplib::Client client("127.0.0.1", service_->port());
  // In the replace case the other device's edit runs just before the client's replace, so the
  // client's content is written last and kept. In the upload case the other device creates b.txt
  // first, so the client's upload meets a taken name and gets 409.
  for (const auto& c : cases) {
    const auto added = client.Post(
        "/control/fault", json{{"kind", "land"}, {"match", c.match}, {"ops", json::array({c.op})}}.dump(), "application/json");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;
    EXPECT_EQ(form(c.request).status, c.status) << c.match;
    // node_at reads the store by path, so it gives what was kept whatever the reply said.
    const auto node = service_->node_at(c.op["path"].get<std::string>());
    ASSERT_TRUE(node) << c.match;
    EXPECT_EQ(node->sha256, sha256_hex(c.stays)) << c.match;
  }
}

TEST_F(FaultsTest, AnOpThatFailsToLandShowsInTheLogAndTheRestStillLand) {
  // The first op edits a file that does not exist, while the second makes a folder, so one failure
  // can be seen not to stop the rest.
  control("fault", json{{"kind", "land"},
                        {"match", "ping"},
                        {"ops",
                         {{{"op", "edit"}, {"path", "missing.txt"}, {"content", "x"}},
                          {{"op", "folder"}, {"path", "Landed"}}}}});
  service_->clear_request_log();
  EXPECT_EQ(get({{"action", "ping"}}).status, 200);

  const auto landed = service_->request_log()[0]["landed"];
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0]["op"], "edit");
  // A failed op is logged with its status and no reply, and the next op's entry holds the folder
  // it made.
  EXPECT_EQ(landed[0]["status"], 404);
  EXPECT_FALSE(landed[0].contains("reply"));
  EXPECT_EQ(landed[1]["reply"]["node"]["name"], "Landed");
  EXPECT_TRUE(service_->node_at("Landed"));
}

TEST_F(FaultsTest, TheLogShowsWhatWasSentButNoSecrets) {
  service_->clear_request_log();
  get({{"action", "thumb"}, {"id", "abcd"}, {"make", "1"}});
  post(json{{"action", "login"}, {"device", "PC"}, {"email", "user@example.com"}, {"password", "password"}}, "");
  upload_new("", "log.txt", "file bytes here");

  const auto log = service_->request_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["action"], "thumb");
  // The query is logged as name-value pairs in the order they were sent.
  EXPECT_EQ(log[0]["query"], nlohmann::ordered_json::parse(R"([["action","thumb"],["id","abcd"],["make","1"]])"));
  const auto dumped = nlohmann::ordered_json(log).dump();
  // Header names are logged, including the token header, but no header values, so the token
  // appears nowhere in the log.
  EXPECT_NE(log[0]["headers"].dump().find("X-Vesperon-Token"), std::string::npos);
  EXPECT_EQ(dumped.find(token_), std::string::npos) << "header values are not kept";

  EXPECT_EQ(log[1]["body"]["email"], "user@example.com");
  // The password is logged as "sha256:" followed by its hex digest, never as plain text.
  EXPECT_EQ(log[1]["body"]["password"], "sha256:" + sha256_hex("password"));
  EXPECT_EQ(log[1]["bodyCompact"], true);

  EXPECT_EQ(log[2]["action"], "upload");
  const auto fields = log[2]["fields"];
  // The three multipart fields are parentId, name and file. The file field is logged by filename
  // and size, 15 bytes for "file bytes here", never with its content.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]["name"], "parentId");
  EXPECT_EQ(fields[1]["value"], "log.txt");
  EXPECT_EQ(fields[2]["filename"], "log.txt");
  EXPECT_EQ(fields[2]["size"], 15);
  EXPECT_EQ(dumped.find("file bytes here"), std::string::npos);

  service_->clear_request_log();
  EXPECT_TRUE(service_->request_log().empty());
}

TEST_F(FaultsTest, ControlOverHttpTakesJsonFromLoopbackUnderOurAddressOnly) {
  httplib::Client client("127.0.0.1", service_->port());
  const auto added = client.Post("/control/file", R"({"path":"Docs/c.txt","content":"c"})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200) << added->body;
  EXPECT_TRUE(tree_node("c.txt"));

  const auto form = client.Post("/control/file", R"({"path":"x.txt"})", "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);

  const auto rebound = client.Get("/control/state", httplib::Headers{{"Host", "evil.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  const auto unknown = client.Get("/control/explode");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace vesperon::testserver::testing
