/*
 * Checks append_base64, data_url and data_url_size against fixed pairs of bytes and their base64
 * text, and checks that long input stays on one line.
 */
#include "thumbs/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vesperon {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  const struct Row {
    std::string bytes;
    const char* text;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two last letters of the alphabet, and bytes that are not text.
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFE\xFD", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Row& row : rows) {
    // The prefix shows that append_base64 adds to the string rather than replacing it.
    std::string text = "kept ";
    append_base64(text, row.bytes);
    EXPECT_EQ(text, "kept " + std::string(row.text)) << row.text;
    EXPECT_EQ(data_url("image/png", row.bytes), "data:image/png;base64," + std::string(row.text));
    // data_url_size, given only the byte count, must predict the length that data_url produces.
    EXPECT_EQ(data_url_size("image/png", row.bytes.size()),
              data_url("image/png", row.bytes).size());
  }
}

TEST(Base64, LongInputHasNoLineBreaks) {
  std::string text;
  append_base64(text, std::string(3000, '\x7F'));
  // 3000 bytes are 1000 groups of three, so the result is 4000 characters with no padding.
  EXPECT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find_first_of("\r\n="), std::string::npos);
}

}  // namespace
}  // namespace vesperon
