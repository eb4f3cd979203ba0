/*
 * Tests how change notices become text and how they are shown. change_notice_text sums up share
 * notices, notice_text_for_balloon drops quotes and line breaks and cuts to a character count, and
 * escape_notice_markup escapes markup characters. show_change_notice sets the status text and
 * shows a balloon through a display hook. The fixture resets the status and the last shown notice
 * and collects displays in shown_. It clears the hook afterwards so no later test writes into a
 * destroyed fixture.
 */
#include "sync/change_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/status.h"

namespace vesperon {
namespace {

// Every notice has the same id, "f1"; only name and actor vary.
ShareNotice notice(std::string name, std::string actor = {}) {
  return ShareNotice{"f1", std::move(name), std::move(actor)};
}

// Nameless notices are skipped. One notice reads "actor changed name" or "name has changes", and
// several list at most three, as "name · actor" or just the name, joined by ", ".
TEST(ChangeNoticeTextTest, Cases) {
  const struct {
    const char* what;
    std::vector<ShareNotice> notices;
    std::string text;
  } rows[] = {
      {"none", {}, ""},
      {"only nameless", {notice("", "Ann"), notice("")}, ""},
      {"one with actor", {notice("a.txt", "Ann")}, "Ann changed a.txt"},
      {"one without actor", {notice("a.txt")}, "a.txt has changes"},
      {"nameless skipped before one", {notice("", "Bob"), notice("a.txt")}, "a.txt has changes"},
      {"two", {notice("a.txt", "Ann"), notice("b.txt")}, "a.txt \u00B7 Ann, b.txt"},
      {"five: first three",
       {notice("a", "A"), notice("b"), notice("c", "C"), notice("d"), notice("e")},
       "a \u00B7 A, b, c \u00B7 C"},
      {"five, first two nameless",
       {notice(""), notice("", "X"), notice("c"), notice("d", "D"), notice("e")},
       "c, d \u00B7 D, e"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(change_notice_text(row.notices), row.text) << row.what;
  }
}

// The limit counts characters left after removal. In "a\xff\xc3(b", \xff is invalid, and \xc3 is
// followed by '(' rather than a continuation byte, so each becomes U+FFFD and '(' stays.
TEST(ChangeNoticeTextTest, BalloonText) {
  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "\u03A9";
  std::string greek_180;
  for (int i = 0; i < 180; ++i) greek_180 += "\u03A9";
  const struct {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  } rows[] = {
      {"plain", "Ann changed a.txt", 180, "Ann changed a.txt"},
      {"removed characters", "it's \"x\"\r\nnext", 180, "its xnext"},
      {"removed ones do not count", "''ab'c", 3, "abc"},
      {"cut without a mark", "abcdef", 4, "abcd"},
      {"characters, not bytes", greek, 180, greek_180},
      {"typographic quotes stay", "\u2018a\u2019 \u201Cb\u201D", 180, "\u2018a\u2019 \u201Cb\u201D"},
      {"only quotes and breaks", "'\"\n\r", 180, ""},
      {"invalid UTF-8 replaced", "a\xff\xc3(b", 180, "a\uFFFD\uFFFD(b"},
      {"four-byte character", "\U0001F600x", 1, "\U0001F600"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(notice_text_for_balloon(row.in, row.limit), row.out) << row.what;
  }
}

TEST(ChangeNoticeTextTest, MarkupIsEscaped) {
  EXPECT_EQ(escape_notice_markup("<b>a</b> & \"c\" 'd'"),
            "&lt;b&gt;a&lt;/b&gt; &amp; &quot;c&quot; &#39;d&#39;");
  EXPECT_EQ(escape_notice_markup("plain \u00B7 text"), "plain \u00B7 text");
}

class ShowChangeNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_status();
    reset_last_notice();
    TEST_set_notice_display([this](const std::string& title, const std::string& body) {
      shown_.emplace_back(title, body);
    });
  }
  void TearDown() override {
    TEST_set_notice_display(nullptr);
    reset_last_notice();
    reset_status();
  }

  std::vector<std::pair<std::string, std::string>> shown_;
};

// A repeat of the shown text is not shown again; after an empty list clears the status, the same
// text shows again.
TEST_F(ShowChangeNoticeTest, SameTextIsShownOnceAndAgainAfterItWentAway) {
  const std::vector<ShareNotice> list{notice("a.txt", "Ann")};
  show_change_notice(list);
  show_change_notice(list);
  EXPECT_EQ(status_snapshot().shareNotice, "Ann changed a.txt");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].first, "VESPERON");
  EXPECT_EQ(shown_[0].second, "Ann changed a.txt");

  show_change_notice({});
  EXPECT_EQ(status_snapshot().shareNotice, "");
  show_change_notice(list);
  EXPECT_EQ(shown_.size(), 2u);
}

// The body is cut before escaping: the first 180 characters are "<i>" plus 177 x, and escaping
// then turns "<i>" into "&lt;i&gt;".
TEST_F(ShowChangeNoticeTest, BodyIsEscapedAndCutWhileTheStatusKeepsAll) {
  const std::string name = "<i>" + std::string(200, 'x') + "</i> & 'co'";
  show_change_notice({notice(name)});
  EXPECT_EQ(status_snapshot().shareNotice, name + " has changes");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].second, "&lt;i&gt;" + std::string(177, 'x'));
}

// The status is still set when the last notice cannot be used; only the balloon is left out.
TEST_F(ShowChangeNoticeTest, UnusableLastNoticeShowsNothingButSetsTheStatus) {
  TEST_poison_last_notice();
  show_change_notice({notice("a.txt")});
  EXPECT_EQ(status_snapshot().shareNotice, "a.txt has changes");
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace vesperon
