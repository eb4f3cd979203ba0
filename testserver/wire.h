// The JSON the test service writes: its reply records in object form, keys in declaration order.
//
// Nodes are written by hand (a tree listing writes many of them); the small records go through
// nlohmann::json. Text that is not valid UTF-8 is replaced, never thrown about. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testserver/store.h"

namespace vesperon::testserver {

inline constexpr const char* json_content_type = "application/json; charset=utf-8";

std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);
void append_json_string(std::string& out, std::string_view text);

// RemoteNode: id, parentId (null at the top), name, kind, size, sha256 (null for folders),
// updatedAt, shared, writable, preview.
void append_node(std::string& out, const Node& node);
std::string node_text(const Node& node);
nlohmann::ordered_json node_json(const Node& node);

nlohmann::ordered_json user_json(const Account& account);
nlohmann::ordered_json device_json(const Device& device);
nlohmann::ordered_json space_json(std::uint64_t used_bytes, std::uint64_t quota_bytes);
nlohmann::ordered_json group_json(const Group& group);
nlohmann::ordered_json notice_json(const Notice& notice);
nlohmann::ordered_json trash_item_json(const TrashItem& item);

std::string error_text(std::string_view sentence);

}  // namespace vesperon::testserver
