// Copy names: a file name with a label in parentheses before its extension.
//
// Labels in use: "vesperon" (the kept copy of a remote version), "this computer" (the uploaded
// copy of a local version) and a remote id (a second remote item at the same path; the path map
// only passes ids that hold no "/", "\" or control character, see path_map.h).
// Pure text functions: no file is touched, nothing fails, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesperon {

inline constexpr std::string_view kRemoteCopyLabel = "vesperon";
inline constexpr std::string_view kLocalCopyLabel = "this computer";

// "a.txt" -> "a (label).txt". The label goes before the text after the last "." when that dot
// is not the first character and the text after it is non-empty and holds no blank; otherwise
// it is appended: "a" -> "a (label)", ".env" -> ".env (label)", "a." -> "a. (label)".
std::string conflict_copy_name(std::string_view name, std::string_view label);

// The same for the last component of a "/"-separated relative path; the folders stay, so a dot
// in a folder name is never taken for an extension: "x.y/readme" -> "x.y/readme (label)".
std::string conflict_copy_rel_path(std::string_view rel_path, std::string_view label);

}  // namespace vesperon
