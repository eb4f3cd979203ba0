/*
 * Builds a temporary home with the test service running in this process, with the environment
 * pointed at it. The constructor pins the XDG variables, starts the service and only then sets its
 * origin. sign_in stores a fresh device token, and the request helpers filter the service's
 * request log by each entry's "action" field.
 */
#include "app/support/service_home.h"

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/folders.h"

namespace vesperon::testing {

ServiceHome::ServiceHome()
    : config_env_("XDG_CONFIG_HOME", (home_.home() / ".config").string()),
      download_env_("XDG_DOWNLOAD_DIR", std::nullopt),
      service_(std::make_unique<testserver::Service>(home_.root() / "service")) {
  auto started = service_->start();
  EXPECT_TRUE(started.ok()) << started.refusal().error;
  // The origin is known only once the service has started, so this variable is set last.
  origin_env_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());
}

ServiceHome::~ServiceHome() {
  // By default the members would be destroyed in reverse order, restoring the origin variable
  // before the service stops; the explicit resets make the service stop first.
  service_.reset();
  origin_env_.reset();
}

std::string ServiceHome::sign_in() {
  HttpClient client = api_client();
  const testserver::AccountSpec account;
  auto login = send_login(client, account.email, account.password, "Test PC");
  EXPECT_TRUE(login.ok()) << login.error();
  // On a failed login the token file is left as it is and an empty string is returned.
  if (!login) return {};
  EXPECT_TRUE(write_device_token(login->token).ok());
  return login->token;
}

std::vector<std::string> ServiceHome::request_names() const {
  std::vector<std::string> names;
  // An entry without an "action" field counts as "".
  for (const auto& entry : service_->request_log()) names.push_back(entry.value("action", ""));
  return names;
}

std::vector<nlohmann::ordered_json> ServiceHome::requests(const std::string& name) const {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& entry : service_->request_log()) {
    if (entry.value("action", "") == name) found.push_back(entry);
  }
  return found;
}

}  // namespace vesperon::testing
