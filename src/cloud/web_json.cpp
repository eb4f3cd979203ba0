// JSON for the web page, written straight into the output text.
#include "cloud/web_json.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "platform/utf8.h"

namespace vesperon {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

template <class Int>
void put_int(std::string& out, Int value) {
  // 24 characters hold any 64-bit integer in decimal (at most 20 digits and a sign), so to_chars
  // cannot run short and its error is not checked.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// An absent text becomes null, which the page can tell apart from an empty text, written as "".
void put_opt(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_json_string(out, *text);
  } else {
    out += "null";
  }
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    write_json_string(out, texts[i]);
  }
  out += ']';
}

// Commas go only between items, so an empty vector is written "[]"; `write` appends one item to
// `out` in place.
template <class T, class Write>
void put_list(std::string& out, const std::vector<T>& items, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

template <class T, class Write>
std::string list_json(const std::vector<T>& items, Write write) {
  std::string out;
  put_list(out, items, write);
  return out;
}

}  // namespace

// Bytes that need no change are not copied one by one: `run` marks the first byte not yet
// appended, and the pending span is flushed only when an escape or a replacement must go in, or at
// the end. Plain ASCII text is therefore appended in a single piece.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // This only reserves the unescaped size; each escape or replacement grows the text further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // A valid multi-byte sequence stays inside the pending span, and an ill-formed one is skipped
    // by the step's length and replaced.
    if (c >= 0x80) {
      // Each maximal ill-formed subpart becomes one U+FFFD, as lossy_utf8 does.
      const Utf8Step step = decode_utf8_at(text, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      // The pending span is flushed before the replacement so the order is kept: "a", then the bad
      // byte 0xFF, then "b" gives "a", U+FFFD, and "b", with "b" copied by the final flush.
      out.append(text.data() + run, i - run);
      out += kReplacement;
      i += step.length;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    // The next span starts after the escaped byte, which has already been written in escaped form.
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void write_group_member(std::string& out, const GroupMember& member) {
  out += "{\"id\":";
  write_json_string(out, member.id);
  out += ",\"name\":";
  write_json_string(out, member.name);
  out += ",\"email\":";
  write_json_string(out, member.email);
  out += ",\"role\":";
  write_json_string(out, member.role);
  out += ",\"you\":";
  put_bool(out, member.you);
  out += ",\"color\":";
  write_json_string(out, member.color);
  out += ",\"spacePercent\":";
  put_int(out, member.spacePercent);
  out += ",\"accessMode\":";
  write_json_string(out, member.accessMode);
  out += ",\"accessAll\":";
  put_bool(out, member.accessAll);
  out += ",\"folderIds\":";
  put_texts(out, member.folderIds);
  out += '}';
}

void write_group_folder(std::string& out, const GroupFolder& folder) {
  out += "{\"id\":";
  write_json_string(out, folder.id);
  out += ",\"parentId\":";
  put_opt(out, folder.parentId);
  out += ",\"name\":";
  write_json_string(out, folder.name);
  out += '}';
}

void write_account_device(std::string& out, const AccountDevice& device) {
  out += "{\"kind\":";
  write_json_string(out, device.kind);
  out += ",\"label\":";
  write_json_string(out, device.label);
  out += ",\"seenAt\":";
  put_int(out, device.seenAt);
  out += ",\"current\":";
  put_bool(out, device.current);
  out += '}';
}

void write_file_entry(std::string& out, const FileEntry& entry) {
  out += "{\"id\":";
  write_json_string(out, entry.id);
  out += ",\"parentId\":";
  put_opt(out, entry.parentId);
  out += ",\"name\":";
  write_json_string(out, entry.name);
  out += ",\"kind\":";
  write_json_string(out, entry.kind);
  out += ",\"size\":";
  put_int(out, entry.size);
  out += ",\"updatedAt\":";
  put_int(out, entry.updatedAt);
  out += ",\"localPath\":";
  write_json_string(out, entry.localPath);
  out += ",\"present\":";
  put_bool(out, entry.present);
  out += ",\"shared\":";
  // The flag is written true only when the entry is also a folder, so a file's shared flag is
  // always written as false.
  put_bool(out, entry.shared && entry.kind == "folder");
  out += ",\"preview\":";
  put_bool(out, entry.preview);
  out += '}';
}

void write_trashed_file(std::string& out, const TrashedFile& item) {
  out += "{\"id\":";
  write_json_string(out, item.id);
  out += ",\"name\":";
  write_json_string(out, item.name);
  out += ",\"kind\":";
  write_json_string(out, item.kind);
  out += ",\"size\":";
  put_int(out, item.size);
  out += ",\"trashedAt\":";
  put_int(out, item.trashedAt);
  out += '}';
}

void write_link_body(std::string& out, const LinkBody& link) {
  out += "{\"url\":";
  write_json_string(out, link.url);
  out += ",\"expiresAt\":";
  put_int(out, link.expiresAt);
  out += ",\"mailError\":";
  // A missing mailError is written as an empty string, not as null as put_opt would write it, so
  // the page always gets a text here.
  write_json_string(out, link.mailError ? std::string_view(*link.mailError) : std::string_view());
  out += '}';
}

void write_desktop_status(std::string& out, const DesktopStatus& status) {
  out += "{\"signedIn\":";
  put_bool(out, status.signedIn);
  out += ",\"email\":";
  write_json_string(out, status.email);
  out += ",\"name\":";
  write_json_string(out, status.name);
  out += ",\"plan\":";
  write_json_string(out, status.plan);
  out += ",\"phase\":";
  write_json_string(out, status.phase);
  out += ",\"message\":";
  write_json_string(out, status.message);
  out += ",\"pending\":";
  put_int(out, status.pending);
  out += ",\"active\":";
  write_json_string(out, status.active);
  out += ",\"errors\":";
  put_texts(out, status.errors);
  out += ",\"done\":";
  put_texts(out, status.done);
  out += ",\"folder\":";
  write_json_string(out, status.folder);
  out += ",\"devices\":";
  put_list(out, status.devices, write_account_device);
  out += ",\"usedBytes\":";
  put_int(out, status.usedBytes);
  out += ",\"quotaBytes\":";
  put_int(out, status.quotaBytes);
  out += ",\"maxUsers\":";
  put_int(out, status.maxUsers);
  out += ",\"members\":";
  put_list(out, status.members, write_group_member);
  out += ",\"folders\":";
  put_list(out, status.folders, write_group_folder);
  out += ",\"passwordNote\":";
  write_json_string(out, status.passwordNote);
  out += ",\"notice\":";
  write_json_string(out, status.notice);
  out += ",\"shareNotice\":";
  write_json_string(out, status.shareNotice);
  out += ",\"progress\":";
  // Progress is widened to unsigned before formatting so that it is written as a number; the tray
  // reads it as a percent.
  put_int(out, static_cast<unsigned>(status.progress));
  out += ",\"changes\":";
  put_int(out, status.changes);
  out += '}';
}

// Each wrapper starts from an empty text, so the result holds exactly one JSON value.
std::string desktop_status_json(const DesktopStatus& status) {
  std::string out;
  write_desktop_status(out, status);
  return out;
}

std::string file_entries_json(const std::vector<FileEntry>& entries) {
  return list_json(entries, write_file_entry);
}

std::string trashed_files_json(const std::vector<TrashedFile>& items) {
  return list_json(items, write_trashed_file);
}

}  // namespace vesperon
