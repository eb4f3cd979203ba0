/*
 * Implements the transfer fixture. SetUp builds the temporary home, starts the test service inside
 * it, points VESPERON_SERVICE_ORIGIN at it and signs in. The helpers then write and read the sync
 * folder, seed the remote side, inject faults and filter the service's request log. TearDown takes
 * these down in reverse order.
 */
#include "sync/support/transfer_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cloud/api.h"
#include "sync/content_hash.h"

namespace vesperon::testing {

namespace fs = std::filesystem;

void TransferFixture::SetUp() {
  home_ = std::make_unique<TempHome>();
  sync_folder_ = home_->sync_folder();
  outside_ = home_->root() / "outside";
  fs::create_directories(sync_folder_);
  fs::create_directories(outside_);

  service_ = std::make_unique<testserver::Service>(home_->root() / "service");
  auto started = service_->start();
  // ASSERT_TRUE returns from SetUp on failure, so the origin, token and client below stay unset.
  ASSERT_TRUE(started.ok()) << started.refusal().error;
  // Set only after start, since the origin is known once the service runs.
  origin_env_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());

  // The login uses its own client, so client_ stays a fresh client that tests may replace with a
  // shorter limit.
  HttpClient login_client = client_with_limit(std::chrono::seconds(10));
  const testserver::AccountSpec account;
  auto login = send_login(login_client, account.email, account.password, "Test PC");
  ASSERT_TRUE(login.ok()) << login.error();
  token_ = login->token;
  client_ = client_with_limit(std::chrono::seconds(10));
}

void TransferFixture::TearDown() {
  // The service's folder lies inside the temporary home, so the service stops before the
  // environment and the home go.
  service_.reset();
  origin_env_.reset();
  home_.reset();
}

HttpClient TransferFixture::client_with_limit(std::chrono::milliseconds inactivity_limit) {
  HttpSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.inactivity_limit = inactivity_limit;
  return HttpClient(settings);
}

fs::path TransferFixture::write_local(const std::string& rel, const std::string& content) const {
  const fs::path path = sync_folder_ / rel;
  fs::create_directories(path.parent_path());
  // trunc makes a second write to the same path replace the content rather than append to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::string TransferFixture::read_local(const std::string& rel) const {
  // A missing file yields an empty string rather than an error.
  std::ifstream in(sync_folder_ / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TransferFixture::names_in(const std::string& rel_folder) const {
  std::vector<std::string> names;
  // directory_iterator throws when the folder does not exist; its order is unspecified, hence the
  // sort.
  for (const auto& entry : fs::directory_iterator(sync_folder_ / rel_folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string TransferFixture::put_remote(const std::string& path, const std::string& content) {
  auto node = service_->put_file(path, content);
  EXPECT_TRUE(node.ok()) << node.refusal().error;
  // On a refused put, the EXPECT records a failure but the test goes on with an empty id.
  return node.ok() ? node->id : std::string();
}

void TransferFixture::inject(const nlohmann::json& fault) {
  auto added = service_->inject(fault);
  ASSERT_TRUE(added.ok()) << added.refusal().error;
}

std::vector<nlohmann::ordered_json> TransferFixture::requests(const std::string& action) const {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& entry : service_->request_log()) {
    // Log entries without an action compare as empty, so only a matching action string selects
    // them.
    if (entry.value("action", "") == action) found.push_back(entry);
  }
  return found;
}

std::string TransferFixture::field(const nlohmann::ordered_json& request, const std::string& name) {
  // A request without fields, or a field without a value, gives an empty string, the same as an
  // absent field.
  if (!request.contains("fields")) return {};
  for (const auto& f : request["fields"]) {
    if (f.value("name", "") == name && f.contains("value")) return f["value"].get<std::string>();
  }
  return {};
}

std::string pattern_bytes(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  // A 32-bit xorshift: the same length and seed always give the same bytes, and different seeds
  // give different streams.
  std::uint32_t state = 2463534242u ^ seed;
  for (std::size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte is the low eight bits of the state after one step.
    bytes[i] = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

std::string sha256_of(const std::string& bytes) {
  ContentHasher hasher;
  hasher.update(bytes);
  auto digest = hasher.finish();
  // A failed hash gives an empty string, which no real digest equals.
  return digest.ok() ? digest.value() : std::string();
}

}  // namespace vesperon::testing
