/*
 * Turns a call from the page, a command name plus its JSON argument text, into one reply. A fixed
 * table gives each command its argument specs and its lane, and `command_lane` reads it to place
 * calls. `program_commands` binds bodies to table rows. `dispatch` finds the served row, parses
 * the argument object, checks each argument against its kind, fills a `CommandArgs` and runs the
 * body, turning any error or exception into a failed reply whose text is a JSON string.
 * `dispatch_command` is the entry point and narrows what runs once an uninstall has begun;
 * `next_call_order` numbers calls so sign-in and sign-out can tell which was asked last.
 */
#include "app/dispatcher.h"

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/account_commands.h"
#include "app/file_commands.h"
#include "app/local_item_commands.h"
#include "app/status_commands.h"
#include "app/uninstall_command.h"
#include "app/update_commands.h"
#include "cloud/folders.h"
#include "cloud/status.h"
#include "cloud/web_json.h"
#include "thumbs/cloud_thumb.h"
#include "thumbs/file_thumbs.h"
#include "thumbs/reply_budget.h"

namespace vesperon {

namespace {

using Json = nlohmann::json;

// Argument spec builders. Only `kOptionalFlag` marks an argument optional; `dispatch` then stores
// a missing one as an absent value that `flag` reads as false.
constexpr ArgSpec kText(std::string_view key) { return {key, ArgKind::kText}; }
constexpr ArgSpec kTexts(std::string_view key) { return {key, ArgKind::kTextList}; }
constexpr ArgSpec kFlag(std::string_view key) { return {key, ArgKind::kBool}; }
constexpr ArgSpec kOptionalFlag(std::string_view key) { return {key, ArgKind::kBool, true}; }
// The app-handle spec has no key: `dispatch` skips it when reading the object, and a command whose
// specs are all of this kind never parses its JSON at all.
constexpr ArgSpec kApp{{}, ArgKind::kAppHandle};

constexpr std::array<ArgSpec, 2> kSignInArgs = {kText("email"), kText("password")};
constexpr std::array<ArgSpec, 7> kSaveMemberArgs = {
    kText("id"),         kText("name"),       kText("email"),   kText("role"),
    kText("accessMode"), kTexts("folderIds"), kText("password"),
};
constexpr std::array<ArgSpec, 1> kIdArgs = {kText("id")};
constexpr std::array<ArgSpec, 2> kFileLinkArgs = {kText("id"), kText("email")};
constexpr std::array<ArgSpec, 1> kPathArgs = {kText("path")};
constexpr std::array<ArgSpec, 2> kUninstallArgs = {kApp, kFlag("deleteFiles")};
constexpr std::array<ArgSpec, 1> kAppOnly = {kApp};
// "browser" came with the page's choice of the browser; callers that only give "url" download.
constexpr std::array<ArgSpec, 2> kOpenUpdateArgs = {kText("url"), kOptionalFlag("browser")};
constexpr std::array<ArgSpec, 1> kPathsArgs = {kTexts("paths")};

// `find_command` scans these rows in order and stops at the first name that matches. A name not
// listed here gets the local lane from `command_lane` and can never be served.
constexpr std::array<CommandSpec, 21> kCommands = {{
    {"sign_in", kSignInArgs, CommandLane::kChanges},
    {"sign_out", {}, CommandLane::kStatus},
    {"sync_now", {}, CommandLane::kStatus},
    {"desktop_status", {}, CommandLane::kStatus},
    {"save_member", kSaveMemberArgs, CommandLane::kChanges},
    {"remove_member", kIdArgs, CommandLane::kChanges},
    {"restore_trash", kIdArgs, CommandLane::kChanges},
    {"list_files", {}, CommandLane::kNetwork},
    {"list_trash", {}, CommandLane::kNetwork},
    {"file_link", kFileLinkArgs, CommandLane::kNetwork},
    {"open_item", kPathArgs, CommandLane::kDesktop},
    {"reveal_item", kPathArgs, CommandLane::kDesktop},
    {"reveal_sync_folder", {}, CommandLane::kDesktop},
    {"sync_folder", {}, CommandLane::kLocal},
    {"uninstall", kUninstallArgs, CommandLane::kLocal},
    {"quit_app", kAppOnly, CommandLane::kAtOnce},
    {"check_update", {}, CommandLane::kUpdateCheck},
    // A page opened in the browser; an installer download runs apart (runs_apart).
    {"open_update", kOpenUpdateArgs, CommandLane::kDesktop},
    {"app_version", {}, CommandLane::kAtOnce},
    {"cloud_thumb", kIdArgs, CommandLane::kCloudPictures},
    {"file_thumbs", kPathsArgs, CommandLane::kLocalPictures},
}};

// Wraps text as a JSON string literal, so that every answer and every error sentence reaches the
// page as one JSON value.
std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

// How the JSON reader names what it found. Values are left out, so no argument (a password
// sent as the wrong kind, say) is ever echoed into an error the page shows.
std::string_view found_kind(const Json& value) {
  // Signed and unsigned integers both read as "integer". Any other type, such as a discarded or
  // binary value, falls to the default "value".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// `dispatch` never checks an app-handle argument against the object, so that case only falls
// through to the generic "a value".
std::string_view wanted_kind(ArgKind kind) {
  switch (kind) {
    case ArgKind::kText: return "a string";
    case ArgKind::kTextList: return "a sequence of strings";
    case ArgKind::kBool: return "a boolean";
    case ArgKind::kAppHandle: break;
  }
  return "a value";
}

// Example: ("sign_in", "email", "missing field `email`") gives "invalid args `email` for command
// `sign_in`: missing field `email`".
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// Example: ("integer", "a string") gives "invalid type: integer, expected a string".
std::string invalid_type(std::string_view found, std::string_view wanted) {
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += wanted;
  return text;
}

// A failed reply: the sentence is sent JSON-encoded, just as a successful answer is.
CommandReply rejected(std::string_view sentence) { return CommandReply{false, json_text(sentence)}; }

// Body helpers of the served commands.
Result<std::string> sign_in_command(const CommandArgs& args, AppHandle& app) {
  // Sign-in asks for a sync with `false`, while `sync_now` passes `true`. The call's order number
  // goes on so that a later sign-out can win.
  auto status = sign_in_body(args.text("email"), args.text("password"),
                             [&app] { app.request_sync(false); }, args.asked());
  if (!status) return std::move(status).take_error();
  return desktop_status_json(*status);
}

Result<std::string> sign_out_command(const CommandArgs& args, AppHandle& app) {
  // The background logout thread is handed to the app, so the reply does not wait for the service.
  return desktop_status_json(sign_out_body(
      [&app](std::function<void()> logout) { app.in_background(std::move(logout)); },
      args.asked()));
}

Result<std::string> desktop_status_command(const CommandArgs&, AppHandle&) {
  // Refreshes the status first; the reply is then the written status text.
  desktop_status_body();
  return write_desktop_status();
}

Result<std::string> sync_now_command(const CommandArgs&, AppHandle& app) {
  auto status = sync_now_body([&app] { app.request_sync(true); });
  if (!status) return std::move(status).take_error();
  return desktop_status_json(*status);
}

Result<std::string> sync_folder_command(const CommandArgs&, AppHandle&) {
  auto folder = sync_folder_string();
  if (!folder) return std::move(folder).take_error();
  // The folder path goes back as a JSON string.
  return json_text(*folder);
}

Result<std::string> quit_app_command(const CommandArgs&, AppHandle& app) {
  // The shell carries the exit out after this answer has gone back to the page.
  app.request_exit(0);
  // A JSON null is the whole successful answer.
  return std::string("null");
}

Result<std::string> app_version_command(const CommandArgs&, AppHandle&) {
  return json_text(kAppVersion);
}

// The thumbnail replies share one budget until the page has them.
Result<std::string> cloud_thumb_command(const CommandArgs& args, AppHandle& app) {
  // The lease is taken before the body runs and passes to the app only on success, after the
  // answer text is built. On failure it is never handed on.
  auto lease = thumb_budget().lease();
  auto image = cloud_thumb_body(args.text("id"), *lease);
  if (!image) return std::move(image).take_error();
  std::string answer = json_text(*image);
  app.keep_until_answered(std::move(lease));
  return answer;
}

Result<std::string> file_thumbs_command(const CommandArgs& args, AppHandle& app) {
  auto lease = thumb_budget().lease();
  auto answer = file_thumbs_json(args.texts("paths"), *lease);
  if (!answer) return std::move(answer).take_error();
  app.keep_until_answered(std::move(lease));
  return answer;
}

// Shared by every thread; it starts at zero, and nothing has been numbered until `next_call_order`
// is first called.
std::atomic<std::uint64_t> g_call_order{0};

}  // namespace

// The first call gets 1, so an order of 0 can mean "none yet". `fetch_add` gives each caller a
// distinct, increasing number even when threads race.
std::uint64_t next_call_order() { return g_call_order.fetch_add(1) + 1; }

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

// Only an `open_update` whose arguments ask for a download runs apart; every other call follows
// its table row.
bool runs_apart(std::string_view name, std::string_view args_json) {
  return name == "open_update" && open_update_downloads(args_json);
}

// A download takes the download lane ahead of the table lookup. An unknown name falls back to the
// local lane.
CommandLane command_lane(std::string_view name, std::string_view args_json) {
  if (runs_apart(name, args_json)) return CommandLane::kDownload;
  const CommandSpec* row = find_command(name);
  return row != nullptr ? row->lane : CommandLane::kLocal;
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const CommandArgs::Value* CommandArgs::find(std::string_view key) const {
  for (const Value& value : values_) {
    if (value.key == key) return &value;
  }
  return nullptr;
}

// A missing key yields a reference to a static empty string, which stays valid however long the
// caller holds it.
const std::string& CommandArgs::text(std::string_view key) const {
  static const std::string kNone;
  const Value* value = find(key);
  return value ? value->text : kNone;
}

// Same rule as `text`: a missing key gives a static empty list.
const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  static const std::vector<std::string> kNone;
  const Value* value = find(key);
  return value ? value->texts : kNone;
}

// An absent key and an optional flag that was left out both read as false.
bool CommandArgs::flag(std::string_view key) const {
  const Value* value = find(key);
  return value != nullptr && value->flag;
}

// Drops bindings whose name is not in the table or whose body is empty. If a name is bound twice,
// `dispatch` uses the first binding.
CommandDispatcher::CommandDispatcher(std::vector<CommandBinding> bindings) {
  for (CommandBinding& binding : bindings) {
    const CommandSpec* row = find_command(binding.name);
    // A body for a name outside the table could never be admitted by the permission.
    if (row != nullptr && binding.body) served_.emplace_back(row, std::move(binding.body));
  }
}

// Only served names get a reply; any other name, even one in the table, gives nullopt.
std::optional<CommandReply> CommandDispatcher::dispatch(std::string_view name,
                                                        std::string_view args_json,
                                                        AppHandle& app,
                                                        std::uint64_t asked) const {
  const CommandSpec* row = nullptr;
  const CommandBody* body = nullptr;
  for (const auto& [served_spec, served_body] : served_) {
    if (served_spec->name == name) {
      row = served_spec;
      body = &served_body;
      break;
    }
  }
  if (row == nullptr) return std::nullopt;

  try {
    CommandArgs args;
    args.asked_ = asked;
    bool needs_object = false;
    // Commands with no arguments, or with only the app handle, skip parsing, so their argument
    // text can be anything.
    for (const ArgSpec& arg : row->args) needs_object |= arg.kind != ArgKind::kAppHandle;
    // Anything but one JSON object counts as an object without keys.
    Json object = Json::object();
    if (needs_object) {
      // With exceptions off, bad text parses to a value that is not an object, and the empty
      // object stands in its place. Each required argument is then reported as a missing field.
      Json parsed = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) object = std::move(parsed);
    }

    for (const ArgSpec& arg : row->args) {
      if (arg.kind == ArgKind::kAppHandle) continue;
      const auto found = object.find(std::string(arg.key));
      // An optional argument that is left out is stored with its key but with no value set.
      if (found == object.end() && arg.optional) {
        CommandArgs::Value absent;
        absent.key = arg.key;
        args.values_.push_back(std::move(absent));
        continue;
      }
      if (found == object.end()) {
        return rejected(argument_error(
            row->name, arg.key, "missing field `" + std::string(arg.key) + "`"));
      }
      const Json& value = *found;
      CommandArgs::Value taken;
      taken.key = arg.key;
      switch (arg.kind) {
        case ArgKind::kText:
          if (!value.is_string()) {
            return rejected(argument_error(row->name, arg.key,
                                           invalid_type(found_kind(value), wanted_kind(arg.kind))));
          }
          taken.text = value.get<std::string>();
          break;
        case ArgKind::kTextList:
          if (!value.is_array()) {
            return rejected(argument_error(row->name, arg.key,
                                           invalid_type(found_kind(value), wanted_kind(arg.kind))));
          }
          // Every element must be a string. The first one that is not rejects the whole call,
          // naming only that element's kind.
          for (const Json& element : value) {
            if (!element.is_string()) {
              return rejected(argument_error(row->name, arg.key,
                                             invalid_type(found_kind(element), "a string")));
            }
            taken.texts.push_back(element.get<std::string>());
          }
          break;
        case ArgKind::kBool:
          if (!value.is_boolean()) {
            return rejected(argument_error(row->name, arg.key,
                                           invalid_type(found_kind(value), wanted_kind(arg.kind))));
          }
          taken.flag = value.get<bool>();
          break;
        case ArgKind::kAppHandle:
          break;
      }
      // Values are stored in table order, and `find` scans them in the same order.
      args.values_.push_back(std::move(taken));
    }

    Result<std::string> result = (*body)(args, app);
    // A body's error sentence becomes the rejected reply's text.
    if (!result) return rejected(result.error());
    return CommandReply{true, std::move(*result)};
  } catch (const std::exception&) {
    // Bodies report failures as values; this only keeps the one-answer promise if one throws
    // anyway (out of memory, say).
  } catch (...) {
  }
  // This fallback is built inside its own try, since building the string could itself throw. The
  // last literal is already a JSON string.
  try {
    return rejected("Command " + std::string(name) + " failed");
  } catch (...) {
    return CommandReply{false, "\"Command failed\""};
  }
}

// Built once on the first call (C++ makes static local initialisation thread-safe). From then on,
// every dispatch shares this one instance.
const CommandDispatcher& program_commands() {
  static const CommandDispatcher dispatcher({
      {"sign_in", sign_in_command},
      {"sign_out", sign_out_command},
      {"desktop_status", desktop_status_command},
      {"sync_now", sync_now_command},
      {"sync_folder", sync_folder_command},
      {"open_item", open_item_command},
      {"reveal_item", reveal_item_command},
      {"reveal_sync_folder", reveal_sync_folder_command},
      {"quit_app", quit_app_command},
      {"app_version", app_version_command},
      {"list_files", list_files_command},
      {"list_trash", list_trash_command},
      {"restore_trash", restore_trash_command},
      {"file_link", file_link_command},
      {"save_member", save_member_command},
      {"remove_member", remove_member_command},
      {"cloud_thumb", cloud_thumb_command},
      {"file_thumbs", file_thumbs_command},
      {"uninstall", uninstall_command},
      {"check_update", check_update_command},
      {"open_update", open_update_command},
  });
  return dispatcher;
}

// The entry point for every call. The uninstall check runs before any lookup of a served body.
std::optional<CommandReply> dispatch_command(std::string_view name, std::string_view args_json,
                                             AppHandle& app, std::uint64_t asked) {
  // Once an uninstall has begun, the calls queued behind it (the page asks for the status every
  // second) must not bring back what it removes: the status comes from memory (the uninstall
  // has signed the computer out, so a Sign out has nothing left to do), and only what touches
  // no disk, or the uninstall itself tried again after a refusal, still runs.
  if (UNINSTALL_STARTED.load() && find_command(name) != nullptr) {
    // Both are answered from the in-memory status, and a throw still yields a reply.
    if (name == "desktop_status" || name == "sign_out") {
      try {
        leaving_status_body();
        return CommandReply{true, write_desktop_status()};
      } catch (...) {
        return rejected("Command " + std::string(name) + " failed");
      }
    }
    // Every other table command is refused with the uninstalling sentence. Names outside the table
    // go on to `dispatch`, which answers them with nullopt.
    if (name != "uninstall" && name != "quit_app" && name != "app_version") {
      return rejected(kUninstalling);
    }
  }
  return program_commands().dispatch(name, args_json, app, asked);
}

}  // namespace vesperon
