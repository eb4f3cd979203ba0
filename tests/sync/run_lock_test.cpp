// The run lock: one holder at a time, even within one process, and free again once the holder
// lets go. (That a killed holder frees it is shown with real processes in e2e_two_runs_test.)
#include "sync/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/scratch_tree.h"

namespace vesperon::testing {
namespace {

using std::chrono::milliseconds;

TEST(RunLock, OneHolderAtATime) {
  ScratchTree folder;
  auto first = take_run_lock(folder.root(), milliseconds(0));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->held());

  auto second = take_run_lock(folder.root(), milliseconds(150));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kAnotherRunActive);

  { RunLock done = std::move(*first); }
  auto third = take_run_lock(folder.root(), milliseconds(0));
  ASSERT_TRUE(third.ok()) << third.error();

  // The file stays for the next run, readable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((folder.root() / std::string(kRunLockName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vesperon::testing
