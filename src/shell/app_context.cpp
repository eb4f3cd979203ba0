#include "shell/app_context.h"

#include <pthread.h>

#include "shell/app_icon.h"

namespace vesperon {

namespace {

// The system's usual icon size; the tray and window scale it as they need.
constexpr std::uint32_t kDefaultIconSize = 32;

void* build_on_thread(void* out) {
  *static_cast<AppContext*>(out) = build_app_context();
  return nullptr;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.product = product_info();
  context.default_icon = render_app_icon(kDefaultIconSize);
  return context;
}

Result<AppContext> build_app_context_on_startup_thread() {
  AppContext context;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return make_error("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, kStartupThreadStack) == 0 &&
                    pthread_create(&thread, &attr, build_on_thread, &context) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return make_error("unable to create thread with 8MiB stack");
  if (pthread_join(thread, nullptr) != 0)
    return make_error("the application context failed during its creation");
  return context;
}

}  // namespace vesperon
