/*
 * Anything other than root, the dropped child included, runs in place; root reruns the test as
 * 65534.
 */
#include "support/unprivileged.h"

#include <unistd.h>

#include "support/rerun_in_child.h"

namespace vesperon::testing {

bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;
  return rerun_current_test({.label = "unprivileged", .drop_privileges = true});
}

}  // namespace vesperon::testing
