/*
 * Checks conflict_copy_name, which puts " (label)" before the last extension, and
 * conflict_copy_rel_path, which changes only the last path component. No extension is taken from a
 * leading dot (".env"), a trailing dot ("a.") or a part containing a space ("notes.old copy"); the
 * label goes at the end instead. A name that already carries the label gets it again, and folder
 * names with dots ("b.c/") stay as they are.
 */
#include "sync/conflict_names.h"

#include <gtest/gtest.h>

namespace vesperon {
namespace {

TEST(ConflictCopyName, Table) {
  struct Case {
    const char* name;
    const char* label;
    const char* copy;
  };
  const Case cases[] = {
      {"a.txt", "vesperon", "a (vesperon).txt"},
      {"a", "vesperon", "a (vesperon)"},
      {".env", "vesperon", ".env (vesperon)"},
      {"a.tar.gz", "vesperon", "a.tar (vesperon).gz"},
      {"a.", "vesperon", "a. (vesperon)"},
      {"notes.old copy", "vesperon", "notes.old copy (vesperon)"},
      {"report.txt", "this computer", "report (this computer).txt"},
      {"report (this computer).txt", "this computer",
       "report (this computer) (this computer).txt"},
      {"report.pdf", "N", "report (N).pdf"},
      {"", "vesperon", " (vesperon)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_copy_name(c.name, c.label), c.copy) << c.name << " / " << c.label;
  }
}

TEST(ConflictCopyRelPath, OnlyTheLastComponentChanges) {
  struct Case {
    const char* path;
    const char* label;
    const char* copy;
  };
  const Case cases[] = {
      {"dir/a.tar.gz", "vesperon", "dir/a.tar (vesperon).gz"},
      {"x.y/readme", "vesperon", "x.y/readme (vesperon)"},
      {"docs/report.pdf", "N", "docs/report (N).pdf"},
      {"a/b.c/d.e", "this computer", "a/b.c/d (this computer).e"},
      {"plain.txt", "vesperon", "plain (vesperon).txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_copy_rel_path(c.path, c.label), c.copy) << c.path;
  }
}

}  // namespace
}  // namespace vesperon
