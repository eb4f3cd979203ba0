#include "platform/device_name.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/utf8.h"

namespace vesperon {

namespace {

// machine-info holds a handful of short lines; anything longer is not one.
constexpr std::size_t kMachineInfoLimit = 64 * 1024;

std::optional<std::string> read_machine_info(const std::filesystem::path& path) {
  // O_NONBLOCK so a FIFO put there cannot hang sign-in.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMachineInfoLimit) break;
      if (n == 0) {
        content = std::move(text);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return content;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of the last assignment to `key`, read the way systemd reads its environment-style
// files: "#" and ";" start comment lines; a value may be "double quoted" (backslash escapes
// " \ ` $ and joins lines), 'single quoted' (literal) or bare (backslash escapes the next
// character and joins lines; trailing blanks dropped), and quoted and bare pieces join up.
std::optional<std::string> assigned_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::size_t at = 0;
  const auto at_end = [&] { return at >= text.size(); };
  while (!at_end()) {
    while (!at_end() && (is_blank(text[at]) || text[at] == '\n')) ++at;
    if (at_end()) break;
    if (text[at] == '#' || text[at] == ';') {
      while (!at_end() && text[at] != '\n') ++at;
      continue;
    }
    const std::size_t key_begin = at;
    while (!at_end() && text[at] != '=' && text[at] != '\n') ++at;
    if (at_end() || text[at] == '\n') continue;  // no "=": not an assignment
    std::string_view line_key = text.substr(key_begin, at - key_begin);
    while (!line_key.empty() && is_blank(line_key.back())) line_key.remove_suffix(1);
    ++at;  // "="
    while (!at_end() && is_blank(text[at])) ++at;

    std::string value;
    std::size_t kept = 0;  // length of value without trailing bare blanks
    while (!at_end() && text[at] != '\n') {
      const char c = text[at++];
      if (c == '\'') {
        while (!at_end() && text[at] != '\'') value += text[at++];
        if (!at_end()) ++at;
        kept = value.size();
      } else if (c == '"') {
        while (!at_end() && text[at] != '"') {
          char q = text[at++];
          if (q == '\\' && !at_end()) {
            const char next = text[at++];
            if (next == '\n') continue;
            if (next != '"' && next != '\\' && next != '`' && next != '$') value += '\\';
            q = next;
          }
          value += q;
        }
        if (!at_end()) ++at;
        kept = value.size();
      } else if (c == '\\') {
        if (at_end()) break;
        const char next = text[at++];
        if (next == '\n') continue;
        value += next;
        kept = value.size();
      } else {
        value += c;
        if (!is_blank(c)) kept = value.size();
      }
    }
    value.resize(kept);
    if (line_key == key) found = std::move(value);
  }
  return found;
}

// The trimmed, valid-text form of `raw`; none when nothing is left.
std::optional<std::string> usable_name(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> kernel_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::string device_name(const DeviceNameSources& sources) {
  if (auto file = read_machine_info(sources.machine_info)) {
    if (auto pretty = assigned_value(*file, "PRETTY_HOSTNAME")) {
      if (auto name = usable_name(*pretty)) return *name;
    }
  }
  if (sources.host_name) {
    if (auto host = sources.host_name()) {
      if (auto name = usable_name(*host)) return *name;
    }
  }
  return "Linux";
}

}  // namespace vesperon
