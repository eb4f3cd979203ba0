/*
 * Tests HttpClient against a local RecordingServer that keeps each request it handles, with proxy
 * variables cleared by NoProxyEnv so traffic goes straight to it. The cases cover how requests go
 * out (query, JSON and multipart bodies, headers), what comes back (status, trimmed headers,
 * redirects left unfollowed), and the failure kinds reported in HttpResult. They also cover the
 * time limits: inactivity, low speed, a per-request time-out and a cancel flag. BodySink callbacks
 * let a test watch the head and body chunks as they arrive and stop the transfer.
 */
#include "cloud/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "cloud/support/recording_server.h"
#include "support/temp_home.h"

namespace vesperon {
namespace {

using namespace std::chrono_literals;
using testing::NoProxyEnv;
using testing::RecordingServer;

// no_proxy is declared first, so it is constructed before the server and destroyed after it.
class HttpTest : public ::testing::Test {
 protected:
  // A GET to the server's own origin; callers change method, body or headers on the returned copy.
  HttpRequest get(std::string path = "/x") {
    HttpRequest request;
    request.url = server.origin() + path;
    return request;
  }

  // A one-second inactivity limit keeps the stall tests short; the handlers stall for ten seconds,
  // so a quick timeout proves the limit fired.
  static HttpClient quick_client() {
    HttpSettings settings;
    settings.inactivity_limit = 1s;
    return HttpClient(settings);
  }

  NoProxyEnv no_proxy;
  RecordingServer server;
};

// Rows check that pairs keep the given order, a space becomes '+', reserved characters are
// percent-encoded, '*-._' stay while '~' is encoded, bytes are encoded one by one, and an empty
// value still gives "k=".
TEST(FormUrlencode, EncodesPairsInOrder) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const Row rows[] = {
      {{{"action", "thumb"}, {"id", "n1"}, {"make", "1"}}, "action=thumb&id=n1&make=1"},
      {{{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
      {{{"id", "a b&c=d/e?f"}}, "id=a+b%26c%3Dd%2Fe%3Ff"},
      {{{"k", "*-._~"}}, "k=*-._%7E"},
      {{{"k", "\xC3\xA9\r\n"}}, "k=%C3%A9%0D%0A"},
      {{{"k", ""}}, "k="},
  };
  for (const auto& row : rows) EXPECT_EQ(form_urlencode(row.pairs), row.expected);
}

// Names compare without case, the first added duplicate wins, and a prefix of a name does not
// match.
TEST(HttpHeaders, LookupIgnoresCaseAndTakesTheFirst) {
  HttpHeaders headers;
  headers.add("X-Content-SHA256", "abc");
  headers.add("x-content-sha256", "def");
  EXPECT_EQ(headers.find("x-content-sha256"), "abc");
  EXPECT_EQ(headers.find("X-CONTENT-SHA256"), "abc");
  EXPECT_EQ(headers.find("x-content-sha25"), std::nullopt);
}

TEST_F(HttpTest, SendsQueryHeadersAndUserAgentAndReadsTheReply) {
  // A 207 and a padded header value show the client passes any status through and trims blanks
  // around values.
  server.set_handler([](const testing::RecordedRequest&, httplib::Response& response) {
    response.status = 207;
    response.set_header("X-Reply", "  spaced value ");
    response.set_content("hello", "text/plain");
  });
  HttpRequest request = get("/api/desktop.php");
  request.query = {{"action", "ping"}, {"id", "a b"}};
  request.headers = {{"X-Custom", "one"}};
  HttpClient client;
  HttpResult result = client.send(request);

  ASSERT_TRUE(result.ok()) << result.failure->detail;
  EXPECT_EQ(result.response.status, 207);
  EXPECT_EQ(result.response.body, "hello");
  EXPECT_EQ(result.response.headers.find("x-reply"), "spaced value");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Query pairs use the same form encoding, a space going out as '+'.
  EXPECT_EQ(seen[0].target, "/api/desktop.php?action=ping&id=a+b");
  EXPECT_EQ(seen[0].header("X-Custom"), "one");
  EXPECT_EQ(seen[0].header("User-Agent"), "VESPERON-Desktop/0.1.21");
}

TEST_F(HttpTest, ReusesTheConnectionAcrossRequests) {
  HttpClient client;
  ASSERT_TRUE(client.send(get()).ok());
  ASSERT_TRUE(client.send(get()).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The same client port on both requests means one TCP connection carried both.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpTest, JsonBodyGoesOutAsIsWithItsContentType) {
  HttpRequest request = get();
  request.method = HttpMethod::post;
  request.json_body = R"({"action":"logout"})";
  HttpClient client;
  ASSERT_TRUE(client.send(request).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"action":"logout"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // No Expect header means the body goes out at once, without waiting for a 100 Continue.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  RecordingServer elsewhere;
  // The redirect points at a second server; since that server sees no request, the token header
  // never reaches another origin.
  server.set_handler([&](const testing::RecordedRequest&, httplib::Response& response) {
    response.set_redirect(elsewhere.origin() + "/stolen");
  });
  HttpRequest request = get();
  request.headers = {{"X-Vesperon-Token", std::string(64, 'a')}};
  HttpClient client;
  HttpResult result = client.send(request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response.status, 302);
  EXPECT_EQ(result.response.headers.find("location"), elsewhere.origin() + "/stolen");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedWithoutSending) {
  // Carriage return with line feed, a NUL and a bare line feed are each refused before anything is
  // sent, as the empty request log shows.
  const std::string values[] = {"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\nb"};
  for (const std::string& value : values) {
    HttpRequest request = get();
    request.headers = {{"X-Vesperon-Token", value}};
    HttpClient client;
    HttpResult result = client.send(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, HttpFailure::Kind::refused);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, ConnectionRefusedIsAFailureValue) {
  int port = server.port();
  HttpRequest request;
  {
    // A server started and destroyed in this scope leaves a port with nothing listening, so the
    // connect fails.
    RecordingServer gone;
    port = gone.port();
  }
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  HttpClient client;
  HttpResult result = client.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::connect);
  EXPECT_FALSE(result.failure->detail.empty());
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  testing::TempHome home;
  HttpRequest request;
  // A file URL is refused outright, whatever it names.
  request.url = "file://" + (home.root() / "secret").string();
  HttpClient client;
  HttpResult result = client.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::refused);
}

// The limit without a time-out of the request's own is on inactivity, not on the whole
// transfer: a reply that keeps trickling outlives it, a silent one does not.
TEST_F(HttpTest, InactivityLimitStopsASilentServer) {
  server.set_handler([&](const testing::RecordedRequest&, httplib::Response& response) {
    server.stall_for(10s);
    response.set_content("late", "text/plain");
  });
  HttpClient client = quick_client();
  auto start = std::chrono::steady_clock::now();
  HttpResult result = client.send(get());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::timeout);
  // Six seconds is well under the ten-second stall, so passing shows the one-second limit ended
  // the wait.
  EXPECT_LT(took, 6s);
}

TEST_F(HttpTest, InactivityLimitStopsABodyThatStalls) {
  server.set_handler([&](const testing::RecordedRequest&, httplib::Response& response) {
    // The first call writes five bytes and the next one stalls, so the sink sees "first" before
    // the inactivity timeout cuts the body.
    response.set_chunked_content_provider("application/octet-stream",
                                          [&](size_t offset, httplib::DataSink& sink) {
                                            if (offset > 0) {
                                              server.stall_for(10s);
                                              return false;
                                            }
                                            sink.write("first", 5);
                                            return true;
                                          });
  });
  HttpClient client = quick_client();
  std::string received;
  BodySink sink;
  sink.on_data = [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  HttpResult result = client.send(get(), sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::timeout);
  EXPECT_EQ(received, "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// Sends pieces bytes one at a time, 200 ms apart, then ends the stream; offset counts bytes
// already written, so 15 pieces take about three seconds.
void trickle(httplib::Response& response, int pieces) {
  response.set_chunked_content_provider(
      "application/octet-stream", [pieces](size_t offset, httplib::DataSink& sink) {
        if (offset >= static_cast<size_t>(pieces)) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(200ms);
        sink.write("x", 1);
        return true;
      });
}

// Fifteen pieces last about three seconds, longer than the one-second inactivity limit, yet each
// gap is only 200 ms, so the transfer finishes.
TEST_F(HttpTest, SteadyTrickleOutlivesTheInactivityLimit) {
  server.set_handler(
      [](const testing::RecordedRequest&, httplib::Response& response) { trickle(response, 15); });
  HttpClient client = quick_client();
  HttpResult result = client.send(get());
  ASSERT_TRUE(result.ok()) << result.failure->detail;
  EXPECT_EQ(result.response.body, std::string(15, 'x'));
}

TEST_F(HttpTest, RequestTimeOutLimitsTheWholeExchange) {
  server.set_handler(
      [](const testing::RecordedRequest&, httplib::Response& response) { trickle(response, 15); });
  HttpClient client = quick_client();
  HttpRequest request = get();
  // The same three-second trickle fails under a one-second request time-out, since that limit
  // counts the whole exchange.
  request.timeout = 1s;
  HttpResult result = client.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::timeout);
}

// A long overall limit does not switch the stall and trickle limits off: a silent server and a
// trickle under the floor are cut, not waited for to the end of the limit.
TEST_F(HttpTest, StallAndTrickleLimitsHoldAlsoUnderAnOverallLimit) {
  const struct Row {
    const char* name;
    bool silent;  // else a trickle of five bytes a second
  } rows[] = {{"silent", true}, {"trickle", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_handler([&](const testing::RecordedRequest&, httplib::Response& response) {
      if (row.silent) {
        server.stall_for(10s);
        response.set_content("late", "text/plain");
      } else {
        trickle(response, 50);
      }
    });
    HttpSettings settings;
    settings.inactivity_limit = 1s;
    // Five bytes a second is far under the 1000-byte floor, so over the two-second window the
    // trickle is cut, and the silent row is cut too, both long before the 600-second limit.
    settings.low_speed_floor = 1000;
    settings.low_speed_window = 2s;
    HttpClient client(settings);
    HttpRequest request = get();
    request.timeout = 600s;
    HttpResult result = client.send(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, HttpFailure::Kind::timeout);
  }
}

// A raised cancel flag ends a request that waits for its reply, whether or not it has a
// time-out of its own; one raised before the request sends nothing.
TEST_F(HttpTest, CancelFlagEndsARequestUnderWay) {
  // handling tells the canceller thread the server has begun the request, so the flag is raised
  // while the client waits for the reply.
  std::atomic<bool> handling{false};
  server.set_handler([&](const testing::RecordedRequest&, httplib::Response& response) {
    handling.store(true);
    server.stall_for(60s);
    response.set_content("late", "text/plain");
  });
  for (const bool own_timeout : {false, true}) {
    SCOPED_TRACE(own_timeout ? "with a time-out" : "without one");
    std::atomic<bool> cancel{false};
    HttpSettings settings;
    settings.cancel = &cancel;
    HttpClient client(settings);
    HttpRequest request = get();
    if (own_timeout) request.timeout = 60s;
    handling.store(false);
    std::thread canceller([&] {
      while (!handling.load()) std::this_thread::sleep_for(1ms);
      cancel.store(true);
    });
    HttpResult result = client.send(request);
    canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, HttpFailure::Kind::cancelled);

    const std::size_t sent = server.requests().size();
    // The flag stays raised, so a second send fails as cancelled without reaching the server,
    // leaving the request count unchanged.
    HttpResult again = client.send(get());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.failure->kind, HttpFailure::Kind::cancelled);
    EXPECT_EQ(server.requests().size(), sent);
  }
}

TEST_F(HttpTest, SinkSeesTheHeadBeforeTheBodyAndMayStop) {
  server.set_handler([](const testing::RecordedRequest&, httplib::Response& response) {
    response.set_header("x-content-sha256", "abc");
    response.set_content(std::string(200000, 'z'), "application/octet-stream");
  });
  HttpClient client;
  std::vector<std::string> events;
  BodySink sink;
  // Records the head once with its status and checksum header, before any body chunk arrives.
  sink.on_head = [&](const HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     head.headers.find("X-Content-SHA256").value_or("-"));
    return true;
  };
  std::size_t received = 0;
  sink.on_data = [&](std::string_view chunk) {
    if (events.size() == 1) events.push_back("data");
    received += chunk.size();
    // Returning false once 1000 bytes have arrived stops the transfer, which reports stopped yet
    // keeps the status already read.
    return received < 1000;
  };
  HttpResult result = client.send(get(), sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::stopped);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 abc", "data"}));
  EXPECT_EQ(result.response.status, 200);

  // The client goes on working after a stopped transfer.
  server.reply(200, "ok", "text/plain");
  HttpResult next = client.send(get());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.response.body, "ok");
}

// A 204 carries no body, so on_data never runs, yet on_head must be called exactly once.
TEST_F(HttpTest, SinkHearsTheHeadOfAnEmptyBody) {
  server.reply(204, "");
  HttpClient client;
  int heads = 0;
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 204);
    return true;
  };
  ASSERT_TRUE(client.send(get(), sink).ok());
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpTest, MultipartPartsGoOutInOrderWithTheirNamesAndTypes) {
  testing::TempHome home;
  auto path = home.root() / "photo.PNG";
  {
    std::ofstream out(path, std::ios::binary);
    // An eight-byte header plus 100000 bytes, 100008 in all, as checked below.
    out << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(100000, 'p');
  }
  // Thirteen bytes holding a NUL, a line break and a dash pair; the explicit length keeps the NUL.
  std::string raw("raw\0bytes\r\n--", 13);
  HttpRequest request = get();
  request.method = HttpMethod::post;
  request.form.emplace();
  request.form->add_text("first", "1");
  request.form->add_file("file", path, "na\"me.png", "image/png");
  request.form->add_bytes("chunk", raw, "piece.png");
  request.form->add_text("last", "");
  HttpClient client;
  HttpResult result = client.send(request);
  ASSERT_TRUE(result.ok()) << result.failure->detail;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
  const auto& parts = seen[0].parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "first");
  EXPECT_EQ(parts[0].content, "1");
  EXPECT_EQ(parts[0].content_type, "");
  EXPECT_EQ(parts[1].name, "file");
  // The quote in the file name reaches the server encoded as %22.
  EXPECT_EQ(parts[1].file_name, "na%22me.png");
  EXPECT_EQ(parts[1].content_type, "image/png");
  EXPECT_EQ(parts[1].content.size(), 100008u);
  EXPECT_EQ(parts[2].name, "chunk");
  EXPECT_EQ(parts[2].file_name, "piece.png");
  EXPECT_EQ(parts[2].content_type, "");  // none of its own, whatever the file name suggests
  EXPECT_EQ(parts[2].content, raw);
  EXPECT_EQ(parts[3].name, "last");
  EXPECT_EQ(parts[3].content, "");
}

TEST_F(HttpTest, MissingFilePartFailsBeforeSending) {
  testing::TempHome home;
  HttpRequest request = get();
  request.method = HttpMethod::post;
  request.form.emplace();
  request.form->add_text("name", "x");
  // The missing file is found before any byte is sent, and its error code is kept in file_error.
  request.form->add_file("file", home.root() / "absent.txt", "absent.txt", "text/plain");
  HttpClient client;
  HttpResult result = client.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure->kind, HttpFailure::Kind::local_file);
  EXPECT_EQ(result.failure->file_error, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vesperon
