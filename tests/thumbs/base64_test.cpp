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
    EXPECT_EQ(base64_encode(row.bytes), row.text) << row.text;
  }
}

TEST(Base64, LongInputHasNoLineBreaks) {
  const std::string text = base64_encode(std::string(3000, '\x7F'));
  EXPECT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find_first_of("\r\n="), std::string::npos);
}

}  // namespace
}  // namespace vesperon
