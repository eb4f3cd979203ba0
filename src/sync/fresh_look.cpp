#include "sync/fresh_look.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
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
  const long settle = std::strtol(rest + 1, &rest, 10);
  LookTiming timing{std::chrono::milliseconds(age), std::chrono::milliseconds(settle)};
  if (rest != nullptr && *rest == ',') timing.ahead = std::strtol(rest + 1, nullptr, 10) != 0;
  return timing;
}
#endif

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a request may overwrite or move, as one number: times and flags are not part of it, nor
// a folder's size (a service may count what lies in it; a delete compares its contents item by
// item).
std::uint64_t standing_digest(const RemoteNode& node) {
  std::string key;
  key.reserve(node.kind.size() + node.name.size() + 100);
  key += node.kind;
  key += '\0';
  if (node.parentId) key += *node.parentId;
  key += '\0';
  key += node.name;
  if (node.kind != "folder") {
    key += '\0';
    key += std::to_string(node.size);
    key += node.sha256 ? '\0' : '\1';
    if (node.sha256) key += *node.sha256;
  }
  return std::hash<std::string>{}(key);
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

std::int64_t look_clock_ms() { return steady_ms(); }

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

FreshLook::~FreshLook() { stop_ahead(); }

void FreshLook::listing_taken(std::int64_t asked, std::int64_t answered) {
  listing_asked_ = asked;
  listing_took_ = std::max<std::int64_t>(0, answered - asked);
}

void FreshLook::Look::add(const RemoteNode& node) {
  Entry entry{};
  entry.id_at = static_cast<std::uint32_t>(ids.size());
  entry.id_size = static_cast<std::uint32_t>(node.id.size());
  ids += node.id;
  entry.parent_at = static_cast<std::uint32_t>(ids.size());
  entry.parent_size = static_cast<std::uint32_t>(node.parentId ? node.parentId->size() : 0);
  if (node.parentId) ids += *node.parentId;
  entry.name_at = static_cast<std::uint32_t>(names.size());
  entry.name_size = static_cast<std::uint32_t>(node.name.size());
  names += node.name;
  entry.digest = standing_digest(node);
  entries.push_back(entry);
}

void FreshLook::Look::reserve(Sizes like) {
  const auto with_room = [](std::size_t size) { return size + size / 16 + 64; };
  entries.reserve(with_room(like.entries));
  ids.reserve(with_room(like.ids));
  names.reserve(with_room(like.names));
}

void FreshLook::Look::seal() {
  // Copied only when far too large: a copy holds both blocks for a moment.
  const auto shrink = [](auto& held) {
    if (held.capacity() > held.size() + held.size() / 8 + 64) held.shrink_to_fit();
  };
  shrink(ids);
  shrink(names);
  shrink(entries);
  std::size_t size = 16;
  while (size < entries.size() * 2) size *= 2;
  slots.assign(size, 0);
  const std::hash<std::string_view> hash;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const std::string_view id = id_of(entries[i]);
    for (std::size_t slot = hash(id) & (size - 1);; slot = (slot + 1) & (size - 1)) {
      if (slots[slot] == 0) {
        slots[slot] = i + 1;
        break;
      }
      // An id met again in the listing: the first counts.
      if (id_of(entries[slots[slot] - 1]) == id) break;
    }
  }
}

const FreshLook::Look::Entry* FreshLook::Look::find(std::string_view id) const {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>()(id) & mask; slots[slot] != 0;
       slot = (slot + 1) & mask) {
    const Entry& entry = entries[slots[slot] - 1];
    if (id_of(entry) == id) return &entry;
  }
  return nullptr;
}

void FreshLook::start(const std::vector<RemoteNode>& listed) {
  if (started_) return;
  started_ = true;
  listed_ = &listed;
  if (finder_) return;
  listed_index_.reserve(listed.size());
  for (const auto& node : listed) listed_index_.emplace(node.id, &node);
}

std::optional<FreshLook::Standing> FreshLook::at(Side side, std::string_view id) const {
  const auto own = own_.find(std::string(id));
  // The run's own answer stands in the listing always, in a look only when it came after it.
  if (own != own_.end() && (side == Side::expected || own->second.at >= looked_at_)) {
    if (own->second.gone) return std::nullopt;
    return Standing{own->second.parent, own->second.digest};
  }
  if (side == Side::expected) {
    const RemoteNode* listed = nullptr;
    if (finder_) {
      listed = finder_(id);
    } else if (const auto found = listed_index_.find(id); found != listed_index_.end()) {
      listed = found->second;
    }
    if (listed == nullptr) return std::nullopt;
    const RemoteNode& node = *listed;
    return Standing{node.parentId ? std::string_view(*node.parentId) : std::string_view(),
                    standing_digest(node)};
  }
  const Look::Entry* entry = fresh_->find(id);
  if (entry == nullptr) return std::nullopt;
  return Standing{fresh_->parent_of(*entry), entry->digest};
}

std::unordered_set<std::string_view> FreshLook::at_or_below(Side side, std::string_view id) {
  if (side == Side::expected && !listed_children_) {
    listed_children_.emplace();
    for (const auto& node : *listed_) {
      (*listed_children_)[node.parentId ? std::string_view(*node.parentId) : std::string_view()]
          .push_back(&node);
    }
  }
  if (side == Side::fresh && !fresh_->children) {
    fresh_->children.emplace();
    for (std::uint32_t i = 0; i < fresh_->entries.size(); ++i) {
      (*fresh_->children)[fresh_->parent_of(fresh_->entries[i])].push_back(i);
    }
  }
  std::unordered_set<std::string_view> found;
  if (!at(side, id)) return found;
  std::unordered_map<std::string_view, std::vector<std::string_view>> own_children;
  for (const auto& [own_id, own] : own_) {
    if (!own.gone) own_children[own.parent].push_back(own_id);
  }
  std::vector<std::string_view> pending{id};
  // A child counts where the view has it now: the listing's children that still stand under
  // it, and the run's own items put there.
  const auto visit = [&](std::string_view parent, std::string_view child) {
    if (found.count(child) != 0) return;
    const auto standing = at(side, child);
    if (standing && standing->parent == parent) pending.push_back(child);
  };
  while (!pending.empty()) {
    const std::string_view current = pending.back();
    pending.pop_back();
    if (!found.insert(current).second) continue;
    if (side == Side::expected) {
      if (const auto below = listed_children_->find(current); below != listed_children_->end()) {
        for (const RemoteNode* child : below->second) visit(current, child->id);
      }
    } else if (const auto below = fresh_->children->find(current);
               below != fresh_->children->end()) {
      for (const std::uint32_t child : below->second) {
        visit(current, fresh_->id_of(fresh_->entries[child]));
      }
    }
    if (const auto below = own_children.find(current); below != own_children.end()) {
      for (const std::string_view child : below->second) visit(current, child);
    }
  }
  return found;
}

bool FreshLook::same_item(std::string_view id) const {
  const auto want = at(Side::expected, id);
  const auto have = at(Side::fresh, id);
  if (!want || !have) return want.has_value() == have.has_value();
  return want->digest == have->digest;
}

bool FreshLook::same_contents(std::string_view id) {
  const auto want = at_or_below(Side::expected, id);
  const auto have = at_or_below(Side::fresh, id);
  if (want != have) return false;
  return std::all_of(want.begin(), want.end(), [&](const auto& each) { return same_item(each); });
}

Status FreshLook::check(const std::vector<RemoteNode>& listed, const Target& target,
                        const Lister& list) {
  start(listed);
  std::int64_t now = clock_();
  if (timing_.ahead && !fresh_ && !failed_look_ && !on_listing_ && listing_asked_ &&
      young(*listing_asked_, now)) {
    // Nothing of this run's own answers can be missing from it: all came after it was asked.
    on_listing_ = true;
    looked_at_ = *listing_asked_;
  }
  take_ahead(false);
  const auto looked = [&] { return fresh_ || failed_look_ || on_listing_; };
  if ((!looked() || !young(looked_at_, now)) && ahead_ && take_ahead(true)) now = clock_();
  if (!looked() || !young(looked_at_, now)) list_now(now, list);
  if (timing_.ahead && !failed_look_) start_ahead(now);
  if (failed_look_) return *failed_look_;
  if (on_listing_) return {};
  bool standing = same_item(target.id);
  if (standing && target.with_contents) standing = same_contents(target.id);
  if (standing && target.into && at(Side::expected, *target.into)) {
    standing = at(Side::fresh, *target.into).has_value();
  }
  if (standing) return {};
  found_changes_ = true;
  return make_error(ErrorKind::changed_since_listed, std::string(kChangedSinceListed));
}

std::function<bool()> FreshLook::still_young() const {
  return [clock = clock_, by = looked_at_ + timing_.age.count()] { return clock() < by; };
}

void FreshLook::list_now(std::int64_t now, const Lister& list) {
  looked_at_ = now;
  ++looks_;
  on_listing_ = false;
  // The run's thread holds at most one look besides one listed ahead: the last goes first.
  auto look = std::make_unique<Look>();
  if (fresh_) {
    const Look::Sizes last = fresh_->sizes();
    fresh_.reset();
    look->reserve(last);
  }
  Status listed_now = list([&look](RemoteNode&& node) { look->add(node); });
  listing_took_ = std::max<std::int64_t>(0, clock_() - now);
  if (!listed_now) {
    // Not asked again at once: the requests that follow would meet the same service.
    failed_look_ = listed_now.failure();
  } else {
    failed_look_.reset();
    look->seal();
    fresh_ = std::move(look);
  }
}

// The next look is asked about as long before the one in use grows too old as a listing took,
// with some to spare; a listing slower than the age is asked as soon as the last is in.
void FreshLook::start_ahead(std::int64_t now) {
  if (!ahead_lister_ || ahead_ || QUIT_REQUESTED.load()) return;
  const std::int64_t lead =
      std::min<std::int64_t>(timing_.age.count(), listing_took_ + listing_took_ / 4 + 20);
  if (now < looked_at_ || now - looked_at_ < timing_.age.count() - lead) return;
  auto ahead = std::make_unique<Ahead>();
  if (fresh_) ahead->look->reserve(fresh_->sizes());
  // Asked no earlier than this: its age counts from here, and this run's answers from here on
  // may be missing from it.
  ahead->asked = now;
  Ahead* slot = ahead.get();
  try {
    ahead->thread = std::thread([slot, lister = ahead_lister_] {
      slot->listed = lister([slot](RemoteNode&& node) { slot->look->add(node); }, slot->stop);
      if (slot->listed) slot->look->seal();
      slot->done.store(true);
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: the look is listed when it is needed
  }
  ++looks_;
  ahead_ = std::move(ahead);
}

bool FreshLook::take_ahead(bool wait) {
  if (!ahead_ || (!wait && !ahead_->done.load())) return false;
  // Its connection heeds only its own stop: a quit while the run waits for it is passed on.
  while (!ahead_->done.load()) {
    if (QUIT_REQUESTED.load()) ahead_->stop.store(true);
    std::this_thread::sleep_for(kQuitPoll);
  }
  ahead_->thread.join();
  std::unique_ptr<Ahead> ahead = std::move(ahead_);
  // Taken as it finished, it took the time since asked; found finished later, at most that.
  const std::int64_t since = std::max<std::int64_t>(0, clock_() - ahead->asked);
  listing_took_ = wait ? since : std::min(listing_took_, since);
  // One that failed is of no use; when the look in use grows too old, the run lists itself
  // and meets the failure where a request waits for it.
  if (!ahead->listed || ahead->asked < looked_at_) return false;
  on_listing_ = false;
  failed_look_.reset();
  fresh_ = std::move(ahead->look);
  looked_at_ = ahead->asked;
  return true;
}

void FreshLook::stop_ahead() {
  if (!ahead_) return;
  ahead_->stop.store(true);
  ahead_->thread.join();
  ahead_.reset();
}

std::optional<std::string> FreshLook::fresh_path(const std::string& id) const {
  if (!fresh_) return std::nullopt;
  std::vector<std::string_view> names;
  std::string_view current = id;
  for (std::size_t steps = 0; steps <= fresh_->entries.size() + own_.size(); ++steps) {
    std::string_view name;
    std::string_view parent;
    const auto own = own_.find(std::string(current));
    if (own != own_.end() && own->second.at >= looked_at_) {
      if (own->second.gone) return std::nullopt;
      name = own->second.name;
      parent = own->second.parent;
    } else {
      const Look::Entry* entry = fresh_->find(current);
      if (entry == nullptr) return std::nullopt;
      name = std::string_view(fresh_->names.data() + entry->name_at, entry->name_size);
      parent = fresh_->parent_of(*entry);
    }
    names.push_back(name);
    if (parent.empty()) {
      std::string path;
      for (auto each = names.rbegin(); each != names.rend(); ++each) {
        if (!path.empty()) path += '/';
        path += *each;
      }
      return path;
    }
    current = parent;
  }
  return std::nullopt;
}

bool FreshLook::confirm_wait() {
  // The run's last request is behind it: what it held for the checks is of no more use.
  stop_ahead();
  on_listing_ = false;
  fresh_.reset();
  failed_look_.reset();
  listed_index_ = {};
  listed_children_.reset();
  own_ = {};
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

void FreshLook::own(const RemoteNode& node, std::int64_t at) {
  own_[node.id] = Own{false, node.parentId.value_or(std::string()), node.name,
                      standing_digest(node), at};
}

void FreshLook::answered(const std::vector<RemoteNode>& listed, const RemoteNode& node) {
  start(listed);
  wrote_ = true;
  last_answer_ = clock_();
  own(node, last_answer_);
}

void FreshLook::deleted(const std::vector<RemoteNode>& listed, const std::string& id) {
  start(listed);
  const std::int64_t now = clock_();
  std::vector<std::string> gone;
  for (const Side side : {Side::expected, Side::fresh}) {
    if (side == Side::fresh && !fresh_) continue;
    for (const auto& each : at_or_below(side, id)) gone.emplace_back(each);
  }
  for (auto& each : gone) {
    Own& item = own_[std::move(each)];
    item = Own{};
    item.gone = true;
    item.at = now;
  }
}

void FreshLook::made(const std::vector<RemoteNode>& listed, const RemoteNode& node) {
  start(listed);
  own(node, clock_());
}

}  // namespace vesperon
