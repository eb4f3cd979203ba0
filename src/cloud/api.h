// The client of the service's API: the endpoint, the token header, the reply rules, the
// sentences that replace failures, and one function per request kind in its wire form.
//
// Every request goes to api_endpoint() (origin.h); when the origin is refused nothing is sent
// and the result is "Not connected. Wait some minutes.". The token header "X-Vesperon-Token" is
// added here only, to requests for that endpoint, and never to login. A token that is empty or
// holds a byte outside visible ASCII is never sent: the request fails with "Sign in to VESPERON
// Desktop". The token never appears in an error text and nothing here logs.
//
// Reply rule: a final status 200-299 is success; any other status is an error reply whose
// sentence comes from reply_error. A transport failure or time-out gives "Not connected. Wait
// some minutes."; a success reply that does not read as its record gives the kind's sentence
// (make folder, rename, uploads) or else "Not connected. Wait some minutes.".
//
// JSON bodies are compact UTF-8 objects with keys in ascending byte order; text that is not
// valid UTF-8 is sent with U+FFFD in its place.
//
// Requests block the calling thread; each function uses the client it is given (see http.h:
// one client per thread). ping_server and post_group_action read the token and build their own
// client. Nothing here retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

inline constexpr std::string_view kNotConnected = "Not connected. Wait some minutes.";
inline constexpr std::string_view kSignInRequired = "Sign in to VESPERON Desktop";
inline constexpr std::string_view kFolderNotAvailable = "Folder is not available";
inline constexpr std::string_view kRenameFailed = "The file could not be renamed";
inline constexpr std::string_view kStoreFailed = "The file could not be stored";
inline constexpr std::string_view kTokenHeader = "X-Vesperon-Token";

// A client with the API's settings: by default 20 s to connect; for requests without a time-out
// of their own 30 s of inactivity and at least 1 KiB a second over any minute; the user agent
// "VESPERON-Desktop/0.1.21". Tests pass settings with shorter limits.
HttpClient api_client(HttpSettings settings = {});

// The longest tree listing read. Real listings take about 250 bytes a node, so this is some
// two million nodes, twenty times the largest tree the benchmarks list; a reply beyond it is
// refused as it arrives, so a hostile or broken service costs neither the memory nor the time.
inline constexpr std::uint64_t kTreeReplyLimit = std::uint64_t{512} << 20;
// The longest reply of every other kind that is read whole (a few records each; the trash
// listing is the longest). Downloads and thumbnails have their own bounds.
inline constexpr std::size_t kReplyLimit = std::size_t{64} << 20;

// What a client of the API accepts from the service; the defaults are the program's.
struct ClientLimits {
  HttpSettings http;
  std::uint64_t tree_reply_bytes = kTreeReplyLimit;
};

// The sentence of an error reply: the "error" member of a JSON object body when it is a
// string (the empty one included), of kind read_only when it says so (is_read_only_error),
// else "Not connected. Wait some minutes." of kind not_connected.
Error reply_error(const HttpResponse& reply);
// True when the text, in lower case, contains "read only": how the service words a refusal
// to change an item that may not be changed.
bool is_read_only_error(std::string_view text);
// "Not connected. Wait some minutes.", of kind not_connected.
Error not_connected_error();
// "The file could not be stored"
Error store_failed_error();
// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const unsigned char> bytes);

// True when `token` may go into the token header: not empty, every byte visible ASCII.
bool sendable_token(std::string_view token);
// The stored device token, or "Sign in to VESPERON Desktop"; for senders that read it.
Result<std::string> require_device_token();

// The content type of a whole file's part, from the path's extension (letter case ignored);
// "application/octet-stream" when the extension says nothing.
std::string media_type_for(const std::filesystem::path& path);

// Tree listing: GET, no query. The caller's time-out (45 s for the file list, 60 s for a run).
// The reply is read as it arrives (TreeBodyStream), and at most `max_bytes` of it: a longer
// one, announced or not, stops the transfer and is "Not connected. Wait some minutes.", as is a
// reply that does not read. Nodes that repeat an id met before in the reply are dropped there,
// so every user of the listing sees one node per id: the first, which a reader can keep as it
// arrives and which, in the service's order, comes before the nodes below it.
Result<TreeBody> fetch_tree(HttpClient& client, const std::string& token,
                            std::chrono::seconds timeout,
                            std::uint64_t max_bytes = kTreeReplyLimit);

// As fetch_tree, for a look that keeps only part of each node: every node goes to `each_node`
// as it is read (on another thread, done when this returns) and none is held in a list. An id
// met before may come again: the first one counts. After a failure, what was handed counts
// for nothing.
Status fetch_tree_nodes(HttpClient& client, const std::string& token,
                        std::chrono::seconds timeout, std::uint64_t max_bytes,
                        std::function<void(RemoteNode&&)> each_node);

// Every other reply is read whole up to kReplyLimit; a longer one stops the transfer and is
// "Not connected. Wait some minutes.".

// Trash listing: GET action=trash, 30 s.
Result<TrashBody> fetch_trash(HttpClient& client, const std::string& token);

// Thumbnail: GET action=thumb&id=..&make=1, 40 s. A transport failure (also while reading the
// body) is "Not connected. Wait some minutes."; any reply, whatever its status, is a value. The
// body is read only for a 2xx reply and at most `max_bytes` of it is kept: a longer body stops
// the transfer and comes back empty with too_large set.
struct ThumbnailReply {
  long status = 0;
  std::optional<std::string> content_type;
  std::string bytes;
  bool too_large = false;
};
Result<ThumbnailReply> fetch_thumbnail(HttpClient& client, const std::string& token,
                                       const std::string& id, std::size_t max_bytes);

// Download: GET action=download&id=.., no time-out of its own (the inactivity limit applies).
// For a 2xx reply `start` is called once with the value of the header "x-content-sha256" (none
// when absent), then `write` with each piece of the body. A sink that fails stops the transfer
// and its error is the result. Otherwise the result is the header's value (as given to start),
// an error reply's sentence (reply_error) or "Not connected. Wait some minutes.".
struct DownloadSink {
  std::function<Status(const std::optional<std::string>& expected_sha256)> start;
  std::function<Status(std::string_view bytes)> write;
};
Result<std::optional<std::string>> download_content(HttpClient& client, const std::string& token,
                                                    const std::string& id,
                                                    const DownloadSink& sink);

// Change check: GET action=ping, 20 s.
Result<PeekBody> check_changes(HttpClient& client, const std::string& token);
// check_changes with the stored token and a client of its own, made from `settings`.
Result<PeekBody> ping_server(HttpSettings settings = {});

// Login: POST JSON {action:"login", device, email, password}, 45 s, never a token header.
Result<LoginBody> send_login(HttpClient& client, const std::string& email,
                             const std::string& password, const std::string& device);

// Logout: POST JSON {action:"logout"}, 20 s. Its outcome is dropped.
void send_logout(HttpClient& client, const std::string& token);

// Share link: POST JSON {action:"link", email, id}, 45 s. `email` may be empty.
Result<LinkBody> request_share_link(HttpClient& client, const std::string& token,
                                    const std::string& id, const std::string& email);

// Restore from trash: POST JSON {action:"restore", id}, 45 s; any 2xx is success.
Status restore_item(HttpClient& client, const std::string& token, const std::string& id);

// Work-group change: POST the given JSON object with "action" set to "group", 45 s.
Result<GroupReply> send_group_change(HttpClient& client, const std::string& token,
                                     const nlohmann::json& body);
// send_group_change with the stored token and a client of its own; on success the status
// record takes the reply's space, group and password note, and the snapshot is returned.
Result<DesktopStatus> post_group_action(const nlohmann::json& body);

// Make folder: POST JSON {action:"mkdir", name, parentId}, 45 s. "parentId" is "" at the top.
// A 2xx reply that is not a NodeWrap: "Folder is not available".
Result<RemoteNode> remote_mkdir(HttpClient& client, const std::string& token,
                                const std::optional<std::string>& parent_id,
                                const std::string& name);

// Delete: POST JSON {action:"delete", id}, 45 s; any 2xx is success.
Status remote_delete(HttpClient& client, const std::string& token, const std::string& id);

// Rename or move: POST JSON {action:"rename", id, name, parentId}, 45 s. A 2xx reply that is
// not a NodeWrap: "The file could not be renamed".
Result<RemoteNode> remote_rename(HttpClient& client, const std::string& token,
                                 const std::string& id, const std::string& new_name,
                                 const std::optional<std::string>& new_parent_id);

// A whole-file upload's outcome. `http_status` is the reply's status (0 when none arrived), so
// a caller can tell a 409 from other error replies.
struct UploadOutcome {
  Result<RemoteNode> node;
  long http_status = 0;
};

// New file: POST multipart parentId, name, file (streamed from `file`, file name `name`, content
// type from the extension of `type_from`, or of `file` when empty); no action, no time-out of its own. A file that cannot be
// opened gives its system error text and nothing is sent. A 2xx reply that is not a NodeWrap, or
// a file that shrinks while it is sent: "The file could not be stored".
UploadOutcome send_new_file(HttpClient& client, const std::string& token,
                            const std::optional<std::string>& parent_id,
                            const std::filesystem::path& file, const std::string& name,
                            const std::filesystem::path& type_from = {});

// New content: POST multipart action=replace, id, file (file name `file_name`); otherwise as
// send_new_file.
UploadOutcome send_new_content(HttpClient& client, const std::string& token,
                               const std::string& id, const std::filesystem::path& file,
                               const std::string& file_name,
                               const std::filesystem::path& type_from = {});

// One part of a resumable upload: POST multipart action=part, uploadId, offset, total, name,
// mode ("replace" with a remote id, else "new"), parentId ("" when none), file (the bytes,
// file name `name`, no content type), then id only with a remote id; 180 s. A 2xx reply that is
// not a PartReply: "The file could not be stored".
struct UploadPartRequest {
  std::string upload_id;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> remote_id;
  std::string_view bytes;  // borrowed for the call
};
Result<PartReply> send_upload_part(HttpClient& client, const std::string& token,
                                   const UploadPartRequest& part);

}  // namespace vesperon
