/*
 * Checks the command permission gate: the allowed names must equal the dispatcher's command table,
 * 21 of them, and match byte for byte. A call is admitted only from the window labelled exactly
 * "main", from its main frame, with a URI that begins with the vesperon scheme and "//", the
 * scheme compared without case. The refusal and not-found texts are checked last.
 */
#include "app/permission.h"

#include <set>

#include <gtest/gtest.h>

#include "app/dispatcher.h"

namespace vesperon {
namespace {

// The origin of the program's own page, from which every allowed command must pass.
const CallOrigin kPage{"main", "vesperon://app/index.html", true};

TEST(PermissionTest, AdmitsExactlyTheDispatchersCommandsFromOurPage) {
  std::set<std::string_view> table;
  for (const CommandSpec& row : command_table()) table.insert(row.name);
  // Both sides are sets, so order does not matter; the size check and the equality together
  // require the table to hold the same 21 distinct names.
  const std::set<std::string_view> allowed(allowed_commands().begin(), allowed_commands().end());
  EXPECT_EQ(allowed.size(), 21u);
  EXPECT_EQ(allowed, table);
  for (std::string_view name : allowed) EXPECT_TRUE(command_allowed(name, kPage)) << name;
}

TEST(PermissionTest, RefusesNamesThatDifferInAnyByte) {
  // Case changes, outer spaces, a dropped or changed character, the empty name, and names the
  // table does not hold.
  for (const char* name : {"Desktop_status", "DESKTOP_STATUS", "desktop_status ", " desktop_status",
                           "desktopstatus", "desktop-status", "desktop_statu",
                           "", "listen", "set_title", "plugin:event|listen", "eval"}) {
    EXPECT_FALSE(command_allowed(name, kPage)) << name;
  }
}

// Only the first three rows pass; the "evil.example" row shows that the vesperon scheme must lead
// the URI, not merely appear in it.
TEST(PermissionTest, RefusesEveryCommandFromAnotherOriginFrameOrWindow) {
  const struct {
    CallOrigin origin;
    bool allowed;
  } rows[] = {
      {{"main", "vesperon://app/index.html", true}, true},
      {{"main", "vesperon://localhost/", true}, true},
      {{"main", "VESPERON://app/index.html", true}, true},  // schemes ignore case
      {{"main", "vesperon://app/index.html", false}, false},  // a subframe
      {{"Main", "vesperon://app/index.html", true}, false},
      {{"main ", "vesperon://app/index.html", true}, false},
      {{"other", "vesperon://app/index.html", true}, false},
      {{"", "vesperon://app/index.html", true}, false},
      {{"main", "https://app/index.html", true}, false},
      {{"main", "http://localhost/", true}, false},
      {{"main", "file:///home/u/index.html", true}, false},
      {{"main", "about:blank", true}, false},
      {{"main", "data:text/html,hi", true}, false},
      {{"main", "vesperonx://app/", true}, false},
      {{"main", "vesperon:app", true}, false},
      {{"main", "vesperon", true}, false},
      {{"main", "https://evil.example/?vesperon://app/", true}, false},
      {{"main", "", true}, false},
  };
  // Every allowed command meets every origin, so the outcome depends on the origin alone and never
  // on the name.
  for (const auto& row : rows) {
    for (std::string_view name : allowed_commands()) {
      EXPECT_EQ(command_allowed(name, row.origin), row.allowed)
          << name << " from " << row.origin.window_label << " " << row.origin.uri << " "
          << row.origin.main_frame;
    }
  }
}

// The name is set into each text verbatim.
TEST(PermissionTest, RefusalAndNotFoundTextsCarryTheName) {
  EXPECT_EQ(command_refusal("set_title"), "Command set_title not allowed by ACL");
  EXPECT_EQ(command_not_found("sign_in"), "Command sign_in not found");
}

}  // namespace
}  // namespace vesperon
