/*
 * Runs a test service in a private temporary folder and talks to it over HTTP the way a client
 * would. SetUp checks that the folder was made, starts the service through restart, and logs in
 * for the token that get, post and form send by default. Each request builds a fresh client on the
 * service's current port, so a restart in the middle of a test needs no other change. Replies are
 * copied into ApiReply, whose json and error read the body afterwards.
 */
#include "testserver/support/service_fixture.h"

#include <stdlib.h>

namespace vesperon::testserver::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vesperon-testserver-XXXXXX").string();
  // mkdtemp fills in the Xs in place; if it fails, path stays empty, and SetUp's first assertion
  // catches that.
  if (mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error-code overload keeps a failed removal from throwing out of a destructor.
  if (!path.empty()) fs::remove_all(path, ec);
}

std::string ApiReply::error() const {
  // Inside the member, this calls ApiReply::json, not the type. A body that is not JSON parses to
  // a discarded value, which is not an object, so the fallback is taken.
  const auto parsed = json();
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) return parsed["error"];
  return "<no error text: " + body.substr(0, 200) + ">";
}

namespace {

// An empty result means no reply arrived: sent stays false and status stays 0.
ApiReply to_reply(const httplib::Result& result) {
  ApiReply reply;
  if (!result) return reply;
  reply.sent = true;
  reply.status = result->status;
  reply.body = result->body;
  reply.headers = result->headers;
  return reply;
}

// A client of the service under test. Its time limits are generous: under a sanitizer on a
// loaded machine a login (a deliberate key derivation) takes seconds, and httplib's default of
// five would turn that into a failure of the test rather than of the code.
httplib::Client service_client(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(60);
  client.set_read_timeout(120);
  client.set_write_timeout(120);
  return client;
}

httplib::Headers token_header(const std::string& token) {
  httplib::Headers headers;
  // An empty token sends no header at all, which is how login reaches the service without a token.
  if (!token.empty()) headers.emplace("X-Vesperon-Token", token);
  return headers;
}

}  // namespace

void ServiceTest::SetUp() {
  ASSERT_FALSE(dir_.path.empty());
  restart();
  token_ = login();
  // A failed login returns an empty string, so this size check stops the test.
  ASSERT_EQ(token_.size(), 64u);
}

void ServiceTest::TearDown() {
  if (service_) service_->stop();
}

void ServiceTest::restart() {
  // The old service stops before the new one opens the same data folder.
  if (service_) service_->stop();
  service_ = std::make_unique<Service>(dir_.path / "data");
  const auto started = service_->start();
  ASSERT_TRUE(started.ok()) << started.refusal().error;
}

std::string ServiceTest::login(const std::string& device) {
  const auto reply = post(json{{"action", "login"},
                               {"device", device},
                               {"email", "user@example.com"},
                               {"password", "password"}},
                          "");
  const auto body = reply.json();
  if (reply.status != 200 || !body.contains("token")) return {};
  return body["token"];
}

ApiReply ServiceTest::get(const std::vector<std::pair<std::string, std::string>>& query, const std::string& token) {
  httplib::Client client = service_client(service_->port());
  std::string target = "/api/desktop.php";
  for (std::size_t i = 0; i < query.size(); ++i)
    target += (i == 0 ? "?" : "&") + query[i].first + "=" + httplib::detail::encode_query_param(query[i].second);
  return to_reply(client.Get(target, token_header(token)));
}

ApiReply ServiceTest::post(const json& body, const std::string& token) {
  httplib::Client client = service_client(service_->port());
  return to_reply(client.Post("/api/desktop.php", token_header(token), body.dump(), "application/json"));
}

ApiReply ServiceTest::form(const std::vector<FormField>& fields, const std::string& token) {
  httplib::Client client = service_client(service_->port());
  httplib::MultipartFormDataItems items;
  // The fourth member, the part's content type, is left empty.
  for (const auto& f : fields) items.push_back({f.name, f.value, f.filename, ""});
  return to_reply(client.Post("/api/desktop.php", token_header(token), items));
}

ApiReply ServiceTest::upload_new(const std::string& parent_id, const std::string& name, const std::string& content) {
  return form({{"parentId", parent_id, ""}, {"name", name, ""}, {"file", content, name}});
}

ApiReply ServiceTest::part(const std::string& upload_id, std::uint64_t offset, std::uint64_t total,
                           const std::string& name, const std::string& bytes, const std::string& parent_id) {
  return form({{"action", "part", ""},
               {"uploadId", upload_id, ""},
               {"offset", std::to_string(offset), ""},
               {"total", std::to_string(total), ""},
               {"name", name, ""},
               {"mode", "new", ""},
               {"parentId", parent_id, ""},
               {"file", bytes, name}});
}

json ServiceTest::tree() {
  const auto reply = get({});
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

std::optional<json> ServiceTest::tree_node(const std::string& name) {
  const auto listing = tree();
  for (const auto& node : listing["nodes"])
    if (node["name"] == name) return node;
  return std::nullopt;
}

nlohmann::ordered_json ServiceTest::control(const std::string& op, const json& args) {
  auto result = service_->control(op, args);
  // A refused operation fails the test and yields an empty value, so callers can go on reading the
  // result without crashing.
  EXPECT_TRUE(result.ok()) << op << ": " << result.refusal().error;
  return result.ok() ? result.value() : nlohmann::ordered_json();
}

}  // namespace vesperon::testserver::testing
