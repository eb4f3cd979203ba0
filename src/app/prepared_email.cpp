#include "app/prepared_email.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/utf8.h"

namespace vesperon {

namespace {

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

}  // namespace

std::optional<std::string> prepare_email(std::string_view email) {
  // fromUTF8 would quietly turn bad bytes into U+FFFD.
  if (!is_valid_utf8(email)) return std::nullopt;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(email.data(), static_cast<std::int32_t>(email.size())));

  std::int32_t begin = 0;
  std::int32_t end = text.length();
  while (begin < end && white_space(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const std::int32_t last = text.moveIndex32(end, -1);
    if (!white_space(text.char32At(last))) break;
    end = last;
  }

  icu::UnicodeString kept(text, begin, end - begin);
  // The root locale: the default mapping, without a language's own rules (Turkish dotless i).
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace vesperon
