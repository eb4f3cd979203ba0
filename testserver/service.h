// Service: the local test service that speaks the whole cloud API, on 127.0.0.1, plain http.
//
// Serves "/api/desktop.php" (every request kind of the desktop client), "/api/desktop-update.php"
// (the release on offer) and, for tests, "/control/<op>" (JSON in and out, loopback only, no
// token). Its store lives in the data folder, so a restart keeps files, trash, devices and
// tokens. C++ tests run it in-process on a free port in a temporary folder:
//
//   Service service(tmp);                     // or Service(ServiceConfig) for more
//   if (auto ok = service.start(); !ok) FAIL() << ok.refusal().error;
//   service.put_file("Docs/a.txt", "hello");
//   service.inject(nlohmann::json{{"kind", "error"}, {"match", "download"}, {"status", 503}});
//   ... client talks to service.api_url() ...
//
// control(op, args) runs the same operations as POST /control/<op> (see control.cpp for the
// list and their JSON); the shorthands below cover the common ones.
//
// Thread-safety: start/stop from one thread; everything else from any thread, also while
// requests are served. stop() (and the destructor) ends stalled replies at once and waits for
// the handlers to finish. The process ignores SIGPIPE once a service has started, so a client
// that goes away mid-reply cannot end it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/faults.h"
#include "testserver/outcome.h"
#include "testserver/store.h"

namespace vesperon::testserver {

struct ServiceConfig {
  std::filesystem::path data_dir;  // required; created when missing
  std::uint16_t port = 0;          // 0: any free port
  // Accounts made or updated at start; empty: one account with AccountSpec's defaults.
  std::vector<AccountSpec> accounts;
  // A folder whose files and folders are imported into the first account at start; names
  // already present are left alone, so a restart with the same seed changes nothing.
  std::filesystem::path seed_dir;
  // The version the update endpoint offers until a release is published; empty: this build's.
  std::string release_version;
};

class Service {
 public:
  explicit Service(ServiceConfig config);
  // One default account (AccountSpec's values), any free port.
  explicit Service(const std::filesystem::path& data_dir);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the store, makes the accounts, imports the seed and starts listening.
  Done start();
  void stop();
  bool running() const;
  std::uint16_t port() const;
  std::string origin() const;   // "http://127.0.0.1:PORT"
  std::string api_url() const;  // origin() + "/api/desktop.php"

  // The control interface in-process; args may name "account" (an e-mail) where ops act on one.
  Outcome<nlohmann::ordered_json> control(std::string_view op,
                                          const nlohmann::json& args = nlohmann::json::object());

  // Creates the file (and missing folders) or gives it new content, as another device would.
  Outcome<Node> put_file(const std::string& path, std::string_view content);
  Outcome<Node> put_folder(const std::string& path);
  std::optional<Node> node_at(const std::string& path);
  std::string revision();
  int inject(const Fault& fault);
  Outcome<int> inject(const nlohmann::json& desc);
  void clear_faults();
  nlohmann::ordered_json request_log() const;
  void clear_request_log();

  // The first account, and direct access to the store for anything the shorthands lack.
  Account account() const;
  Store& store();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperon::testserver
