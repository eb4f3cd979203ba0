// A ledger of file versions for tests that break runs on purpose (faults, killed processes).
//
// Every content a test ever put on either side is recorded as a version that must never be
// lost. After any number of broken and clean runs, each recorded version must still be the
// content of some file, local or remote (under its own name or as a conflict copy), and no file
// on either side may hold anything but a recorded version: a half-written download or a partial
// upload shows up as an unknown content.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sync/support/engine_fixture.h"

namespace vesperon::testing {

class VersionLedger {
 public:
  // Every file content of the tree (folders are ignored) becomes a version to keep.
  void record(const Tree& tree);
  void record(const std::string& content) { versions_.insert(content); }

  // Every recorded version is the content of some file in `local` or `remote`.
  ::testing::AssertionResult all_survive(const Tree& local, const Tree& remote) const;
  // Every file of `side` holds a recorded version.
  ::testing::AssertionResult only_known(const Tree& side, const std::string& side_name) const;

  const std::set<std::string>& versions() const { return versions_; }

 private:
  std::set<std::string> versions_;
};

}  // namespace vesperon::testing
