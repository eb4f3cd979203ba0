/*
 * Checks that import_loop, given each module's list of imports, returns the first import loop as a
 * path that starts and ends at the same module, or an empty list when there is none. A module
 * shared by two importers is not a loop, and neither is an import of a module that is not listed.
 * A loop reached through a module outside it starts at the loop's first module:
 * app→cards→pickers→cards gives cards, pickers, cards.
 */
#include "shell/gen/module_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesperon::page_modules {
namespace {

struct Case {
  const char* what;
  Imports imports;
  std::vector<std::string> loop;
};

TEST(ModuleGraph, FindsTheFirstImportLoop) {
  const Case cases[] = {
      {"no modules", {}, {}},
      {"a chain down", {{"app", {"view"}}, {"view", {"frame"}}, {"frame", {}}}, {}},
      {"two parts sharing one module below them",
       {{"view", {"menu", "trash", "state"}}, {"menu", {"state"}}, {"trash", {"state"}},
        {"state", {}}},
       {}},
      {"an import of a module not listed", {{"app", {"gone"}}}, {}},
      {"a module importing itself", {{"app", {"app"}}}, {"app", "app"}},
      {"two parts importing each other",
       {{"app", {"view"}}, {"view", {"menu"}}, {"menu", {"view"}}},
       {"view", "menu", "view"}},
      {"a loop below a module that is not in it",
       {{"app", {"cards"}}, {"cards", {"pickers"}}, {"pickers", {"state", "cards"}},
        {"state", {}}},
       {"cards", "pickers", "cards"}},
      {"a loop of three", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, {"a", "b", "c", "a"}},
  };
  for (const auto& one : cases) {
    // The case's description is printed on failure, so a failing row names itself.
    EXPECT_EQ(import_loop(one.imports), one.loop) << one.what;
  }
}

}  // namespace
}  // namespace vesperon::page_modules
