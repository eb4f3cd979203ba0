/*
 * Implements the test-seam crash and hold points. Each point reads its environment setting and
 * counts hits of the named point in its own static counter. On the chosen hit, a crash point kills
 * the process with SIGKILL, and a hold point writes a mark file and polls for a release file.
 */
#include "sync/crash_point.h"

#ifdef VESPERON_TEST_SEAMS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace vesperon {

namespace {

// Whether this hit of point `name` is the one the setting in `variable` names.
bool acts_now(const char* variable, const char* name, std::atomic<long>& hits) {
  const char* wanted = std::getenv(variable);
  if (wanted == nullptr) return false;
  const std::string setting(wanted);
  const auto colon = setting.rfind(':');
  const std::string point = colon == std::string::npos ? setting : setting.substr(0, colon);
  // Without ":<hit>", the first hit acts; a hit text that atol cannot read gives 0, which no count
  // reaches.
  const long on_hit = colon == std::string::npos ? 1 : std::atol(setting.c_str() + colon + 1);
  if (point != name) return false;
  // Only hits of the named point are counted, so "download placed:2" acts on the second call with
  // that name.
  return hits.fetch_add(1) + 1 == on_hit;
}

void write_mark(const std::string& mark, const char* text) {
  // Whole or absent for a reader: written beside, then renamed over.
  const std::string temp = mark + ".new";
  std::ofstream(temp) << text << '\n';
  std::error_code error;
  std::filesystem::rename(temp, mark, error);
}

}  // namespace

void crash_point(const char* name) {
  static std::atomic<long> hits{0};
  if (acts_now("VESPERON_TEST_CRASH_AT", name, hits)) ::kill(::getpid(), SIGKILL);
}

void hold_point(const char* name) {
  static std::atomic<long> hits{0};
  if (!acts_now("VESPERON_TEST_HOLD_AT", name, hits)) return;
  const char* mark = std::getenv("VESPERON_TEST_HOLD_MARK");
  if (mark == nullptr) return;
  write_mark(mark, "held");
  const std::filesystem::path release = std::string(mark) + ".release";
  std::error_code error;
  // Polls every 20 ms with no time limit; an error while checking counts as the file not being
  // there.
  while (!std::filesystem::exists(release, error)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_mark(mark, "released");
}

}  // namespace vesperon
#endif
