// Test fixture: a test service in a temporary data folder on a free port, and a plain
// httplib client that speaks the API's wire forms to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testserver/service.h"

namespace vesperon::testserver::testing {

struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

struct ApiReply {
  bool sent = false;  // false: no reply (connection failed or dropped)
  int status = 0;
  std::string body;
  httplib::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const;
};

struct FormField {
  std::string name, value, filename;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Restarts on the same data folder (a new Service, as after a process restart).
  void restart();

  std::string login(const std::string& device = "Test PC");
  ApiReply get(const std::vector<std::pair<std::string, std::string>>& query, const std::string& token);
  ApiReply get(const std::vector<std::pair<std::string, std::string>>& query) { return get(query, token_); }
  ApiReply post(const nlohmann::json& body, const std::string& token);
  ApiReply post(const nlohmann::json& body) { return post(body, token_); }
  ApiReply form(const std::vector<FormField>& fields, const std::string& token);
  ApiReply form(const std::vector<FormField>& fields) { return form(fields, token_); }

  // Shorthands over the wire forms.
  ApiReply upload_new(const std::string& parent_id, const std::string& name, const std::string& content);
  ApiReply part(const std::string& upload_id, std::uint64_t offset, std::uint64_t total, const std::string& name,
                const std::string& bytes, const std::string& parent_id = "");
  nlohmann::json tree();
  std::optional<nlohmann::json> tree_node(const std::string& name);
  nlohmann::ordered_json control(const std::string& op, const nlohmann::json& args = nlohmann::json::object());

  TempDir dir_;
  std::unique_ptr<Service> service_;
  std::string token_;
};

}  // namespace vesperon::testserver::testing
