/*
 * Tests a shared remote revision marker: it reads empty until set, ignores empty revisions, and
 * once its lock is poisoned reads empty and keeps nothing new.
 */
#include "sync/revision_marker.h"

#include <gtest/gtest.h>

namespace vesperon {
namespace {

class RevisionMarkerTest : public ::testing::Test {
 protected:
  // The marker is shared across tests, so it is cleared before and after each one.
  void SetUp() override { reset_remote_marker(); }
  void TearDown() override { reset_remote_marker(); }
};

TEST_F(RevisionMarkerTest, EmptyUntilSetAndEmptyRevisionsAreIgnored) {
  EXPECT_EQ(last_remote_marker(), "");
  set_remote_marker("r1");
  EXPECT_EQ(last_remote_marker(), "r1");
  set_remote_marker("");
  EXPECT_EQ(last_remote_marker(), "r1");
  set_remote_marker("r2");
  EXPECT_EQ(last_remote_marker(), "r2");
}

TEST_F(RevisionMarkerTest, PoisonedLockReadsEmptyAndStoresNothing) {
  set_remote_marker("r1");
  TEST_poison_remote_marker();
  EXPECT_EQ(last_remote_marker(), "");
  set_remote_marker("r2");
  EXPECT_EQ(last_remote_marker(), "");
}

}  // namespace
}  // namespace vesperon
