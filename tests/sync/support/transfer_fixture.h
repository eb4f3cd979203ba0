// Fixture for transfers: a temporary home with its sync folder, the local test service running
// in this process on a free port (VESPERON_SERVICE_ORIGIN points at it for the fixture's life),
// a signed-in token, and a client whose inactivity limit is short enough for stall tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/http.h"
#include "platform/result.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "testserver/service.h"

namespace vesperon::testing {

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client of the API with this inactivity limit.
  static HttpClient client_with_limit(std::chrono::milliseconds inactivity_limit);

  const std::filesystem::path& sync_folder() const { return sync_folder_; }
  // Writes a file below the sync folder (parents made); returns its absolute path.
  std::filesystem::path write_local(const std::string& rel, const std::string& content) const;
  std::string read_local(const std::string& rel) const;
  // Every entry of a folder below the sync folder, sorted, for "nothing else is here" checks.
  std::vector<std::string> names_in(const std::string& rel_folder) const;

  // Remote side.
  std::string put_remote(const std::string& path, const std::string& content);
  void inject(const nlohmann::json& fault);
  // Logged API requests of one action ("part", "upload", "replace", "download").
  std::vector<nlohmann::ordered_json> requests(const std::string& action) const;
  // The value of a multipart field of a logged request; empty when absent.
  static std::string field(const nlohmann::ordered_json& request, const std::string& name);

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<testserver::Service> service_;
  std::filesystem::path sync_folder_;
  std::filesystem::path outside_;  // beside the sync folder, for link tests
  std::string token_;
  HttpClient client_{HttpSettings{}};

 private:
  std::optional<ScopedEnv> origin_env_;
};

// Deterministic bytes of any length (a pattern that does not repeat every part).
std::string pattern_bytes(std::size_t length, unsigned seed = 1);
std::string sha256_of(const std::string& bytes);

// The error text, or "(succeeded)", so a check on a failure reads well when it did not fail.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? std::string("(succeeded)") : result.error();
}

}  // namespace vesperon::testing
