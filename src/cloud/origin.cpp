#include "cloud/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#ifndef VESPERON_DEFAULT_SERVICE_ORIGIN
#error "VESPERON_DEFAULT_SERVICE_ORIGIN must be defined by the build"
#endif

namespace vesperon {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Four plain decimal parts, the first exactly "127". Other spellings of an address (octal,
// hexadecimal, fewer parts) are not recognised, so plain http to them is refused.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // Parts of one to three digits keep the value from overflowing; an empty part, as in
    // "127..0.1", is refused.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_loopback_ipv6(std::string_view inside_brackets) {
  in6_addr address{};
  std::string text(inside_brackets);
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace

std::optional<std::string> validate_origin(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  bool secure;
  std::string scheme = lower_ascii(text.substr(0, separator));
  if (scheme == "https") {
    secure = true;
  } else if (scheme == "http") {
    secure = false;
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(separator + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  // What remains must be host[:port]; every other character (userinfo "@", path, "?", "#",
  // percent escapes, blanks) is refused rather than interpreted.
  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // close is at least 1 because rest starts with '[', so "[]" yields an empty text that
    // inet_pton rejects.
    std::string_view inside = rest.substr(1, close - 1);
    in6_addr address{};
    std::string inside_text(inside);
    if (::inet_pton(AF_INET6, inside_text.c_str(), &address) != 1) return std::nullopt;
    // The brackets stay in host so the normalised origin spells the address as "[::1]".
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    ipv6 = true;
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    std::size_t colon = rest.find(':');
    // Without a colon, find gives npos and the whole rest becomes the host, leaving rest empty.
    host = rest.substr(0, colon);
    rest.remove_prefix(host.size());
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  if (!rest.empty()) {
    // Both branches leave rest empty or starting with ':', so the port is what follows the colon;
    // "host:" gives an empty port and is refused.
    port = rest.substr(1);
    // Five digits at most keep value far from overflow before the range check. "0" and "65536" are
    // refused; "080" passes and keeps its spelling.
    if (port.empty() || port.size() > 5) return std::nullopt;
    long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
  }

  std::string host_text = lower_ascii(host);
  if (!secure) {
    bool loopback = ipv6 ? is_loopback_ipv6(host.substr(1, host.size() - 2))
                         : (host_text == "localhost" || is_loopback_ipv4(host_text));
    if (!loopback) return std::nullopt;
  }

  std::string origin = scheme + "://" + host_text;
  if (!port.empty()) {
    origin += ':';
    origin += port;
  }
  return origin;
}

std::optional<std::string> service_origin() {
  const char* configured = std::getenv("VESPERON_SERVICE_ORIGIN");
  // An empty variable counts as unset, as does an absent one.
  if (configured == nullptr || *configured == '\0') configured = VESPERON_DEFAULT_SERVICE_ORIGIN;
  return validate_origin(configured);
}

std::optional<std::string> api_endpoint() {
  auto origin = service_origin();
  if (!origin) return std::nullopt;
  return *origin + "/api/desktop.php";
}

std::optional<std::string> update_endpoint() {
  auto origin = service_origin();
  if (!origin) return std::nullopt;
  return *origin + "/api/desktop-update.php";
}

}  // namespace vesperon
