/*
 * Builds copy names by putting a parenthesized label before a name's extension; for a relative
 * path only the part after the last slash changes, so folder names are never touched.
 */
#include "sync/conflict_names.h"

namespace vesperon {

std::string conflict_copy_name(std::string_view name, std::string_view label) {
  std::string out;
  out.reserve(name.size() + label.size() + 3);
  const auto dot = name.rfind('.');
  // A dot in first place or at the end, or one followed by text with a blank, marks no extension:
  // "v1.2 final" becomes "v1.2 final (label)".
  const bool has_extension = dot != std::string_view::npos && dot != 0 &&
                             dot + 1 < name.size() &&
                             name.substr(dot + 1).find(' ') == std::string_view::npos;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  out.append(stem);
  out.append(" (");
  out.append(label);
  out.push_back(')');
  if (has_extension) out.append(name.substr(dot));
  return out;
}

std::string conflict_copy_rel_path(std::string_view rel_path, std::string_view label) {
  const auto slash = rel_path.rfind('/');
  if (slash == std::string_view::npos) return conflict_copy_name(rel_path, label);
  std::string out(rel_path.substr(0, slash + 1));
  out.append(conflict_copy_name(rel_path.substr(slash + 1), label));
  return out;
}

}  // namespace vesperon
