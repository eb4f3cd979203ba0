/*
 * Builds the API's requests, points each at the service endpoint with the token header, sends it
 * through the caller's client, and turns the reply into a record or an Error sentence. Most JSON
 * and query requests go through exchange or exchange_status. Those call address, then send_bounded
 * (the whole reply, capped at kReplyLimit), then successful, then a reader. The tree listing,
 * thumbnail and download install their own BodySink: on_head decides from the status whether the
 * body is wanted, and on_data enforces each kind's byte limit and returns false to stop the
 * transfer. Every error reply's body is read by reply_error, which scans only the top-level
 * "error" member with a SAX handler. Whole-file uploads go through upload, which also reports the
 * HTTP status.
 */
#include "cloud/api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "cloud/folders.h"
#include "cloud/origin.h"
#include "cloud/reply_reader.h"
#include "cloud/status.h"
#include "platform/os_error.h"

namespace vesperon {
namespace {

using std::chrono::seconds;

// Error bodies are short JSON; a longer one is not the API's.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// Both ends are inclusive, so 204 counts as success and 304 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The Error is built from the text alone; it is not made with an explicit ErrorKind the way
// not_connected_error and reply_error are.
Error sentence(std::string_view text) { return Error{std::string(text)}; }

std::string json_text(const nlohmann::json& object) {
  // Indent -1 gives compact output and ensure_ascii false keeps UTF-8 as is. The replace handler
  // puts U+FFFD in place of invalid UTF-8 instead of throwing. nlohmann's default object keeps its
  // keys sorted, so the members go out in ascending order.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Points `request` at the API endpoint and adds the token header. Nothing may be sent when the
// origin is refused or the token could smuggle bytes into the header.
Status address(HttpRequest& request, const std::string* token) {
  // A null token means a request without the header (login). The token is checked before the
  // endpoint, so an unsendable token gives the sign-in sentence even when the origin is refused.
  if (token != nullptr && !sendable_token(*token)) return sentence(kSignInRequired);
  auto endpoint = api_endpoint();
  if (!endpoint) return not_connected_error();
  request.url = std::move(*endpoint);
  // The header is added only after the URL is set, so a refused origin never gets to see the
  // token.
  if (token != nullptr) request.headers.emplace_back(std::string(kTokenHeader), *token);
  return {};
}

// Sends a request whose reply is read whole, at most kReplyLimit of it; a longer one stops the
// transfer (failure kind stopped).
HttpResult send_bounded(HttpClient& client, const HttpRequest& request) {
  std::string body;
  BodySink sink;
  sink.on_data = [&](std::string_view chunk) {
    // Written as a subtraction so it cannot overflow, since body.size() never passes kReplyLimit.
    // For example, with 63 MiB held and a 2 MiB chunk, 2 MiB exceeds the 1 MiB left, and false
    // stops the transfer.
    if (chunk.size() > kReplyLimit - body.size()) return false;
    body.append(chunk);
    return true;
  };
  HttpResult result = client.send(request, sink);
  // The collected bytes replace the response body even when the transfer stopped; the result is
  // then not ok, and successful ignores the body.
  result.response.body = std::move(body);
  return result;
}

// True when a Content-Length value announces more than `limit` bytes.
bool announced_beyond(const std::string& length, std::uint64_t limit) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  // A number too large even for uint64 is certainly beyond any limit.
  if (error == std::errc::result_out_of_range) return true;
  // Text that does not parse or has trailing characters, such as "12abc", counts as not announced,
  // so the byte count in on_data still applies. Example: "600000000" against 512 MiB (536870912)
  // gives true.
  return error == std::errc() && end == length.data() + length.size() && value > limit;
}

// Keeps the first node of each id, in reply order.
void drop_repeated_ids(std::vector<RemoteNode>& nodes) {
  // Views into the kept nodes, which stay in place once kept.
  std::unordered_set<std::string_view> kept_ids;
  // Reserving the whole size up front keeps the set from rehashing.
  kept_ids.reserve(nodes.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (kept_ids.count(nodes[i].id) != 0) continue;
    // Kept nodes are only ever moved into slots at or below `kept`, and once placed they are never
    // moved again. The views stored in kept_ids therefore stay valid. Example: ids a, b, a, c keep
    // a, b, c, and c moves from slot 3 to slot 2.
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    kept_ids.insert(nodes[kept].id);
    ++kept;
  }
  // Only shrinks the vector, so the kept nodes stay where they are.
  nodes.resize(kept);
}

// A reply that passed the success rule, or the sentence that replaces it.
Result<HttpResponse> successful(HttpResult result) {
  // A transport failure wins over any status that may have arrived.
  if (!result.ok()) return not_connected_error();
  if (!is_success(result.response.status)) return reply_error(result.response);
  return std::move(result.response);
}

HttpRequest get_request(std::vector<std::pair<std::string, std::string>> query,
                        std::optional<seconds> timeout) {
  HttpRequest request;
  request.method = HttpMethod::get;
  request.query = std::move(query);
  // Without a time-out, request.timeout keeps its default and the client's own limits apply.
  if (timeout) request.timeout = *timeout;
  return request;
}

HttpRequest json_request(const nlohmann::json& body, seconds timeout) {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.json_body = json_text(body);
  request.timeout = timeout;
  return request;
}

// Sends a request whose 2xx reply is read by `read`; a reply that does not read gives
// `unreadable`.
template <class Record, class Reader>
Result<Record> exchange(HttpClient& client, const std::string* token, HttpRequest request,
                        Reader read, std::string_view unreadable) {
  // A failure here means nothing was sent.
  if (Status ready = address(request, token); !ready) return std::move(ready).take_error();
  auto reply = successful(send_bounded(client, request));
  if (!reply) return std::move(reply).take_error();
  auto record = read(reply->body);
  // The unreadable sentence is compared by value. kNotConnected becomes the not_connected kind,
  // and any other text becomes a plain sentence.
  if (!record) return unreadable == kNotConnected ? not_connected_error() : sentence(unreadable);
  return std::move(record).value();
}

// A request whose 2xx reply counts by its status alone.
Status exchange_status(HttpClient& client, const std::string& token, HttpRequest request) {
  if (Status ready = address(request, &token); !ready) return ready;
  auto reply = successful(send_bounded(client, request));
  if (!reply) return std::move(reply).take_error();
  return {};
}

UploadOutcome upload(HttpClient& client, const std::string& token, HttpRequest request) {
  // Failures before sending, and transport failures, report status 0 because no reply arrived.
  if (Status ready = address(request, &token); !ready) {
    return {std::move(ready).take_error(), 0};
  }
  HttpResult result = send_bounded(client, request);
  if (!result.ok()) {
    // A failure reading the local file gives that file's system error text when a code is present,
    // and otherwise the store-failed sentence.
    if (result.failure->kind == HttpFailure::Kind::local_file) {
      if (result.failure->file_error) return {Error{io_error_text(result.failure->file_error)}, 0};
      return {store_failed_error(), 0};
    }
    return {not_connected_error(), 0};
  }
  long status = result.response.status;
  // A non-2xx reply keeps its status so the caller can tell one error reply from another, such as
  // a 409.
  if (!is_success(status)) return {reply_error(result.response), status};
  auto wrap = read_node_wrap(result.response.body);
  if (!wrap) return {store_failed_error(), status};
  return {std::move(wrap->node), status};
}

// Finds the top-level "error" member of a JSON object without building the document, so an
// odd or deeply nested body costs nothing but one pass.
class ErrorMemberFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Requires a top-level object whose last "error" member was a string. The empty string also
  // counts.
  bool found() const { return top_is_object_ && text_.has_value(); }
  const std::string& text() const { return *text_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    // Depth 1 means a direct member of the top-level object. In {"error":"x","a":{"error":"y"}}
    // the inner key sits at depth 2, so the text is "x".
    if (depth_ == 1 && at_error_) text_ = value;
    // Clearing the flag means only the value that directly follows the "error" key is taken.
    at_error_ = false;
    return true;
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    open_container();
    return true;
  }
  bool key(string_t& name) override {
    // Keys of nested objects leave the flag untouched.
    if (depth_ == 1) at_error_ = name == "error";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    open_container();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false ends the parse, so sax_parse returns false and the body counts as
    // unreadable.
    return false;
  }

 private:
  // A value of another kind under "error" (a later one replaces an earlier, as in a document).
  bool scalar() {
    // A later non-string "error" cancels an earlier string: {"error":"x","error":1} is not found.
    if (depth_ == 1 && at_error_) text_.reset();
    at_error_ = false;
    return true;
  }
  void open_container() {
    // An object or array as the "error" value also cancels it. Its contents then sit at depth 2
    // and are ignored.
    if (depth_ == 1 && at_error_) text_.reset();
    at_error_ = false;
    ++depth_;
  }

  // The number of containers currently open.
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool at_error_ = false;
  std::optional<std::string> text_;
};

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Searched linearly for an exact match on the lower-cased extension, so the order of the entries
// does not matter.
constexpr std::array kMediaTypes{
    MediaType{"7z", "application/x-7z-compressed"},
    MediaType{"aac", "audio/aac"},
    MediaType{"avi", "video/x-msvideo"},
    MediaType{"bmp", "image/bmp"},
    MediaType{"css", "text/css"},
    MediaType{"csv", "text/csv"},
    MediaType{"doc", "application/msword"},
    MediaType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MediaType{"epub", "application/epub+zip"},
    MediaType{"flac", "audio/flac"},
    MediaType{"gif", "image/gif"},
    MediaType{"gz", "application/gzip"},
    MediaType{"heic", "image/heic"},
    MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},
    MediaType{"ico", "image/vnd.microsoft.icon"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"js", "text/javascript"},
    MediaType{"json", "application/json"},
    MediaType{"m4a", "audio/mp4"},
    MediaType{"md", "text/markdown"},
    MediaType{"mkv", "video/x-matroska"},
    MediaType{"mov", "video/quicktime"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"odp", "application/vnd.oasis.opendocument.presentation"},
    MediaType{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    MediaType{"odt", "application/vnd.oasis.opendocument.text"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"png", "image/png"},
    MediaType{"ppt", "application/vnd.ms-powerpoint"},
    MediaType{"pptx",
              "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    MediaType{"rar", "application/vnd.rar"},
    MediaType{"rtf", "application/rtf"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"tar", "application/x-tar"},
    MediaType{"tif", "image/tiff"},
    MediaType{"tiff", "image/tiff"},
    MediaType{"txt", "text/plain"},
    MediaType{"wav", "audio/wav"},
    MediaType{"webm", "video/webm"},
    MediaType{"webp", "image/webp"},
    MediaType{"xls", "application/vnd.ms-excel"},
    MediaType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MediaType{"xml", "application/xml"},
    MediaType{"zip", "application/zip"},
};

}  // namespace

HttpClient api_client(HttpSettings settings) { return HttpClient(std::move(settings)); }

Error reply_error(const HttpResponse& reply) {
  ErrorMemberFinder finder;
  bool parsed = false;
  try {
    // Strict parsing requires the whole body to be one JSON value, and comments are not accepted.
    parsed = nlohmann::json::sax_parse(reply.body, &finder, nlohmann::json::input_format_t::json,
                                       true, false);
  } catch (...) {
    // Any exception from the parser counts as an unreadable body.
    parsed = false;
  }
  if (parsed && finder.found()) {
    // The service says "read only" in its sentence and nowhere else; this is the one place
    // that reads it, so nothing later branches on text.
    return make_error(is_read_only_error(finder.text()) ? ErrorKind::read_only : ErrorKind::other,
                      finder.text());
  }
  // A body that is not JSON, or has no string "error", becomes the not-connected sentence.
  return not_connected_error();
}

Error not_connected_error() {
  return make_error(ErrorKind::not_connected, std::string(kNotConnected));
}

bool is_read_only_error(std::string_view text) {
  std::string lower(text);
  // Each byte goes through unsigned char because tolower on a negative char is undefined. "Read
  // Only" matches; "read-only" does not.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("read only") != std::string::npos;
}

Error store_failed_error() { return sentence(kStoreFailed); }

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // High half first: byte 0xA5 gives "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

bool sendable_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    // 0x21 to 0x7E excludes space, control bytes and DEL. Bytes of 0x80 and above also fail,
    // whether char is signed (negative values fail the lower bound) or unsigned (they exceed
    // 0x7E).
    return c >= 0x21 && c <= 0x7E;
  });
}

Result<std::string> require_device_token() {
  std::optional<std::string> token = read_device_token();
  // A missing token and an unsendable one both give the sign-in sentence.
  if (!token || !sendable_token(*token)) return sentence(kSignInRequired);
  return std::move(*token);
}

std::string media_type_for(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // extension() keeps the leading dot, so ".PDF" becomes "PDF" here and "pdf" after lowering. For
  // "a.tar.gz" only "gz" is used.
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) {
    // Only ASCII letters are lowered; other bytes compare unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kMediaTypes) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  // Also reached with no extension, since the table has no empty entry.
  return "application/octet-stream";
}

namespace {

Result<TreeBody> fetch_tree_into(HttpClient& client, const std::string& token, seconds timeout,
                                 std::uint64_t max_bytes,
                                 std::function<void(RemoteNode&&)> each_node) {
  HttpRequest request = get_request({}, timeout);
  // On failure nothing is sent and no stream work happens.
  if (Status ready = address(request, &token); !ready) return std::move(ready).take_error();

  TreeBodyStream stream;
  // The callback is handed over only when one was given.
  if (each_node) stream.hand_nodes(std::move(each_node));
  bool success = false;
  std::uint64_t received = 0;
  std::string error_body;
  BodySink body;
  body.on_head = [&](const HttpResponse& head) {
    success = is_success(head.status);
    // An error reply's body is still read, so that reply_error can take its sentence.
    if (!success) return true;
    const auto length = head.headers.find("Content-Length");
    // A success reply announcing more than max_bytes is refused at the head, before any body is
    // read.
    return !(length && announced_beyond(*length, max_bytes));
  };
  body.on_data = [&](std::string_view chunk) {
    if (!success) {
      // Error bodies have their own 1 MiB cap, independent of max_bytes.
      if (chunk.size() > kMaxErrorBody - error_body.size()) return false;
      error_body.append(chunk);
      return true;
    }
    // received never exceeds max_bytes, so the subtraction cannot wrap.
    if (chunk.size() > max_bytes - received) return false;
    received += chunk.size();
    // A reply that already broke a reading rule is not read further.
    return stream.feed(chunk);
  };
  HttpResult result = client.send(request, body);
  // finish runs on every path after the send, so the stream is closed out whether or not the
  // transfer succeeded.
  auto tree = stream.finish();
  if (!result.ok()) return not_connected_error();
  // A non-2xx status is checked before the stream result, because an error reply was never fed to
  // the stream.
  if (!success) {
    result.response.body = std::move(error_body);
    return reply_error(result.response);
  }
  if (!tree) return not_connected_error();
  // Runs only after a successful read.
  drop_repeated_ids(tree->nodes);
  return tree;
}

}  // namespace

Result<TreeBody> fetch_tree(HttpClient& client, const std::string& token, seconds timeout,
                            std::uint64_t max_bytes) {
  // An empty callback, so the nodes are returned in the TreeBody.
  return fetch_tree_into(client, token, timeout, max_bytes, {});
}

Status fetch_tree_nodes(HttpClient& client, const std::string& token, seconds timeout,
                        std::uint64_t max_bytes, std::function<void(RemoteNode&&)> each_node) {
  // The TreeBody itself is dropped; only success or failure is reported.
  auto tree = fetch_tree_into(client, token, timeout, max_bytes, std::move(each_node));
  if (!tree) return std::move(tree).take_error();
  return {};
}

Result<TrashBody> fetch_trash(HttpClient& client, const std::string& token) {
  return exchange<TrashBody>(client, &token, get_request({{"action", "trash"}}, seconds(30)),
                             read_trash_body, kNotConnected);
}

Result<ThumbnailReply> fetch_thumbnail(HttpClient& client, const std::string& token,
                                       const std::string& id, std::size_t max_bytes) {
  // The body is bounded by the caller's max_bytes instead of kReplyLimit.
  HttpRequest request = get_request({{"action", "thumb"}, {"id", id}, {"make", "1"}}, seconds(40));
  if (Status ready = address(request, &token); !ready) return std::move(ready).take_error();

  ThumbnailReply reply;
  bool declined = false;
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    reply.status = head.status;
    // Recorded for every reply, so a caller sees the status and type of an error reply too.
    reply.content_type = head.headers.find("Content-Type");
    // The body of an error reply is not wanted.
    declined = !is_success(head.status);
    // Returning false for a non-2xx head stops the transfer before its body.
    return !declined;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (chunk.size() > max_bytes - reply.bytes.size()) {
      // An oversized body is dropped entirely rather than returned cut short.
      reply.bytes.clear();
      reply.too_large = true;
      declined = true;
      return false;
    }
    reply.bytes.append(chunk);
    return true;
  };
  HttpResult result = client.send(request, sink);
  // A stop caused by this function's own refusal is not a failure. A 404, for example, returns
  // status 404 with empty bytes. Any other failure, even after a refusal, is not connected.
  if (!result.ok() && !(declined && result.failure->kind == HttpFailure::Kind::stopped)) {
    return not_connected_error();
  }
  return reply;
}

Result<std::optional<std::string>> download_content(HttpClient& client, const std::string& token,
                                                    const std::string& id,
                                                    const DownloadSink& sink) {
  // No time-out of its own, so a long download is limited only by the client's inactivity rules.
  HttpRequest request = get_request({{"action", "download"}, {"id", id}}, std::nullopt);
  if (Status ready = address(request, &token); !ready) return std::move(ready).take_error();

  std::optional<std::string> expected;
  Status sink_status;
  bool success = false;
  std::string error_body;
  BodySink body;
  body.on_head = [&](const HttpResponse& head) {
    success = is_success(head.status);
    if (!success) return true;
    expected = head.headers.find("x-content-sha256");
    // start runs at most once, only for a 2xx head, and its failure stops the transfer at once.
    if (sink.start) sink_status = sink.start(expected);
    return sink_status.ok();
  };
  body.on_data = [&](std::string_view chunk) {
    if (!success) {
      if (chunk.size() > kMaxErrorBody - error_body.size()) return false;
      error_body.append(chunk);
      return true;
    }
    // With no write callback the chunks are discarded and sink_status keeps start's outcome.
    if (sink.write) sink_status = sink.write(chunk);
    return sink_status.ok();
  };
  HttpResult result = client.send(request, body);
  // A sink error takes precedence over transport failures and error replies.
  if (!sink_status.ok()) return std::move(sink_status).take_error();
  if (!result.ok()) return not_connected_error();
  if (!success) {
    result.response.body = std::move(error_body);
    return reply_error(result.response);
  }
  return expected;
}

Result<PeekBody> check_changes(HttpClient& client, const std::string& token) {
  return exchange<PeekBody>(client, &token, get_request({{"action", "ping"}}, seconds(20)),
                            read_peek_body, kNotConnected);
}

Result<PeekBody> ping_server(HttpSettings settings) {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  // The client lives only for this call.
  HttpClient client = api_client(std::move(settings));
  return check_changes(client, *token);
}

Result<LoginBody> send_login(HttpClient& client, const std::string& email,
                             const std::string& password, const std::string& device) {
  nlohmann::json body = {
      {"action", "login"}, {"device", device}, {"email", email}, {"password", password}};
  // A null token means address adds no token header.
  return exchange<LoginBody>(client, nullptr, json_request(body, seconds(45)), read_login_body,
                             kNotConnected);
}

void send_logout(HttpClient& client, const std::string& token) {
  // The outcome is discarded, so a logout that never reached the service is silent.
  nlohmann::json body = {{"action", "logout"}};
  (void)exchange_status(client, token, json_request(body, seconds(20)));
}

Result<LinkBody> request_share_link(HttpClient& client, const std::string& token,
                                    const std::string& id, const std::string& email) {
  nlohmann::json body = {{"action", "link"}, {"email", email}, {"id", id}};
  return exchange<LinkBody>(client, &token, json_request(body, seconds(45)), read_link_body,
                            kNotConnected);
}

Status restore_item(HttpClient& client, const std::string& token, const std::string& id) {
  nlohmann::json body = {{"action", "restore"}, {"id", id}};
  return exchange_status(client, token, json_request(body, seconds(45)));
}

Result<GroupReply> send_group_change(HttpClient& client, const std::string& token,
                                     const nlohmann::json& body) {
  // A body that is not an object is refused before anything is sent.
  if (!body.is_object()) return not_connected_error();
  // Copies the body so the caller's object is untouched. An "action" the caller set is
  // overwritten.
  nlohmann::json wire = body;
  wire["action"] = "group";
  return exchange<GroupReply>(client, &token, json_request(wire, seconds(45)), read_group_reply,
                              kNotConnected);
}

Result<DesktopStatus> post_group_action(const nlohmann::json& body) {
  auto token = require_device_token();
  if (!token) return std::move(token).take_error();
  HttpClient client = api_client();
  auto reply = send_group_change(client, *token, body);
  if (!reply) return std::move(reply).take_error();
  // The status record is changed only after a successful reply, and the snapshot is taken after
  // the change.
  with_reply_status_lock(*token, [&](DesktopStatus& status) {
    apply_group_to_status(status, reply->space.usedBytes, reply->space.quotaBytes, reply->group);
    status.passwordNote = reply->password_note;
  });
  return status_snapshot();
}

Result<RemoteNode> remote_mkdir(HttpClient& client, const std::string& token,
                                const std::optional<std::string>& parent_id,
                                const std::string& name) {
  nlohmann::json body = {
      {"action", "mkdir"}, {"name", name}, {"parentId", parent_id.value_or("")}};
  // A 2xx reply that does not read as a NodeWrap gives the folder sentence instead of not
  // connected.
  auto wrap = exchange<NodeWrap>(client, &token, json_request(body, seconds(45)), read_node_wrap,
                                 kFolderNotAvailable);
  if (!wrap) return std::move(wrap).take_error();
  return std::move(wrap->node);
}

Status remote_delete(HttpClient& client, const std::string& token, const std::string& id) {
  nlohmann::json body = {{"action", "delete"}, {"id", id}};
  return exchange_status(client, token, json_request(body, seconds(45)));
}

Result<RemoteNode> remote_rename(HttpClient& client, const std::string& token,
                                 const std::string& id, const std::string& new_name,
                                 const std::optional<std::string>& new_parent_id) {
  // An absent new parent is sent as "", as in remote_mkdir.
  nlohmann::json body = {{"action", "rename"},
                         {"id", id},
                         {"name", new_name},
                         {"parentId", new_parent_id.value_or("")}};
  // An unreadable 2xx reply gives the rename sentence.
  auto wrap = exchange<NodeWrap>(client, &token, json_request(body, seconds(45)), read_node_wrap,
                                 kRenameFailed);
  if (!wrap) return std::move(wrap).take_error();
  return std::move(wrap->node);
}

UploadOutcome send_new_file(HttpClient& client, const std::string& token,
                            const std::optional<std::string>& parent_id,
                            const std::filesystem::path& file, const std::string& name,
                            const std::filesystem::path& type_from) {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.form.emplace();
  request.form->add_text("parentId", parent_id.value_or(""));
  request.form->add_text("name", name);
  // The content type comes from type_from when it is given, so a file staged under another name
  // still gets its real type.
  request.form->add_file("file", file, name,
                         media_type_for(type_from.empty() ? file : type_from));
  return upload(client, token, std::move(request));
}

UploadOutcome send_new_content(HttpClient& client, const std::string& token,
                               const std::string& id, const std::filesystem::path& file,
                               const std::string& file_name,
                               const std::filesystem::path& type_from) {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.form.emplace();
  request.form->add_text("action", "replace");
  request.form->add_text("id", id);
  // Same type rule as send_new_file; only the action and id fields differ.
  request.form->add_file("file", file, file_name,
                         media_type_for(type_from.empty() ? file : type_from));
  return upload(client, token, std::move(request));
}

Result<PartReply> send_upload_part(HttpClient& client, const std::string& token,
                                   const UploadPartRequest& part) {
  HttpRequest request;
  request.method = HttpMethod::post;
  // A fixed 180 s for each part, unlike whole-file uploads, which have no time-out of their own.
  request.timeout = seconds(180);
  request.form.emplace();
  MultipartForm& form = *request.form;
  form.add_text("action", "part");
  form.add_text("uploadId", part.upload_id);
  // Offset and total are sent as decimal text.
  form.add_text("offset", std::to_string(part.offset));
  form.add_text("total", std::to_string(part.total));
  form.add_text("name", part.name);
  // Mode depends only on whether a remote id is present.
  form.add_text("mode", part.remote_id ? "replace" : "new");
  form.add_text("parentId", part.parent_id.value_or(""));
  // part.bytes is borrowed, so the caller's buffer must outlive this call.
  form.add_bytes("file", part.bytes, part.name);
  // The id field comes last, after the file, and only for a replace.
  if (part.remote_id) form.add_text("id", *part.remote_id);
  return exchange<PartReply>(client, &token, std::move(request), read_part_reply, kStoreFailed);
}

}  // namespace vesperon
