/*
 * Drives the cloud_thumb command through the dispatcher against an in-process test service that is
 * signed in. The service logs every request and can be told how to answer the next thumbnail
 * request, so the tests check both what is sent and how each kind of reply becomes the answer. A
 * picture comes back as a data URL labelled by its leading bytes, the other replies shown come
 * back as empty text, and an unreachable service leaves the command unresolved.
 */
#include "thumbs/cloud_thumb.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "cloud/api.h"
#include "cloud/folders.h"
#include "support/scoped_env.h"
#include "app/support/signed_in_service.h"
#include "support/temp_home.h"
#include "testserver/service.h"
#include "thumbs/support/reference_base64.h"

namespace vesperon {
namespace {

using nlohmann::json;

constexpr const char* kPng = "\x89PNG\r\n\x1a\n";  // a PNG's first eight bytes

// `cloud_thumb` through the real dispatcher against the in-process test service, signed in.
class CloudThumbTest : public ::testing::Test {
 protected:
  // The service keeps its data under this test's temporary home.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_.start(home_.root() / "service")); }

  void TearDown() override {
    service_.stop();
  }

  std::optional<CommandReply> call(const std::string& id) {
    return dispatch_command("cloud_thumb", json{{"id", id}}.dump(), app_);
  }

  // The resolved answer's text.
  std::string image(const std::string& id) {
    auto reply = call(id);
    EXPECT_TRUE(reply.has_value());
    // Without a reply, a placeholder text makes the comparison fail instead of reading an empty
    // optional.
    if (!reply) return "<none>";
    EXPECT_TRUE(reply->resolved) << reply->json;
    // A resolved answer's json is a JSON string: the data URL or empty text.
    return json::parse(reply->json).get<std::string>();
  }

  int thumb_requests() const {
    int count = 0;
    // The comparison yields a bool, which adds 1 for each logged thumb request.
    for (const auto& entry : service_->request_log()) count += entry["action"] == "thumb";
    return count;
  }

  // The next thumbnail request is answered with exactly this.
  void answer_next(int status, const std::string& body, const std::string& content_type) {
    auto injected = service_->inject(json{{"kind", "error"},
                                          {"match", "thumb"},
                                          {"status", status},
                                          {"body", body},
                                          {"contentType", content_type}});
    ASSERT_TRUE(injected.ok()) << injected.refusal().error;
  }

  testing::TempHome home_;
  testing::SignedInService service_;
  testing::FakeApp app_;
};

TEST_F(CloudThumbTest, OnlyIdsOfFourToFortyLettersDigitsOrUnderscoresAreSent) {
  const struct Row {
    std::string id;
    bool sent;
  } rows[] = {
      {"abc", false},
      {"ab_1", true},
      {std::string(40, 'Z'), true},
      {std::string(41, 'Z'), false},
      {"", false},
      {"abc-d", false},
      {"abc.d", false},
      {"abc d", false},
      {"abc/d", false},
      {"ab\xC3\xA9"
       "d",
       false},  // a letter outside ASCII
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Clearing the log for each row lets the row count only its own requests.
    service_->clear_request_log();
    // Unknown ids: the service answers 404, so every row answers "".
    EXPECT_EQ(image(row.id), "");
    // Ids outside 4 to 40 letters, digits or underscores must be turned away before any request is
    // made.
    EXPECT_EQ(thumb_requests(), row.sent ? 1 : 0);
  }
}

TEST_F(CloudThumbTest, RequestCarriesTheQueryInOrderAndTheToken) {
  EXPECT_EQ(image("abcd"), "");
  const auto log = service_->request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["query"],
            nlohmann::ordered_json::parse(R"([["action","thumb"],["id","abcd"],["make","1"]])"));
  // The token is looked for anywhere in the dumped headers.
  EXPECT_NE(log[0]["headers"].dump().find("X-Vesperon-Token"), std::string::npos);
}

TEST_F(CloudThumbTest, WithoutATokenTheAnswerIsEmptyAndNothingIsSent) {
  remove_device_token();
  EXPECT_EQ(image("abcd"), "");
  // Without a token, no request is made at all.
  EXPECT_EQ(thumb_requests(), 0);
}

TEST_F(CloudThumbTest, PreviewOfAFileComesAsADataUrlOfTheBytesReceived) {
  auto with_preview = service_->control(
      "file", json{{"path", "pic.png"}, {"content", "pixels"}, {"preview", true}});
  ASSERT_TRUE(with_preview.ok()) << with_preview.refusal().error;
  auto without = service_->control("file", json{{"path", "doc.txt"}, {"content", "words"}});
  ASSERT_TRUE(without.ok()) << without.refusal().error;

  // The service sends a PNG ("\x89PNG\r\n\x1a\n...") and the label says so.
  EXPECT_TRUE(image(with_preview.value()["node"]["id"].get<std::string>())
                  .starts_with("data:image/png;base64,iVBORw0KGgo"));
  // The service answers 404 for a file without a preview, and the command turns that into empty
  // text.
  EXPECT_EQ(image(without.value()["node"]["id"].get<std::string>()), "") << "404: no preview";
}

TEST_F(CloudThumbTest, ReplyKindDecidesBetweenDataUrlAndEmptyText) {
  const std::string png = std::string(kPng) + "pixels";
  const std::string png_url = testing::reference_data_url("image/png", png);
  const struct Row {
    const char* what;
    int status;
    std::string body;
    const char* content_type;
    std::string answer;
  } rows[] = {
      {"not found", 404, png, "image/png", ""},
      {"server error", 500, png, "image/png", ""},
      {"html page", 200, png, "text/html", ""},
      {"image in capitals", 200, png, "IMAGE/PNG", png_url},
      {"mixed case", 200, png, "image/PNG", png_url},
      {"empty body", 200, "", "image/png", ""},
      {"type that only contains image/", 200, png, "x-image/png", ""},
      {"bytes of no picture", 200, "abc", "image/png", ""},
      {"a cut-off signature", 200, std::string(kPng).substr(0, 7), "image/png", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer_next(row.status, row.body, row.content_type);
    EXPECT_EQ(image("abcd"), row.answer);
  }
}

// The label is what the bytes hold, whatever the service declares.
TEST_F(CloudThumbTest, EachPictureIsLabelledByItsBytes) {
  const struct Row {
    std::string body;
    const char* declared;
    const char* label;
  } rows[] = {
      {std::string(kPng) + "IHDR", "image/jpeg", "image/png"},
      {"\xFF\xD8\xFF\xE0JFIF", "image/png", "image/jpeg"},
      {"GIF89a..", "image/jpeg", "image/gif"},
      {"GIF87a..", "image/gif", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/jpeg", "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/webp", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label ? row.label : "not a picture");
    answer_next(200, row.body, row.declared);
    EXPECT_EQ(image("abcd"),
              row.label ? testing::reference_data_url(row.label, row.body) : "");
  }
}

TEST_F(CloudThumbTest, PictureOfAtMostOnePointFiveMegabytesIsKept) {
  std::string largest(kPng);
  // The largest allowed picture: a PNG signature padded with x up to kCloudThumbLimit bytes, and
  // declared as JPEG.
  largest.resize(kCloudThumbLimit, 'x');
  answer_next(200, largest, "image/jpeg");
  const std::string url = image("abcd");
  // 22 characters of data:image/png;base64, plus 4 characters for every 3 bytes; 2,000,000 base64
  // characters mean a limit of 1,500,000 bytes.
  EXPECT_EQ(url.size(), 2'000'022u);
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGg"));

  // One byte over the limit gives empty text.
  answer_next(200, largest + "x", "image/jpeg");
  EXPECT_EQ(image("abcd"), "");
}

TEST_F(CloudThumbTest, ServiceThatCannotBeReachedFailsWithTheSentence) {
  // A drop rule leaves the thumb request without an answer, so the command ends unresolved with
  // the not-connected sentence.
  ASSERT_TRUE(service_->inject(json{{"kind", "drop"}, {"match", "thumb"}}).ok());
  auto reply = call("abcd");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(json::parse(reply->json), std::string(kNotConnected));
}

}  // namespace
}  // namespace vesperon
