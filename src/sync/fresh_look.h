// A second look at the cloud just before a request that would overwrite, move or delete one of
// its items, and the look that later confirms this run's own writes.
//
// A run lists the tree once, at its start, and then acts on items by id. Another device may
// change such an item in between, and the service has no request that applies only while the
// item is unchanged: a replacement would overwrite that device's edit for good, a delete or a
// move into a folder deleted there would send it to the trash. So before each such request the
// run asks FreshLook whether what the request acts on still stands as listed, on a look no
// older than the look age (LookTiming::age, counted from when its listing was asked); a run
// that sends none of these requests never lists twice.
//
// "As listed" is the run's own listing with its own answered requests laid over it (a rename,
// a replacement, a delete or a new folder of this run is not another device's change). An item
// stands as listed when it has the same kind, parent, name, size and content hash; a delete
// also needs every item below it unchanged and no item added below it; a move also needs its
// destination folder still there. What changed is not sent: the run leaves it for the next one,
// which decides it against what the cloud then holds (an edit there meets one here as a
// conflict pair, an edited file deleted here comes back).
//
// Two devices that sync at the same moment may both look before either writes. Every device
// sends only on a look younger than the age, and a request lands within the travel margin of
// leaving. So a request of another device that did not see this run's write left before the
// write was answered plus the age, and landed before that plus the margin: a look taken that
// late shows every such overwrite or delete. Each write of this computer is kept unconfirmed
// in "sync.db" until such a look (unconfirmed.h); a run that replaced or moved an item waits
// for it and looks once more before it ends (confirm_wait). A quit ends the wait at once and
// the next run confirms instead.
//
// Waiting for a listing before each request that needs a younger look would hold up a run of
// many: the run's own listing stands as the first look while it is young enough, and each next
// look is listed on a thread of its own shortly before the one in use grows too old. Requests
// checked here may leave later, on another thread (replacements travel side by side): one that
// could not leave while its look was young (still_young) is checked again.
//
// What is left: a request travelling longer than the margin (a long upload, a stalled
// connection) can still land after the look that was to show it.
//
// Memory: a look is read node by node into a compact form (ids, parents and names in two
// texts, the rest as numbers), and the run's listing is referred to, not copied; the last look
// keeps only the nodes of the writes it confirms.
//
// One object per run, on the sync worker only. Errors are values: a look that cannot list the
// tree is that listing's error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// How old a look may be when a replacement, delete or move leaves on it: a run of many such
// requests lists the tree about once a second.
inline constexpr std::chrono::milliseconds kLookAge{1000};
// How long such a request may take from leaving (the look just checked) to landing in the
// cloud. A small request over a working connection takes a fraction of it.
inline constexpr std::chrono::milliseconds kTravelMargin{500};

struct LookTiming {
  std::chrono::milliseconds age = kLookAge;
  // How long after a write's answer a look shows whatever another device sent blind to it.
  std::chrono::milliseconds settle = kLookAge + kTravelMargin;
  // Whether the run's listing stands as the first look and the next looks are listed ahead.
  // Off, every look is listed when a request needs it, at the moment a test can count on.
  bool ahead = true;
  std::int64_t settle_ms() const { return settle.count(); }
};

// The timing every run uses.
LookTiming look_timing();
// The clock looks are timed by: milliseconds that never step back.
std::int64_t look_clock_ms();
#ifdef VESPERON_TEST_SEAMS
// Test seam: the timing of the runs that follow (none: the default, or what the variable
// VESPERON_TEST_LOOK_TIMING says as "<age ms>,<settle ms>[,<ahead 0 or 1>]"), and a hook run
// when a run is about to wait for its confirming look.
void TEST_set_look_timing(std::optional<LookTiming> timing);
void TEST_before_confirm_wait(std::function<void()> hook);
#endif

// The error kind of an item that changed in the cloud since the run listed it; no line is
// written for it (the next run settles it).
inline constexpr std::string_view kChangedSinceListed =
    "The item changed in the cloud since this sync began";

class FreshLook {
 public:
  // Lists the tree anew, handing each node to the sink as it is read; the listing's error.
  using NodeSink = std::function<void(RemoteNode&&)>;
  using Lister = std::function<Status(const NodeSink&)>;
  // Milliseconds of a clock that never steps back.
  using Clock = std::function<std::int64_t()>;
  // Waits that long unless the run is told to stop; false when it was.
  using Wait = std::function<bool(std::chrono::milliseconds)>;

  explicit FreshLook(Clock clock = {}, Wait wait = {}, LookTiming timing = look_timing());
  // Stops a listing under way ahead and waits for its thread.
  ~FreshLook();
  // Before its first call only (a fixture's run context, say); never while a listing is ahead.
  FreshLook(FreshLook&&) noexcept = default;
  FreshLook& operator=(FreshLook&&) = delete;

  // What one request acts on.
  struct Target {
    std::string id;
    // A delete: everything below the item is sent to the trash with it.
    bool with_contents = false;
    // A move: the folder the item goes into (none: the top level, always there).
    std::optional<std::string> into = std::nullopt;
  };

  // Success when the request about `target` may go; an error of kind changed_since_listed when
  // the cloud changed what it acts on; else the error of the listing. `listed` is the run's
  // listing (taken at the first call of any method, and read from then on: it must outlive
  // the object, unchanged); `list` is called when the last look is too old.
  Status check(const std::vector<RemoteNode>& listed, const Target& target, const Lister& list);

  // This run's own answered requests, which change the cloud as the run expects it.
  void answered(const std::vector<RemoteNode>& listed, const RemoteNode& node);  // rename, replace
  void deleted(const std::vector<RemoteNode>& listed, const std::string& id);    // with contents
  void made(const std::vector<RemoteNode>& listed, const RemoteNode& node);      // a new folder

  // Where the run already keeps its listing by id: the look then finds listed nodes there
  // rather than in an index of its own. Set before the first call, for the object's life.
  using Finder = std::function<const RemoteNode*(std::string_view)>;
  void find_listed_with(Finder finder) { finder_ = std::move(finder); }

  // The run's listing was asked at `asked` and in by `answered` (both on the clock given): while
  // younger than the look age it is the look. Set before the first call.
  void listing_taken(std::int64_t asked, std::int64_t answered);

  // Lists the tree on a thread of its own, ahead of the look in use growing too old, so that
  // requests need not wait for it. Called on that thread, so it shares no connection with the
  // run; it ends soon once `stop` reads true. Without it every look waits for its listing.
  using AheadLister = std::function<Status(const NodeSink&, const std::atomic<bool>& stop)>;
  void list_ahead_with(AheadLister lister) { ahead_lister_ = std::move(lister); }

  // After a check that let a request go: whether it may still leave on the look it was checked
  // on, callable from any thread. A request held up past the look age needs a new check.
  std::function<bool()> still_young() const;

  // Whether the run replaced or moved an item, and so looks once more before it ends.
  bool wrote() const { return wrote_; }
  // After the run's last request: drops the looks held and waits until a look shows whatever
  // another device sent blind to this run's writes. False when a quit cut the wait.
  bool confirm_wait();

  // Where the last look found `id`: its names from the top, joined by "/"; none when that look
  // did not list it (or its parents loop).
  std::optional<std::string> fresh_path(const std::string& id) const;

  // Whether some check found a change: the run then wants a follow-up run.
  bool found_changes() const { return found_changes_; }
  // How many times the tree was listed anew.
  std::size_t looks() const { return looks_; }

 private:
  // Where an item stands in a view, and a digest of what a request may overwrite: kind, parent,
  // name, and a file's size and content hash.
  struct Standing {
    std::string_view parent;  // empty at the top
    std::uint64_t digest = 0;
  };
  // One look, kept small: the texts of all its ids, parents and names in two strings, the rest
  // in numbers. A look of 20,000 items holds a few MB, not the listing's every field.
  struct Look {
    struct Entry {
      std::uint32_t id_at, id_size, parent_at, parent_size, name_at, name_size;
      std::uint64_t digest;
    };
    std::string ids;    // ids and parent ids
    std::string names;
    std::vector<Entry> entries;
    // Entries by id, open addressed: each slot holds an entry's place plus one, or 0. One block
    // of a few hundred kB, not a node per item: a look is made anew about once a second, and
    // many small blocks freed that often leave the heap in pieces.
    std::vector<std::uint32_t> slots;
    std::optional<std::unordered_map<std::string_view, std::vector<std::uint32_t>>> children;
    struct Sizes {
      std::size_t entries, ids, names;
    };
    Sizes sizes() const { return {entries.size(), ids.size(), names.size()}; }
    // Room for about as much as a look of `like` held, so that filling it copies nothing.
    void reserve(Sizes like);
    void add(const RemoteNode& node);
    // Once every node is in (the texts no longer move): the index.
    void seal();
    const Entry* find(std::string_view id) const;
    std::string_view id_of(const Entry& entry) const { return {ids.data() + entry.id_at, entry.id_size}; }
    std::string_view parent_of(const Entry& entry) const {
      return {ids.data() + entry.parent_at, entry.parent_size};
    }
  };
  // What the run's own answered requests made of an item: a node, or none once deleted, and
  // when the answer came (a look asked later shows it already).
  struct Own {
    bool gone = false;
    std::string parent;  // empty at the top
    std::string name;
    std::uint64_t digest = 0;
    std::int64_t at = 0;
  };
  void own(const RemoteNode& node, std::int64_t at);
  enum class Side { expected, fresh };

  // A look listed on a thread of its own; the thread writes all but `asked` and `stop`, and
  // `done` hands the rest over.
  struct Ahead {
    std::int64_t asked = 0;
    std::unique_ptr<Look> look = std::make_unique<Look>();
    Status listed;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void start(const std::vector<RemoteNode>& listed);
  bool young(std::int64_t asked, std::int64_t now) const {
    return now >= asked && now - asked < timing_.age.count();
  }
  void list_now(std::int64_t now, const Lister& list);
  void start_ahead(std::int64_t now);
  // Takes the look listed ahead once it is in, or at once waiting for it; whether it was taken.
  bool take_ahead(bool wait);
  void stop_ahead();
  std::optional<Standing> at(Side side, std::string_view id) const;
  // The ids at or below `id` in one view (a loop ends the walk).
  std::unordered_set<std::string_view> at_or_below(Side side, std::string_view id);
  bool same_item(std::string_view id) const;
  bool same_contents(std::string_view id);

  Clock clock_;
  Wait wait_;
  LookTiming timing_;
  bool started_ = false;
  // Whether this run replaced or moved an item, and when its last such answer came.
  bool wrote_ = false;
  std::int64_t last_answer_ = 0;
  // The run's listing, by id, and its children index once a delete needs it.
  const std::vector<RemoteNode>* listed_ = nullptr;
  std::unordered_map<std::string_view, const RemoteNode*> listed_index_;
  Finder finder_;
  std::optional<std::unordered_map<std::string_view, std::vector<const RemoteNode*>>> listed_children_;
  std::unordered_map<std::string, Own> own_;
  // Held where it stays: its index points into its texts.
  std::unique_ptr<Look> fresh_;
  // The run's listing stands as the look in use.
  bool on_listing_ = false;
  std::optional<std::int64_t> listing_asked_;
  // How long the last listing took from asking to its last node.
  std::int64_t listing_took_ = 0;
  AheadLister ahead_lister_;
  std::unique_ptr<Ahead> ahead_;
  std::optional<Error> failed_look_;
  std::int64_t looked_at_ = 0;
  bool found_changes_ = false;
  std::size_t looks_ = 0;
};

// What a pass that runs apart from the run's context (reconciliation) asks of the run before
// it overwrites or deletes a cloud item, and tells it after.
class CloudGuard {
 public:
  virtual ~CloudGuard() = default;
  // As FreshLook::check.
  virtual Status still_as_listed(const FreshLook::Target& target) = 0;
  // As FreshLook::still_young, after still_as_listed let a request go.
  virtual std::function<bool()> still_young() const = 0;
  virtual void answered(const RemoteNode& node) = 0;
  virtual void deleted_there(const std::string& id) = 0;
};

}  // namespace vesperon
