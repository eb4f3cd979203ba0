// Sign-in, device tokens and devices of the test service.
#include <fstream>
#include <iterator>

#include "testserver/support/service_fixture.h"

namespace vesperon::testserver::testing {
namespace {

using json = nlohmann::json;

using AccountsTest = ServiceTest;

TEST_F(AccountsTest, LoginGivesA64CharacterVisibleTokenAndTheAccount) {
  const auto reply = post(json{{"action", "login"}, {"device", "Laptop"}, {"email", " User@Example.com "},
                               {"password", "password"}},
                          "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = reply.json();
  const std::string token = body["token"];
  // A token must be exactly 64 characters, and find_first_not_of over the ASCII letters and digits
  // returns npos only when every one of them is in that set.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  // Comparing with the fixture's token_ shows the new login did not hand back an existing token.
  EXPECT_NE(token, token_) << "every login makes a fresh token";
  EXPECT_EQ(body["user"], (json{{"name", "Test User"}, {"email", "user@example.com"}, {"plan", "Pro"}}));
}

TEST_F(AccountsTest, WrongCredentialsAreRefusedWithAnErrorText) {
  struct Case {
    const char* email;
    const char* password;
    // A wrong password and an unknown address both get 401, while an empty password or empty email
    // is refused earlier with 400.
    int status;
  } cases[] = {
      {"user@example.com", "wrong", 401},
      {"nobody@example.com", "password", 401},
      {"user@example.com", "", 400},
      {"", "password", 400},
  };
  for (const auto& c : cases) {
    const auto reply =
        post(json{{"action", "login"}, {"device", "PC"}, {"email", c.email}, {"password", c.password}}, "");
    EXPECT_EQ(reply.status, c.status) << c.email << " / " << c.password;
    // Each refusal, whatever its status, must carry an error text and must not contain a token.
    EXPECT_FALSE(reply.error().empty());
    EXPECT_FALSE(reply.json().contains("token"));
  }
}

TEST_F(AccountsTest, EveryRequestButLoginNeedsAKnownToken) {
  const auto file = upload_new("", "a.txt", "abc").json()["node"];
  const std::string id = file["id"];
  const std::string unknown(64, 'x');
  // The three tokens are none at all, a well-formed 64-character token the service never issued,
  // and the fixture's real token cut to 63 characters, which shows a prefix of a valid token is
  // not accepted.
  for (const auto& token : {std::string(), unknown, token_.substr(0, 63)}) {
    // Reads, writes and a multipart upload are all covered, including the plain tree request with
    // no action.
    const ApiReply replies[] = {
        get({}, token),
        get({{"action", "ping"}}, token),
        get({{"action", "trash"}}, token),
        get({{"action", "download"}, {"id", id}}, token),
        post(json{{"action", "mkdir"}, {"name", "X"}, {"parentId", ""}}, token),
        post(json{{"action", "delete"}, {"id", id}}, token),
        form({{"parentId", "", ""}, {"name", "b.txt", ""}, {"file", "b", "b.txt"}}, token),
    };
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.status, 401) << reply.body;
      EXPECT_FALSE(reply.error().empty());
    }
  }
  // These checks use the fixture's valid token, so they show the refused delete left a.txt in
  // place and the refused mkdir and upload added nothing.
  EXPECT_TRUE(tree_node("a.txt")) << "refused requests change nothing";
  EXPECT_FALSE(tree_node("X"));
  EXPECT_FALSE(tree_node("b.txt"));
}

TEST_F(AccountsTest, LogoutRevokesOnlyTheCallersToken) {
  const auto other = login("Other PC");
  // Called without a token argument, this logs out the fixture's own token, which the next ping
  // then finds refused while the other device's token still works.
  ASSERT_EQ(post(json{{"action", "logout"}}).status, 200);
  EXPECT_EQ(get({{"action", "ping"}}).status, 401);
  EXPECT_EQ(get({{"action", "ping"}}, other).status, 200);
}

TEST_F(AccountsTest, TreeListsDevicesAndMarksTheCallersOwn) {
  const auto other = login("Other PC");
  const auto devices = tree()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // The flag must be true for the device labelled "Test PC" and false for the one that just signed
  // in as "Other PC".
  for (const auto& d : devices) EXPECT_EQ(d["current"], d["label"] == "Test PC") << d.dump();
  EXPECT_EQ(devices[0]["kind"], "desktop");
  EXPECT_GT(devices[0]["seenAt"].get<std::int64_t>(), 0);
}

TEST_F(AccountsTest, ARestartKeepsTokensAndFiles) {
  ASSERT_EQ(upload_new("", "kept.txt", "kept").status, 200);
  // Both the token and the uploaded file must come through the restart, so the service must keep
  // them beyond its process.
  restart();
  EXPECT_EQ(get({{"action", "ping"}}).status, 200);
  EXPECT_TRUE(tree_node("kept.txt"));
}

TEST_F(AccountsTest, NeitherPasswordNorTokenIsStoredInClear) {
  // The password is unusual so that finding it among the stored bytes could not be a chance match.
  const std::string password = "Unusual-Passw0rd-4711";
  control("account", json{{"email", "second@example.com"}, {"password", password}});
  const auto reply = post(json{{"action", "login"}, {"device", "PC"}, {"email", "second@example.com"},
                               {"password", password}},
                          "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string token = reply.json()["token"];
  // Stopping the service before the scan means the files read are the ones it leaves behind.
  service_->stop();
  // Every regular file under the service's data directory is read whole, as bytes, and searched
  // for the password and the token text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
  }
}

TEST_F(AccountsTest, ControlRevokeSignsOutEveryDevice) {
  const auto other = login("Other PC");
  control("revoke");
  EXPECT_EQ(get({{"action", "ping"}}).status, 401);
  EXPECT_EQ(get({{"action", "ping"}}, other).status, 401);
  // After the revoke a fresh login still works and yields a normal 64-character token.
  EXPECT_EQ(login().size(), 64u);
}

}  // namespace
}  // namespace vesperon::testserver::testing
