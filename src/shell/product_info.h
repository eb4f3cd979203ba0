// The product information of the application context: name, version, authors, description and
// Debian package name, all from platform/product.h. The version is parsed here once; a version
// text that is not a plain semantic version stops the build, so product_info never fails.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/update_commands.h"
#include "platform/product.h"

namespace vesperon {

// "MAJOR.MINOR.PATCH": three decimal numbers without leading zeros that fit 64 bits. The
// program's versions carry no pre-release or build part, so a text with one is refused too.
constexpr std::optional<VersionTriple> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int index = 0; index < 3; ++index) {
    if (index > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at;
    }
    if (at == start || (text[start] == '0' && at - start > 1)) return std::nullopt;
    parts[index] = value;
  }
  if (at != text.size()) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

static_assert(parse_semantic_version(kProductVersion).has_value(),
              "the project version must be MAJOR.MINOR.PATCH");

struct ProductInfo {
  std::string name;
  VersionTriple version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline ProductInfo product_info() {
  return {std::string(kProductName), *parse_semantic_version(kProductVersion),
          std::string(kProductAuthors), std::string(kProductDescription),
          std::string(kPackageName)};
}

}  // namespace vesperon
