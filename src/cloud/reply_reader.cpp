// Strict readers of the service's replies.
//
// nlohmann's SAX parser walks the body once (iteratively, validating syntax and UTF-8); our
// handler keeps a small stack of frames, one per record or list being filled, and a constant
// table per record says which keys it has, what each accepts and what happens when it is left
// out. Values of unknown keys are skipped with a depth counter, so hostile nesting costs no
// memory of ours. No document tree is built; the only allocations are the records' own texts,
// the growth of their lists and the frame stack.
#include "cloud/reply_reader.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesperon {
namespace {

using Json = nlohmann::json;

// What one value slot takes.
enum class Kind : std::uint8_t {
  kText,
  kOptText,
  kBool,
  kU32,
  kU64,
  kI64,
  kTextList,
  kRecord,
  kOptRecord,
  kRecordList,
  kTextItem,    // one element of a list of texts
  kRecordItem,  // one element of a list of records
  kSkip,        // the value of a key the record does not name
};

// What a field does when it is left out.
enum class Need : std::uint8_t {
  kRequired,    // absent fails, as a key and in the array form
  kDefaulted,   // absent keeps the record's default; may be left off the end of the array form
  kPositional,  // optional: an absent key gives none, but the array form must still hold it
};

struct RecordDesc;

struct FieldDesc {
  std::string_view name;
  Kind kind;
  Need need;
  void* (*member)(void* record);
  const RecordDesc* nested;  // records and lists of records only
};

struct RecordDesc {
  std::string_view name;
  const FieldDesc* fields;
  std::uint8_t count;
  std::uint8_t min_values;      // the shortest array form that reads
  std::uint16_t required;       // bit i: fields[i] must be present in the object form
  void* (*append)(void* list);  // emplace_back into std::vector<Record>, giving the new element
  void* (*engage)(void* opt);   // emplace into std::optional<Record>, giving the value
};

template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Member = M;
};

// The slot kind follows from the member's type; anything not listed is a nested record.
template <class M>
struct KindOf {
  static constexpr Kind value = Kind::kRecord;
};
template <>
struct KindOf<std::string> {
  static constexpr Kind value = Kind::kText;
};
template <>
struct KindOf<std::optional<std::string>> {
  static constexpr Kind value = Kind::kOptText;
};
template <>
struct KindOf<bool> {
  static constexpr Kind value = Kind::kBool;
};
template <>
struct KindOf<std::uint32_t> {
  static constexpr Kind value = Kind::kU32;
};
template <>
struct KindOf<std::uint64_t> {
  static constexpr Kind value = Kind::kU64;
};
template <>
struct KindOf<std::int64_t> {
  static constexpr Kind value = Kind::kI64;
};
template <>
struct KindOf<std::vector<std::string>> {
  static constexpr Kind value = Kind::kTextList;
};
template <class R>
struct KindOf<std::vector<R>> {
  static constexpr Kind value = Kind::kRecordList;
};
template <class R>
struct KindOf<std::optional<R>> {
  static constexpr Kind value = Kind::kOptRecord;
};

template <auto Ptr>
void* member_of(void* record) {
  using Traits = MemberTraits<decltype(Ptr)>;
  return &(static_cast<typename Traits::Class*>(record)->*Ptr);
}

template <class R>
void* append_to(void* list) {
  return &static_cast<std::vector<R>*>(list)->emplace_back();
}

template <class R>
void* engage(void* opt) {
  return &static_cast<std::optional<R>*>(opt)->emplace();
}

template <auto Ptr>
consteval FieldDesc field(std::string_view name, Need need, const RecordDesc* nested = nullptr) {
  using M = typename MemberTraits<decltype(Ptr)>::Member;
  constexpr Kind kind = KindOf<M>::value;
  constexpr bool is_record =
      kind == Kind::kRecord || kind == Kind::kOptRecord || kind == Kind::kRecordList;
  constexpr bool is_optional = kind == Kind::kOptText || kind == Kind::kOptRecord;
  // Thrown only while compiling: a table that does not fit its record does not build.
  if (is_record != (nested != nullptr)) throw "a record field needs its record's table";
  if ((need == Need::kPositional) && !is_optional) throw "only optional fields are positional";
  if ((need == Need::kRequired) && is_optional) throw "an optional field is never required";
  return FieldDesc{name, kind, need, &member_of<Ptr>, nested};
}

template <class R, std::size_t N>
consteval RecordDesc describe(std::string_view name, const FieldDesc (&fields)[N]) {
  static_assert(N <= 16, "the seen mask holds 16 fields");
  RecordDesc desc{name, fields, static_cast<std::uint8_t>(N), 0, 0, &append_to<R>, &engage<R>};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) throw "field names are unique";
    }
    if (fields[i].need != Need::kDefaulted) desc.min_values = static_cast<std::uint8_t>(i + 1);
    if (fields[i].need == Need::kRequired) desc.required |= static_cast<std::uint16_t>(1U << i);
  }
  return desc;
}

constexpr Need kReq = Need::kRequired;
constexpr Need kDef = Need::kDefaulted;
constexpr Need kPos = Need::kPositional;

// The tables: field order is the declaration order, which is also the array form's order.

constexpr FieldDesc kUserBodyFields[] = {
    field<&UserBody::name>("name", kReq),
    field<&UserBody::email>("email", kReq),
    field<&UserBody::plan>("plan", kReq),
};
constexpr RecordDesc kUserBody = describe<UserBody>("UserBody", kUserBodyFields);

constexpr FieldDesc kAccountDeviceFields[] = {
    field<&AccountDevice::kind>("kind", kReq),
    field<&AccountDevice::label>("label", kReq),
    field<&AccountDevice::seenAt>("seenAt", kReq),
    field<&AccountDevice::current>("current", kReq),
};
constexpr RecordDesc kAccountDevice =
    describe<AccountDevice>("AccountDevice", kAccountDeviceFields);

constexpr FieldDesc kSpaceInfoFields[] = {
    field<&SpaceInfo::usedBytes>("usedBytes", kReq),
    field<&SpaceInfo::quotaBytes>("quotaBytes", kReq),
};
constexpr RecordDesc kSpaceInfo = describe<SpaceInfo>("SpaceInfo", kSpaceInfoFields);

constexpr FieldDesc kGroupMemberFields[] = {
    field<&GroupMember::id>("id", kReq),
    field<&GroupMember::name>("name", kReq),
    field<&GroupMember::email>("email", kReq),
    field<&GroupMember::role>("role", kReq),
    field<&GroupMember::you>("you", kReq),
    field<&GroupMember::color>("color", kDef),
    field<&GroupMember::spacePercent>("spacePercent", kDef),
    field<&GroupMember::accessMode>("accessMode", kDef),
    field<&GroupMember::accessAll>("accessAll", kReq),
    field<&GroupMember::folderIds>("folderIds", kDef),
};
constexpr RecordDesc kGroupMember = describe<GroupMember>("GroupMember", kGroupMemberFields);

constexpr FieldDesc kGroupFolderFields[] = {
    field<&GroupFolder::id>("id", kReq),
    field<&GroupFolder::parentId>("parentId", kPos),
    field<&GroupFolder::name>("name", kReq),
};
constexpr RecordDesc kGroupFolder = describe<GroupFolder>("GroupFolder", kGroupFolderFields);

constexpr FieldDesc kWorkGroupFields[] = {
    field<&WorkGroup::maxUsers>("maxUsers", kReq),
    field<&WorkGroup::members>("members", kDef, &kGroupMember),
    field<&WorkGroup::folders>("folders", kDef, &kGroupFolder),
};
constexpr RecordDesc kWorkGroup = describe<WorkGroup>("WorkGroup", kWorkGroupFields);

constexpr FieldDesc kGroupReplyFields[] = {
    field<&GroupReply::space>("space", kReq, &kSpaceInfo),
    field<&GroupReply::group>("group", kReq, &kWorkGroup),
    field<&GroupReply::password_note>("password_note", kDef),
};
constexpr RecordDesc kGroupReply = describe<GroupReply>("GroupReply", kGroupReplyFields);

constexpr FieldDesc kLinkBodyFields[] = {
    field<&LinkBody::url>("url", kReq),
    field<&LinkBody::expiresAt>("expiresAt", kDef),
    field<&LinkBody::mailError>("mailError", kDef),
};
constexpr RecordDesc kLinkBody = describe<LinkBody>("LinkBody", kLinkBodyFields);

constexpr FieldDesc kTrashedFileFields[] = {
    field<&TrashedFile::id>("id", kReq),
    field<&TrashedFile::name>("name", kReq),
    field<&TrashedFile::kind>("kind", kReq),
    field<&TrashedFile::size>("size", kReq),
    field<&TrashedFile::trashedAt>("trashedAt", kReq),
};
constexpr RecordDesc kTrashedFile = describe<TrashedFile>("TrashedFile", kTrashedFileFields);

constexpr FieldDesc kTrashBodyFields[] = {
    field<&TrashBody::items>("items", kReq, &kTrashedFile),
};
constexpr RecordDesc kTrashBody = describe<TrashBody>("TrashBody", kTrashBodyFields);

constexpr FieldDesc kRemoteNodeFields[] = {
    field<&RemoteNode::id>("id", kReq),
    field<&RemoteNode::parentId>("parentId", kPos),
    field<&RemoteNode::name>("name", kReq),
    field<&RemoteNode::kind>("kind", kReq),
    field<&RemoteNode::size>("size", kReq),
    field<&RemoteNode::sha256>("sha256", kDef),
    field<&RemoteNode::updatedAt>("updatedAt", kDef),
    field<&RemoteNode::shared>("shared", kDef),
    field<&RemoteNode::writable>("writable", kDef),
    field<&RemoteNode::preview>("preview", kDef),
};
constexpr RecordDesc kRemoteNode = describe<RemoteNode>("RemoteNode", kRemoteNodeFields);

constexpr FieldDesc kShareNoticeFields[] = {
    field<&ShareNotice::folderId>("folderId", kDef),
    field<&ShareNotice::name>("name", kDef),
    field<&ShareNotice::actor>("actor", kDef),
};
constexpr RecordDesc kShareNotice = describe<ShareNotice>("ShareNotice", kShareNoticeFields);

constexpr FieldDesc kLoginBodyFields[] = {
    field<&LoginBody::token>("token", kReq),
    field<&LoginBody::user>("user", kReq, &kUserBody),
};
constexpr RecordDesc kLoginBody = describe<LoginBody>("LoginBody", kLoginBodyFields);

constexpr FieldDesc kTreeBodyFields[] = {
    field<&TreeBody::user>("user", kReq, &kUserBody),
    field<&TreeBody::nodes>("nodes", kReq, &kRemoteNode),
    field<&TreeBody::devices>("devices", kDef, &kAccountDevice),
    field<&TreeBody::space>("space", kDef, &kSpaceInfo),
    field<&TreeBody::group>("group", kDef, &kWorkGroup),
    field<&TreeBody::revision>("revision", kDef),
    field<&TreeBody::notices>("notices", kDef, &kShareNotice),
};
constexpr RecordDesc kTreeBody = describe<TreeBody>("TreeBody", kTreeBodyFields);

constexpr FieldDesc kNodeWrapFields[] = {
    field<&NodeWrap::node>("node", kReq, &kRemoteNode),
};
constexpr RecordDesc kNodeWrap = describe<NodeWrap>("NodeWrap", kNodeWrapFields);

constexpr FieldDesc kPeekBodyFields[] = {
    field<&PeekBody::revision>("revision", kDef),
    field<&PeekBody::notices>("notices", kDef, &kShareNotice),
};
constexpr RecordDesc kPeekBody = describe<PeekBody>("PeekBody", kPeekBodyFields);

constexpr FieldDesc kPartReplyFields[] = {
    field<&PartReply::offset>("offset", kReq),
    field<&PartReply::done>("done", kReq),
    field<&PartReply::node>("node", kDef, &kRemoteNode),
};
constexpr RecordDesc kPartReply = describe<PartReply>("PartReply", kPartReplyFields);

constexpr FieldDesc kReleaseBodyFields[] = {
    field<&ReleaseBody::version>("version", kReq),
    field<&ReleaseBody::title>("title", kDef),
    field<&ReleaseBody::notes>("notes", kDef),
    field<&ReleaseBody::url>("url", kDef),
    field<&ReleaseBody::windowsVersion>("windowsVersion", kDef),
    field<&ReleaseBody::windowsTitle>("windowsTitle", kDef),
    field<&ReleaseBody::windowsNotes>("windowsNotes", kDef),
    field<&ReleaseBody::windowsUrl>("windowsUrl", kDef),
};
constexpr RecordDesc kReleaseBody = describe<ReleaseBody>("ReleaseBody", kReleaseBodyFields);

std::string expectation(const RecordDesc& desc) {
  std::string text = "struct ";
  text += desc.name;
  text += " with ";
  text += std::to_string(desc.count);
  text += desc.count == 1 ? " element" : " elements";
  return text;
}

// The SAX handler. Every callback returns false to stop the parse at the first fault, with the
// fault in error().
class Reader {
 public:
  Reader(void* root, const RecordDesc& desc) : root_(root), root_desc_(&desc) { stack_.reserve(8); }

  // Calls `taken` after each whole element read into the list at `list`, which may then take
  // the element out, so the list never holds more than one.
  void hand_items(void* list, std::function<void()> taken) {
    handed_list_ = list;
    taken_ = std::move(taken);
  }

  const std::string& error() const { return error_; }

  bool null() {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
      case Kind::kOptText:
      case Kind::kOptRecord:
        // Each field is met once at most, so the optional is still none.
        return true;
      default:
        return type_error(slot, "null");
    }
  }

  bool boolean(bool value) {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (slot.kind == Kind::kSkip) return true;
    if (slot.kind != Kind::kBool)
      return type_error(slot, value ? "boolean `true`" : "boolean `false`");
    *static_cast<bool*>(slot.target) = value;
    return true;
  }

  bool number_unsigned(std::uint64_t value) {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kU64:
        *static_cast<std::uint64_t*>(slot.target) = value;
        return true;
      case Kind::kU32:
        if (value > std::numeric_limits<std::uint32_t>::max()) {
          return range_error(slot, std::to_string(value));
        }
        *static_cast<std::uint32_t*>(slot.target) = static_cast<std::uint32_t>(value);
        return true;
      case Kind::kI64:
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return range_error(slot, std::to_string(value));
        }
        *static_cast<std::int64_t*>(slot.target) = static_cast<std::int64_t>(value);
        return true;
      default:
        return type_error(slot, "integer `" + std::to_string(value) + "`");
    }
  }

  // The lexer gives every number without a minus sign to number_unsigned, so only negative
  // numbers and -0 arrive here.
  bool number_integer(std::int64_t value) {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kI64:
        *static_cast<std::int64_t*>(slot.target) = value;
        return true;
      case Kind::kU64:
      case Kind::kU32:
        if (value < 0) return range_error(slot, std::to_string(value));
        return true;  // -0: the field already holds 0
      default:
        return type_error(slot, "integer `" + std::to_string(value) + "`");
    }
  }

  // Fractions, exponents and integers too large for 64 bits all come here.
  bool number_float(double /*value*/, const std::string& text) {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (slot.kind == Kind::kSkip) return true;
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral &&
        (slot.kind == Kind::kU64 || slot.kind == Kind::kU32 || slot.kind == Kind::kI64)) {
      return range_error(slot, text);
    }
    return type_error(slot, "floating point `" + text + "`");
  }

  bool string(std::string& value) {
    if (skip_depth_ > 0) return true;
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kText:
        // A copy, not a move: the lexer keeps its buffer's capacity and the field gets an
        // allocation of exactly its size.
        static_cast<std::string*>(slot.target)->assign(value);
        return true;
      case Kind::kOptText:
        static_cast<std::optional<std::string>*>(slot.target)->emplace(value);
        return true;
      case Kind::kTextItem:
        static_cast<std::vector<std::string>*>(slot.target)->emplace_back(value);
        return true;
      default:
        return type_error(slot, "string");
    }
  }

  bool binary(Json::binary_t& /*value*/) { return fail("binary value in a JSON text"); }

  bool start_object(std::size_t /*elements*/) {
    if (skip_depth_ > 0) return enter_skipped();
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
        return enter_skipped();
      case Kind::kRecord:
        return push(Frame::kObject, slot.desc, slot.target);
      case Kind::kOptRecord:
        return push(Frame::kObject, slot.desc, slot.desc->engage(slot.target));
      case Kind::kRecordItem:
        return push(Frame::kObject, slot.desc, slot.desc->append(slot.target));
      default:
        return type_error(slot, "map");
    }
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    const RecordDesc& desc = *frame.desc;
    frame.pending = -1;
    for (std::uint8_t i = 0; i < desc.count; ++i) {
      const std::string_view known = desc.fields[i].name;
      if (known.size() != name.size() || std::memcmp(known.data(), name.data(), name.size()) != 0) {
        continue;
      }
      const auto bit = static_cast<std::uint16_t>(1U << i);
      if ((frame.seen & bit) != 0) {
        return fail("duplicate field `" + name + "` in struct " + std::string(desc.name));
      }
      frame.seen = static_cast<std::uint16_t>(frame.seen | bit);
      frame.pending = static_cast<std::int8_t>(i);
      break;
    }
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return leave_skipped();
    const Frame& frame = stack_.back();
    const std::uint16_t missing = frame.desc->required & static_cast<std::uint16_t>(~frame.seen);
    if (missing != 0) {
      std::uint8_t i = 0;
      while ((missing & (1U << i)) == 0) ++i;
      return fail("missing field `" + std::string(frame.desc->fields[i].name) + "` in struct " +
                  std::string(frame.desc->name));
    }
    pop();
    hand_item();
    return true;
  }

  bool start_array(std::size_t /*elements*/) {
    if (skip_depth_ > 0) return enter_skipped();
    Slot slot;
    if (!take_slot(slot)) return false;
    switch (slot.kind) {
      case Kind::kSkip:
        return enter_skipped();
      case Kind::kRecord:
        return push(Frame::kArray, slot.desc, slot.target);
      case Kind::kOptRecord:
        return push(Frame::kArray, slot.desc, slot.desc->engage(slot.target));
      case Kind::kRecordItem:
        return push(Frame::kArray, slot.desc, slot.desc->append(slot.target));
      case Kind::kTextList:
        return push(Frame::kList, nullptr, slot.target, Kind::kTextItem);
      case Kind::kRecordList:
        return push(Frame::kList, slot.desc, slot.target, Kind::kRecordItem);
      default:
        return type_error(slot, "sequence");
    }
  }

  bool end_array() {
    if (skip_depth_ > 0) return leave_skipped();
    const Frame& frame = stack_.back();
    if (frame.type == Frame::kArray && frame.next < frame.desc->min_values) {
      return fail("invalid length " + std::to_string(frame.next) + ", expected " +
                  expectation(*frame.desc));
    }
    pop();
    hand_item();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Json::exception& ex) {
    // The lexer's message carries line and column.
    error_ = root_done_ ? std::string("trailing characters: ") + ex.what() : ex.what();
    return false;
  }

 private:
  struct Frame {
    enum Type : std::uint8_t { kObject, kArray, kList };
    Type type;
    Kind item;            // lists: what each element is
    std::int8_t pending;  // objects: index of the field whose value comes next, -1 to skip it
    std::uint8_t next;    // arrays: index of the next value
    std::uint16_t seen;   // objects: fields met so far
    const RecordDesc* desc;
    void* target;  // the record being filled, or the list
  };

  struct Slot {
    Kind kind = Kind::kSkip;
    void* target = nullptr;
    const RecordDesc* desc = nullptr;
    std::string_view name;  // the field, for messages
  };

  // Where the next value goes.
  bool take_slot(Slot& slot) {
    if (stack_.empty()) {
      slot = Slot{Kind::kRecord, root_, root_desc_, {}};
      return true;
    }
    Frame& frame = stack_.back();
    switch (frame.type) {
      case Frame::kObject:
        if (frame.pending < 0) {
          slot = Slot{};
          return true;
        }
        slot = field_slot(frame.desc->fields[frame.pending], frame.target);
        return true;
      case Frame::kArray:
        if (frame.next == frame.desc->count) {
          return fail("invalid length: more than " + std::to_string(frame.desc->count) +
                      " values, expected " + expectation(*frame.desc));
        }
        slot = field_slot(frame.desc->fields[frame.next++], frame.target);
        return true;
      case Frame::kList:
        slot = Slot{frame.item, frame.target, frame.desc, {}};
        return true;
    }
    return fail("reader stack out of step");
  }

  static Slot field_slot(const FieldDesc& f, void* record) {
    return Slot{f.kind, f.member(record), f.nested, f.name};
  }

  bool push(Frame::Type type, const RecordDesc* desc, void* target, Kind item = Kind::kSkip) {
    stack_.push_back(Frame{type, item, -1, 0, 0, desc, target});
    return true;
  }

  void pop() {
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
  }

  // An element just ended; when it is one of the handed list's, it goes.
  void hand_item() {
    if (handed_list_ == nullptr || stack_.empty()) return;
    const Frame& frame = stack_.back();
    if (frame.type == Frame::kList && frame.target == handed_list_) taken_();
  }

  bool enter_skipped() {
    ++skip_depth_;
    return true;
  }

  bool leave_skipped() {
    --skip_depth_;
    return true;
  }

  static std::string expected(const Slot& slot) {
    const std::string record = slot.desc != nullptr ? std::string(slot.desc->name) : std::string();
    switch (slot.kind) {
      case Kind::kText:
      case Kind::kTextItem:
        return "a string";
      case Kind::kOptText:
        return "a string or null";
      case Kind::kBool:
        return "a boolean";
      case Kind::kU32:
        return "u32";
      case Kind::kU64:
        return "u64";
      case Kind::kI64:
        return "i64";
      case Kind::kTextList:
        return "a sequence of strings";
      case Kind::kRecord:
      case Kind::kRecordItem:
        return "struct " + record;
      case Kind::kOptRecord:
        return "struct " + record + " or null";
      case Kind::kRecordList:
        return "a sequence of struct " + record;
      case Kind::kSkip:
        break;
    }
    return "any value";
  }

  bool type_error(const Slot& slot, const std::string& found) {
    return fail(where(slot) + "invalid type: " + found + ", expected " + expected(slot));
  }

  bool range_error(const Slot& slot, const std::string& value) {
    return fail(where(slot) + "invalid value: integer `" + value + "`, expected " + expected(slot));
  }

  static std::string where(const Slot& slot) {
    if (slot.name.empty()) return {};
    return "field `" + std::string(slot.name) + "`: ";
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void* root_;
  const RecordDesc* root_desc_;
  void* handed_list_ = nullptr;
  std::function<void()> taken_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  bool root_done_ = false;
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string bom_error() { return "byte-order mark before the value"; }

std::string nul_error(std::uint64_t offset) {
  return "NUL byte at offset " + std::to_string(offset);
}

// Runs the parser over [first, last) into a fresh record; `prepare` may set the reader up.
template <class R, class Iterator>
Result<R> parse_into(Iterator first, Iterator last, const RecordDesc& desc,
                     const std::function<void(R&, Reader&)>& prepare = {}) {
  R record{};
  Reader reader(&record, desc);
  if (prepare) prepare(record, reader);
  bool ok = false;
  try {
    ok = Json::sax_parse(std::move(first), std::move(last), &reader);
  } catch (const std::exception& ex) {
    return make_error(std::string("reading stopped: ") + ex.what());
  }
  if (!ok) return make_error(reader.error().empty() ? "unreadable reply" : reader.error());
  return record;
}

template <class R>
Result<R> read_whole(std::string_view body, const RecordDesc& desc) {
  // The parser would step over a byte-order mark by itself; the service never sends one.
  if (body.starts_with(kByteOrderMark)) return make_error(bom_error());
  // The parser also takes a NUL byte for the end of the input, which would let anything after
  // it through. JSON has no place for a raw NUL (inside a string it must be escaped).
  if (const void* nul = std::memchr(body.data(), '\0', body.size()); nul != nullptr) {
    return make_error(nul_error(static_cast<std::uint64_t>(static_cast<const char*>(nul) -
                                                            body.data())));
  }
  return parse_into<R>(body.data(), body.data() + body.size(), desc);
}

}  // namespace

// What the feeding thread and the reading thread of a TreeBodyStream share.
struct TreeBodyStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::string handed;       // the next piece, waiting for the reader
  bool has_piece = false;
  bool input_ended = false;  // no piece will follow
  bool reader_done = false;  // the parser stopped (and wants no more)

  // Set before the first piece; called on the reading thread.
  std::function<void(RemoteNode&&)> each_node;

  // Reading thread only (the caller's again after the join).
  std::string current;
  std::size_t position = 0;
  std::optional<Result<TreeBody>> outcome;

  // Feeding thread only.
  std::uint64_t fed = 0;
  bool bom_possible = true;  // the bytes so far begin a byte-order mark
  std::optional<std::string> refusal;

  bool has_byte() { return position < current.size() || pull(); }
  const char& byte() const { return current[position]; }
  void advance() { ++position; }

  // Waits for the next piece; false at the end of the input.
  bool pull() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return has_piece || input_ended; });
    if (!has_piece) return false;
    current.swap(handed);
    has_piece = false;
    position = 0;
    changed.notify_all();
    return true;  // pieces are never empty
  }
};

namespace {

// The parser's view of a streamed body: an input iterator that waits for each next piece. Only
// ever compared with the default one, which stands for the end.
class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PullIterator() = default;
  explicit PullIterator(TreeBodyStream::State* state) : state_(state) {}

  bool operator==(const PullIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const PullIterator& other) const { return !(*this == other); }
  reference operator*() const { return state_->byte(); }
  PullIterator& operator++() {
    state_->advance();
    return *this;
  }

 private:
  bool at_end() const { return state_ == nullptr || !state_->has_byte(); }

  TreeBodyStream::State* state_ = nullptr;
};

void read_streamed(TreeBodyStream::State& state) {
  std::function<void(TreeBody&, Reader&)> prepare;
  if (state.each_node) {
    prepare = [&state](TreeBody& body, Reader& reader) {
      reader.hand_items(&body.nodes, [&state, &body] {
        state.each_node(std::move(body.nodes.back()));
        body.nodes.pop_back();
      });
    };
  }
  auto outcome =
      parse_into<TreeBody>(PullIterator(&state), PullIterator(), kTreeBody, prepare);
  state.current = std::string();
  std::lock_guard lock(state.mutex);
  state.outcome.emplace(std::move(outcome));
  state.reader_done = true;
  state.changed.notify_all();
}

}  // namespace

TreeBodyStream::TreeBodyStream() : state_(std::make_unique<State>()) {}

TreeBodyStream::~TreeBodyStream() {
  end_input();
  if (reader_.joinable()) reader_.join();
}

void TreeBodyStream::end_input() {
  std::lock_guard lock(state_->mutex);
  state_->input_ended = true;
  state_->changed.notify_all();
}

bool TreeBodyStream::feed(std::string_view piece) {
  State& state = *state_;
  if (state.refusal) return false;
  // The checks of read_whole, made as the bytes arrive.
  for (std::size_t i = 0; state.bom_possible && i < piece.size(); ++i) {
    const std::uint64_t at = state.fed + i;
    if (at >= kByteOrderMark.size() || piece[i] != kByteOrderMark[at]) {
      state.bom_possible = false;
    } else if (at + 1 == kByteOrderMark.size()) {
      state.refusal = bom_error();
    }
  }
  if (!state.refusal) {
    if (const void* nul = std::memchr(piece.data(), '\0', piece.size()); nul != nullptr) {
      state.refusal = nul_error(state.fed + static_cast<std::uint64_t>(
                                                static_cast<const char*>(nul) - piece.data()));
    }
  }
  if (state.refusal) {
    end_input();
    return false;
  }
  state.fed += piece.size();
  if (piece.empty()) return true;
  try {
    if (!reader_.joinable()) reader_ = std::thread([&state] { read_streamed(state); });
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return !state.has_piece || state.reader_done; });
    if (state.reader_done) return false;
    state.handed.assign(piece);
    state.has_piece = true;
    state.changed.notify_all();
  } catch (const std::exception& ex) {
    // No thread, or no memory for the piece.
    state.refusal = std::string("reading stopped: ") + ex.what();
    end_input();
    return false;
  }
  return true;
}

void TreeBodyStream::hand_nodes(std::function<void(RemoteNode&&)> each_node) {
  state_->each_node = std::move(each_node);
}

Result<TreeBody> TreeBodyStream::finish() {
  end_input();
  if (reader_.joinable()) reader_.join();
  if (state_->refusal) return make_error(*state_->refusal);
  // Nothing arrived: the parser's own answer to an empty body.
  if (!state_->outcome) return read_tree_body(std::string_view(""));
  return std::move(*state_->outcome);
}

Result<TreeBody> read_tree_body(std::string_view body) {
  return read_whole<TreeBody>(body, kTreeBody);
}
Result<LoginBody> read_login_body(std::string_view body) {
  return read_whole<LoginBody>(body, kLoginBody);
}
Result<NodeWrap> read_node_wrap(std::string_view body) {
  return read_whole<NodeWrap>(body, kNodeWrap);
}
Result<PeekBody> read_peek_body(std::string_view body) {
  return read_whole<PeekBody>(body, kPeekBody);
}
Result<PartReply> read_part_reply(std::string_view body) {
  return read_whole<PartReply>(body, kPartReply);
}
Result<ReleaseBody> read_release_body(std::string_view body) {
  return read_whole<ReleaseBody>(body, kReleaseBody);
}
Result<GroupReply> read_group_reply(std::string_view body) {
  return read_whole<GroupReply>(body, kGroupReply);
}
Result<LinkBody> read_link_body(std::string_view body) {
  return read_whole<LinkBody>(body, kLinkBody);
}
Result<TrashBody> read_trash_body(std::string_view body) {
  return read_whole<TrashBody>(body, kTrashBody);
}

Result<RemoteNode> read_remote_node(std::string_view body) {
  return read_whole<RemoteNode>(body, kRemoteNode);
}
Result<ShareNotice> read_share_notice(std::string_view body) {
  return read_whole<ShareNotice>(body, kShareNotice);
}
Result<UserBody> read_user_body(std::string_view body) {
  return read_whole<UserBody>(body, kUserBody);
}
Result<AccountDevice> read_account_device(std::string_view body) {
  return read_whole<AccountDevice>(body, kAccountDevice);
}
Result<SpaceInfo> read_space_info(std::string_view body) {
  return read_whole<SpaceInfo>(body, kSpaceInfo);
}
Result<WorkGroup> read_work_group(std::string_view body) {
  return read_whole<WorkGroup>(body, kWorkGroup);
}
Result<GroupMember> read_group_member(std::string_view body) {
  return read_whole<GroupMember>(body, kGroupMember);
}
Result<GroupFolder> read_group_folder(std::string_view body) {
  return read_whole<GroupFolder>(body, kGroupFolder);
}
Result<TrashedFile> read_trashed_file(std::string_view body) {
  return read_whole<TrashedFile>(body, kTrashedFile);
}

}  // namespace vesperon
