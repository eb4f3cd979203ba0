// The API's actions: what each request does to the store, and its reply.
#include "testserver/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "testserver/service_impl.h"
#include "testserver/staging.h"
#include "testserver/thumbnail.h"
#include "testserver/wire.h"

namespace vesperon::testserver {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Opens the node's blob read-only and takes its size from fstat, which becomes the reply's length.
// If the blob cannot be opened or stat'ed, the reply is a 500 refusal, and a descriptor that did
// open is closed first.
Reply file_reply(Store& store, const Node& node) {
  const int fd = ::open(store.blob_path(node).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    return refused(500, "The file content is missing");
  }
  // The descriptor is held by a shared_ptr whose deleter closes it, so it stays open while any
  // copy of the next callback exists and is closed once, with the last copy.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  Reply reply;
  reply.content_type = "application/octet-stream";
  reply.length = static_cast<std::uint64_t>(info.st_size);
  // Each call grows out by stream_chunk past what it already holds, reads into that space, then
  // trims to the bytes actually read. A read interrupted by a signal is retried. A read of 0 bytes
  // ends the stream. For a 10-byte file and a larger chunk, the first call appends 10 bytes and
  // returns more, and the second appends none and returns last.
  reply.next = [handle](std::string& out) {
    const auto start = out.size();
    out.resize(start + stream_chunk);
    ssize_t n;
    do {
      n = ::read(*handle, out.data() + start, stream_chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Step::failed;
    out.resize(start + static_cast<std::size_t>(n));
    return n == 0 ? Step::last : Step::more;
  };
  return reply;
}

namespace {

// How a request must arrive: a GET with its arguments, a POST with a JSON object body, or a POST
// carrying a multipart form.
enum class Shape { get, json_post, form_post };

// Built once on first use; run_action refuses any action name missing here as unknown, and checks
// the method and body against the shape given here.
const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> table{
      {"tree", Shape::get},         {"trash", Shape::get},        {"thumb", Shape::get},
      {"download", Shape::get},     {"ping", Shape::get},         {"update", Shape::get},
      {"installer", Shape::get},
      {"login", Shape::json_post},  {"logout", Shape::json_post}, {"link", Shape::json_post},
      {"restore", Shape::json_post}, {"group", Shape::json_post}, {"mkdir", Shape::json_post},
      {"delete", Shape::json_post}, {"rename", Shape::json_post}, {"upload", Shape::form_post},
      {"replace", Shape::form_post}, {"part", Shape::form_post},
  };
  return table;
}


// One per request, built in run_action from references to the service, its store, the parsed
// request and the caller. The streamed next callbacks capture only shared_ptrs and never these
// references, so they can still run after run_action has returned.
struct Actions {
  Service::Impl& service;
  Store& store;
  ApiRequest& r;
  const Caller& caller;

  // Streams the tree as one JSON object. The first call writes the user and opens the nodes array.
  // Each later call appends the batch of up to stream_chunk nodes that listing->next hands back.
  // Once next reports no more, the call writes devices, space, group, revision and notices and
  // closes the object. Phase and the comma flag live on the heap because the lambda is not mutable
  // yet must change them between calls.
  Reply tree() {
    auto opened = TreeListing::open(store, caller);
    if (!opened) return refused(opened.refusal());
    std::shared_ptr<TreeListing> listing = std::move(opened.value());
    auto phase = std::make_shared<int>(0);
    auto first = std::make_shared<bool>(true);
    Reply reply;
    reply.content_type = json_content_type;
    reply.next = [listing, phase, first](std::string& out) {
      if (*phase == 0) {
        out += "{\"user\":" + json_text(user_json(listing->account)) + ",\"nodes\":[";
        *phase = 1;
        return Step::more;
      }
      std::vector<Node> batch;
      const bool more = listing->next(batch, stream_chunk);
      for (const auto& node : batch) {
        if (!*first) out.push_back(',');
        *first = false;
        append_node(out, node);
      }
      if (more) return Step::more;
      // A listing failure is only looked at once next reports no more. It ends the stream as
      // failed after the nodes already written, with no closing fields.
      if (listing->failed()) return Step::failed;
      auto devices = ojson::array();
      for (const auto& d : listing->devices) devices.push_back(device_json(d));
      auto notices = ojson::array();
      for (const auto& n : listing->notices) notices.push_back(notice_json(n));
      out += "],\"devices\":" + json_text(devices);
      out += ",\"space\":" + json_text(space_json(listing->used_bytes, listing->account.quota_bytes));
      out += ",\"group\":" + json_text(group_json(listing->group));
      out += ",\"revision\":" + json_text(ojson(listing->revision));
      out += ",\"notices\":" + json_text(notices) + "}";
      return Step::last;
    };
    return reply;
  }

  Reply trash() {
    auto items = ojson::array();
    for (const auto& item : store.trash_items(caller.account)) items.push_back(trash_item_json(item));
    return json_reply(ojson{{"items", items}});
  }

  Reply ping() {
    auto notices = ojson::array();
    for (const auto& n : store.notices(caller.account)) notices.push_back(notice_json(n));
    return json_reply(ojson{{"revision", store.revision(caller.account)}, {"notices", notices}});
  }

  // Gives back the node only when it exists, is not in the trash and is not a folder.
  std::optional<Node> live_file(const std::string& id) {
    auto node = store.node(caller.account, id);
    if (!node || node->trashed_at || node->is_folder()) return std::nullopt;
    return node;
  }

  // The PNG is generated from the content hash joined with the node id, so two files with equal
  // content still get different images. Nodes without a preview flag get 404.
  Reply thumb() {
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    const auto node = live_file(*id);
    if (!node || !node->preview) return refused(404, "There is no preview of this item");
    Reply reply;
    reply.content_type = "image/png";
    reply.body = thumbnail_png(node->sha256 + node->id);
    return reply;
  }

  // The reply streams the blob and carries the stored sha256 in x-content-sha256. A non-200 reply
  // from file_reply, a missing blob, is passed on as it is. A fault may change the body or the
  // header.
  Reply download(const std::optional<Fault>& fault) {
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    auto node = store.node(caller.account, *id);
    if (!node || node->trashed_at) return refused(404, "The item was not found");
    if (node->is_folder()) return refused(400, "A folder cannot be downloaded");
    Reply reply = file_reply(store, *node);
    if (reply.status != 200) return reply;
    std::optional<std::string> sha = node->sha256;
    // The oversize fault drains the whole stream into one body, then appends fault->bytes bytes (1
    // when unset) taken in turn from the text below. With 3 it appends "mor". The hash is
    // recomputed over the longer body, so header and body agree and only the size listed for the
    // node is wrong. The length is dropped and next cleared so the body is sent in one piece.
    if (fault && fault->kind == FaultKind::oversize) {
      // The (test-sized) content and then more, all consistent but the listed size.
      std::string body;
      Step step = Step::more;
      while (step == Step::more) step = reply.next(body);
      if (step == Step::failed) return refused(500, "The file content is missing");
      const std::string more = "more than listed ";
      for (std::uint64_t i = 0; i < fault->bytes.value_or(1); ++i) body += more[i % more.size()];
      sha = sha256_hex(body);
      reply.next = nullptr;
      reply.length.reset();
      reply.body = std::move(body);
    }
    // The sha fault drops the header ("missing"), sends it empty ("empty"), sends the hash of "not
    // " plus the real hash ("wrong"), or upper-cases the hex digits ("upper").
    if (fault && fault->kind == FaultKind::sha) {
      if (fault->sha == "missing") sha.reset();
      if (fault->sha == "empty") sha = "";
      if (fault->sha == "wrong") sha = sha256_hex("not " + node->sha256);
      if (fault->sha == "upper")
        for (auto& c : *sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (sha) reply.headers.emplace_back("x-content-sha256", *sha);
    return reply;
  }

  // A file of the site, as a browser or the desktop program downloads it.
  Reply installer() {
    // site_files is read under site_mutex, and the body is filled while the lock is held.
    std::lock_guard lock(service.site_mutex);
    const auto found = service.site_files.find(r.site_name);
    if (found == service.site_files.end()) return refused(404, "There is no such download");
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.body = found->second;
    return reply;
  }

  // An empty body from store.release() means nothing is offered yet. The offer then carries the
  // configured release_version, or this build's version when that is empty, with empty URLs and
  // notes for both platforms. no-store keeps clients from caching the offer, so a release
  // published later is seen on the next check.
  Reply update() {
    Reply reply = json_reply(200, store.release());
    if (reply.body.empty()) {
      const std::string version =
          service.config.release_version.empty() ? VESPERON_TESTSERVER_VERSION : service.config.release_version;
      reply.body = json_text(ojson{{"version", version},
                                   {"title", "VESPERON Desktop " + version},
                                   {"notes", ojson::array()},
                                   {"url", ""},
                                   {"windowsVersion", ""},
                                   {"windowsTitle", ""},
                                   {"windowsNotes", ojson::array()},
                                   {"windowsUrl", ""}});
    }
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }

  Reply login() {
    const auto email = r.arg("email");
    const auto password = r.arg("password");
    const auto device = r.arg("device");
    // The device argument must be present but may be empty; email and password must both be
    // non-empty.
    if (!email || !password || !device || email->empty() || password->empty())
      return refused(400, "Email and password are required");
    auto result = store.login(*email, *password, *device);
    if (!result) return refused(result.refusal());
    return json_reply(ojson{{"token", result->token}, {"user", user_json(result->account)}});
  }

  Reply logout() {
    store.logout(caller);
    return ok_reply();
  }

  // The share URL is this service's origin plus "/s/" and the token. mailError is added only when
  // the store reports one, and the link is returned either way.
  Reply link() {
    const auto id = r.arg("id");
    const auto email = r.arg("email");
    if (!id) return refused(400, missing("id"));
    if (!email) return refused(400, missing("email"));
    auto made = store.create_link(caller.account, *id, *email);
    if (!made) return refused(made.refusal());
    ojson body{{"url", service.origin() + "/s/" + made->token}, {"expiresAt", made->expires_at}};
    if (made->mail_error) body["mailError"] = *made->mail_error;
    return json_reply(body);
  }

  Reply restore() {
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    auto node = store.restore(caller.account, *id);
    if (!node) return refused(node.refusal());
    return json_reply(200, "{\"ok\":true,\"node\":" + node_text(node.value()) + "}");
  }

  // A "remove" needs only op and id. Any other op also needs the five text fields, a boolean
  // accessAll and a folderIds array holding only strings. The first missing or mistyped one gives
  // a 400. The reply carries the space and group as they are after the change, plus the store's
  // password note. Quota shows as 0 when the account cannot be read back.
  Reply group() {
    MemberChange change;
    const auto op = r.arg("op");
    if (!op) return refused(400, missing("op"));
    change.op = *op;
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    change.id = *id;
    if (change.op != "remove") {
      // Pairs each argument name with the MemberChange field it fills, so one loop reads and
      // checks all five.
      for (auto [key, target] : {std::pair{"name", &change.name}, std::pair{"email", &change.email},
                                 std::pair{"role", &change.role}, std::pair{"accessMode", &change.access_mode},
                                 std::pair{"password", &change.password}}) {
        const auto value = r.arg(key);
        if (!value) return refused(400, missing(key));
        *target = *value;
      }
      // accessAll and folderIds are read from the JSON body itself, since r.arg yields text.
      const auto all = r.body.find("accessAll");
      if (all == r.body.end() || !all->is_boolean()) return refused(400, "The request has no true or false \"accessAll\"");
      change.access_all = all->get<bool>();
      const auto ids = r.body.find("folderIds");
      if (ids == r.body.end() || !ids->is_array()) return refused(400, "The request has no list \"folderIds\"");
      for (const auto& folder : *ids) {
        if (!folder.is_string()) return refused(400, "\"folderIds\" lists texts only");
        change.folder_ids.push_back(folder.get<std::string>());
      }
    }
    auto note = store.change_group(caller.account, change);
    if (!note) return refused(note.refusal());
    const auto account = store.account(caller.account);
    return json_reply(ojson{{"space", space_json(store.used_bytes(caller.account), account ? account->quota_bytes : 0)},
                            {"group", group_json(store.group(caller.account))},
                            {"password_note", note.value()}});
  }

  Reply mkdir() {
    const auto name = r.arg("name");
    const auto parent = r.arg("parentId");
    if (!name) return refused(400, missing("name"));
    if (!parent) return refused(400, missing("parentId"));
    auto node = store.make_folder(caller.account, *parent, *name, Rights::client);
    return node ? node_reply(node.value()) : refused(node.refusal());
  }

  Reply remove() {
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    auto gone = store.trash(caller.account, *id, Rights::client);
    return gone ? ok_reply() : refused(gone.refusal());
  }

  Reply rename() {
    const auto id = r.arg("id");
    const auto name = r.arg("name");
    const auto parent = r.arg("parentId");
    if (!id) return refused(400, missing("id"));
    if (!name) return refused(400, missing("name"));
    if (!parent) return refused(400, missing("parentId"));
    auto node = store.rename(caller.account, *id, *parent, *name, Rights::client);
    return node ? node_reply(node.value()) : refused(node.refusal());
  }

  Reply upload() {
    const auto name = r.arg("name");
    const auto parent = r.arg("parentId");
    if (!name) return refused(400, missing("name"));
    if (!parent) return refused(400, missing("parentId"));
    if (!r.file) return refused(400, "The request has no file part");
    // std::exchange takes the staged file out of the request and leaves r.file empty, so the store
    // receives the part once.
    auto node = store.add_file(caller.account, *parent, *name, *std::exchange(r.file, std::nullopt), Rights::client);
    return node ? node_reply(node.value()) : refused(node.refusal());
  }

  Reply replace() {
    const auto id = r.arg("id");
    if (!id) return refused(400, missing("id"));
    if (!r.file) return refused(400, "The request has no file part");
    auto node = store.replace_content(caller.account, *id, *std::exchange(r.file, std::nullopt), Rights::client);
    return node ? node_reply(node.value()) : refused(node.refusal());
  }

  // The bytes stored so far: the offset where the client sends its next part.
  static Reply progress(std::uint64_t offset) {
    return json_reply(200, "{\"offset\":" + std::to_string(offset) + ",\"done\":false}");
  }

  // Takes one part of a chunked upload. An upload id with no session must start at offset 0; the
  // first part checks the target against the declared total and opens a session. A later part for
  // an unknown id gets offset 0, so the client starts over. With a total of 10 and parts of 4
  // bytes, the replies are 4, then 8, and the part at 8 (2 bytes) completes the file. A 4-byte
  // part at 8 would reach 12 and is refused.
  Reply part() {
    // All six are required in both modes. parentId is needed even for "replace", where it is not
    // used.
    for (const char* key : {"uploadId", "offset", "total", "name", "mode", "parentId"})
      if (!r.arg(key)) return refused(400, missing(key));
    if (!r.file) return refused(400, "The request has no file part");
    const auto upload_id = *r.arg("uploadId");
    const auto offset = decimal(*r.arg("offset"));
    const auto total = decimal(*r.arg("total"));
    const auto mode = *r.arg("mode");
    // Upload ids are 1 to 128 characters long.
    if (upload_id.empty() || upload_id.size() > 128) return refused(400, "The upload id is not valid");
    if (!offset || !total) return refused(400, "The offset and the total are whole numbers");
    if (mode != "new" && mode != "replace") return refused(400, "The mode is \"new\" or \"replace\"");
    // In "new" mode the node id is empty, and in "replace" mode the parent is empty, so the match
    // against the session's fields below ignores what the mode does not use.
    const std::string node_id = mode == "replace" ? r.arg("id").value_or("") : "";
    if (mode == "replace" && node_id.empty()) return refused(400, missing("id"));
    const auto name = *r.arg("name");
    const auto parent = mode == "new" ? *r.arg("parentId") : std::string();

    auto session = store.upload_session(caller.account, upload_id);
    if (!session) {
      // Nothing stored under this id: a part that does not start the file is answered with 0.
      if (*offset != 0) return progress(0);
      const auto allowed = mode == "new" ? store.check_new_file(caller.account, parent, name, *total, Rights::client)
                                         : store.check_replace(caller.account, node_id, *total, Rights::client);
      if (!allowed) return refused(allowed.refusal());
      UploadSession fresh;
      fresh.upload_id = upload_id;
      fresh.total = *total;
      fresh.mode = mode;
      fresh.name = name;
      fresh.parent_id = parent;
      fresh.node_id = node_id;
      auto begun = store.begin_upload(caller.account, fresh);
      if (!begun) return refused(begun.refusal());
      session = begun.value();
    } else if (session->total != *total || session->mode != mode || session->name != name ||
               session->parent_id != parent || session->node_id != node_id) {
      return refused(409, "This upload id belongs to another file");
    }
    if (*offset + r.file->size > session->total) return refused(400, "The part goes past the end of the file");

    auto appended = store.append_part(caller.account, upload_id, *offset, *r.file);
    if (!appended) return refused(appended.refusal());
    // While the store appended nothing or holds fewer bytes than the total, the reply only reports
    // the stored size.
    if (!appended->appended || appended->stored < session->total) return progress(appended->stored);

    // The whole file is here: it becomes the node's content.
    const auto sha = sha256_file_hex(session->file);
    if (!sha) {
      store.forget_upload(caller.account, upload_id);
      return refused(500, "The upload could not be read back");
    }
    Staged whole{session->file, session->total, *sha};
    auto node = mode == "new" ? store.add_file(caller.account, parent, name, whole, Rights::client)
                              : store.replace_content(caller.account, node_id, whole, Rights::client);
    // The session is forgotten whether or not the store took the file, so a refused upload cannot
    // be resumed under the same id.
    store.forget_upload(caller.account, upload_id);
    if (!node) return refused(node.refusal());
    return json_reply(200, "{\"offset\":" + std::to_string(session->total) + ",\"done\":true,\"node\":" +
                               node_text(node.value()) + "}");
  }
};

}  // namespace

// Validates the action name against the shapes table and the endpoint flags, checks the method and
// body against its shape, then dispatches. "update" and "installer" are accepted only on their own
// endpoints, and every other name only off them. "tree" on the update endpoint compares false with
// true and gets "Unknown action". A GET to a POST action, or the reverse, gets 405. A JSON action
// without an object body, or a form action with one, gets 400.
Reply Service::Impl::run_action(ApiRequest& r, const Caller& caller, const std::optional<Fault>& fault) {
  const auto found = shapes().find(r.name);
  if (found == shapes().end() || (r.name == "update") != r.update_endpoint ||
      (r.name == "installer") != r.site_file)
    return refused(400, "Unknown action");
  const Shape shape = found->second;
  const bool is_get = r.method == "GET";
  if (is_get != (shape == Shape::get)) return refused(405, is_get ? "Use POST for this request" : "Use GET for this request");
  if (shape == Shape::json_post && !r.body.is_object()) return refused(400, "This request takes a JSON body");
  if (shape == Shape::form_post && r.body.is_object()) return refused(400, "This request takes a multipart form");

  Actions a{*this, *store, r, caller};
  const auto& name = r.name;
  if (name == "tree") return a.tree();
  if (name == "trash") return a.trash();
  if (name == "thumb") return a.thumb();
  if (name == "download") return a.download(fault);
  if (name == "ping") return a.ping();
  if (name == "update") return a.update();
  if (name == "installer") return a.installer();
  if (name == "login") return a.login();
  if (name == "logout") return a.logout();
  if (name == "link") return a.link();
  if (name == "restore") return a.restore();
  if (name == "group") return a.group();
  if (name == "mkdir") return a.mkdir();
  if (name == "delete") return a.remove();
  if (name == "rename") return a.rename();
  if (name == "upload") return a.upload();
  if (name == "replace") return a.replace();
  // "part" is the only name in the table not tested above, so it is what remains here.
  return a.part();
}

}  // namespace vesperon::testserver
