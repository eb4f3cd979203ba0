/*
 * Sends HTTP requests through one reusable libcurl easy handle per HttpClient and turns each
 * outcome into an HttpResult. perform checks the headers, opens every form file before anything
 * goes out, resets the handle and sets its options, builds the header list and the body (a GET, a
 * multipart form of text, file and bytes parts, or a JSON or empty POST), then runs the transfer.
 * A Transfer object holds the per-request state that libcurl's header, body and progress callbacks
 * share. After the transfer, perform maps the libcurl code and the flags those callbacks set to
 * one HttpFailure kind. A response body either collects in the response or streams to a BodySink,
 * whose on_head sees the status and headers before any data.
 */
#include "cloud/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace vesperon {
namespace {

// Only A to Z are folded; every other byte, UTF-8 ones included, compares as it is.
char lower_ascii_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Unequal lengths fail at once; otherwise "Content-Type" equals "content-type".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  }
  return true;
}

// The explicit length of 3 keeps the NUL in the set; a bare "\r\n\0" literal would end at the NUL.
// A CR, LF or NUL would end a header line early and let the rest pass as another header.
bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Only spaces and tabs are trimmed, the blanks that may surround a header value or start a folded
// line.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Runs curl_global_init once for the process, even when clients are built on several threads at
// the same time.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A file part: the file is opened before the request goes out and read as libcurl asks.
struct FileSource {
  // Owned here and closed by the destructor; stays -1 until open succeeds.
  int fd = -1;
  // The length from fstat at open time; it is the part's announced length and the cap for read.
  curl_off_t size = 0;
  curl_off_t position = 0;
  // Set when a read fails; after a failed transfer perform reports it as a local_file failure.
  std::error_code error;
  // Set when the file ends before `size` bytes were sent.
  bool ended_early = false;

  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }

  // Open is retried on EINTR. On an fstat failure or a directory the descriptor stays open and the
  // destructor closes it, and the directory is refused before anything is sent.
  std::error_code open(const std::filesystem::path& path) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, std::generic_category()};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {errno, std::generic_category()};
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    size = info.st_size;
    return {};
  }

  // A return of 0 ends the part, while CURL_READFUNC_ABORT fails the transfer. For example, with
  // size 10000 and position 8192, `left` is 1808, so at most 1808 bytes are read however large
  // libcurl's buffer is.
  static size_t read(char* buffer, size_t size, size_t count, void* arg) {
    auto* self = static_cast<FileSource*>(arg);
    // The length was fixed when the part was built; a file that grows is cut there, one that
    // shrinks fails the request instead of sending a body shorter than announced.
    curl_off_t left = self->size - self->position;
    if (left <= 0) return 0;
    size_t want = std::min<size_t>(size * count, static_cast<size_t>(left));
    ssize_t got;
    do {
      got = ::read(self->fd, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      self->error = std::error_code(errno, std::generic_category());
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      self->ended_early = true;
      return CURL_READFUNC_ABORT;
    }
    self->position += got;
    return static_cast<size_t>(got);
  }

  // Only absolute offsets from 0 to size are accepted, which lets libcurl rewind the part.
  // `position` follows the descriptor's offset so that read's `left` stays right.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > self->size) return CURL_SEEKFUNC_CANTSEEK;
    if (::lseek(self->fd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    self->position = offset;
    return CURL_SEEKFUNC_OK;
  }
};

// Serves a bytes part from memory. The view points into the caller's data, which has to stay valid
// until send returns.
struct ByteSource {
  std::string_view bytes;
  std::size_t position = 0;

  static size_t read(char* buffer, size_t size, size_t count, void* arg) {
    auto* self = static_cast<ByteSource*>(arg);
    // Once position reaches the end, n is 0 and the part ends. For example, with 10 bytes at
    // position 6 and 16384 asked, 4 are copied.
    size_t n = std::min(size * count, self->bytes.size() - self->position);
    std::copy_n(self->bytes.data() + self->position, n, buffer);
    self->position += n;
    return n;
  }

  // An offset equal to the size is allowed; it leaves nothing to read.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<ByteSource*>(arg);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > self->bytes.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->position = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// libcurl's own escaping of names in a form-data disposition, for the one part whose
// disposition is written here.
std::string escape_disposition_value(std::string_view text) {
  // Only the double quote, CR and LF are replaced, so a name such as a"b cannot close the quoted
  // value early; it becomes a%22b.
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  // Collects the status and headers, and also the body when there is no sink.
  HttpResponse response;
  // Makes sure on_head runs at most once, whether from on_body or from perform after the transfer.
  bool head_delivered = false;
  // The sink declined or threw; perform then reports a stopped failure instead of libcurl's write
  // error.
  bool stopped = false;
  // Inactivity watch, on every request.
  std::chrono::milliseconds inactivity_limit{0};
  // Moved forward by any change in the byte counts and by every header line received.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // Set when the inactivity limit passed with no bytes moving; perform reports it as a timeout.
  bool went_quiet = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;

  // libcurl calls this at least once a second, also while nothing moves (connecting, waiting
  // for a reply), so a cancel is seen within about a second. Its own low-speed check averages
  // over a window of several seconds, so a stall after a burst would be noticed late; this one
  // measures the time since the last byte in either direction.
  static int on_progress(void* arg, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    // A nonzero return makes libcurl abort the transfer. These flags are the only record of why,
    // and perform reads them afterwards.
    auto* self = static_cast<Transfer*>(arg);
    if (self->cancel != nullptr && self->cancel->load()) {
      self->cancelled = true;
      return 1;
    }
    // A zero limit switches the watch off; perform gives every request at least 1 ms.
    if (self->inactivity_limit.count() == 0) return 0;
    Clock::time_point now = Clock::now();
    // down and up are running totals, so any difference from the last call counts as activity.
    // With a 30000 ms limit and the last change at t=0, a call at t=30 s with equal totals sets
    // went_quiet.
    if (down != self->last_down || up != self->last_up) {
      self->last_down = down;
      self->last_up = up;
      self->last_activity = now;
      return 0;
    }
    if (now - self->last_activity >= self->inactivity_limit) {
      self->went_quiet = true;
      return 1;
    }
    return 0;
  }

  // The status is taken from libcurl when the first body bytes arrive or after a finished
  // transfer. A sink without on_head lets the transfer go on.
  bool deliver_head() {
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (!sink->on_head) return true;
    return sink->on_head(response);
  }

  // Called once for each header line of every reply head. Returning anything but `length` fails
  // the transfer. Exceptions, such as a failed allocation, must not pass through libcurl's C
  // frames, so they become a 0 return.
  static size_t on_header(char* data, size_t size, size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    size_t length = size * count;
    self->last_activity = Clock::now();
    try {
      std::string_view line(data, length);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        // Each reply head (an interim 1xx one included) starts afresh.
        self->response.headers.clear();
      } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A folded line is joined to the previous header with one space.
        self->response.headers.continue_last(trim_blanks(line));
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Lines with no colon, the blank line that ends the head among them, are ignored.
        self->response.headers.add(std::string(line.substr(0, colon)),
                                   std::string(trim_blanks(line.substr(colon + 1))));
      }
    } catch (...) {
      return 0;
    }
    return length;
  }

  // With a sink, on_head runs before the first data. A return short of `length` makes libcurl fail
  // with a write error, and `stopped` tells perform that the receiver caused it.
  static size_t on_body(char* data, size_t size, size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    size_t length = size * count;
    try {
      if (self->sink == nullptr) {
        self->response.body.append(data, length);
        return length;
      }
      if (!self->head_delivered && !self->deliver_head()) {
        self->stopped = true;
        return 0;
      }
      // For an empty chunk, returning 0 equals its length, so the transfer goes on.
      if (length == 0) return 0;
      if (self->sink->on_data && !self->sink->on_data(std::string_view(data, length))) {
        self->stopped = true;
        return 0;
      }
    } catch (...) {
      self->stopped = true;
      return 0;
    }
    return length;
  }
};

// Codes not listed, such as the abort a callback causes, map to transfer; perform then overrides
// the kind from the Transfer flags. libcurl's low-speed limit ends in CURLE_OPERATION_TIMEDOUT, so
// it counts as timeout.
HttpFailure::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpFailure::Kind::tls;
    // A request that could not be formed, or a scheme outside the http and https allowed by
    // perform.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailure::Kind::refused;
    default:
      return HttpFailure::Kind::transfer;
  }
}

HttpResult cancelled_result() {
  HttpResult result;
  result.failure = HttpFailure{HttpFailure::Kind::cancelled, "cancelled", {}};
  return result;
}

HttpResult refused(std::string detail) {
  HttpResult result;
  result.failure = HttpFailure{HttpFailure::Kind::refused, std::move(detail), {}};
  return result;
}

// Frees what one request set on the handle; the handle itself, with its open connections,
// stays for the next request.
struct RequestResources {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;

  // Each request's lists are freed here on every return of perform after the resources are
  // created.
  ~RequestResources() {
    // Reset first so the handle keeps no pointer to what is freed below.
    curl_easy_reset(curl);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  }

  // A failed append returns null and leaves the old list as it was, so `headers` keeps it and the
  // destructor still frees it.
  bool add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) return false;
    headers = grown;
    return true;
  }
};

}  // namespace

// Repeated names are kept, in the order received.
void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// A continuation with no header before it is dropped.
void HttpHeaders::continue_last(std::string_view more) {
  if (entries_.empty()) return;
  entries_.back().second += ' ';
  entries_.back().second += more;
}

// For a repeated header, the first one received wins.
std::optional<std::string> HttpHeaders::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

void MultipartForm::add_text(std::string name, std::string value) {
  Part part;
  part.kind = Part::Kind::text;
  part.name = std::move(name);
  part.value = std::move(value);
  parts_.push_back(std::move(part));
}

void MultipartForm::add_file(std::string name, std::filesystem::path path, std::string file_name,
                             std::string content_type) {
  Part part;
  part.kind = Part::Kind::file;
  part.name = std::move(name);
  part.path = std::move(path);
  part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  parts_.push_back(std::move(part));
}

// Only the view is stored; the bytes must outlive the send that uses this form.
void MultipartForm::add_bytes(std::string name, std::string_view bytes, std::string file_name) {
  Part part;
  part.kind = Part::Kind::bytes;
  part.name = std::move(name);
  part.bytes = bytes;
  part.file_name = std::move(file_name);
  parts_.push_back(std::move(part));
}

// Encodes as application/x-www-form-urlencoded: letters, digits and *-._ pass, a space becomes
// '+', and any other byte becomes %XX. For example, {("q","a b&c")} gives "q=a+b%26c".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
          byte == '_') {
        out += c;
      } else if (byte == ' ') {
        out += '+';
      } else {
        out += '%';
        // `byte` is unsigned, so a high byte such as 0xC3 yields "%C3".
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  global_init_once();
  // handle_ is null if curl_easy_init fails, and perform then refuses every request.
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The moved-from client keeps a null handle, so its later requests are refused.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : settings_(std::move(other.settings_)), handle_(std::exchange(other.handle_, nullptr)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    settings_ = std::move(other.settings_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

HttpResult HttpClient::send(const HttpRequest& request) { return perform(request, nullptr); }

HttpResult HttpClient::send(const HttpRequest& request, const BodySink& sink) {
  return perform(request, &sink);
}

HttpResult HttpClient::perform(const HttpRequest& request, const BodySink* sink) {
  auto* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return refused("HTTP client");
  for (const auto& [name, value] : request.headers) {
    // Every header is checked before anything is set; a colon in a name would move the split
    // between name and value.
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos ||
        has_line_break(value)) {
      return refused("header with a line break");
    }
  }

  // Files are opened before anything goes out, so an unreadable file sends nothing.
  const MultipartForm* form = request.form ? &*request.form : nullptr;
  // Declared before `resources`, so they are destroyed after it: the handle is reset before the
  // sources its mime parts point at are freed.
  std::vector<std::unique_ptr<FileSource>> files;
  std::vector<std::unique_ptr<ByteSource>> byte_sources;
  if (form != nullptr) {
    for (const auto& part : form->parts()) {
      if (part.kind != MultipartForm::Part::Kind::file) continue;
      auto source = std::make_unique<FileSource>();
      if (std::error_code error = source->open(part.path)) {
        HttpResult result;
        result.failure = HttpFailure{HttpFailure::Kind::local_file, error.message(), error};
        return result;
      }
      files.push_back(std::move(source));
    }
  }

  // Clears the options left by the previous request on this handle.
  curl_easy_reset(curl);
  RequestResources resources{curl, nullptr, nullptr};
  // libcurl writes its failure text here; perform prefers it to the generic code text.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = sink;

  std::string url = request.url;
  // For example, query {("a","1"),("b","x y")} appends "?a=1&b=x+y".
  if (!request.query.empty()) url += '?' + form_urlencode(request.query);

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, and redirects are not followed, so a 3xx reply comes back as
  // the response.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replies to a proxy CONNECT stay out of on_header, so the headers are the server's alone.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings_.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  transfer.cancel = settings_.cancel;
  // Already cancelled: the request returns before any transfer starts.
  if (transfer.cancel != nullptr && transfer.cancel->load()) return cancelled_result();
  // An overall limit comes on top of the stall and trickle limits, never in their place: a
  // trickle inside a long limit would hold its caller for all of it.
  if (request.timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  // A setting of zero or less becomes 1 ms.
  transfer.inactivity_limit = std::max(settings_.inactivity_limit, std::chrono::milliseconds(1));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (settings_.low_speed_floor > 0 && settings_.low_speed_window.count() > 0) {
    // libcurl averages the rate over the last few seconds and ends the transfer with a
    // time-out once it stayed below the floor for the whole window.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_floor));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(settings_.low_speed_window.count()));
  }
  // Failing to set the URL refuses the request before anything is sent.
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return refused("URL");

  for (const auto& [name, value] : request.headers) {
    if (!resources.add_header(name + ": " + value)) return refused("out of memory");
  }
  // No "Expect: 100-continue" pause before larger bodies.
  if (!resources.add_header("Expect:")) return refused("out of memory");

  // A GET sends no form and no JSON body, even when the request has them.
  if (request.method == HttpMethod::get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (form != nullptr) {
    resources.mime = curl_mime_init(curl);
    if (resources.mime == nullptr) return refused("out of memory");
    std::size_t next_file = 0;
    for (const auto& part : form->parts()) {
      curl_mimepart* mime_part = curl_mime_addpart(resources.mime);
      if (mime_part == nullptr) return refused("out of memory");
      switch (part.kind) {
        case MultipartForm::Part::Kind::text:
          curl_mime_name(mime_part, part.name.c_str());
          curl_mime_data(mime_part, part.value.data(), part.value.size());
          break;
        case MultipartForm::Part::Kind::file: {
          // files holds the file parts in the order of the form, so next_file walks it in step
          // with this loop.
          FileSource* source = files[next_file++].get();
          curl_mime_name(mime_part, part.name.c_str());
          curl_mime_filename(mime_part, part.file_name.c_str());
          curl_mime_type(mime_part, part.content_type.c_str());
          // The size announced here is the one fixed at open time; FileSource::read enforces it.
          curl_mime_data_cb(mime_part, source->size, &FileSource::read, &FileSource::seek,
                            nullptr, source);
          break;
        }
        case MultipartForm::Part::Kind::bytes: {
          // libcurl would pick a content type from the file name's extension; writing the
          // disposition here, with no file name set on the part, keeps the part without one.
          auto source = std::make_unique<ByteSource>();
          source->bytes = part.bytes;
          curl_slist* part_headers = curl_slist_append(
              nullptr, ("Content-Disposition: form-data; name=\"" +
                        escape_disposition_value(part.name) + "\"; filename=\"" +
                        escape_disposition_value(part.file_name) + "\"")
                           .c_str());
          if (part_headers == nullptr) return refused("out of memory");
          // The 1 hands the list to libcurl, which frees it along with the mime structure.
          curl_mime_headers(mime_part, part_headers, 1);
          curl_mime_data_cb(mime_part, static_cast<curl_off_t>(part.bytes.size()),
                            &ByteSource::read, &ByteSource::seek, nullptr, source.get());
          // Kept alive until perform returns, because the part's callbacks read through this
          // pointer.
          byte_sources.push_back(std::move(source));
          break;
        }
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, resources.mime);
  } else {
    // Content-Type is added only when a JSON body is given; otherwise the POST has an empty body.
    const std::string* body = request.json_body ? &*request.json_body : nullptr;
    if (body != nullptr && !resources.add_header("Content-Type: application/json")) {
      return refused("out of memory");
    }
    // libcurl reads POSTFIELDS in place, so the pointer must stay valid for the transfer; a static
    // empty string serves when there is no body.
    static const char kEmpty[] = "";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : kEmpty);
  }
  // Set after every header has been added, Content-Type included.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, resources.headers);
  // libcurl silently resends a request whose reused connection died before any reply. For a
  // POST the service may already have applied it (an upload stored twice, a delete answered
  // "not found"), so a POST always gets a connection of its own and is never resent.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, request.method == HttpMethod::get ? 0L : 1L);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // Blocks until the transfer ends; every callback runs on this thread during the call.
  CURLcode code = curl_easy_perform(curl);

  HttpResult result;
  if (code == CURLE_OK) {
    // Read here as well, for replies that have no body and so never reached on_body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // An empty body never calls on_body, so on_head runs here once. A false return or a throw
    // makes the result stopped, and the response is still returned.
    if (sink != nullptr && !transfer.head_delivered) {
      bool go_on = false;
      try {
        go_on = transfer.deliver_head();
      } catch (...) {
      }
      if (!go_on) {
        result.failure = HttpFailure{HttpFailure::Kind::stopped, "stopped by the receiver", {}};
      }
    }
    result.response = std::move(transfer.response);
    return result;
  }

  // Stays 0 when no reply arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  HttpFailure failure;
  failure.kind = failure_kind(code);
  failure.detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  // Cancel wins over stopped, stopped over quiet, and quiet over a file fault, because a callback
  // abort code alone does not say which of them caused it.
  if (transfer.cancelled) {
    failure.kind = HttpFailure::Kind::cancelled;
    failure.detail = "cancelled";
  } else if (transfer.stopped) {
    failure.kind = HttpFailure::Kind::stopped;
  } else if (transfer.went_quiet) {
    failure.kind = HttpFailure::Kind::timeout;
    failure.detail = "no data moved for " + std::to_string(transfer.inactivity_limit.count()) + " ms";
  } else {
    // The first file part with a read error or a short read is reported. For example, a file that
    // shrank from 10000 to 8000 bytes gives "the file ended early".
    for (const auto& file : files) {
      if (file->error || file->ended_early) {
        failure.kind = HttpFailure::Kind::local_file;
        failure.file_error = file->error;
        failure.detail = file->error ? file->error.message() : "the file ended early";
        break;
      }
    }
  }
  result.failure = std::move(failure);
  result.response = std::move(transfer.response);
  return result;
}

}  // namespace vesperon
