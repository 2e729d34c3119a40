// The fault-injection helpers every suite relies on: which call fails, what
// a short read leaves behind, and that the table comes back afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/storage.h"
#include "storage_test_util.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

// Each test arms a fault through the helpers, then calls the slots of the global fileOps table
// directly and checks results, lastPlatformError and call counts. The fixture opens a real file of
// four 16-byte pages before any fault is armed. The FaultOpsGuard is a local of the test body, so
// it is gone before TearDown closes the handle through the restored table.
class FaultOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileBytes(dir_.Path("f"), PagedFileBytes(16, 4)));
    handle_ = fileOps.open(dir_.Path("f").c_str(), kAccessReadWrite, 1);
    ASSERT_NE(handle_, kInvalidFileHandle);
  }
  void TearDown() override { fileOps.close(handle_); }
  TempDir dir_;
  FileHandle handle_ = kInvalidFileHandle;
};

TEST_F(FaultOpsTest, NthCallFailsOnceOrFromThenOn) {
  uint8_t block[16];
  struct Case {
    int32_t n;
    bool fromThenOn;
    std::vector<int32_t> results;  // of five calls
  };
  const Case cases[] = {
      {1, false, {-1, 1, 1, 1, 1}},
      {3, false, {1, 1, -1, 1, 1}},
      {2, true, {1, -1, -1, -1, -1}},
      {0, false, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    // A guard for each case keeps the armed fault and the counts of one case out of the next, so
    // the count below is 5 every time.
    FaultOpsGuard faults;
    FailNthReadBlock(c.n, c.fromThenOn);
    std::vector<int32_t> results;
    for (int i = 0; i < 5; ++i) results.push_back(fileOps.readBlock(handle_, 1, 16, block));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(CallCount(OpsSlot::readBlock), 5);
    EXPECT_EQ(CallCount(OpsSlot::readAt), 0);  // block reads do not pass through readAt
  }
  // Counting starts when the fault is armed.
  FaultOpsGuard faults;
  fileOps.readBlock(handle_, 1, 16, block);
  FailNthReadBlock(1);
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.readBlock(handle_, 1, 16, block), kOpsFailure);
  EXPECT_EQ(lastPlatformError, kInjectedFaultError);
}

TEST_F(FaultOpsTest, ShortReadDeliversHalfAndReports30) {
  FaultOpsGuard faults;
  ShortNthReadAt(2);
  uint8_t bytes[16];
  EXPECT_EQ(fileOps.readAt(handle_, 16, 16, bytes), kOpsSuccess);
  // The first read filled all 16 bytes, so without clearing them the check that the second half
  // stays untouched would meet old page data. Offset 16 is the start of page 1, hence PageFill(1)
  // in the first 8 bytes.
  std::memset(bytes, 0, sizeof(bytes));
  EXPECT_EQ(fileOps.readAt(handle_, 16, 16, bytes), kOpsFailure);
  EXPECT_EQ(lastPlatformError, kShortTransferError);
  EXPECT_EQ(Bytes(bytes, bytes + 8), Bytes(8, PageFill(1)));
  EXPECT_EQ(Bytes(bytes + 8, bytes + 16), Bytes(8, 0));
  EXPECT_EQ(fileOps.readAt(handle_, 16, 16, bytes), kOpsSuccess);
}

TEST_F(FaultOpsTest, RefusedLocksNeverReachTheFile) {
  FaultOpsGuard faults;
  UseVirtualTime();
  RefuseNthLock(2);
  EXPECT_EQ(fileOps.lock(handle_, 0, 1, 1, 0, 0), kOpsSuccess);
  // Several attempts are allowed here, yet no sleep is counted: the refusal answers the whole lock
  // call, not one try within it.
  EXPECT_EQ(fileOps.lock(handle_, 4, 1, kLockAttempts, kLockDelayMs, kLockTimeoutMs), kOpsFailure);
  EXPECT_EQ(CallCount(OpsSlot::sleep), 0);
  RefuseLocks();
  EXPECT_EQ(fileOps.lock(handle_, 4, 1, 1, 0, 0), kOpsFailure);
  EXPECT_EQ(fileOps.lock(handle_, 5, 1, 1, 0, 0), kOpsFailure);
  EXPECT_EQ(fileOps.unlock(handle_, 0, 1), kOpsSuccess);
  EXPECT_EQ(fileOps.unlock(handle_, 4, 1), kOpsFailure);  // never taken
}

TEST_F(FaultOpsTest, GuardRestoresTheTableAndReinstallSurvivesADefaultsRewrite) {
  const FileOps before = fileOps;
  uint32_t (*const clockBefore)() = lockClock;
  {
    FaultOpsGuard faults;
    UseVirtualTime();
    FileOpsInstallDefaults();  // as the index engine's start does
    // The defaults rewrite has just replaced the wrappers in every slot, so they must go back in
    // before a fault can fire or a call be counted.
    FaultOpsReinstall();
    FailNthWriteAt(1);
    const uint8_t byte = 1;
    EXPECT_EQ(fileOps.writeAt(handle_, 0, 1, &byte), kOpsFailure);
    EXPECT_EQ(fileOps.writeAt(handle_, 0, 1, &byte), kOpsSuccess);
    EXPECT_EQ(CallCount(OpsSlot::writeAt), 2);
    EXPECT_EQ(fileOps.sleep(5000), kOpsSuccess);  // virtual: returns at once
    EXPECT_EQ(VirtualSleptMs(), 5000);
  }
  // Compared only after the inner block, once the guard's destructor has run. lockClock is a
  // variable outside the table, so it needs its own check.
  EXPECT_EQ(std::memcmp(&fileOps, &before, sizeof(FileOps)), 0);
  EXPECT_EQ(lockClock, clockBefore);
}

}  // namespace
