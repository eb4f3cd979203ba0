// The test service in this process with the program signed in to it: a fresh login's token in
// the temporary home's token file, VESPERON_SERVICE_ORIGIN pointing at the service, and an
// empty request log. For tests of command bodies that talk to the service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "support/scoped_env.h"
#include "testserver/service.h"

namespace vesperon::testing {

class SignedInService {
 public:
  // Starts a service with its data in `data`; call inside ASSERT_NO_FATAL_FAILURE.
  void start(const std::filesystem::path& data) {
    service_ = std::make_unique<testserver::Service>(data);
    auto started = service_->start();
    ASSERT_TRUE(started.ok()) << started.refusal().error;
    origin_.emplace("VESPERON_SERVICE_ORIGIN", service_->origin());
    HttpClient client = api_client();
    const testserver::AccountSpec account;
    auto login = send_login(client, account.email, account.password, "Test PC");
    ASSERT_TRUE(login.ok()) << login.error();
    ASSERT_TRUE(write_device_token(login->token).ok());
    service_->clear_request_log();
  }

  // Stops the service before the environment goes back.
  void stop() {
    service_.reset();
    origin_.reset();
  }

  testserver::Service* operator->() const { return service_.get(); }

 private:
  std::unique_ptr<testserver::Service> service_;
  std::optional<ScopedEnv> origin_;
};

}  // namespace vesperon::testing
