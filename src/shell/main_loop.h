// Hands work to the GTK main loop from any thread (GTK and WebKit are not thread-safe).
// Work posted from one thread runs in the order it was posted.
#pragma once

#include <chrono>
#include <functional>

namespace vesperon {

void run_on_main(std::function<void()> work);
// Posts `work` and waits until it has run, or until `limit` passed (the loop may be gone at
// exit). Never call it on the main loop's own thread.
void run_on_main_and_wait(std::function<void()> work, std::chrono::milliseconds limit);

}  // namespace vesperon
