// Which page calls may reach the dispatcher: the program's commands, from the main frame of our
// own scheme in the window "main" only. A page the window was navigated to elsewhere, a frame
// inside our page, or any other window gets no command at all.
//
// Pure and thread-safe; the table is constant. The shell answers a refused call with
// command_refusal() and never calls the dispatcher for it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesperon {

inline constexpr std::string_view kAppScheme = "vesperon";

struct CallOrigin {
  std::string window_label;  // "main"
  std::string uri;           // the calling frame's document URI
  bool main_frame = false;
};

// The program's 21 commands that the window "main" may call, in the permission's order.
std::span<const std::string_view> allowed_commands();

// True only for one of those names, byte for byte, from the main frame of a document of our
// scheme ("vesperon://...", scheme letters in any case) in the window labelled "main".
bool command_allowed(std::string_view command, const CallOrigin& origin);
// "Command {} not allowed by ACL".
std::string command_refusal(std::string_view command);

}  // namespace vesperon
