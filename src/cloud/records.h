// The service's reply records and the records sent to the web page.
//
// Plain values that own their texts and lists. Field order is the declaration order of the
// wire records: the array form of a reply lists values in this order, and the page writers
// emit members in this order. Reading lives in reply_reader.h, writing in web_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesperon {

struct UserBody {
  std::string name;
  std::string email;
  std::string plan;
  bool operator==(const UserBody&) const = default;
};

struct AccountDevice {
  std::string kind;
  std::string label;
  std::int64_t seenAt = 0;
  bool current = false;
  bool operator==(const AccountDevice&) const = default;
};

struct SpaceInfo {
  std::uint64_t usedBytes = 0;
  std::uint64_t quotaBytes = 0;
  bool operator==(const SpaceInfo&) const = default;
};

struct GroupMember {
  std::string id;
  std::string name;
  std::string email;
  std::string role;
  bool you = false;
  std::string color;
  std::uint32_t spacePercent = 0;
  std::string accessMode;
  bool accessAll = false;
  std::vector<std::string> folderIds;
  bool operator==(const GroupMember&) const = default;
};

struct GroupFolder {
  std::string id;
  std::optional<std::string> parentId;
  std::string name;
  bool operator==(const GroupFolder&) const = default;
};

struct WorkGroup {
  std::uint32_t maxUsers = 0;
  std::vector<GroupMember> members;
  std::vector<GroupFolder> folders;
  bool operator==(const WorkGroup&) const = default;
};

struct GroupReply {
  SpaceInfo space;
  WorkGroup group;
  std::string password_note;
  bool operator==(const GroupReply&) const = default;
};

struct LinkBody {
  std::string url;
  std::int64_t expiresAt = 0;
  std::optional<std::string> mailError;
  bool operator==(const LinkBody&) const = default;
};

struct TrashedFile {
  std::string id;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::int64_t trashedAt = 0;
  bool operator==(const TrashedFile&) const = default;
};

struct TrashBody {
  std::vector<TrashedFile> items;
  bool operator==(const TrashBody&) const = default;
};

struct RemoteNode {
  std::string id;
  std::optional<std::string> parentId;
  std::string name;
  std::string kind;  // "file" or "folder"; anything else is neither
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::int64_t updatedAt = 0;
  bool shared = false;
  bool writable = true;
  bool preview = false;
  bool operator==(const RemoteNode&) const = default;
};

struct ShareNotice {
  std::string folderId;
  std::string name;
  std::string actor;
  bool operator==(const ShareNotice&) const = default;
};

struct LoginBody {
  std::string token;
  UserBody user;
  bool operator==(const LoginBody&) const = default;
};

struct TreeBody {
  UserBody user;
  std::vector<RemoteNode> nodes;
  std::vector<AccountDevice> devices;
  SpaceInfo space;
  WorkGroup group;
  std::string revision;
  std::vector<ShareNotice> notices;
  bool operator==(const TreeBody&) const = default;
};

struct NodeWrap {
  RemoteNode node;
  bool operator==(const NodeWrap&) const = default;
};

struct PeekBody {
  std::string revision;
  std::vector<ShareNotice> notices;
  bool operator==(const PeekBody&) const = default;
};

struct PartReply {
  std::uint64_t offset = 0;
  bool done = false;
  std::optional<RemoteNode> node;
  bool operator==(const PartReply&) const = default;
};

struct ReleaseBody {
  std::string version;
  std::string title;
  std::vector<std::string> notes;
  std::string url;
  std::string windowsVersion;
  std::string windowsTitle;
  std::vector<std::string> windowsNotes;
  std::string windowsUrl;
  bool operator==(const ReleaseBody&) const = default;
};

// Records made by the program for the page only.

struct FileEntry {
  std::string id;
  std::optional<std::string> parentId;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::int64_t updatedAt = 0;
  std::string localPath;
  bool present = false;
  bool shared = false;
  bool preview = false;
  bool operator==(const FileEntry&) const = default;
};

// The process-wide status as the page and the tray see it. Member order is the JSON order.
struct DesktopStatus {
  bool signedIn = false;
  std::string email;
  std::string name;
  std::string plan;
  std::string phase;
  std::string message;
  std::uint32_t pending = 0;
  std::string active;
  std::vector<std::string> errors;
  std::vector<std::string> done;
  std::string folder;
  std::vector<AccountDevice> devices;
  std::uint64_t usedBytes = 0;
  std::uint64_t quotaBytes = 0;
  std::uint32_t maxUsers = 0;
  std::vector<GroupMember> members;
  std::vector<GroupFolder> folders;
  std::string passwordNote;
  std::string notice;
  std::string shareNotice;
  std::uint8_t progress = 0;
  // Items the sync runs transferred, moved or deleted since the program started, and runs that
  // met a new revision of the cloud's tree. Deletions and such revisions leave no name in
  // `done`, so the page watches this to know what My files lists may have changed.
  std::uint64_t changes = 0;
  bool operator==(const DesktopStatus&) const = default;
};

}  // namespace vesperon
