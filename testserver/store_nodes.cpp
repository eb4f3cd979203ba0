// The store's items: listing, making, moving, replacing, trashing, restoring and flags.
#include "testserver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testserver/digest.h"
#include "testserver/store_rows.h"

namespace vesperon::testserver {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- nodes

std::optional<Node> Store::node(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  return query_node(db_, account, id);
}

std::optional<Node> Store::live_child(std::int64_t account, const std::string& parent_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  return query_live_child(db_, account, parent_id, name);
}

// Walks the path one segment at a time from the top level, looking each segment up as a live child
// of the node found before it. For "a/b", "a" is looked up under the top level and then "b" under
// a's id. Empty segments from leading, trailing or doubled slashes are skipped, so "/a//b/"
// resolves like "a/b". A path with no segment at all, such as "" or "/", leaves `at` unset and
// gives nullopt.
std::optional<Node> Store::node_at_path(std::int64_t account, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string parent;
  std::optional<Node> at;
  std::size_t start = 0;
  // Uses `<=` so that the last segment, which has no slash after it, is still read. For "a/b",
  // start moves 0, 2, 4, and the loop stops once start passes the size of 3.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Only live children match, so a path that runs through a trashed folder finds nothing.
    at = query_live_child(db_, account, parent, part);
    if (!at) return std::nullopt;
    parent = at->id;
  }
  return at;
}

// Loads every node of the account, trashed ones included, in seq order. It then builds each path
// by climbing parent links through an index from id to position, all under one lock so the paths
// come from one state.
std::vector<std::pair<Node, std::string>> Store::all_nodes_with_paths(std::int64_t account) {
  std::lock_guard lock(mutex_);
  Statement q(db_, select_nodes("WHERE account = ?1 ORDER BY seq").c_str());
  q.bind(1, account);
  std::vector<Node> nodes;
  std::map<std::string, std::size_t> index;
  while (q.step()) {
    // Keyed by the row's first column, which the parent lookups below use as the node id.
    index[q.text(0)] = nodes.size();
    nodes.push_back(read_node(q));
  }
  std::vector<std::pair<Node, std::string>> out;
  for (const auto& n : nodes) {
    std::string path = n.name;
    std::string at = n.parent_id;
    // For a file "c" in folder "b" under top-level "a", the climb gives "b/c" and then "a/b/c".
    // The depth cap bounds the climb if parent links ever loop. A parent missing from the index
    // stops the climb, so the path starts at the highest node found.
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      auto it = index.find(at);
      if (it == index.end()) break;
      path = nodes[it->second].name + "/" + path;
      at = nodes[it->second].parent_id;
    }
    out.emplace_back(n, path);
  }
  return out;
}

namespace {

// The folder a new item goes into: the top level, or a live folder the caller may write to.
Done check_target_folder(const Connection& db, std::int64_t account, const std::string& parent_id, Rights rights) {
  // An empty parent means the top level, which is always a valid target.
  if (parent_id.empty()) return done();
  auto parent = query_node(db, account, parent_id);
  // A missing id, a trashed folder or a file all give folder_not_found.
  if (!is_live_folder(parent)) return folder_not_found;
  // Only client callers are held to the folder's writable flag.
  if (rights == Rights::client && !parent->writable) return folder_read_only;
  return done();
}

}  // namespace

Outcome<Node> Store::make_folder(std::int64_t account, const std::string& parent_id, const std::string& name,
                                 Rights rights) {
  // The name is checked before taking the lock because the check needs no store state.
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok.refusal();
  // An existing live folder of that name is answered as it is, without a write or a revision bump.
  // A file of that name is refused with name_taken.
  if (auto existing = query_live_child(db_, account, parent_id, name)) {
    if (existing->is_folder()) return *existing;
    return name_taken;
  }
  Node n;
  n.id = random_text(20);
  n.parent_id = parent_id;
  n.name = name;
  n.kind = "folder";
  n.updated_at = now_ms();
  // New folders always start with size 0, no digest or blob, writable, and neither shared nor
  // previewable.
  Statement i(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                   "writable, preview) VALUES(?1, ?2, ?3, ?4, 'folder', 0, NULL, NULL, ?5, 0, 1, 0)");
  i.bind(1, n.id).bind(2, account).bind(3, parent_id).bind(4, name).bind(5, n.updated_at);
  // The revision bump is part of the same transaction, so the new row and the new revision commit
  // together or not at all.
  if (!i.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return n;
}

// Runs without a transaction, so its answer can be stale once the lock is released. add_file
// therefore checks folder and name again under the lock. The quota test refuses only what would
// exceed it: with a quota of 100 and 90 used, a size of 10 passes and 11 gives no_room.
Done Store::check_new_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                           std::uint64_t size, Rights rights) {
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok;
  if (query_live_child(db_, account, parent_id, name)) return name_taken;
  auto acc = query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
  if (!acc) return not_found;
  if (query_used(db_, account) + size > acc->quota_bytes) return no_room;
  return done();
}

// Counts the file's current size as freed. Example: a quota of 120 with 95 used, this file being
// 20 of them, accepts new content up to 45 bytes (95 + 45 ≤ 120 + 20).
Done Store::check_replace(std::int64_t account, const std::string& id, std::uint64_t size, Rights rights) {
  std::lock_guard lock(mutex_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (n->is_folder()) return Refusal{400, "A folder has no content to replace"};
  if (rights == Rights::client && !n->writable) return item_read_only;
  auto acc = query_account(db_, "WHERE id = ?1", [&](Statement& s) { s.bind(1, account); });
  if (!acc) return not_found;
  if (query_used(db_, account) + size > acc->quota_bytes + n->size) return no_room;
  return done();
}

// The staged file is consumed on every path. Each refusal removes it, and success moves it into
// blobs/. The first check takes and releases the lock itself, which is why the lock is taken only
// afterwards.
Outcome<Node> Store::add_file(std::int64_t account, const std::string& parent_id, const std::string& name,
                              Staged content, Rights rights) {
  auto discard = [&] { remove_file_quietly(content.path); };
  if (auto ok = check_new_file(account, parent_id, name, content.size, rights); !ok) {
    discard();
    return ok.refusal();
  }
  Node n;
  n.id = random_text(20);
  n.parent_id = parent_id;
  n.name = name;
  n.kind = "file";
  n.size = content.size;
  n.sha256 = content.sha256;
  n.updated_at = now_ms();
  n.preview = previewable(name);
  // The blob gets a random name of its own, unrelated to the node id.
  n.blob = random_text(24);

  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) {
    discard();
    return database_failure(db_);
  }
  // Checked again under the lock: another request may have taken the name meanwhile.
  if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) {
    discard();
    return ok.refusal();
  }
  if (query_live_child(db_, account, parent_id, name)) {
    discard();
    return name_taken;
  }
  std::error_code ec;
  // The blob is moved into place before the row is inserted. If the database work then fails, the
  // moved blob is removed again, so no row is left without its blob.
  fs::rename(content.path, data_dir_ / "blobs" / n.blob, ec);
  if (ec) {
    discard();
    return Refusal{500, "The file could not be kept: " + ec.message()};
  }
  Statement i(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                   "writable, preview) VALUES(?1, ?2, ?3, ?4, 'file', ?5, ?6, ?7, ?8, 0, 1, ?9)");
  i.bind(1, n.id).bind(2, account).bind(3, parent_id).bind(4, name).bind(5, static_cast<std::int64_t>(n.size));
  i.bind(6, n.sha256).bind(7, n.blob).bind(8, n.updated_at).bind(9, std::int64_t{n.preview});
  // Used bytes and the revision change in the same transaction as the insert.
  if (!i.run() || !add_used(db_, account, static_cast<std::int64_t>(n.size)) || !bump_revision(db_, account) ||
      !tx.commit()) {
    remove_file_quietly(data_dir_ / "blobs" / n.blob);
    return database_failure(db_);
  }
  return n;
}

// Follows add_file's pattern: a check without the lock, then the same conditions again inside the
// transaction.
Outcome<Node> Store::replace_content(std::int64_t account, const std::string& id, Staged content, Rights rights) {
  auto discard = [&] { remove_file_quietly(content.path); };
  if (auto ok = check_replace(account, id, content.size, rights); !ok) {
    discard();
    return ok.refusal();
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto n = query_node(db_, account, id);
  // Under the lock, any condition that no longer holds (gone, trashed, a folder, read only) is
  // answered as not_found, unless the transaction itself failed.
  if (!tx.ok() || !n || n->trashed_at || n->is_folder() || (rights == Rights::client && !n->writable)) {
    discard();
    return tx.ok() ? not_found : database_failure(db_);
  }
  // The old blob is kept until the commit succeeds, so a failed update leaves the node reading its
  // old content.
  const std::string old_blob = n->blob;
  const auto old_size = static_cast<std::int64_t>(n->size);
  // New content always gets a new blob name rather than overwriting the old file.
  n->blob = random_text(24);
  n->size = content.size;
  n->sha256 = content.sha256;
  n->updated_at = now_ms();
  std::error_code ec;
  fs::rename(content.path, data_dir_ / "blobs" / n->blob, ec);
  if (ec) {
    discard();
    return Refusal{500, "The file could not be kept: " + ec.message()};
  }
  Statement u(db_, "UPDATE node SET size = ?3, sha256 = ?4, blob = ?5, updated_at = ?6 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, static_cast<std::int64_t>(n->size)).bind(4, n->sha256).bind(5, n->blob);
  u.bind(6, n->updated_at);
  // Used bytes change by the difference only. Replacing 30 bytes with 10 adds -20.
  if (!u.run() || !add_used(db_, account, static_cast<std::int64_t>(n->size) - old_size) ||
      !bump_revision(db_, account) || !tx.commit()) {
    remove_file_quietly(data_dir_ / "blobs" / n->blob);
    return database_failure(db_);
  }
  // A download that already opened the old blob keeps reading it; unlinking is safe.
  if (!old_blob.empty()) remove_file_quietly(data_dir_ / "blobs" / old_blob);
  return *n;
}

// Serves both renaming and moving. When only the name changes, the target folder is not checked
// again.
Outcome<Node> Store::rename(std::int64_t account, const std::string& id, const std::string& parent_id,
                            const std::string& name, Rights rights) {
  if (!valid_name(name)) return bad_name;
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (rights == Rights::client && !n->writable) return item_read_only;
  // An unchanged parent and name answer the node without writing or bumping the revision, but only
  // after the read-only check.
  if (n->parent_id == parent_id && n->name == name) return *n;
  if (parent_id != n->parent_id) {
    if (auto ok = check_target_folder(db_, account, parent_id, rights); !ok) return ok.refusal();
    // A folder cannot go below itself.
    std::string at = parent_id;
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      if (at == id) return Refusal{400, "A folder cannot be moved into itself"};
      auto up = query_node(db_, account, at);
      // An ancestor that cannot be found ends the climb, and the move is allowed.
      if (!up) break;
      at = up->parent_id;
    }
  }
  // Only a live sibling other than the node itself blocks the name.
  if (auto other = query_live_child(db_, account, parent_id, name); other && other->id != id) return name_taken;
  Statement u(db_, "UPDATE node SET parent = ?3, name = ?4 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, parent_id).bind(4, name);
  if (!u.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  n->parent_id = parent_id;
  n->name = name;
  return *n;
}

// Trashes the node and its live descendants as one batch, or none of them. Every row gets the same
// trashed_at and a trash_root set to the id of the node the caller trashed. restore and purge find
// the batch by that mark, and trash_items lists only its root.
Done Store::trash(std::int64_t account, const std::string& id, Rights rights) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || n->trashed_at) return not_found;
  if (rights == Rights::client && !n->writable) return item_read_only;
  // Only live descendants join the batch, so items trashed on their own earlier keep their own
  // trash_root.
  auto below = n->is_folder() ? live_descendants(db_, account, id) : std::vector<Node>{};
  if (rights == Rights::client)
    for (const auto& d : below)
      if (!d.writable) return Refusal{403, "This folder holds items that are read only"};
  const auto now = now_ms();
  Statement u(db_, "UPDATE node SET trashed_at = ?3, trash_root = ?4 WHERE account = ?1 AND id = ?2");
  below.push_back(*n);
  for (const auto& d : below) {
    u.reset();
    u.bind(1, account).bind(2, d.id).bind(3, now).bind(4, id);
    if (!u.run()) return database_failure(db_);
  }
  if (!bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return done();
}

// Takes no Rights, so restoring is never refused for read-only items.
Outcome<Node> Store::restore(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n || !n->trashed_at) return Refusal{404, "The item is not in the trash"};
  std::string root;
  {
    Statement q(db_, "SELECT trash_root FROM node WHERE account = ?1 AND id = ?2");
    q.bind(1, account).bind(2, id);
    if (q.step()) root = q.text(0);
  }
  // The item and what went to the trash with it below it.
  std::vector<std::string> batch{id};
  // Collects the batch breadth first. It takes children of nodes already collected that carry the
  // same trash_root, so items trashed separately before stay in the trash.
  Statement kids(db_, "SELECT id FROM node WHERE account = ?1 AND parent = ?2 AND trash_root = ?3");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    kids.reset();
    kids.bind(1, account).bind(2, batch[i]).bind(3, root);
    while (kids.step()) batch.push_back(kids.text(0));
  }
  std::string parent = n->parent_id;
  // A parent that is missing, trashed or not a folder sends the item to the top level.
  if (!parent.empty() && !is_live_folder(query_node(db_, account, parent))) parent.clear();
  std::string name = n->name;
  // While the name is held by a live sibling, it tries numbered variants of the original name from
  // 2 upwards until one is free.
  for (int number = 2; query_live_child(db_, account, parent, name); ++number) name = numbered_name(n->name, number);

  // Only the restored item itself is moved or renamed. The rest of the batch keeps its parent
  // links, which point into the batch.
  Statement top(db_, "UPDATE node SET parent = ?3, name = ?4 WHERE account = ?1 AND id = ?2");
  top.bind(1, account).bind(2, id).bind(3, parent).bind(4, name);
  if (!top.run()) return database_failure(db_);
  Statement u(db_, "UPDATE node SET trashed_at = NULL, trash_root = NULL WHERE account = ?1 AND id = ?2");
  for (const auto& item : batch) {
    u.reset();
    u.bind(1, account).bind(2, item);
    if (!u.run()) return database_failure(db_);
  }
  if (!bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  n->parent_id = parent;
  n->name = name;
  n->trashed_at.reset();
  return *n;
}

// Deletes rows for good, from any state, with no rights check. Blob files are removed only after
// the commit succeeds, so a failed purge leaves every blob its rows still need.
Done Store::purge(std::int64_t account, const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n) return not_found;
  // What lies below it in the same state: live items with a live node, its trash batch with a
  // trashed one. Items trashed on their own earlier stay in the trash.
  std::string root;
  // A live node leaves root empty, which makes the query below follow live children. A trashed
  // node follows only its own batch.
  if (n->trashed_at) {
    Statement r(db_, "SELECT trash_root FROM node WHERE account = ?1 AND id = ?2");
    r.bind(1, account).bind(2, id);
    if (r.step()) root = r.text(0);
  }
  std::vector<Node> all{*n};
  Statement q(db_, select_nodes("WHERE account = ?1 AND parent = ?2 AND "
                                "((?3 = '' AND trashed_at IS NULL) OR trash_root = ?3)").c_str());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Only folders can have children, so files are not queried.
    if (!all[i].is_folder()) continue;
    q.reset();
    q.bind(1, account).bind(2, all[i].id).bind(3, root);
    while (q.step()) all.push_back(read_node(q));
  }
  Statement d(db_, "DELETE FROM node WHERE account = ?1 AND id = ?2");
  std::int64_t freed = 0;
  for (const auto& item : all) {
    d.reset();
    d.bind(1, account).bind(2, item.id);
    if (!d.run()) return database_failure(db_);
    // Only file sizes count. A folder holding files of 10 and 5 bytes frees 15.
    if (!item.is_folder()) freed += static_cast<std::int64_t>(item.size);
  }
  if (!add_used(db_, account, -freed) || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  for (const auto& item : all)
    if (!item.blob.empty()) remove_file_quietly(data_dir_ / "blobs" / item.blob);
  return done();
}

// Has no rights check and also applies to trashed nodes. Flags left unset keep their stored value,
// because the node is read first and all four columns are written back.
Outcome<Node> Store::set_flags(std::int64_t account, const std::string& id, const NodeFlags& flags) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  auto n = query_node(db_, account, id);
  if (!n) return not_found;
  if (flags.shared) n->shared = *flags.shared;
  if (flags.writable) n->writable = *flags.writable;
  if (flags.preview) n->preview = *flags.preview;
  if (flags.updated_at) n->updated_at = *flags.updated_at;
  Statement u(db_, "UPDATE node SET shared = ?3, writable = ?4, preview = ?5, updated_at = ?6 WHERE account = ?1 AND id = ?2");
  u.bind(1, account).bind(2, id).bind(3, std::int64_t{n->shared}).bind(4, std::int64_t{n->writable});
  u.bind(5, std::int64_t{n->preview}).bind(6, n->updated_at);
  if (!u.run() || !bump_revision(db_, account) || !tx.commit()) return database_failure(db_);
  return *n;
}

// Checks the target with admin rights, so read-only folders can be filled. Folders are named
// "<prefix> 1", "<prefix> 2", and so on, and files "file 1.txt", "file 2.txt", and so on. The
// answer counts folders and files together: 3 folders of 4 files give 15.
Outcome<std::uint64_t> Store::populate(std::int64_t account, const std::string& parent_id, const std::string& prefix,
                                       std::uint64_t folders, std::uint64_t files_per_folder, std::uint64_t file_size) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.ok()) return database_failure(db_);
  if (auto ok = check_target_folder(db_, account, parent_id, Rights::admin); !ok) return ok.refusal();
  Statement insert(db_, "INSERT INTO node(id, account, parent, name, kind, size, sha256, blob, updated_at, shared, "
                        "writable, preview) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 1, 0)");
  std::vector<std::string> blobs;
  // Rows that are never committed leave no trace, but written blob files do, so every early return
  // removes the blobs written so far.
  auto undo = [&] {
    for (const auto& blob : blobs) remove_file_quietly(data_dir_ / "blobs" / blob);
  };
  const auto now = now_ms();
  std::uint64_t made = 0;
  std::string content;
  for (std::uint64_t f = 0; f < folders; ++f) {
    const std::string folder_id = random_text(20);
    const std::string folder_name = prefix + " " + std::to_string(f + 1);
    // A taken folder name stops the run partway. Nothing is committed and the blobs written so far
    // are removed.
    if (query_live_child(db_, account, parent_id, folder_name)) {
      undo();
      return name_taken;
    }
    insert.reset();
    insert.bind(1, folder_id).bind(2, account).bind(3, parent_id).bind(4, folder_name).bind(5, "folder");
    insert.bind(6, std::int64_t{0}).bind_null(7).bind_null(8).bind(9, now);
    if (!insert.run()) {
      undo();
      return database_failure(db_);
    }
    ++made;
    for (std::uint64_t i = 0; i < files_per_folder; ++i) {
      const std::string name = "file " + std::to_string(i + 1) + ".txt";
      content.clear();
      const std::string seed = folder_id + "/" + name + "\n";
      while (content.size() < file_size) content += seed;
      content.resize(file_size);
      Node n;
      n.blob = random_text(24);
      const auto path = data_dir_ / "blobs" / n.blob;
      // O_EXCL makes the open fail on an existing name instead of writing into it.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (fd >= 0) ::close(fd);
      // The name is recorded before the write result is checked, so undo also covers a partly
      // written file.
      blobs.push_back(n.blob);
      if (!written) {
        undo();
        return Refusal{500, "Cannot write a file of the tree"};
      }
      insert.reset();
      insert.bind(1, random_text(20)).bind(2, account).bind(3, folder_id).bind(4, name).bind(5, "file");
      insert.bind(6, static_cast<std::int64_t>(file_size)).bind(7, sha256_hex(content)).bind(8, n.blob).bind(9, now);
      if (!insert.run()) {
        undo();
        return database_failure(db_);
      }
      ++made;
    }
  }
  // Only files add to used bytes: 3 folders of 4 files of 1000 bytes add 12000.
  if (!add_used(db_, account, static_cast<std::int64_t>(folders * files_per_folder * file_size)) ||
      !bump_revision(db_, account) || !tx.commit()) {
    undo();
    return database_failure(db_);
  }
  return made;
}

std::vector<TrashItem> Store::trash_items(std::int64_t account) {
  std::lock_guard lock(mutex_);
  // Lists only batch roots (trash_root = id), newest first, with seq breaking ties between items
  // trashed in the same millisecond.
  Statement q(db_, "SELECT id, name, kind, size, trashed_at FROM node WHERE account = ?1 AND trashed_at IS NOT NULL "
                   "AND trash_root = id ORDER BY trashed_at DESC, seq DESC");
  q.bind(1, account);
  std::vector<TrashItem> out;
  while (q.step())
    out.push_back(TrashItem{q.text(0), q.text(1), q.text(2), static_cast<std::uint64_t>(q.integer(3)), q.integer(4)});
  return out;
}

// Reads under the lock, so it never sees a write that is halfway done on the main connection.
std::string Store::revision(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_revision(db_, account);
}

std::uint64_t Store::used_bytes(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return query_used(db_, account);
}

}  // namespace vesperon::testserver
