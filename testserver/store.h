// Store: everything the test service keeps, in a data folder that survives restarts.
//
// Metadata lives in SQLite ("store.db", WAL mode) and file contents as blob files under
// "blobs/"; received bytes are staged under "tmp/" and part uploads grow under "uploads/".
// Callers speak in domain verbs (add a file, rename, trash, restore, log in) and get values or a
// Refusal with the status and "error" text a careful service would answer; SQL never leaves this
// module and every statement binds its parameters.
//
// Rules kept here, for the account's own devices (Rights::client):
// - a node that is not writable is never renamed, moved, replaced or deleted ("read only");
//   nothing is created in or moved into a folder that is not writable;
// - names are compared byte for byte; a name taken by a live sibling gives 409, except that
//   making a folder whose name is already a folder answers that folder (so two devices that
//   create the same folder meet in it instead of failing);
// - deleting moves a node and everything below it to the trash in one batch; restore brings
//   the batch back, to the top level when its folder is gone, under a free name when its name
//   was taken meanwhile;
// - the account's revision changes with every change to nodes, notices or the work group.
// Rights::admin (the control interface: "another device or person") skips the read-only rules.
//
// Thread-safety: every member function may be called from any thread; one mutex guards the
// main connection. TreeListing reads through a connection of its own inside one read
// transaction, so a listing of any size streams a consistent snapshot while writes go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/outcome.h"
#include "testserver/sql.h"

namespace vesperon::testserver {

enum class Rights { client, admin };

struct AccountSpec {
  std::string email = "user@example.com";
  std::string password = "password";
  std::string name = "Test User";
  std::string plan = "Pro";
  std::uint64_t quota_bytes = 100ull << 30;
  std::uint32_t max_users = 5;
};

struct Account {
  std::int64_t id = 0;
  std::string email, name, plan;
  std::uint64_t quota_bytes = 0;
  std::uint32_t max_users = 0;
};

struct Node {
  std::string id;
  std::string parent_id;  // empty at the top level
  std::string name;
  std::string kind;  // "file" or "folder"
  std::uint64_t size = 0;
  std::string sha256;  // empty for folders
  std::int64_t updated_at = 0;
  bool shared = false;
  bool writable = true;
  bool preview = false;
  std::optional<std::int64_t> trashed_at;
  std::string blob;  // file name under blobs/, empty for folders

  bool is_folder() const { return kind == "folder"; }
};

struct NodeFlags {
  std::optional<bool> shared, writable, preview;
  std::optional<std::int64_t> updated_at;
};

// Bytes received into a staging file, not yet part of the store.
struct Staged {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Device {
  std::int64_t id = 0;
  std::string kind, label;
  std::int64_t seen_at = 0;
  bool current = false;
};

struct Caller {
  std::int64_t account = 0;
  std::int64_t device = 0;
};

struct LoginResult {
  std::string token;
  Account account;
};

struct Member {
  std::string id, name, email, role;
  bool you = false;
  std::string color;
  std::uint32_t space_percent = 0;
  std::string access_mode;
  bool access_all = false;
  std::vector<std::string> folder_ids;
};

struct MemberChange {
  std::string op;  // "add", "update" or "remove"
  std::string id, name, email, role, access_mode, password;
  bool access_all = false;
  std::vector<std::string> folder_ids;
};

struct GroupFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
};

struct Group {
  std::uint32_t max_users = 0;
  std::vector<Member> members;
  std::vector<GroupFolder> folders;
};

struct Notice {
  std::string folder_id, name, actor;
};

struct TrashItem {
  std::string id, name, kind;
  std::uint64_t size = 0;
  std::int64_t trashed_at = 0;
};

struct Link {
  std::string token;
  std::int64_t expires_at = 0;
  std::optional<std::string> mail_error;
};

struct UploadSession {
  std::string upload_id;
  std::uint64_t total = 0;
  std::string mode;  // "new" or "replace"
  std::string name, parent_id, node_id;
  std::uint64_t stored = 0;  // bytes the service holds for it
  std::filesystem::path file;
};

class TreeListing;

class Store {
 public:
  // Opens or creates the store in `data_dir`.
  static Outcome<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path staging_dir() const { return data_dir_ / "tmp"; }
  std::filesystem::path blob_path(const Node& node) const { return data_dir_ / "blobs" / node.blob; }

  // Accounts and devices.
  Outcome<Account> ensure_account(const AccountSpec& seed);
  std::optional<Account> account(std::int64_t id);
  std::optional<Account> account_by_email(const std::string& email);
  std::optional<Account> first_account();
  Outcome<LoginResult> login(const std::string& email, const std::string& password,
                             const std::string& device_label);
  std::optional<Caller> caller_for_token(const std::string& token);
  void logout(const Caller& caller);
  void revoke_devices(std::int64_t account);
  void add_device(std::int64_t account, const std::string& kind, const std::string& label);

  // Nodes.
  std::optional<Node> node(std::int64_t account, const std::string& id);
  std::optional<Node> node_at_path(std::int64_t account, const std::string& path);
  std::optional<Node> live_child(std::int64_t account, const std::string& parent_id, const std::string& name);
  std::vector<std::pair<Node, std::string>> all_nodes_with_paths(std::int64_t account);
  Outcome<Node> make_folder(std::int64_t account, const std::string& parent_id,
                            const std::string& name, Rights rights);
  Outcome<Node> add_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                         Staged content, Rights rights);
  Outcome<Node> replace_content(std::int64_t account, const std::string& id, Staged content,
                                Rights rights);
  Outcome<Node> rename(std::int64_t account, const std::string& id, const std::string& parent_id,
                       const std::string& name, Rights rights);
  Done trash(std::int64_t account, const std::string& id, Rights rights);
  Outcome<Node> restore(std::int64_t account, const std::string& id);
  Done purge(std::int64_t account, const std::string& id);
  Outcome<Node> set_flags(std::int64_t account, const std::string& id, const NodeFlags& flags);
  std::vector<TrashItem> trash_items(std::int64_t account);
  // Fills `parent_id` with `folders` new folders of `files_per_folder` files each, every file
  // `file_size` bytes of its own content, in one transaction: big trees for benchmarks and
  // tests in seconds. Folder names are `prefix` and a number; refused when one is taken.
  Outcome<std::uint64_t> populate(std::int64_t account, const std::string& parent_id, const std::string& prefix,
                                  std::uint64_t folders, std::uint64_t files_per_folder, std::uint64_t file_size);
  // Checks that a new file may be created (parent, rights, name, room) without creating it.
  Done check_new_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                      std::uint64_t size, Rights rights);
  Done check_replace(std::int64_t account, const std::string& id, std::uint64_t size, Rights rights);

  std::string revision(std::int64_t account);
  std::uint64_t used_bytes(std::int64_t account);

  // Share notices.
  void add_notice(std::int64_t account, const Notice& notice);
  void clear_notices(std::int64_t account);
  std::vector<Notice> notices(std::int64_t account);

  // Work group; the owner is a member with `you` set.
  Group group(std::int64_t account);
  // The password note for the reply, empty when there is none.
  Outcome<std::string> change_group(std::int64_t account, const MemberChange& change);

  // Share links; `mail_error` is set for an address the mail cannot reach.
  Outcome<Link> create_link(std::int64_t account, const std::string& node_id, const std::string& email);
  // The live node a link points to, while the link has not expired.
  std::optional<Node> link_target(const std::string& token);

  // Resumable uploads, keyed by the client's upload id.
  std::optional<UploadSession> upload_session(std::int64_t account, const std::string& upload_id);
  Outcome<UploadSession> begin_upload(std::int64_t account, UploadSession session);
  // Appends a staged part when `offset` is what the session holds; either way answers the
  // stored size afterwards. A part is stored whole or not at all.
  struct PartProgress {
    std::uint64_t stored = 0;
    bool appended = false;
  };
  Outcome<PartProgress> append_part(std::int64_t account, const std::string& upload_id,
                                    std::uint64_t offset, const Staged& part);
  void forget_upload(std::int64_t account, const std::string& upload_id);
  void forget_all_uploads();

  // The release the update endpoint offers, as JSON text; empty when none was published.
  std::string release();
  void set_release(const std::string& json_text);

 private:
  friend class TreeListing;
  explicit Store(std::filesystem::path data_dir);
  void forget_upload_locked(std::int64_t account, const std::string& upload_id);

  std::filesystem::path data_dir_;
  std::mutex mutex_;
  Connection db_;
};

// One tree listing: the header records and then the live nodes, read in one snapshot. The
// snapshot is fixed once open() has returned: later writes never show in what it streams.
class TreeListing {
 public:
  static Outcome<std::unique_ptr<TreeListing>> open(Store& store, const Caller& caller);
  ~TreeListing();

  Account account;
  std::vector<Device> devices;
  std::uint64_t used_bytes = 0;
  Group group;
  std::string revision;
  std::vector<Notice> notices;

  // Adds up to about `budget` bytes worth of nodes to `out`; false once no row is left (or
  // the read failed: see failed()).
  bool next(std::vector<Node>& out, std::size_t budget);
  bool failed() const { return !rows_->done(); }

 private:
  TreeListing() = default;
  Connection db_;
  std::unique_ptr<Statement> rows_;
};

bool valid_name(const std::string& name);
std::int64_t now_ms();

}  // namespace vesperon::testserver
