#include "sync/fresh_look.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "sync/crash_point.h"
#include "sync/run_flags.h"

namespace vesperon {

namespace {

#ifdef VESPERON_TEST_SEAMS
std::mutex SEAM_MUTEX;
std::optional<LookTiming> TIMING_SET;
std::function<void()> BEFORE_CONFIRM_WAIT;

std::optional<LookTiming> timing_from_environment() {
  const char* text = std::getenv("VESPERON_TEST_LOOK_TIMING");
  if (text == nullptr) return std::nullopt;
  char* rest = nullptr;
  const long age = std::strtol(text, &rest, 10);
  if (rest == nullptr || *rest != ',') return std::nullopt;
  const long settle = std::strtol(rest + 1, nullptr, 10);
  return LookTiming{std::chrono::milliseconds(age), std::chrono::milliseconds(settle)};
}
#endif

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The children index keys top-level items under the empty id, which no node has.
const std::string& parent_key(const RemoteNode& node) {
  static const std::string top;
  return node.parentId ? *node.parentId : top;
}

// What a request may overwrite or move: times and flags are not part of it, nor a folder's
// size (a service may count what lies in it; a delete compares its contents item by item).
bool same_standing(const RemoteNode& a, const RemoteNode& b) {
  if (a.kind != b.kind || a.parentId != b.parentId || a.name != b.name) return false;
  return a.kind == "folder" || (a.size == b.size && a.sha256 == b.sha256);
}

// A quit is seen within this long.
constexpr std::chrono::milliseconds kQuitPoll{10};

bool wait_unless_quit(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!QUIT_REQUESTED.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kQuitPoll));
  }
  return false;
}

}  // namespace

LookTiming look_timing() {
#ifdef VESPERON_TEST_SEAMS
  std::lock_guard lock(SEAM_MUTEX);
  if (TIMING_SET) return *TIMING_SET;
  if (auto given = timing_from_environment()) return *given;
#endif
  return LookTiming{};
}

#ifdef VESPERON_TEST_SEAMS
void TEST_set_look_timing(std::optional<LookTiming> timing) {
  std::lock_guard lock(SEAM_MUTEX);
  TIMING_SET = timing;
}

void TEST_before_confirm_wait(std::function<void()> hook) {
  std::lock_guard lock(SEAM_MUTEX);
  BEFORE_CONFIRM_WAIT = std::move(hook);
}
#endif

FreshLook::FreshLook(Clock clock, Wait wait, LookTiming timing)
    : clock_(clock ? std::move(clock) : Clock(steady_ms)),
      wait_(wait ? std::move(wait) : Wait(wait_unless_quit)),
      timing_(timing) {}

void FreshLook::View::put(const RemoteNode& node) {
  auto held = nodes.find(node.id);
  if (children) {
    if (held != nodes.end()) {
      auto& siblings = (*children)[parent_key(held->second)];
      std::erase(siblings, node.id);
    }
    (*children)[parent_key(node)].push_back(node.id);
  }
  if (held != nodes.end()) {
    held->second = node;
  } else {
    nodes.emplace(node.id, node);
  }
}

std::unordered_set<std::string> FreshLook::View::at_or_below(const std::string& id) {
  if (!children) {
    children.emplace();
    for (const auto& [each, node] : nodes) (*children)[parent_key(node)].push_back(each);
  }
  std::unordered_set<std::string> found;
  if (nodes.count(id) == 0) return found;
  std::vector<std::string> pending{id};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    if (!found.insert(current).second) continue;
    if (auto below = children->find(current); below != children->end()) {
      pending.insert(pending.end(), below->second.begin(), below->second.end());
    }
  }
  return found;
}

void FreshLook::View::erase_with_contents(const std::string& id) {
  auto held = nodes.find(id);
  if (held == nodes.end()) return;
  const std::string parent = parent_key(held->second);
  for (const auto& gone : at_or_below(id)) {
    nodes.erase(gone);
    children->erase(gone);
  }
  if (auto siblings = children->find(parent); siblings != children->end()) {
    std::erase(siblings->second, id);
  }
}

void FreshLook::start(const std::vector<RemoteNode>& listed) {
  if (started_) return;
  started_ = true;
  expected_.nodes.reserve(listed.size());
  // The listing holds one node per id (fetch_tree drops repeats).
  for (const auto& node : listed) expected_.nodes.emplace(node.id, node);
}

void FreshLook::take_look(std::vector<RemoteNode> nodes) {
  failed_look_.reset();
  fresh_.emplace();
  fresh_->nodes.reserve(nodes.size());
  for (auto& node : nodes) {
    std::string id = node.id;
    fresh_->nodes.emplace(std::move(id), std::move(node));
  }
}

bool FreshLook::same_item(const std::string& id) const {
  const auto want = expected_.nodes.find(id);
  const auto have = fresh_->nodes.find(id);
  if (want == expected_.nodes.end() || have == fresh_->nodes.end()) {
    return (want == expected_.nodes.end()) == (have == fresh_->nodes.end());
  }
  return same_standing(want->second, have->second);
}

bool FreshLook::same_contents(const std::string& id) {
  const auto want = expected_.at_or_below(id);
  const auto have = fresh_->at_or_below(id);
  if (want != have) return false;
  return std::all_of(want.begin(), want.end(), [&](const auto& each) { return same_item(each); });
}

Status FreshLook::check(const std::vector<RemoteNode>& listed, const Target& target,
                        const Lister& list) {
  start(listed);
  const std::int64_t now = clock_();
  const bool looked = fresh_ || failed_look_;
  if (!looked || now - looked_at_ >= timing_.age.count() || now < looked_at_) {
    looked_at_ = now;
    ++looks_;
    fresh_.reset();  // never two looks held at once
    auto nodes = list();
    if (!nodes) {
      // Not asked again at once: the requests that follow would meet the same service.
      failed_look_ = nodes.failure();
      fresh_.reset();
    } else {
      take_look(std::move(*nodes));
    }
  }
  if (failed_look_) return *failed_look_;
  bool standing = same_item(target.id);
  if (standing && target.with_contents) standing = same_contents(target.id);
  if (standing && target.into && expected_.nodes.count(*target.into) != 0) {
    standing = fresh_->nodes.count(*target.into) != 0;
  }
  if (standing) return {};
  found_changes_ = true;
  return make_error(ErrorKind::changed_since_listed, std::string(kChangedSinceListed));
}

std::optional<std::string> FreshLook::fresh_path(const std::string& id) const {
  if (!fresh_) return std::nullopt;
  std::vector<const std::string*> names;
  const std::string* current = &id;
  for (std::size_t steps = 0; steps <= fresh_->nodes.size(); ++steps) {
    const auto node = fresh_->nodes.find(*current);
    if (node == fresh_->nodes.end()) return std::nullopt;
    names.push_back(&node->second.name);
    if (!node->second.parentId) {
      std::string path;
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty()) path += '/';
        path += **name;
      }
      return path;
    }
    current = &*node->second.parentId;
  }
  return std::nullopt;
}

bool FreshLook::confirm_wait() {
  // The run's last request is behind it: what it held for the checks is of no more use.
  fresh_.reset();
  failed_look_.reset();
  expected_ = View();
#ifdef VESPERON_TEST_SEAMS
  std::function<void()> hook;
  {
    std::lock_guard lock(SEAM_MUTEX);
    hook = BEFORE_CONFIRM_WAIT;
  }
  if (hook) hook();
#endif
  hold_point("confirm wait");
  if (!wrote_) return !QUIT_REQUESTED.load();
  const std::int64_t settled = last_answer_ + timing_.settle_ms();
  const std::int64_t now = clock_();
  if (now >= settled) return !QUIT_REQUESTED.load();
  return wait_(std::chrono::milliseconds(std::min(settled - now, timing_.settle_ms())));
}

void FreshLook::answered(const std::vector<RemoteNode>& listed, const RemoteNode& node) {
  start(listed);
  wrote_ = true;
  last_answer_ = clock_();
  expected_.put(node);
  if (fresh_) fresh_->put(node);
}

void FreshLook::deleted(const std::vector<RemoteNode>& listed, const std::string& id) {
  start(listed);
  expected_.erase_with_contents(id);
  if (fresh_) fresh_->erase_with_contents(id);
}

void FreshLook::made(const std::vector<RemoteNode>& listed, const RemoteNode& node) {
  start(listed);
  expected_.put(node);
  if (fresh_) fresh_->put(node);
}

}  // namespace vesperon
