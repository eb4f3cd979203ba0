/*
 * Serves the page's file and work-group commands by making one request each to the service. Every
 * body first reads the device token, then builds its own client and makes one service call; any
 * failure is returned at once, unchanged. list_files_body reads the remote tree, maps each node to
 * a path under the sync folder and checks whether that path exists here. The *_command functions
 * take their keys from CommandArgs, call the matching body and turn its record into JSON text. A
 * restore asks the shell for a sync run, but only after the service has accepted it.
 */
#include "app/file_commands.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "cloud/web_json.h"
#include "platform/utf8.h"
#include "sync/path_map.h"

namespace vesperon {

namespace {

// The time bound for the tree request, handed to fetch_tree.
constexpr std::chrono::seconds kTreeTimeout{45};

// Where a node lies on this computer: the sync folder, "/" and the node's relative path.
std::string local_path(const std::string& folder, const std::string* rel_path) {
  // A node with no mapped path, or an empty one, points at the sync folder itself. For example,
  // folder "/home/u/Vesperon" with "docs/a.txt" gives "/home/u/Vesperon/docs/a.txt", and a folder
  // already ending in '/' gets no second slash.
  if (rel_path == nullptr || rel_path->empty()) return folder;
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += *rel_path;
  return path;
}

// The file system can report on the path: it exists, as whatever kind, a link followed.
bool exists_here(const std::string& path) {
  // stat follows links, and any failure (missing, no permission) reads as not present.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<std::vector<FileEntry>> list_files_body() {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  HttpClient client = api_client();
  auto tree = fetch_tree(client, *token, kTreeTimeout);
  if (!tree) return std::move(tree).take_error();

  // The mapping is built before the loop below moves the nodes' strings out, because it reads
  // them.
  const MappedTree mapped = map_remote_paths(tree->nodes);
  auto folder = sync_folder_path();
  if (!folder) return std::move(folder).take_error();
  // The native bytes are kept for stat, and only the text given to the page is made lossy UTF-8.
  const std::string& folder_bytes = folder->native();

  std::vector<FileEntry> entries;
  entries.reserve(tree->nodes.size());
  // Nodes are taken by non-const reference so their strings can be moved into the entries. node.id
  // is looked up before it is moved, and the tree is not read after the loop.
  for (RemoteNode& node : tree->nodes) {
    const auto found = mapped.paths.find(node.id);
    const std::string path =
        local_path(folder_bytes, found == mapped.paths.end() ? nullptr : &found->second);
    FileEntry entry;
    entry.present = exists_here(path);
    entry.localPath = lossy_utf8(path);
    // A shared flag on anything whose kind is not exactly "folder" is dropped.
    entry.shared = node.shared && node.kind == "folder";
    entry.id = std::move(node.id);
    entry.parentId = std::move(node.parentId);
    entry.name = std::move(node.name);
    entry.kind = std::move(node.kind);
    entry.size = node.size;
    entry.updatedAt = node.updatedAt;
    entry.preview = node.preview;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<TrashedFile>> list_trash_body() {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  HttpClient client = api_client();
  auto trash = fetch_trash(client, *token);
  if (!trash) return std::move(trash).take_error();
  return std::move(trash->items);
}

Status restore_trash_body(const std::string& id, const std::function<void()>& request_sync) {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  HttpClient client = api_client();
  Status restored = restore_item(client, *token, id);
  if (!restored) return restored;
  // A failed restore returns its error without asking for a sync.
  request_sync();
  return {};
}

Result<LinkBody> file_link_body(const std::string& id, const std::string& email) {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  HttpClient client = api_client();
  auto link = request_share_link(client, *token, id, email);
  if (!link) return std::move(link).take_error();
  // An absent mailError becomes the empty text, so the reply always carries one.
  if (!link->mailError) link->mailError = std::string();
  return std::move(link).value();
}

nlohmann::json member_change(const MemberForm& form) {
  // The id is trimmed only to choose the op and is sent untrimmed, so an id of " " gives "add"
  // with id " ".
  const bool known = !trim_white_space(form.id).empty();
  // accessAll is true exactly when accessMode is "files"; "folders" gives false, with folderIds
  // still sent as given.
  return nlohmann::json{
      {"action", "group"},
      {"op", known ? "update" : "add"},
      {"id", form.id},
      {"name", form.name},
      {"email", form.email},
      {"role", form.role},
      {"accessMode", form.accessMode},
      {"accessAll", form.accessMode == "files"},
      {"folderIds", form.folderIds},
      {"password", form.password},
  };
}

Result<DesktopStatus> save_member_body(const MemberForm& form) {
  return post_group_action(member_change(form));
}

Result<DesktopStatus> remove_member_body(const std::string& id) {
  return post_group_action(nlohmann::json{{"action", "group"}, {"op", "remove"}, {"id", id}});
}

Result<std::string> list_files_command(const CommandArgs&, AppHandle&) {
  auto entries = list_files_body();
  if (!entries) return std::move(entries).take_error();
  return file_entries_json(*entries);
}

Result<std::string> list_trash_command(const CommandArgs&, AppHandle&) {
  auto items = list_trash_body();
  if (!items) return std::move(items).take_error();
  return trashed_files_json(*items);
}

Result<std::string> restore_trash_command(const CommandArgs& args, AppHandle& app) {
  // The run asked for after a restore does not count as the user's "Sync now".
  Status restored = restore_trash_body(args.text("id"), [&app] { app.request_sync(false); });
  if (!restored) return std::move(restored).take_error();
  // A success answers JSON null, since there is no record to return.
  return std::string("null");
}

Result<std::string> file_link_command(const CommandArgs& args, AppHandle&) {
  auto link = file_link_body(args.text("id"), args.text("email"));
  if (!link) return std::move(link).take_error();
  std::string out;
  write_link_body(out, *link);
  return out;
}

Result<std::string> save_member_command(const CommandArgs& args, AppHandle&) {
  MemberForm form;
  form.id = args.text("id");
  form.name = args.text("name");
  form.email = args.text("email");
  form.role = args.text("role");
  form.accessMode = args.text("accessMode");
  form.folderIds = args.texts("folderIds");
  form.password = args.text("password");
  auto status = save_member_body(form);
  if (!status) return std::move(status).take_error();
  return desktop_status_json(*status);
}

Result<std::string> remove_member_command(const CommandArgs& args, AppHandle&) {
  auto status = remove_member_body(args.text("id"));
  if (!status) return std::move(status).take_error();
  return desktop_status_json(*status);
}

}  // namespace vesperon
