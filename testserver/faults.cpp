/*
 * Turns JSON fault descriptions into Fault values, turns them back into JSON, and keeps the queue
 * of pending faults that requests consume. parse_fault first resolves the kind from the name table
 * and then checks each key, refusing any it does not know. After the loop it fills in defaults
 * that depend on the kind, and every refusal is a 400 whose sentence starts with "Fault: ".
 * describe_fault writes only the members the kind uses. FaultBook guards its entries with one
 * mutex: add numbers them in arrival order, take hands out the oldest match and drops it once its
 * firings run out, and list reports what is left.
 */
#include "testserver/faults.h"

#include <algorithm>
#include <string_view>

namespace vesperon::testserver {

namespace {

// Pairs each kind with its "kind" text. parse_fault (text to kind) and kind_name (kind to text)
// both search this one table, so a kind left out of it can be neither parsed nor named.
struct KindName {
  FaultKind kind;
  const char* name;
};

constexpr KindName kind_names[] = {
    {FaultKind::error, "error"},     {FaultKind::delay, "delay"}, {FaultKind::drop, "drop"},
    {FaultKind::truncate, "truncate"}, {FaultKind::sha, "sha"},   {FaultKind::forget_session, "forget-session"},
    {FaultKind::body, "body"},       {FaultKind::trickle, "trickle"}, {FaultKind::oversize, "oversize"},
    {FaultKind::pad, "pad"},         {FaultKind::land, "land"},
};

// The control ops a landing runs: changes another device or person makes. The fault and log
// ops stay out, so a landing cannot rewrite the test's own instruments.
constexpr std::string_view landing_ops[] = {
    "file", "folder",   "edit",   "rename",        "move",    "delete", "restore",
    "mark", "populate", "notice", "clear-notices", "account", "revoke", "device",
};

// Every validation failure in this file is answered as a 400, with "Fault: " in front of the
// sentence.
Refusal bad(const std::string& what) { return Refusal{400, "Fault: " + what}; }

// Takes only a non-empty array of objects, each naming an op from landing_ops. The rest of each
// object becomes that op's arguments, so {"op":"file","path":"a"} gives op "file" with args
// {"path":"a"}. The first bad item refuses the whole list.
Outcome<std::vector<LandingOp>> parse_ops(const nlohmann::json& value) {
  if (!value.is_array() || value.empty()) return bad("\"ops\" is a list of one or more control ops");
  std::vector<LandingOp> ops;
  for (const auto& item : value) {
    if (!item.is_object()) return bad("each of \"ops\" is an object");
    const auto name = item.find("op");
    if (name == item.end() || !name->is_string()) return bad("each of \"ops\" names its \"op\"");
    LandingOp op{name->get<std::string>()};
    if (std::find(std::begin(landing_ops), std::end(landing_ops), op.op) == std::end(landing_ops))
      return bad("\"" + op.op + "\" is not a change that can land");
    op.args = item;
    // args keeps only the arguments; describe_fault merges the op name back in when it echoes the
    // fault.
    op.args.erase("op");
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

// A linear scan of the table; "?" comes back only for a value the table does not list.
const char* kind_name(FaultKind kind) {
  for (const auto& k : kind_names)
    if (k.kind == kind) return k.name;
  return "?";
}

// The kind is resolved before the other keys, so the "ops" check below sees it wherever "kind"
// sits in the object.
Outcome<Fault> parse_fault(const nlohmann::json& desc) {
  if (!desc.is_object()) return bad("expected a JSON object");
  Fault f;
  const auto kind = desc.find("kind");
  if (kind == desc.end() || !kind->is_string()) return bad("\"kind\" is required");
  const auto found = std::find_if(std::begin(kind_names), std::end(kind_names),
                                  [&](const KindName& k) { return k.name == kind->get<std::string>(); });
  if (found == std::end(kind_names)) return bad("unknown kind \"" + kind->get<std::string>() + "\"");
  f.kind = found->kind;

  for (const auto& [key, value] : desc.items()) {
    if (key == "kind") continue;
    if (key == "match") {
      // A given "match" replaces the default {"any"} instead of adding to it. An empty list is
      // refused, so a parsed fault never has an empty match list.
      f.match.clear();
      if (value.is_string()) {
        f.match.push_back(value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& m : value) {
          if (!m.is_string()) return bad("\"match\" lists texts");
          f.match.push_back(m.get<std::string>());
        }
      } else {
        return bad("\"match\" is a text or a list of texts");
      }
      if (f.match.empty()) return bad("\"match\" is empty");
    } else if (key == "id" || key == "name" || key == "error" || key == "body" || key == "contentType" ||
               key == "sha" || key == "location") {
      if (!value.is_string()) return bad("\"" + key + "\" is a text");
      const auto text = value.get<std::string>();
      if (key == "id") f.id = text;
      if (key == "name") f.name = text;
      if (key == "error") f.error = text;
      if (key == "body") f.body = text;
      if (key == "contentType") f.content_type = text;
      if (key == "sha") f.sha = text;
      if (key == "location") f.location = text;
    } else if (key == "count" || key == "status" || key == "ms" || key == "bytes") {
      // All four numeric keys take non-negative integers only; fractions, texts and negative
      // values are refused.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return bad("\"" + key + "\" is a whole number");
      const auto number = value.get<std::int64_t>();
      // count is capped at one million and ms at one hour (3,600,000), so both fit in int. For
      // example, a count of 5000000 is stored as 1000000.
      if (key == "count") f.count = static_cast<int>(std::min<std::int64_t>(number, 1'000'000));
      if (key == "status") {
        // status must lie in 100..599, the range of HTTP status codes.
        if (number < 100 || number > 599) return bad("\"status\" is an HTTP status");
        f.status = static_cast<int>(number);
      }
      if (key == "ms") f.ms = static_cast<int>(std::min<std::int64_t>(number, 3'600'000));
      if (key == "bytes") f.bytes = static_cast<std::uint64_t>(number);
    } else if (key == "ops") {
      // Because kind is already set, "ops" on any kind other than land is refused, whatever the
      // order of the keys.
      if (f.kind != FaultKind::land) return bad("\"ops\" belongs to kind land");
      auto ops = parse_ops(value);
      if (!ops) return ops.refusal();
      f.ops = std::move(ops.value());
    } else if (key == "midBody" || key == "after" || key == "ahead") {
      // One branch sets whichever of the three flags the key names; each must be a JSON boolean.
      if (!value.is_boolean()) return bad("\"" + key + "\" is true or false");
      (key == "midBody" ? f.mid_body : key == "after" ? f.after : f.ahead) = value.get<bool>();
    } else {
      return bad("unknown key \"" + key + "\"");
    }
  }
  // The kind defaults apply only when the description left the value out. body answers 200 instead
  // of the general 500, trickle waits 1000 ms per byte, oversize adds 1 byte, and pad sends 1 <<
  // 20 = 1048576 blanks. These checks test presence, not value, so an explicit ms or bytes of 0 is
  // kept.
  if (f.kind == FaultKind::body && !desc.contains("status")) f.status = 200;
  if (f.kind == FaultKind::trickle && !desc.contains("ms")) f.ms = 1000;
  if (f.kind == FaultKind::oversize && !f.bytes) f.bytes = 1;
  if (f.kind == FaultKind::pad && !f.bytes) f.bytes = 1 << 20;
  // The sha mode must be one of four words; the default "wrong" passes when "sha" is not given.
  if (f.kind == FaultKind::sha && f.sha != "wrong" && f.sha != "missing" && f.sha != "upper" && f.sha != "empty")
    return bad("\"sha\" is one of wrong, missing, upper, empty");
  if (f.kind == FaultKind::land && f.ops.empty()) return bad("kind land needs \"ops\"");
  // An explicit count of 0 gets this far and is refused here.
  if (f.count < 1) return bad("\"count\" is at least 1");
  return f;
}

// Starts from kind, match and count, which every fault has, then adds only the members its kind
// uses. For example, a drop fault adds just "after", and a forget-session fault adds nothing.
nlohmann::json describe_fault(const Fault& f) {
  nlohmann::json out{{"kind", kind_name(f.kind)}, {"match", f.match}, {"count", f.count}};
  if (f.id) out["id"] = *f.id;
  if (f.name) out["name"] = *f.name;
  switch (f.kind) {
    case FaultKind::error:
      out["status"] = f.status;
      if (f.location) out["location"] = *f.location;
      // Mirrors serve_api's choice for error: the raw body with its content type when a body is
      // set, otherwise the JSON error text.
      if (f.body) {
        out["body"] = *f.body;
        out["contentType"] = f.content_type;
      } else {
        out["error"] = f.error;
      }
      break;
    case FaultKind::delay:
      out["ms"] = f.ms;
      out["midBody"] = f.mid_body;
      break;
    case FaultKind::drop:
      out["after"] = f.after;
      break;
    case FaultKind::truncate:
      // Leaving "bytes" out here means the unset default, under which emit sends half the body.
      if (f.bytes) out["bytes"] = *f.bytes;
      break;
    case FaultKind::sha:
      out["sha"] = f.sha;
      break;
    case FaultKind::forget_session:
      break;
    case FaultKind::body:
      out["status"] = f.status;
      if (f.body) out["body"] = *f.body;
      break;
    case FaultKind::trickle:
      out["ms"] = f.ms;
      break;
    case FaultKind::oversize:
    case FaultKind::pad:
      if (f.bytes) out["bytes"] = *f.bytes;
      break;
    // Each op is written back as its name merged with its arguments, the same shape parse_ops
    // accepts.
    case FaultKind::land: {
      auto ops = nlohmann::json::array();
      for (const auto& op : f.ops) {
        auto item = nlohmann::json{{"op", op.op}};
        item.update(op.args);
        ops.push_back(std::move(item));
      }
      out["ops"] = std::move(ops);
      out["ahead"] = f.ahead;
      break;
    }
  }
  return out;
}

// Numbers come from a counter that clear does not reset, so a number names one fault for the whole
// life of the book. remaining starts at the fault's count.
int FaultBook::add(Fault fault) {
  std::lock_guard lock(mutex_);
  const int number = next_number_++;
  const int remaining = fault.count;
  entries_.push_back(Entry{number, std::move(fault), remaining});
  return number;
}

// Scans in insertion order, so the oldest matching fault fires first. A fault matches when any
// entry of its match list is "any" or the request name, and, when id or name is set, the request's
// argument equals it. An absent argument never equals a set one. The fault is copied before the
// entry can be erased, so the returned value does not depend on the entry.
std::optional<Fault> FaultBook::take(const RequestTraits& request) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto& f = it->fault;
    const bool name_ok = std::any_of(f.match.begin(), f.match.end(),
                                     [&](const std::string& m) { return m == "any" || m == request.name; });
    if (!name_ok) continue;
    if (f.id && request.id != f.id) continue;
    if (f.name && request.item_name != f.name) continue;
    Fault fired = f;
    // For example, with count 2 the first take leaves remaining at 1; the second brings it to 0
    // and removes the entry.
    if (--it->remaining == 0) entries_.erase(it);
    return fired;
  }
  return std::nullopt;
}

// Removes every pending fault but keeps next_number_ running, so later numbers do not repeat
// earlier ones.
void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Each item is describe_fault's output plus the book's number and remaining firings, in insertion
// order, read under the same lock take uses.
nlohmann::json FaultBook::list() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::json::array();
  for (const auto& e : entries_) {
    auto item = describe_fault(e.fault);
    item["number"] = e.number;
    item["remaining"] = e.remaining;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vesperon::testserver
