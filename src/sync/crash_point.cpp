#include "sync/crash_point.h"

#ifdef VESPERON_TEST_SEAMS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace vesperon {

void crash_point(const char* name) {
  static std::atomic<long> hits{0};
  const char* wanted = std::getenv("VESPERON_TEST_CRASH_AT");
  if (wanted == nullptr) return;
  const std::string setting(wanted);
  const auto colon = setting.rfind(':');
  const std::string point = colon == std::string::npos ? setting : setting.substr(0, colon);
  const long on_hit = colon == std::string::npos ? 1 : std::atol(setting.c_str() + colon + 1);
  if (point != name) return;
  if (hits.fetch_add(1) + 1 == on_hit) ::kill(::getpid(), SIGKILL);
}

}  // namespace vesperon
#endif
