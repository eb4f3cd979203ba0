// The control interface: changes to the store as another device or person makes them, faults,
// the request log. Reached as POST (or GET) /control/<op> with a JSON object, or in-process via
// Service::control(op, args). Every op that acts on an account takes "account" (an e-mail;
// default: the first account). Items are named by "id" or by "path" ("Docs/a.txt", "/" between
// names). Content is "content" (text), "contentBase64", or "size" (that many pattern bytes,
// varied by "seed"). Flags: "shared", "writable", "preview" (bools), "updatedAt" (ms). With
// "actor", a change also leaves a share notice naming the item, in its nearest shared folder.
//
//   state                               -> {origin, account:{name,email,plan}, revision, usedBytes}
//   nodes                               -> {nodes:[node + path + trashed]} (trash included)
//   file    {path|parentId+name, content..., flags, actor}  create or give new content -> {node}
//   folder  {path, flags}               make it and missing parents -> {node}
//   edit    {id|path, content..., actor}                                 -> {node}
//   rename  {id|path, name?, parentId?|parentPath?, actor?}  (also "move") -> {node}
//   delete  {id|path, purge?, actor?}   to the trash, or gone for good   -> {}
//   restore {id}                                                         -> {node}
//   mark    {id|path, flags}                                             -> {node}
//   populate {parentPath?, prefix?, folders, files, size?}  many folders of many files in one
//            go ("prefix N"/"file M.txt", each file `size` bytes of its own) -> {nodes: count}
//   notice  {folderId?, name?, actor?}; clear-notices                    -> {}
//   release {version, title, notes, ...} or {raw: text}   offer on the update endpoint -> {}
//   installer {name, content|contentBase64}  a file the site serves at /downloads/<name>
//            (request name "installer" for faults and the log) -> {url}
//   fault   {kind, match, count, ...} (see faults.h) -> {number}; faults -> {faults:[...]};
//   clear-faults
//   let-go                              ends every delay under way and skips those to come,
//                                       until the next clear-faults -> {}
//   log -> {requests:[...]}; clear-log
//   forget-upload {uploadId?}           forget one upload session, or all
//   account {email, password, name, plan, quotaBytes, maxUsers}  make or update -> {account}
//   revoke                              sign out every device of the account (tokens dropped)
//   device  {kind, label}               list one more device (without a token)

#include <algorithm>
#include <map>

#include "testserver/service_impl.h"
#include "testserver/staging.h"
#include "testserver/wire.h"

namespace vesperon::testserver {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Gives the value only when the key holds a JSON string. A missing key and a key of any other type
// (a number given as "id", say) both count as absent, so callers fall through to their next option
// or refusal.
std::optional<std::string> text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number >= 0, whether the JSON came parsed (unsigned) or built in C++ (signed).
std::optional<std::uint64_t> count_value(const json& value) {
  // Negative or fractional numbers, strings and booleans all yield none, and callers turn that
  // into a 400 refusal.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Accepts both the standard and the URL-safe alphabet ("+" or "-" for 62, "/" or "_" for 63).
// Padding and line breaks are skipped wherever they appear, and any other character gives none.
std::optional<std::string> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  // Bits pile up six per character, and a byte leaves as soon as eight are waiting. Four
  // characters give 24 bits and three bytes; two characters give 12 bits, one byte and four
  // leftover bits that are dropped at the end. Older bits shifted past the top of `buffer` were
  // already emitted, and the 0xFF mask reads only the next eight.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Holds the context of one control op: the service, its store, the request's JSON object and the
// account id already resolved by Service::Impl::control. Each op method reads its own keys from
// `args` and answers an Outcome that is either the JSON reply or a Refusal with an HTTP status.
struct Control {
  Service::Impl& service;
  Store& store;
  const json& args;
  std::int64_t account;

  static Refusal bad(const std::string& what) { return Refusal{400, what}; }

  // "id" wins over "path" when both are given. Either lookup that finds nothing is a 404, and
  // naming neither is a 400.
  Outcome<Node> target() {
    if (auto id = text_arg(args, "id")) {
      auto node = store.node(account, *id);
      if (!node) return Refusal{404, "No item has the id " + *id};
      return *node;
    }
    if (auto path = text_arg(args, "path")) {
      auto node = store.node_at_path(account, *path);
      if (!node) return Refusal{404, "Nothing lives at " + *path};
      return *node;
    }
    return bad("Name the item by \"id\" or \"path\"");
  }

  // Gives one of three answers: none when the request names no content (file() then stages an
  // empty file and edit() refuses), a refusal for malformed Base64 or size, or the staged bytes.
  // When several keys are given, "content" wins, then "contentBase64", then "size".
  std::optional<Outcome<Staged>> content() {
    const auto dir = store.staging_dir();
    if (auto text = text_arg(args, "content")) return stage_bytes(dir, *text);
    if (auto encoded = text_arg(args, "contentBase64")) {
      auto bytes = base64_decode(*encoded);
      if (!bytes) return Outcome<Staged>(bad("\"contentBase64\" is not Base64"));
      return stage_bytes(dir, *bytes);
    }
    const auto size = args.find("size");
    if (size != args.end()) {
      const auto bytes = count_value(*size);
      if (!bytes) return Outcome<Staged>(bad("\"size\" is a whole number"));
      // Without "seed" the pattern uses the fixed text "seed", so two calls with the same size and
      // no seed stage the same bytes.
      return stage_pattern(dir, *bytes, text_arg(args, "seed").value_or("seed"));
    }
    return std::nullopt;
  }

  // Checks types as well as reading values: a non-boolean flag or a non-integer "updatedAt"
  // refuses the whole call. Keys that are absent stay at NodeFlags' defaults.
  Outcome<NodeFlags> flags() {
    NodeFlags f;
    for (auto [key, slot] : {std::pair{"shared", &f.shared}, std::pair{"writable", &f.writable},
                             std::pair{"preview", &f.preview}}) {
      const auto it = args.find(key);
      if (it == args.end()) continue;
      if (!it->is_boolean()) return bad(std::string("\"") + key + "\" is true or false");
      *slot = it->get<bool>();
    }
    const auto at = args.find("updatedAt");
    if (at != args.end()) {
      if (!at->is_number_integer()) return bad("\"updatedAt\" is a whole number");
      f.updated_at = at->get<std::int64_t>();
    }
    return f;
  }

  static bool any(const NodeFlags& f) { return f.shared || f.writable || f.preview || f.updated_at; }

  // Flags are applied only when any() sees something set, so a request carrying only false flags
  // returns the node unchanged. A malformed flag still refuses before set_flags is called.
  Outcome<Node> apply_flags(const Node& node) {
    auto f = flags();
    if (!f) return f.refusal();
    if (!any(f.value())) return node;
    return store.set_flags(account, node.id, f.value());
  }

  // The notice another person's change leaves, in the item's nearest shared folder.
  void notice_for(const Node& node) {
    // Walks up from the parent and stops at the first shared ancestor. If none is shared, the walk
    // ends at the top or at a missing parent, and the notice goes in with an empty folder id. The
    // 4096-step limit bounds the walk whatever the parent links hold.
    const auto actor = text_arg(args, "actor");
    if (!actor) return;
    std::string folder;
    std::string at = node.parent_id;
    for (int depth = 0; !at.empty() && depth < 4096; ++depth) {
      auto up = store.node(account, at);
      if (!up) break;
      if (up->shared) {
        folder = up->id;
        break;
      }
      at = up->parent_id;
    }
    store.add_notice(account, Notice{folder, node.name, *actor});
  }

  // Makes every missing folder of `path` (names between "/"); the top level is "".
  Outcome<std::string> folders(const std::string& path) {
    // `parent` carries each made folder's id into the next make_folder call, so "Docs/2024" makes
    // "2024" inside "Docs". Empty names are skipped: "/Docs//a/" makes only "Docs" and "a", and ""
    // makes nothing and returns the top level.
    std::string parent;
    std::size_t start = 0;
    // The "<=" lets the last name, after the final slash, be read. For "a/b" (size 3) the second
    // pass starts at 2, finds no slash and takes "b"; start then becomes 4, which ends the loop.
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const auto part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      auto folder = store.make_folder(account, parent, part, Rights::admin);
      if (!folder) return folder.refusal();
      parent = folder->id;
    }
    return parent;
  }

  static ojson wrap(const Node& node) { return ojson{{"node", node_json(node)}}; }

  // A path splits at its last "/": "Docs/a.txt" gives the name "a.txt" under folders("Docs"), and
  // a bare "a.txt" goes to the top level. A live file that already has the name gets new content
  // instead of a second copy.
  Outcome<ojson> file() {
    std::string parent, name;
    if (auto path = text_arg(args, "path")) {
      const auto slash = path->rfind('/');
      name = slash == std::string::npos ? *path : path->substr(slash + 1);
      auto made = folders(slash == std::string::npos ? "" : path->substr(0, slash));
      if (!made) return made.refusal();
      parent = made.value();
    } else {
      auto parent_id = text_arg(args, "parentId");
      auto given = text_arg(args, "name");
      if (!parent_id || !given) return bad("Give \"path\", or \"parentId\" and \"name\"");
      parent = *parent_id;
      name = *given;
    }
    // Flags are checked before content is staged, so a bad flag refuses without leaving staged
    // bytes behind. apply_flags parses them again after the store call.
    if (auto valid = flags(); !valid) return valid.refusal();
    auto bytes = content();
    // No content key means an empty file, not a refusal.
    if (!bytes) bytes = stage_bytes(store.staging_dir(), "");
    if (!*bytes) return bytes->refusal();
    // Placeholder only; both branches below assign it.
    Outcome<Node> stored = Refusal{};
    if (auto child = store.live_child(account, parent, name)) {
      if (child->is_folder()) {
        // The staged bytes are released here, because no store call will take them.
        discard(bytes->value());
        return Refusal{409, "A folder has this name"};
      }
      stored = store.replace_content(account, child->id, bytes->value(), Rights::admin);
    } else {
      stored = store.add_file(account, parent, name, bytes->value(), Rights::admin);
    }
    if (!stored) return stored.refusal();
    auto flagged = apply_flags(stored.value());
    if (!flagged) return flagged.refusal();
    notice_for(flagged.value());
    return wrap(flagged.value());
  }

  Outcome<ojson> folder() {
    const auto path = text_arg(args, "path");
    if (!path) return bad("Give the folder's \"path\"");
    auto made = folders(*path);
    if (!made) return made.refusal();
    // An empty id from folders() means every name in the path was empty, as with "/" or "".
    if (made.value().empty()) return bad("The path names no folder");
    auto node = store.node(account, made.value());
    if (!node) return Refusal{404, "The folder is gone"};
    auto flagged = apply_flags(*node);
    if (!flagged) return flagged.refusal();
    return wrap(flagged.value());
  }

  Outcome<ojson> edit() {
    auto node = target();
    if (!node) return node.refusal();
    auto bytes = content();
    if (!bytes) return bad("Give \"content\", \"contentBase64\" or \"size\"");
    if (!*bytes) return bytes->refusal();
    auto stored = store.replace_content(account, node->id, bytes->value(), Rights::admin);
    if (!stored) return stored.refusal();
    notice_for(stored.value());
    return wrap(stored.value());
  }

  Outcome<ojson> rename() {
    auto node = target();
    if (!node) return node.refusal();
    // A missing "name" keeps the current one and missing parent keys keep the current parent. So a
    // "rename" with only "parentPath" is a move, and one with only "name" is a plain rename.
    // "parentId" wins over "parentPath".
    const std::string name = text_arg(args, "name").value_or(node->name);
    std::string parent = node->parent_id;
    if (auto id = text_arg(args, "parentId")) {
      parent = *id;
    } else if (auto path = text_arg(args, "parentPath")) {
      // A parentPath that is empty or only slashes moves the item to the top level.
      if (path->find_first_not_of('/') == std::string::npos) {
        parent.clear();
      } else {
        auto folder = store.node_at_path(account, *path);
        // Anything that is not a folder cannot be a parent, so a file at that path gets the same
        // 404 as a missing one.
        if (!folder || !folder->is_folder()) return Refusal{404, "No folder lives at " + *path};
        parent = folder->id;
      }
    }
    auto moved = store.rename(account, node->id, parent, name, Rights::admin);
    if (!moved) return moved.refusal();
    notice_for(moved.value());
    return wrap(moved.value());
  }

  Outcome<ojson> remove() {
    auto node = target();
    if (!node) return node.refusal();
    const auto purge = args.find("purge");
    // Only a JSON true purges. A missing, false or non-boolean "purge" sends the item to the
    // trash.
    const bool for_good = purge != args.end() && purge->is_boolean() && purge->get<bool>();
    auto gone = for_good ? store.purge(account, node->id) : store.trash(account, node->id, Rights::admin);
    if (!gone) return gone.refusal();
    // `node` was read before the removal, so the notice still names the item once it is gone.
    notice_for(node.value());
    return ojson::object();
  }

  Outcome<ojson> restore() {
    // Only "id" is read here, unlike the other ops that name an item.
    const auto id = text_arg(args, "id");
    if (!id) return bad("Give the item's \"id\"");
    auto node = store.restore(account, *id);
    if (!node) return node.refusal();
    return wrap(node.value());
  }

  Outcome<ojson> mark() {
    auto node = target();
    if (!node) return node.refusal();
    auto flagged = apply_flags(node.value());
    if (!flagged) return flagged.refusal();
    return wrap(flagged.value());
  }

  Outcome<ojson> populate() {
    // Index 0 is "folders", 1 is "files" and 2 is "size". The first two are required and "size"
    // defaults to 0, so {"folders":2,"files":3} passes 2, 3 and 0 to the store.
    std::uint64_t counts[3] = {0, 0, 0};
    const char* keys[3] = {"folders", "files", "size"};
    for (int i = 0; i < 3; ++i) {
      const auto it = args.find(keys[i]);
      if (it == args.end()) {
        if (i < 2) return bad(std::string("Give \"") + keys[i] + "\"");
        continue;
      }
      const auto count = count_value(*it);
      if (!count) return bad(std::string("\"") + keys[i] + "\" is a whole number");
      counts[i] = *count;
    }
    std::string parent;
    // A parentPath with at least one non-slash character has its folders made first; otherwise
    // everything goes in at the top level.
    if (auto path = text_arg(args, "parentPath"); path && path->find_first_not_of('/') != std::string::npos) {
      auto made = folders(*path);
      if (!made) return made.refusal();
      parent = made.value();
    }
    auto made = store.populate(account, parent, text_arg(args, "prefix").value_or("Folder"), counts[0], counts[1],
                               counts[2]);
    if (!made) return made.refusal();
    return ojson{{"nodes", made.value()}};
  }

  Outcome<ojson> nodes() {
    auto out = ojson::array();
    for (const auto& [node, path] : store.all_nodes_with_paths(account)) {
      auto item = node_json(node);
      item["path"] = path;
      // Trashed items stay in the list and are told apart by this flag.
      item["trashed"] = node.trashed_at.has_value();
      out.push_back(std::move(item));
    }
    return ojson{{"nodes", out}};
  }

  Outcome<ojson> state() {
    const auto acc = store.account(account);
    if (!acc) return Refusal{404, "No such account"};
    // Besides the listed fields, the reply carries the account's quota next to the bytes used.
    return ojson{{"origin", service.origin()},
                 {"account", user_json(*acc)},
                 {"revision", store.revision(account)},
                 {"usedBytes", store.used_bytes(account)},
                 {"quotaBytes", acc->quota_bytes}};
  }

  Outcome<ojson> notice() {
    // Missing keys become empty texts, and nothing here checks that the folder exists.
    store.add_notice(account, Notice{text_arg(args, "folderId").value_or(""), text_arg(args, "name").value_or(""),
                                     text_arg(args, "actor").value_or("")});
    return ojson::object();
  }

  Outcome<ojson> release() {
    if (auto raw = text_arg(args, "raw")) {
      store.set_release(*raw);
    } else {
      // Without "raw", the stored text is the arguments as JSON minus "account", which only
      // chooses the account. With "raw", the given text is stored unchanged.
      json body = args;
      body.erase("account");
      store.set_release(json_text(body));
    }
    return ojson::object();
  }

  Outcome<ojson> installer() {
    const auto name = text_arg(args, "name");
    // A slash is refused so that the name stays one segment under /downloads/.
    if (!name || name->empty() || name->find('/') != std::string::npos) return bad("Give the file's \"name\"");
    std::string bytes;
    if (auto text = text_arg(args, "content")) {
      bytes = *text;
    } else if (auto encoded = text_arg(args, "contentBase64")) {
      auto decoded = base64_decode(*encoded);
      if (!decoded) return bad("\"contentBase64\" is not Base64");
      bytes = std::move(*decoded);
    } else {
      return bad("Give \"content\" or \"contentBase64\"");
    }
    // site_mutex guards site_files. A second upload under the same name replaces the bytes.
    std::lock_guard lock(service.site_mutex);
    service.site_files[*name] = std::move(bytes);
    return ojson{{"url", service.origin() + "/downloads/" + *name}};
  }

  Outcome<ojson> make_account() {
    AccountSpec seed;
    const auto email = text_arg(args, "email");
    if (!email) return bad("Give the account's \"email\"");
    seed.email = *email;
    if (auto v = text_arg(args, "password")) seed.password = *v;
    if (auto v = text_arg(args, "name")) seed.name = *v;
    if (auto v = text_arg(args, "plan")) seed.plan = *v;
    // Keys that are absent keep AccountSpec's defaults.
    if (const auto q = args.find("quotaBytes"); q != args.end()) {
      const auto bytes = count_value(*q);
      if (!bytes) return bad("\"quotaBytes\" is a whole number");
      seed.quota_bytes = *bytes;
    }
    if (const auto m = args.find("maxUsers"); m != args.end()) {
      const auto users = count_value(*m);
      // Counts above 0xFFFFFFFF are refused instead of being cut down to 32 bits.
      if (!users || *users > 0xFFFFFFFFu) return bad("\"maxUsers\" is a whole number");
      seed.max_users = static_cast<std::uint32_t>(*users);
    }
    auto made = store.ensure_account(seed);
    if (!made) return made.refusal();
    return ojson{{"account", user_json(made.value())}};
  }
};

}  // namespace

Outcome<nlohmann::ordered_json> Service::Impl::control(std::string_view op, const nlohmann::json& args) {
  // The account is resolved before dispatch, so an unknown "account" e-mail fails every op, even
  // those that ignore the account, such as "log" or "fault".
  if (!args.is_object()) return Refusal{400, "The arguments are a JSON object"};
  std::int64_t account = first_account;
  if (const auto email = text_arg(args, "account")) {
    const auto found = store->account_by_email(*email);
    if (!found) return Refusal{404, "No account has the e-mail address " + *email};
    account = found->id;
  }
  Control c{*this, *store, args, account};
  if (op == "state") return c.state();
  if (op == "nodes") return c.nodes();
  if (op == "file") return c.file();
  if (op == "folder") return c.folder();
  if (op == "edit") return c.edit();
  if (op == "rename" || op == "move") return c.rename();
  if (op == "delete") return c.remove();
  if (op == "restore") return c.restore();
  if (op == "mark") return c.mark();
  if (op == "populate") return c.populate();
  if (op == "notice") return c.notice();
  if (op == "clear-notices") {
    store->clear_notices(account);
    return ojson::object();
  }
  if (op == "release") return c.release();
  if (op == "installer") return c.installer();
  if (op == "fault") {
    auto fault = parse_fault(args);
    if (!fault) return fault.refusal();
    return ojson{{"number", faults.add(fault.value())}};
  }
  if (op == "faults") return ojson{{"faults", faults.list()}};
  // Sets let_go under pause_mutex and wakes every waiter on pause_cv. The flag stays set until
  // clear-faults.
  if (op == "let-go") {
    {
      std::lock_guard lock(pause_mutex);
      let_go = true;
    }
    pause_cv.notify_all();
    return ojson::object();
  }
  if (op == "clear-faults") {
    faults.clear();
    {
      // Resetting let_go here makes delays added after this call pause again.
      std::lock_guard lock(pause_mutex);
      let_go = false;
    }
    return ojson::object();
  }
  if (op == "log") return ojson{{"requests", log.list()}};
  if (op == "clear-log") {
    log.clear();
    return ojson::object();
  }
  if (op == "forget-upload") {
    // Without "uploadId", the upload sessions of every account are forgotten, not only this one's.
    if (auto id = text_arg(args, "uploadId")) {
      store->forget_upload(account, *id);
    } else {
      store->forget_all_uploads();
    }
    return ojson::object();
  }
  if (op == "account") return c.make_account();
  if (op == "revoke") {
    store->revoke_devices(account);
    return ojson::object();
  }
  if (op == "device") {
    store->add_device(account, text_arg(args, "kind").value_or("web"), text_arg(args, "label").value_or("Browser"));
    return ojson::object();
  }
  // Any other op name is a 404.
  return Refusal{404, "Unknown control operation \"" + std::string(op) + "\""};
}

// Loads a folder tree from disk into the first account. Folders become folders and regular files
// are copied in through staging; entries that are neither are ignored.
Done Service::Impl::import_seed(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Refusal{400, "The seed folder " + dir.string() + " is not a folder"};
  // Sorted, parents before children; links are skipped so nothing outside the seed comes in.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    entries.push_back(it->path());
  }
  if (ec) return Refusal{500, "Cannot read the seed folder: " + ec.message()};
  // Sorting puts each folder before what it holds, because a path compares below the paths inside
  // it ("a" before "a/b").
  std::sort(entries.begin(), entries.end());
  // Maps each folder made so far to its id, starting with the seed folder itself as the top level.
  // An entry whose parent is not in the map, because that folder could not be made, is skipped
  // together with everything below it.
  std::map<fs::path, std::string> ids{{dir, ""}};
  for (const auto& path : entries) {
    const auto parent = ids.find(path.parent_path());
    if (parent == ids.end()) continue;
    const auto name = path.filename().string();
    if (fs::is_directory(path, ec)) {
      auto folder = store->make_folder(first_account, parent->second, name, Rights::admin);
      if (folder) ids[path] = folder->id;
    } else if (fs::is_regular_file(path, ec)) {
      // Files that check_new_file refuses are skipped instead of ending the import, while a
      // staging failure ends it with its refusal.
      if (!store->check_new_file(first_account, parent->second, name, 0, Rights::admin)) continue;
      auto staged = stage_copy(store->staging_dir(), path);
      if (!staged) return staged.refusal();
      store->add_file(first_account, parent->second, name, staged.value(), Rights::admin);
    }
  }
  return done();
}

}  // namespace vesperon::testserver
