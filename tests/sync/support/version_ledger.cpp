/*
 * Checks file trees against a set of recorded contents. record adds each file content and skips
 * folders, whose keys end in a slash. all_survive reports recorded contents found in neither tree,
 * and only_known reports each file of one tree whose content was never recorded. Failure messages
 * cut long contents to 40 characters.
 */
#include "sync/support/version_ledger.h"

#include <string_view>

namespace vesperon::testing {
namespace {

bool is_folder(const std::string& rel) { return !rel.empty() && rel.back() == '/'; }

std::string shortened(const std::string& content) {
  constexpr std::size_t kShown = 40;
  // Example: a 50-byte content shows its first 40 characters, then "...", then "(50 bytes)". A
  // content of 40 bytes or fewer is shown whole.
  if (content.size() <= kShown) return "\"" + content + "\"";
  return "\"" + content.substr(0, kShown) + "...\" (" + std::to_string(content.size()) +
         " bytes)";
}

}  // namespace

void VersionLedger::record(const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    if (!is_folder(rel)) versions_.insert(content);
  }
}

::testing::AssertionResult VersionLedger::all_survive(const Tree& local,
                                                      const Tree& remote) const {
  // Views, not copies: the contents may be megabytes each.
  std::set<std::string_view> present;
  // The views point into the two trees, which outlive this call; equal contents on both sides
  // count once.
  for (const Tree* side : {&local, &remote}) {
    for (const auto& [rel, content] : *side) {
      if (!is_folder(rel)) present.insert(content);
    }
  }
  std::string lost;
  for (const std::string& version : versions_) {
    if (present.count(version) == 0) lost += "\n  lost: " + shortened(version);
  }
  if (lost.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "versions found on neither side:" << lost;
}

::testing::AssertionResult VersionLedger::only_known(const Tree& side,
                                                     const std::string& side_name) const {
  std::string unknown;
  for (const auto& [rel, content] : side) {
    // Folders are skipped, so an empty folder entry never counts as an unknown content.
    if (is_folder(rel) || versions_.count(content) != 0) continue;
    unknown += "\n  " + rel + ": " + shortened(content);
  }
  if (unknown.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << side_name << " holds contents never written:" << unknown;
}

}  // namespace vesperon::testing
