// JSON written for the web page: compact, members in declared order, every member present.
//
// Writers append to `out` and never fail: invalid UTF-8 in a text is replaced by U+FFFD.
// An optional text that is none is written as null. Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cloud/records.h"

namespace vesperon {

void write_group_member(std::string& out, const GroupMember& member);
void write_group_folder(std::string& out, const GroupFolder& folder);
void write_account_device(std::string& out, const AccountDevice& device);
// `shared` is written true only for a folder: a shared file shows as not shared.
void write_file_entry(std::string& out, const FileEntry& entry);
void write_trashed_file(std::string& out, const TrashedFile& item);
// The share-link reply: url, expiresAt, mailError (empty text when none).
void write_link_body(std::string& out, const LinkBody& link);
// The 21 members of DesktopStatus in order.
void write_desktop_status(std::string& out, const DesktopStatus& status);

// A JSON string literal for `text`, quotes included, invalid UTF-8 replaced.
void write_json_string(std::string& out, std::string_view text);

// Convenience wrappers returning the text.
std::string desktop_status_json(const DesktopStatus& status);
std::string file_entries_json(const std::vector<FileEntry>& entries);
std::string trashed_files_json(const std::vector<TrashedFile>& items);

}  // namespace vesperon
