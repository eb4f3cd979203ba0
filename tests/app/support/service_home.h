// A temporary home with the test service running in this process and the program pointed at
// it (VESPERON_SERVICE_ORIGIN), for command bodies that talk to the service. The service keeps
// its data beside the home, under root()/service. The download folder lookups are pinned
// inside the home (XDG_CONFIG_HOME, no XDG_DOWNLOAD_DIR), whatever the machine has set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "testserver/service.h"

namespace vesperon::testing {

class ServiceHome {
 public:
  ServiceHome();
  ~ServiceHome();

  TempHome& home() { return home_; }
  testserver::Service& service() { return *service_; }

  // Logs in with the default account and stores the device token; returns the token.
  std::string sign_in();
  // The request names ("logout", "update", "installer", ...) the service has seen, in order.
  std::vector<std::string> request_names() const;
  // The log entries whose request name is `name`.
  std::vector<nlohmann::ordered_json> requests(const std::string& name) const;

 private:
  TempHome home_;
  ScopedEnv config_env_;
  ScopedEnv download_env_;
  std::unique_ptr<testserver::Service> service_;
  std::optional<ScopedEnv> origin_env_;
};

}  // namespace vesperon::testing
