/*
 * Turns the store's records into the JSON the test service sends. Nodes are written straight into
 * a string by append_node and append_json_string, so long listings skip building JSON objects, and
 * node_json parses that same text back when an ordered_json value is needed. The other records are
 * built as ordered_json objects, whose keys keep insertion order, and json_text serialises either
 * JSON kind compactly.
 */
#include "testserver/wire.h"

namespace vesperon::testserver {

// Indent -1 gives one compact line, ensure_ascii false leaves non-ASCII text as UTF-8, and the
// replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Writes the keys in a fixed order and leaves out blob and trashed_at. An empty parent_id is
// written as null, and a folder gets a null sha256 whatever that field holds.
void append_node(std::string& out, const Node& n) {
  out += "{\"id\":";
  append_json_string(out, n.id);
  out += ",\"parentId\":";
  if (n.parent_id.empty()) {
    out += "null";
  } else {
    append_json_string(out, n.parent_id);
  }
  out += ",\"name\":";
  append_json_string(out, n.name);
  out += ",\"kind\":";
  append_json_string(out, n.kind);
  out += ",\"size\":";
  out += std::to_string(n.size);
  out += ",\"sha256\":";
  if (n.is_folder()) {
    out += "null";
  } else {
    append_json_string(out, n.sha256);
  }
  out += ",\"updatedAt\":";
  out += std::to_string(n.updated_at);
  out += n.shared ? ",\"shared\":true" : ",\"shared\":false";
  out += n.writable ? ",\"writable\":true" : ",\"writable\":false";
  out += n.preview ? ",\"preview\":true}" : ",\"preview\":false}";
}

std::string node_text(const Node& node) {
  std::string out;
  append_node(out, node);
  return out;
}

// Parsed with exceptions off, so text that does not parse yields a discarded value rather than an
// exception.
nlohmann::ordered_json node_json(const Node& node) {
  return nlohmann::ordered_json::parse(node_text(node), nullptr, false);
}

nlohmann::ordered_json user_json(const Account& a) {
  return nlohmann::ordered_json{{"name", a.name}, {"email", a.email}, {"plan", a.plan}};
}

nlohmann::ordered_json device_json(const Device& d) {
  return nlohmann::ordered_json{{"kind", d.kind}, {"label", d.label}, {"seenAt", d.seen_at}, {"current", d.current}};
}

nlohmann::ordered_json space_json(std::uint64_t used_bytes, std::uint64_t quota_bytes) {
  return nlohmann::ordered_json{{"usedBytes", used_bytes}, {"quotaBytes", quota_bytes}};
}

nlohmann::ordered_json group_json(const Group& g) {
  auto members = nlohmann::ordered_json::array();
  for (const auto& m : g.members) {
    members.push_back(nlohmann::ordered_json{{"id", m.id},
                                             {"name", m.name},
                                             {"email", m.email},
                                             {"role", m.role},
                                             {"you", m.you},
                                             {"color", m.color},
                                             {"spacePercent", m.space_percent},
                                             {"accessMode", m.access_mode},
                                             {"accessAll", m.access_all},
                                             {"folderIds", m.folder_ids}});
  }
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : g.folders) {
    // A folder with no shared ancestor has no parent_id and is written with a null parentId.
    nlohmann::ordered_json parent = nullptr;
    if (f.parent_id) parent = *f.parent_id;
    folders.push_back(nlohmann::ordered_json{{"id", f.id}, {"parentId", parent}, {"name", f.name}});
  }
  return nlohmann::ordered_json{{"maxUsers", g.max_users}, {"members", members}, {"folders", folders}};
}

nlohmann::ordered_json notice_json(const Notice& n) {
  return nlohmann::ordered_json{{"folderId", n.folder_id}, {"name", n.name}, {"actor", n.actor}};
}

nlohmann::ordered_json trash_item_json(const TrashItem& t) {
  return nlohmann::ordered_json{
      {"id", t.id}, {"name", t.name}, {"kind", t.kind}, {"size", t.size}, {"trashedAt", t.trashed_at}};
}

// Gives {"error":"..."} with the sentence escaped as any other string.
std::string error_text(std::string_view sentence) {
  std::string out = "{\"error\":";
  append_json_string(out, sentence);
  out += "}";
  return out;
}

}  // namespace vesperon::testserver
