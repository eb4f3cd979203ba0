// Resumable part uploads of the test service.
#include "testserver/digest.h"
#include "testserver/support/service_fixture.h"

namespace vesperon::testserver::testing {
namespace {

using json = nlohmann::json;

class UploadsTest : public ServiceTest {
 protected:
  // Bytes that vary with position, so a part stored at the wrong offset would change the digest:
  // byte 1 is 31, and byte 256 is the low byte of 7936 ^ 1, which is 1.
  static std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 8));
    return bytes;
  }
  // A 32-character id used for every session in these tests.
  const std::string upload_id = "0123456789abcdef0123456789abcdef";
};

TEST_F(UploadsTest, PartsInOrderMakeTheFileAndTheLastAnswersTheNode) {
  const auto whole = content(10000);
  // The first part of three, 4000 of 10000 bytes, named big.bin and placed in the root because
  // parentId is empty.
  const auto first = part(upload_id, 0, whole.size(), "big.bin", whole.substr(0, 4000));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), (json{{"offset", 4000}, {"done", false}}));
  EXPECT_FALSE(tree_node("big.bin")) << "nothing shows before the last part";

  EXPECT_EQ(part(upload_id, 4000, whole.size(), "big.bin", whole.substr(4000, 4000)).json()["offset"], 8000);
  // The last part, from 8000 to 10000, reaches the total and so carries the finished node.
  const auto last = part(upload_id, 8000, whole.size(), "big.bin", whole.substr(8000)).json();
  EXPECT_EQ(last["offset"], 10000);
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["node"]["sha256"], sha256_hex(whole));
  EXPECT_EQ(last["node"]["size"], 10000);
  // Downloading by the new node's id must give back exactly the bytes sent.
  EXPECT_EQ(get({{"action", "download"}, {"id", last["node"]["id"]}}).body, whole);
}

TEST_F(UploadsTest, APartAtTheWrongOffsetIsAnsweredWithTheStoredOffset) {
  const auto whole = content(9000);
  ASSERT_EQ(part(upload_id, 0, whole.size(), "f.bin", whole.substr(0, 3000)).json()["offset"], 3000);
  // The same part again (its reply was lost), and a part from too far ahead: nothing is stored twice.
  EXPECT_EQ(part(upload_id, 0, whole.size(), "f.bin", whole.substr(0, 3000)).json(),
            (json{{"offset", 3000}, {"done", false}}));
  // Offset 6000 would skip the bytes from 3000 to 6000, so the service keeps its stored 3000.
  EXPECT_EQ(part(upload_id, 6000, whole.size(), "f.bin", whole.substr(6000)).json()["offset"], 3000);
  // Resuming at the stored offset completes the file intact.
  EXPECT_EQ(part(upload_id, 3000, whole.size(), "f.bin", whole.substr(3000, 3000)).json()["offset"], 6000);
  const auto done = part(upload_id, 6000, whole.size(), "f.bin", whole.substr(6000)).json();
  ASSERT_EQ(done["done"], true);
  EXPECT_EQ(done["node"]["sha256"], sha256_hex(whole));
}

TEST_F(UploadsTest, SessionsSurviveARestart) {
  const auto whole = content(6000);
  ASSERT_EQ(part(upload_id, 0, whole.size(), "r.bin", whole.substr(0, 2500)).json()["offset"], 2500);
  // A new Service on the same data folder must still know about the 2500 stored bytes.
  restart();
  EXPECT_EQ(part(upload_id, 2500, whole.size(), "r.bin", whole.substr(2500)).json()["node"]["sha256"],
            sha256_hex(whole));
}

TEST_F(UploadsTest, AForgottenSessionStartsAgainFromZero) {
  const auto whole = content(8000);
  ASSERT_EQ(part(upload_id, 0, whole.size(), "g.bin", whole.substr(0, 4000)).json()["offset"], 4000);
  // Drops the stored session through the control channel rather than the API.
  control("forget-upload", json{{"uploadId", upload_id}});
  // Once the session is forgotten, a part at offset 4000 is answered with 0 and nothing is kept.
  EXPECT_EQ(part(upload_id, 4000, whole.size(), "g.bin", whole.substr(4000)).json(),
            (json{{"offset", 0}, {"done", false}}));
  // The upload then starts again from the first byte.
  ASSERT_EQ(part(upload_id, 0, whole.size(), "g.bin", whole.substr(0, 4000)).json()["offset"], 4000);
  EXPECT_EQ(part(upload_id, 4000, whole.size(), "g.bin", whole.substr(4000)).json()["node"]["sha256"],
            sha256_hex(whole));
}

TEST_F(UploadsTest, AReplacementKeepsTheNodeAndItsId) {
  const auto original = upload_new("", "doc.bin", "small").json()["node"];
  const auto whole = content(5000);
  // The same fields as part(), but with mode replace and the id of the file being replaced.
  auto fields = [&](std::uint64_t offset, const std::string& bytes) {
    return std::vector<FormField>{{"action", "part", ""},
                                  {"uploadId", upload_id, ""},
                                  {"offset", std::to_string(offset), ""},
                                  {"total", std::to_string(whole.size()), ""},
                                  {"name", "doc.bin", ""},
                                  {"mode", "replace", ""},
                                  {"parentId", "", ""},
                                  {"file", bytes, "doc.bin"},
                                  {"id", original["id"], ""}};
  };
  ASSERT_EQ(form(fields(0, whole.substr(0, 2000))).json()["offset"], 2000);
  const auto done = form(fields(2000, whole.substr(2000))).json();
  // The finished replacement keeps the original node's id rather than making a new node.
  EXPECT_EQ(done["node"]["id"], original["id"]);
  EXPECT_EQ(tree_node("doc.bin").value()["sha256"], sha256_hex(whole));
}

TEST_F(UploadsTest, PartsAreCheckedLikeAnyUpload) {
  ASSERT_EQ(upload_new("", "taken.bin", "x").status, 200);
  // A new-mode part whose name is already taken conflicts, as a whole upload would.
  EXPECT_EQ(part(upload_id, 0, 100, "taken.bin", std::string(50, 'a')).status, 409);

  const auto whole = content(100);
  ASSERT_EQ(part(upload_id, 0, 100, "free.bin", whole.substr(0, 50)).status, 200);
  // 50 stored plus 60 sent is 110 bytes, past the declared total of 100.
  EXPECT_EQ(part(upload_id, 50, 100, "free.bin", content(60)).status, 400) << "past the end of the file";
  // The session was opened with a total of 100, so a part declaring 200 conflicts.
  EXPECT_EQ(part(upload_id, 50, 200, "free.bin", whole.substr(50)).status, 409) << "another total";
  // An empty upload id is refused as a bad request.
  EXPECT_EQ(part("", 0, 100, "free.bin", whole).status, 400);
}

}  // namespace
}  // namespace vesperon::testserver::testing
