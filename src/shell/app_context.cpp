#include "shell/app_context.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#ifdef VESPERON_TEST_SEAMS
#include <cstdlib>
#endif

#include "shell/app_icon.h"

namespace vesperon {

namespace {

// The system's usual icon size; the tray and window scale it as they need.
constexpr std::uint32_t kDefaultIconSize = 32;

struct StartupJob {
  AppContext (*build)();
  AppContext context;
  bool failed = false;
  std::string failure;  // what the building threw
};

// The text of the exception being handled.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

// An exception must not leave a thread's start routine: that ends the process with SIGABRT.
void* build_on_thread(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  try {
#ifdef VESPERON_TEST_SEAMS
    if (const char* text = std::getenv("VESPERON_TEST_STARTUP_THROWS")) {
      throw std::runtime_error(text);
    }
#endif
    job->context = job->build();
  } catch (...) {
    job->failed = true;
    try {
      job->failure = exception_text();
    } catch (...) {
      // Out of memory for the text: the failure is still reported.
    }
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.product = product_info();
  context.default_icon = render_app_icon(kDefaultIconSize);
  return context;
}

Result<AppContext> build_app_context_on_startup_thread(AppContext (*build)()) {
  StartupJob job{build, {}, false, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return make_error("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, kStartupThreadStack) == 0 &&
                    pthread_create(&thread, &attr, build_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return make_error("unable to create thread with 8MiB stack");
  if (pthread_join(thread, nullptr) != 0) job.failed = true;
  if (job.failed) {
    std::string text =
        "VESPERON failed to start: the application context failed during its creation";
    if (!job.failure.empty()) text += ": " + job.failure;
    return make_error(std::move(text));
  }
  return std::move(job.context);
}

}  // namespace vesperon
