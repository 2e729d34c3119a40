// Byte-range locks, share modes and delete between two processes, with the
// storage child helper holding the other end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/storage.h"
#include "storage_test_util.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int kChildOk = 0;
constexpr int kChildRefused = 1;

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("shared.dat");
    ASSERT_TRUE(WriteFileBytes(path_, Bytes(256, 0)));
  }
  void TearDown() override {
    if (handle_ != kInvalidFileHandle) fileOps.close(handle_);
  }

  ChildProcess Child(const std::vector<std::string>& args) {
    return Start(ChildExe("storage_child"), args);
  }
  // Runs a child to its end and returns its exit code.
  int Run(const std::vector<std::string>& args) {
    ChildProcess child = Child(args);
    EXPECT_TRUE(child.Running());
    return Wait(child, kChildTimeoutMs);
  }
  int TryLockInChild(uint32_t offset, uint32_t length) {
    return Run({"try-lock", path_, std::to_string(offset), std::to_string(length)});
  }

  TempDir dir_;
  TempDir flags_;
  std::string path_;
  FileHandle handle_ = kInvalidFileHandle;
};

TEST_F(CrossProcessTest, ParentsLockRefusesTheChildOnlyOnOverlappingBytes) {
  handle_ = fileOps.open(path_.c_str(), kAccessReadOnly, 1);  // read-only locks too
  ASSERT_NE(handle_, kInvalidFileHandle);
  ASSERT_EQ(fileOps.lock(handle_, 100, 10, 1, 0, 0), kOpsSuccess);  // 100..109
  struct Case {
    uint32_t offset, length;
    int exit;
  };
  const Case cases[] = {
      {100, 10, kChildRefused}, {109, 1, kChildRefused}, {90, 11, kChildRefused},
      {99, 1, kChildOk},        {110, 5, kChildOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(TryLockInChild(c.offset, c.length), c.exit);
  }
  ASSERT_EQ(fileOps.unlock(handle_, 100, 10), kOpsSuccess);
  EXPECT_EQ(TryLockInChild(100, 10), kChildOk);
}

TEST_F(CrossProcessTest, ChildsLockRefusesTheParentUntilReleased) {
  ChildProcess child = Child({"lock", path_, "40", "4", flags_.Root()});
  ASSERT_TRUE(WaitForFile(flags_.Path("locked"), kChildTimeoutMs));
  handle_ = fileOps.open(path_.c_str(), kAccessReadWrite, 1);
  ASSERT_NE(handle_, kInvalidFileHandle);
  EXPECT_EQ(fileOps.lock(handle_, 42, 1, 1, 0, 0), kOpsFailure);
  EXPECT_EQ(fileOps.lock(handle_, 44, 1, 1, 0, 0), kOpsSuccess);
  // Released while the parent retries: a later try takes the range. The
  // bound (200 tries, 50 ms apart) is only there so a broken child cannot
  // hang the test.
  ASSERT_TRUE(TouchFile(flags_.Path("release")));
  EXPECT_EQ(fileOps.lock(handle_, 40, 4, 200, 50, 20000), kOpsSuccess);
  EXPECT_EQ(Wait(child, kChildTimeoutMs), kChildOk);
}

TEST_F(CrossProcessTest, LocksOfAProcessThatEndsAreDropped) {
  ChildProcess child = Child({"lock-and-exit", path_, "0", "8", flags_.Root()});
  ASSERT_TRUE(WaitForFile(flags_.Path("locked"), kChildTimeoutMs));
  handle_ = fileOps.open(path_.c_str(), kAccessReadWrite, 1);
  ASSERT_NE(handle_, kInvalidFileHandle);
  EXPECT_EQ(fileOps.lock(handle_, 0, 8, 1, 0, 0), kOpsFailure);
  ASSERT_TRUE(TouchFile(flags_.Path("release")));
  EXPECT_EQ(Wait(child, kChildTimeoutMs), kChildOk);
  EXPECT_EQ(fileOps.lock(handle_, 0, 8, 200, 50, 20000), kOpsSuccess);
}

// The child holds the file open with one share mode; the parent opens it
// with another, and tries to delete it.
TEST_F(CrossProcessTest, ShareModesAndDeleteAcrossProcesses) {
  struct Case {
    const char* what;
    int32_t childShared;
    int32_t parentShared;
    bool parentOpens;
  };
  const Case cases[] = {
      {"shared and shared", 1, 1, true},
      {"shared then exclusive", 1, 0, false},
      {"exclusive then shared", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir flags;
    ChildProcess child =
        Child({"hold-open", path_, std::to_string(c.childShared), flags.Root()});
    ASSERT_TRUE(WaitForFile(flags.Path("open"), kChildTimeoutMs));
    const FileHandle handle = fileOps.open(path_.c_str(), kAccessReadOnly, c.parentShared);
    EXPECT_EQ(handle != kInvalidFileHandle, c.parentOpens);
    if (handle != kInvalidFileHandle) fileOps.close(handle);
    EXPECT_EQ(fileOps.remove(path_.c_str()), kOpsFailure);
    EXPECT_TRUE(PathExists(path_));
    ASSERT_TRUE(TouchFile(flags.Path("release")));
    EXPECT_EQ(Wait(child, kChildTimeoutMs), kChildOk);
  }
  // With the parent holding it exclusively the child cannot open it at all.
  handle_ = fileOps.open(path_.c_str(), kAccessReadWrite, 0);
  ASSERT_NE(handle_, kInvalidFileHandle);
  EXPECT_EQ(Run({"hold-open", path_, "1", flags_.Root()}), kChildRefused);
  fileOps.close(handle_);
  handle_ = kInvalidFileHandle;
  EXPECT_EQ(fileOps.remove(path_.c_str()), kOpsSuccess);
}

}  // namespace
