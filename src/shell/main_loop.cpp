#include "shell/main_loop.h"

#include <glib.h>

#include <future>
#include <memory>

namespace vesperon {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> work) {
  // An idle source at default priority: sources of equal priority run in the order added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

void run_on_main_and_wait(std::function<void()> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  run_on_main([work = std::move(work), done] {
    work();
    done->set_value();
  });
  finished.wait_for(limit);
}

}  // namespace vesperon
