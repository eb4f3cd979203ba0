#include "testserver/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>

#include "testserver/service_impl.h"
#include "testserver/staging.h"
#include "testserver/thumbnail.h"
#include "testserver/wire.h"

#ifndef VESPERON_TESTSERVER_VERSION
#define VESPERON_TESTSERVER_VERSION "0.0.0"
#endif

namespace vesperon::testserver {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A plain POST body over 1 MiB (1048576 bytes) is answered 413, and a text field of a multipart
// form may hold at most 64 KiB (65536 bytes).
constexpr std::size_t max_json_body = 1 << 20;
constexpr std::size_t max_form_field = 64 << 10;

// ---------------------------------------------------------------- small helpers

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
      } else {
        out.push_back('%');
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The query pairs in the order the client wrote them (httplib's map sorts them).
std::vector<std::pair<std::string, std::string>> ordered_query(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(url_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Gives -1 for families other than IPv4 and IPv6, which never equals a real port.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Shuts down this process's sockets whose local port is `local_port` and, when given, whose
// peer port is `peer_port`. httplib does not hand its socket to handlers; on loopback the
// pair of ports names one connection.
void shut_sockets(int local_port, std::optional<int> peer_port) {
  std::error_code ec;
  // Each numeric entry of /proc/self/fd is one open descriptor. Descriptors that are not connected
  // sockets, the listening socket among them, fail getsockname or getpeername and are skipped.
  // Without a peer port, every connection on the local port is shut; stop relies on this.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto name = entry.path().filename().string();
    int fd = -1;
    auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse_ec != std::errc() || end != name.data() + name.size()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(local) != local_port) continue;
    if (peer_port && port_of(peer) != *peer_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Ends only this request's connection, which the local port and the client's port together pick
// out.
void drop_connection(const httplib::Request& req) { shut_sockets(req.local_port, req.remote_port); }

// Compares textual addresses only; the IPv4-mapped form is listed because a dual-stack socket
// reports IPv4 loopback peers that way.
bool from_loopback(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "::ffff:127.0.0.1";
}


// A success body that does not read as the request's record, for the "body" fault.
std::string unreadable_record(const std::string& name) {
  static const std::map<std::string, std::string> bodies{
      {"tree", R"({"user":null,"nodes":[]})"},
      {"trash", R"({"items":null})"},
      {"ping", R"({"revision":null})"},
      {"login", R"({"token":null})"},
      {"link", R"({"url":null})"},
      {"group", R"({"space":null,"group":null})"},
      {"mkdir", R"({"node":null})"},
      {"rename", R"({"node":null})"},
      {"upload", R"({"node":null})"},
      {"replace", R"({"node":null})"},
      {"part", R"({"offset":-1,"done":false})"},
      {"update", R"({"version":null})"},
  };
  const auto it = bodies.find(name);
  return it != bodies.end() ? it->second : "<html><body>Not the reply</body></html>";
}

// ---------------------------------------------------------------- streamed bodies

// Feeds a reply's bytes to httplib, cutting or pausing them as a fault asks.
struct Outflow {
  // next fills pending with the next piece of the body; pending and pos hold what has not been
  // written yet.
  std::function<Step(std::string&)> next;
  std::string pending;
  std::size_t pos = 0;
  bool finished = false;
  // sent counts every byte written, padding included; the destructor records it as "sentBytes" in
  // the log entry.
  std::uint64_t sent = 0;
  // limit is the truncate cut. pause_at and pause_ms describe the mid-body delay, which is taken
  // only once. trickle_ms is the wait after each single byte, and pad_left is the number of blanks
  // still to send before the body.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> pause_at;
  int pause_ms = 0;
  bool paused = false;
  int trickle_ms = 0;
  std::uint64_t pad_left = 0;
  Service::Impl* service = nullptr;
  std::optional<std::uint64_t> seq;

  Outflow() = default;
  Outflow(const Outflow&) = delete;
  Outflow& operator=(const Outflow&) = delete;
  // httplib drops the provider once the reply ended or the client went away.
  ~Outflow() {
    if (service != nullptr && seq) service->log.annotate(*seq, "sentBytes", sent);
  }

  // 1: wrote bytes; 0: the body is complete; -1: stop and close the connection.
  int pump(httplib::DataSink& sink) {
    if (limit && sent >= *limit) return -1;
    if (pad_left > 0) {
      static const std::string blanks(64 << 10, ' ');
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pad_left, blanks.size()));
      if (!sink.write(blanks.data(), n)) return -1;
      pad_left -= n;
      sent += n;
      return 1;
    }
    // This loops because a source may hand back an empty piece; only a source that has reported
    // last ends the body.
    while (pos == pending.size()) {
      if (finished) return 0;
      pending.clear();
      pos = 0;
      const auto step = next(pending);
      if (step == Step::failed) return -1;
      if (step == Step::last) finished = true;
    }
    if (pause_at && !paused && sent >= *pause_at) {
      paused = true;
      if (!service->pause(pause_ms)) return -1;
    }
    std::uint64_t n = pending.size() - pos;
    if (limit) n = std::min(n, *limit - sent);
    if (pause_at && !paused) n = std::min(n, *pause_at - sent);
    if (trickle_ms > 0) n = std::min<std::uint64_t>(n, 1);
    if (n == 0) return 1;
    if (!sink.write(pending.data() + pos, static_cast<std::size_t>(n))) return -1;
    pos += static_cast<std::size_t>(n);
    sent += n;
    // Trickle writes one byte per call and then waits. A false from pause means the service is
    // stopping, so the stream is cut.
    if (trickle_ms > 0 && !service->pause(trickle_ms)) return -1;
    return 1;
  }
};

// Serves a string in stream_chunk-sized pieces. The text and the offset live in shared_ptrs so
// that copies of the std::function share one position. It reports last on the call that reaches
// the end, which for an empty string is the first call.
std::function<Step(std::string&)> string_source(std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  auto at = std::make_shared<std::size_t>(0);
  return [text, at](std::string& out) {
    const auto n = std::min(stream_chunk, text->size() - *at);
    out.append(*text, *at, n);
    *at += n;
    return *at >= text->size() ? Step::last : Step::more;
  };
}

}  // namespace

// ---------------------------------------------------------------- ApiRequest

std::optional<std::string> ApiRequest::arg(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  if (body.is_object()) {
    const auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  for (const auto& f : fields)
    if (!f.is_file && f.name == key) return f.value;
  return std::nullopt;
}

RequestTraits ApiRequest::traits() const { return RequestTraits{name, arg("id"), arg("name")}; }

// ---------------------------------------------------------------- Impl

bool Service::Impl::pause(int ms) {
  std::unique_lock lock(pause_mutex);
  pause_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping || let_go; });
  return !stopping;
}

namespace {

// Headers are listed by name only, skipping the four connection entries httplib adds. A JSON body
// is kept parsed, with "bodyCompact" telling whether the text equals json_text of it, and a
// top-level string password is replaced by its digest. A body that is not JSON is kept as its
// first 4096 characters, and a file field is recorded by its size only.
ojson log_entry(const httplib::Request& req, const ApiRequest& r, const std::string& raw_body) {
  ojson entry{{"at", now_ms()}, {"method", req.method}, {"path", req.path}, {"action", r.name}};
  auto query = ojson::array();
  for (const auto& [k, v] : r.query) query.push_back(ojson::array({k, v}));
  entry["query"] = std::move(query);
  auto headers = ojson::array();
  for (const auto& [k, v] : req.headers) {
    // httplib files the connection's addresses among the headers; the client sent none of them.
    if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
    headers.push_back(k);
  }
  entry["headers"] = std::move(headers);
  entry["userAgent"] = req.get_header_value("User-Agent");
  entry["contentType"] = req.get_header_value("Content-Type");
  auto redact = [](const std::string& value) { return "sha256:" + sha256_hex(value); };
  if (!raw_body.empty()) {
    auto parsed = ojson::parse(raw_body, nullptr, false);
    if (!parsed.is_discarded()) {
      entry["bodyCompact"] = json_text(parsed) == raw_body;
      if (parsed.is_object() && parsed.contains("password") && parsed["password"].is_string())
        parsed["password"] = redact(parsed["password"].get<std::string>());
      entry["body"] = std::move(parsed);
    } else {
      entry["body"] = nullptr;
      entry["bodyText"] = raw_body.substr(0, 4096);
    }
  }
  if (!r.fields.empty()) {
    auto fields = ojson::array();
    for (const auto& f : r.fields) {
      if (f.is_file) {
        fields.push_back(ojson{{"name", f.name},
                               {"filename", f.filename},
                               {"contentType", f.content_type},
                               {"size", r.file ? r.file->size : 0}});
      } else {
        fields.push_back(ojson{{"name", f.name}, {"value", f.name == "password" ? redact(f.value) : f.value}});
      }
    }
    entry["fields"] = std::move(fields);
  }
  return entry;
}

}  // namespace


void Service::Impl::serve_api(const httplib::Request& req, httplib::Response& res, ApiRequest& r,
                              const std::string& raw_body) {
  auto drop_file = [&] {
    if (r.file) discard(*r.file);
    r.file.reset();
  };
  // The log entry comes first, so even a request that a fault refuses or drops appears in the log.
  const auto seq = log.add(log_entry(req, r, raw_body));
  // At most one fault fires per request.
  const auto fault = faults.take(r.traits());
  if (fault) {
    log.annotate(seq, "fault", describe_fault(*fault));
    // These are the faults that act before the action. error answers without running it, delay
    // waits unless it is mid-body, drop without after cuts the connection now, and land runs its
    // ops here for any request except a plain listing.
    switch (fault->kind) {
      case FaultKind::error:
        drop_file();
        res.status = fault->status;
        if (fault->location) res.set_header("Location", *fault->location);
        if (fault->body) {
          res.set_content(*fault->body, fault->content_type.c_str());
        } else {
          res.set_content(error_text(fault->error), json_content_type);
        }
        return;
      case FaultKind::delay:
        // If a stop comes during the wait, the connection is ended instead of running the action.
        if (!fault->mid_body && !pause(fault->ms)) {
          drop_file();
          drop_connection(req);
          return;
        }
        break;
      case FaultKind::drop:
        if (!fault->after) {
          drop_file();
          drop_connection(req);
          res.status = 500;
          return;
        }
        break;
      case FaultKind::land:
        // A listing takes its snapshot first and lands the change below; any other request
        // meets the change already made.
        if (r.name != "tree" || fault->ahead) land(*fault, seq);
        break;
      default:
        break;
    }
  }

  Reply reply;
  // Login, the update endpoint and site downloads run without a signed-in caller; every other
  // action needs a token the store knows.
  if (r.update_endpoint || r.site_file || r.name == "login") {
    reply = run_action(r, Caller{}, fault);
  } else {
    const auto token = req.get_header_value("X-Vesperon-Token");
    const auto caller = token.empty() ? std::nullopt : store->caller_for_token(token);
    if (token.empty()) {
      reply = refused(401, "Sign in to VESPERON Desktop");
    } else if (!caller) {
      reply = refused(401, "This device is signed out. Sign in again.");
    } else {
      // forget-session acts only on part uploads, and only after the token check has found a
      // caller.
      if (fault && fault->kind == FaultKind::forget_session && r.name == "part")
        store->forget_upload(caller->account, r.arg("uploadId").value_or(""));
      reply = run_action(r, *caller, fault);
    }
  }
  // The staged upload file is discarded once the action has run, whatever it answered.
  drop_file();
  // The listing's snapshot is fixed once its reply is made, and no byte of it has gone out.
  if (fault && fault->kind == FaultKind::land && r.name == "tree" && !fault->ahead) {
    land(*fault, seq);
  }

  // A drop with after cuts the connection only now, once the action has run, so the client gets no
  // reply for a change that was applied.
  if (fault && fault->kind == FaultKind::drop) {
    drop_connection(req);
    res.status = 500;
    return;
  }
  // body replaces the whole reply, streaming and announced length included, with fixed text: the
  // given body, or the unreadable record for this action's name.
  if (fault && fault->kind == FaultKind::body) {
    reply.next = nullptr;
    reply.length.reset();
    reply.status = fault->status;
    reply.content_type = json_content_type;
    reply.body = fault->body.value_or(unreadable_record(r.name));
  }
  log.annotate(seq, "status", reply.status);
  emit(std::move(reply), res, fault, seq);
}

// Runs each op through the same control path as /control, in order, and carries on after a
// refusal. The log entry gets one item per op, holding either the reply or the refusal's status
// and error.
void Service::Impl::land(const Fault& fault, std::uint64_t seq) {
  auto landed = ojson::array();
  for (const auto& op : fault.ops) {
    auto answer = control(op.op, op.args);
    if (answer) {
      landed.push_back(ojson{{"op", op.op}, {"reply", std::move(answer.value())}});
    } else {
      landed.push_back(ojson{{"op", op.op}, {"status", answer.refusal().status}, {"error", answer.refusal().error}});
    }
  }
  log.annotate(seq, "landed", std::move(landed));
}

// A reply with no streamed source and no fault that shapes the body is sent whole with
// set_content. Otherwise the body goes through an Outflow. A fixed body is wrapped with its known
// length. A stream of unknown length is read in full first only when a cut or a mid-body pause
// needs to know its middle.
void Service::Impl::emit(Reply reply, httplib::Response& res, const std::optional<Fault>& fault,
                         std::optional<std::uint64_t> seq) {
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  const bool truncate = fault && fault->kind == FaultKind::truncate;
  const bool slow = fault && fault->kind == FaultKind::delay && fault->mid_body;
  const bool trickle = fault && fault->kind == FaultKind::trickle;
  const bool pad = fault && fault->kind == FaultKind::pad;
  if (!reply.next && !truncate && !slow && !trickle && !pad) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  if (!reply.next) {
    reply.length = reply.body.size();
    reply.next = string_source(std::move(reply.body));
  } else if (!reply.length && (truncate || slow)) {
    // A cut or a pause needs to know where the middle is: collect the (test-sized) body first.
    std::string whole;
    Step step = Step::more;
    while (step == Step::more) step = reply.next(whole);
    if (step == Step::failed) {
      res.status = 500;
      res.set_content(error_text("The reply could not be made"), json_content_type);
      return;
    }
    reply.length = whole.size();
    reply.next = string_source(std::move(whole));
  }

  auto flow = std::make_shared<Outflow>();
  flow->next = std::move(reply.next);
  flow->service = this;
  flow->seq = seq;
  // Trickle waits at least 1 ms per byte, even when ms is 0.
  if (trickle) flow->trickle_ms = std::max(fault->ms, 1);
  if (pad) {
    flow->pad_left = fault->bytes.value_or(0);
    // Padding also enlarges the announced length, so the client receives a longer but complete
    // reply.
    if (reply.length) *reply.length += flow->pad_left;
  }
  // Sends the given bytes, or half the body when none are given, and never more than the body. For
  // example, a 1000-byte body sends 500 without bytes, and at most 1000 with bytes set to 5000.
  if (truncate) flow->limit = std::min<std::uint64_t>(fault->bytes.value_or(*reply.length / 2), *reply.length);
  if (slow) {
    flow->pause_at = *reply.length / 2;
    flow->pause_ms = fault->ms;
  }
  // With a known length, httplib announces it and asks for bytes until it is met, and a false
  // return ends the connection. Without one, the reply is chunked and sink.done marks its end.
  if (reply.length) {
    res.set_content_provider(static_cast<std::size_t>(*reply.length), reply.content_type.c_str(),
                             [flow](std::size_t, std::size_t, httplib::DataSink& sink) { return flow->pump(sink) == 1; });
  } else {
    res.set_chunked_content_provider(reply.content_type.c_str(), [flow](std::size_t, httplib::DataSink& sink) {
      const int result = flow->pump(sink);
      if (result == 0) sink.done();
      return result >= 0;
    });
  }
}

// ---------------------------------------------------------------- routes

namespace {

// Reads a multipart form, text fields into memory and the file part into a staging file.
bool read_form(const httplib::ContentReader& reader, const fs::path& staging_dir, ApiRequest& r) {
  std::unique_ptr<StagingFile> staging;
  bool refused_form = false;
  const bool complete = reader(
      [&](const httplib::MultipartFormData& part) {
        ApiRequest::Field field;
        field.name = part.name;
        field.filename = part.filename;
        field.content_type = part.content_type;
        field.is_file = part.name == "file";
        if (field.is_file) {
          if (staging) {
            refused_form = true;  // one file part per request
            return false;
          }
          staging = StagingFile::create(staging_dir, r.arg("action") != "part");
          if (!staging) return false;
        }
        r.fields.push_back(std::move(field));
        return true;
      },
      [&](const char* data, std::size_t size) {
        auto& field = r.fields.back();
        if (field.is_file) return staging->write(data, size);
        if (field.value.size() + size > max_form_field) {
          refused_form = true;
          return false;
        }
        field.value.append(data, size);
        return true;
      });
  // Either an incomplete read or a refused field makes the whole form unreadable, and the route
  // then answers 400.
  if (!complete || refused_form) return false;
  if (staging) {
    auto staged = staging->finish();
    if (!staged) return false;
    r.file = staged.value();
  }
  return true;
}

}  // namespace

// Each API route names the request before serve_api. GET uses its "action" query or "tree". A
// multipart POST uses its "action" field or "upload", and a JSON POST uses its body's "action"
// string or an empty name. The update endpoint is always "update", and /downloads files are
// "installer".
void Service::Impl::install_routes() {
  http.Get(R"(/api/desktop\.php)", [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = "GET";
    r.query = ordered_query(req.target);
    r.name = r.arg("action").value_or("tree");
    serve_api(req, res, r, {});
  });

  http.Post(R"(/api/desktop\.php)",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              ApiRequest r;
              r.method = "POST";
              r.query = ordered_query(req.target);
              std::string raw;
              if (req.is_multipart_form_data()) {
                if (!read_form(reader, store->staging_dir(), r)) {
                  if (r.file) discard(*r.file);
                  res.status = 400;
                  res.set_content(error_text("The form could not be read"), json_content_type);
                  return;
                }
                r.name = r.arg("action").value_or("upload");
              } else {
                bool too_big = false;
                reader([&](const char* data, std::size_t size) {
                  if (raw.size() + size > max_json_body) {
                    too_big = true;
                    return false;
                  }
                  raw.append(data, size);
                  return true;
                });
                if (too_big) {
                  res.status = 413;
                  res.set_content(error_text("The request is too large"), json_content_type);
                  return;
                }
                // A body that is not JSON becomes null, so later lookups see no object; the raw
                // text still goes to serve_api for the log.
                r.body = json::parse(raw, nullptr, false);
                if (r.body.is_discarded()) r.body = nullptr;
                const auto action = r.body.is_object() ? r.body.find("action") : r.body.end();
                r.name = r.body.is_object() && action != r.body.end() && action->is_string()
                             ? action->get<std::string>()
                             : std::string();
              }
              serve_api(req, res, r, raw);
            });

  http.Get(R"(/api/desktop-update\.php)", [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = "GET";
    r.query = ordered_query(req.target);
    r.name = "update";
    r.update_endpoint = true;
    serve_api(req, res, r, {});
  });

  http.Get(R"(/downloads/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = "GET";
    r.query = ordered_query(req.target);
    r.site_name = req.matches[1].str();
    r.name = "installer";
    r.site_file = true;
    serve_api(req, res, r, {});
  });

  // Share links open the shared file itself (a folder's link answers its name).
  http.Get(R"(/s/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Share links do not go through serve_api: no log entry, no fault and no token check apply to
    // them.
    const auto node = store->link_target(req.matches[1].str());
    if (!node) {
      res.status = 404;
      res.set_content("This link is not valid or has expired.\n", "text/plain; charset=utf-8");
      return;
    }
    if (node->is_folder()) {
      res.set_content("Shared folder: " + node->name + "\n", "text/plain; charset=utf-8");
      return;
    }
    auto reply = file_reply(*store, *node);
    reply.headers.emplace_back("Content-Disposition", "attachment");
    emit(std::move(reply), res, std::nullopt);
  });

  auto control_route = [this](const httplib::Request& req, httplib::Response& res) {
    // Loopback only, and only under our own address: a web page cannot reach it through a
    // name that resolves to 127.0.0.1, nor post to it without a JSON content type.
    const auto host = req.get_header_value("Host");
    const auto port_text = std::to_string(port.load());
    const bool default_port = port_text == "80";
    const bool host_ok = host == "127.0.0.1:" + port_text || host == "localhost:" + port_text ||
                         (default_port && (host == "127.0.0.1" || host == "localhost"));
    if (!from_loopback(req) || !host_ok) {
      res.status = 403;
      res.set_content(error_text("The control interface answers loopback requests only"), json_content_type);
      return;
    }
    json args = json::object();
    if (req.method == "POST" && !req.body.empty()) {
      // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes. GET
      // requests and empty POST bodies skip this check and use query parameters only.
      if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        res.status = 415;
        res.set_content(error_text("The control interface takes JSON"), json_content_type);
        return;
      }
      args = json::parse(req.body, nullptr, false);
      if (!args.is_object()) {
        res.status = 400;
        res.set_content(error_text("The body is not a JSON object"), json_content_type);
        return;
      }
    }
    // Query parameters fill in only the keys the JSON body does not already have, and always as
    // strings.
    for (const auto& [key, value] : req.params)
      if (!args.contains(key)) args[key] = value;
    auto result = control(req.matches[1].str(), args);
    if (!result) {
      res.status = result.refusal().status;
      res.set_content(error_text(result.refusal().error), json_content_type);
      return;
    }
    res.set_content(json_text(result.value()), json_content_type);
  };
  http.Get(R"(/control/([a-z-]+))", control_route);
  http.Post(R"(/control/([a-z-]+))", control_route);

  // Any exception a handler throws becomes a 500 with a JSON error sentence.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(error_text("The test service failed on this request"), json_content_type);
  });
}

// ---------------------------------------------------------------- Service

Service::Service(ServiceConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Delegates to the config constructor with every setting other than the data folder left at its
// default.
Service::Service(const std::filesystem::path& data_dir) : Service([&] {
  ServiceConfig config;
  config.data_dir = data_dir;
  return config;
}()) {}

// stop returns at once when no listener thread exists, so destroying a service that never started
// does nothing more.
Service::~Service() { stop(); }

// started is set before the data folder is checked, so even a failed start cannot be retried on
// this object.
Done Service::start() {
  auto& s = *impl_;
  // httplib's server does not listen twice; a restart is a new Service on the same folder.
  if (s.started) return Refusal{400, "A service starts once; make a new one on the same data folder"};
  s.started = true;
  if (s.config.data_dir.empty()) return Refusal{400, "The service needs a data folder"};

  // A client that goes away mid-reply must not end the process.
  struct sigaction current {};
  // SIGPIPE is ignored only while it still has its default action, so a handler the host program
  // installed stays in place.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  auto opened = Store::open(s.config.data_dir);
  if (!opened) return opened.refusal();
  s.store = std::move(opened.value());

  auto accounts = s.config.accounts;
  // With no accounts configured, one default account is made. The first account's id backs
  // node_at, revision and account.
  if (accounts.empty()) accounts.emplace_back();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto made = s.store->ensure_account(accounts[i]);
    if (!made) return made.refusal();
    if (i == 0) s.first_account = made->id;
  }
  if (!s.config.seed_dir.empty())
    if (auto seeded = s.import_seed(s.config.seed_dir); !seeded) return seeded;

  // Up to 32 requests are handled at once, so paused or trickling replies hold only their own
  // worker.
  s.http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Replies go out as head and body in two writes; without this, Nagle and delayed ACKs
  // hold each small reply back by tens of milliseconds.
  s.http.set_tcp_nodelay(true);
  s.http.set_keep_alive_max_count(100);
  s.http.set_read_timeout(30);
  s.http.set_write_timeout(30);
  s.install_routes();
  int port = -1;
  if (s.config.port == 0) {
    port = s.http.bind_to_any_port("127.0.0.1");
  } else if (s.http.bind_to_port("127.0.0.1", s.config.port)) {
    port = s.config.port;
  }
  // A failed bind_to_port leaves port at -1, and a non-positive result from bind_to_any_port also
  // counts as failure.
  if (port <= 0) return Refusal{500, "Cannot listen on 127.0.0.1:" + std::to_string(s.config.port)};
  s.port = port;
  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Setting stopping under the pause mutex before notifying means every waiter either sees it before
// sleeping or is woken; paused replies then get false and cut their connections. A second stop
// finds the listener already joined and returns at once.
void Service::stop() {
  auto& s = *impl_;
  if (!s.listener.joinable()) return;
  {
    std::lock_guard lock(s.pause_mutex);
    s.stopping = true;
  }
  s.pause_cv.notify_all();
  s.http.stop();
  // Idle keep-alive connections would hold their worker for seconds; end them now.
  shut_sockets(s.port.load(), std::nullopt);
  s.listener.join();
}

bool Service::running() const { return impl_->listener.joinable() && impl_->http.is_running(); }

std::uint16_t Service::port() const { return static_cast<std::uint16_t>(impl_->port.load()); }

std::string Service::origin() const { return impl_->origin(); }

std::string Service::api_url() const { return origin() + "/api/desktop.php"; }

Outcome<nlohmann::ordered_json> Service::control(std::string_view op, const nlohmann::json& args) {
  // Before start there is no store, so control is refused with 400.
  if (!impl_->store) return Refusal{400, "The service has not started"};
  return impl_->control(op, args);
}

// Creates the file through the "file" control op, then reads the node back from the first account.
// For example, put_file("a/b.txt", "hi") returns the node at "a/b.txt".
Outcome<Node> Service::put_file(const std::string& path, std::string_view content) {
  auto result = control("file", json{{"path", path}, {"content", std::string(content)}});
  if (!result) return result.refusal();
  auto node = node_at(path);
  if (!node) return Refusal{404, "The file is gone"};
  return *node;
}

Outcome<Node> Service::put_folder(const std::string& path) {
  auto result = control("folder", json{{"path", path}});
  if (!result) return result.refusal();
  auto node = node_at(path);
  if (!node) return Refusal{404, "The folder is gone"};
  return *node;
}

// Looks only in the first account, and gives nothing before start.
std::optional<Node> Service::node_at(const std::string& path) {
  if (!impl_->store) return std::nullopt;
  return impl_->store->node_at_path(impl_->first_account, path);
}

// Gives empty text before start.
std::string Service::revision() { return impl_->store ? impl_->store->revision(impl_->first_account) : ""; }

// This overload adds the fault as given, without parse_fault's checks or kind defaults; the JSON
// overload below validates first and gives the refusal on bad input.
int Service::inject(const Fault& fault) { return impl_->faults.add(fault); }

Outcome<int> Service::inject(const nlohmann::json& desc) {
  auto fault = parse_fault(desc);
  if (!fault) return fault.refusal();
  return impl_->faults.add(fault.value());
}

void Service::clear_faults() { impl_->faults.clear(); }

nlohmann::ordered_json Service::request_log() const { return impl_->log.list(); }

void Service::clear_request_log() { impl_->log.clear(); }

Account Service::account() const {
  if (!impl_->store) return {};
  return impl_->store->account(impl_->first_account).value_or(Account{});
}

// Dereferences the store, which exists only after a successful start.
Store& Service::store() { return *impl_->store; }

}  // namespace vesperon::testserver
