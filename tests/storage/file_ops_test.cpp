// The default file operations: open and create with their share modes,
// positioned and block transfers, size, delete, byte-range locks, the message
// sink and the defaults table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "storage/file_ops_platform.h"
#include "storage/storage.h"
#include "storage_test_util.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int32_t kShared = 1;
constexpr int32_t kExclusive = 0;

class FileOpsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (FileHandle handle : open_) fileOps.close(handle);
  }
  // Opens and remembers the handle so it is closed after the test.
  FileHandle Open(const std::string& path, int32_t access, int32_t shared) {
    const FileHandle handle = fileOps.open(path.c_str(), access, shared);
    if (handle != kInvalidFileHandle) open_.push_back(handle);
    return handle;
  }
  FileHandle Create(const std::string& path) {
    const FileHandle handle = fileOps.create(path.c_str());
    if (handle != kInvalidFileHandle) open_.push_back(handle);
    return handle;
  }
  int32_t Close(FileHandle handle) {
    for (size_t i = 0; i < open_.size(); ++i) {
      if (open_[i] == handle) open_.erase(open_.begin() + static_cast<long>(i));
    }
    return fileOps.close(handle);
  }
  // A file with the given bytes, not open.
  std::string MakeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }

  TempDir dir_;
  std::vector<FileHandle> open_;
};

TEST_F(FileOpsTest, OpenOfMissingFileFailsWithNotFound) {
  lastPlatformError = 0;
  EXPECT_EQ(Open(dir_.Path("missing"), kAccessReadWrite, kShared), kInvalidFileHandle);
  EXPECT_EQ(lastPlatformError, kErrNotFound);
}

TEST_F(FileOpsTest, CreateMakesAnEmptyFileAndRefusesAnExistingOne) {
  const std::string path = dir_.Path("new");
  const FileHandle handle = Create(path);
  ASSERT_NE(handle, kInvalidFileHandle);
  uint32_t size = 99;
  EXPECT_EQ(fileOps.getSize(handle, &size), kOpsSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Close(handle), kOpsCloseSuccess);  // close reports 0, not 1

  lastPlatformError = 0;
  EXPECT_EQ(Create(path), kInvalidFileHandle);
  EXPECT_EQ(lastPlatformError, kErrExists);
}

TEST_F(FileOpsTest, CreatedHandleReadsAndWrites) {
  const FileHandle handle = Create(dir_.Path("rw"));
  ASSERT_NE(handle, kInvalidFileHandle);
  const char text[] = "0123456789";
  ASSERT_EQ(fileOps.writeAt(handle, 5, 10, text), kOpsSuccess);
  char back[10] = {};
  ASSERT_EQ(fileOps.readAt(handle, 5, 10, back), kOpsSuccess);
  EXPECT_EQ(std::memcmp(back, text, 10), 0);
  uint32_t size = 0;
  EXPECT_EQ(fileOps.getSize(handle, &size), kOpsSuccess);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(fileOps.flush(handle), kOpsSuccess);
}

TEST_F(FileOpsTest, BlocksLieAtBlockNumberTimesBlockSize) {
  const std::string path = MakeFile("blocks", PagedFileBytes(64, 4));
  const FileHandle handle = Open(path, kAccessReadWrite, kShared);
  ASSERT_NE(handle, kInvalidFileHandle);
  Bytes block(64);
  ASSERT_EQ(fileOps.readBlock(handle, 2, 64, block.data()), kOpsSuccess);
  EXPECT_EQ(block, Bytes(64, PageFill(2)));

  const Bytes fresh(64, 0xAB);
  ASSERT_EQ(fileOps.writeBlock(handle, 3, 64, fresh.data()), kOpsSuccess);
  ASSERT_EQ(fileOps.writeBlock(handle, 5, 64, fresh.data()), kOpsSuccess);  // past the end
  ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  const Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), 6u * 64);
  EXPECT_EQ(PageOf(file, 64, 1), Bytes(64, PageFill(1)));
  EXPECT_EQ(PageOf(file, 64, 3), fresh);
  EXPECT_EQ(PageOf(file, 64, 5), fresh);
}

// Transfers that cannot move every byte fail, with 30 for a short transfer
// and a refusal for offsets at or above 2^31.
TEST_F(FileOpsTest, TransfersPastTheEndOrBeyondTheOffsetRangeFail) {
  const std::string path = MakeFile("short", PagedFileBytes(64, 2));  // 128 bytes
  const FileHandle handle = Open(path, kAccessReadWrite, kShared);
  ASSERT_NE(handle, kInvalidFileHandle);
  uint8_t buffer[64];
  struct Case {
    const char* what;
    bool block;
    uint32_t where;  // block number or offset
    uint32_t count;  // block size or byte count
    int32_t error;   // expected lastPlatformError, 0 for "not 30"
  };
  const Case cases[] = {
      {"block wholly past the end", true, 2, 64, kShortTransferError},
      {"block partly past the end", true, 1, 100, kShortTransferError},
      {"bytes partly past the end", false, 120, 16, kShortTransferError},
      {"bytes at the last valid offset", false, kMaxFileOffset, 1, kShortTransferError},
      {"offset at 2^31", false, 0x80000000u, 1, 0},
      {"offset at 2^32 - 1", false, 0xFFFFFFFFu, 1, 0},
      {"block whose offset reaches 2^31", true, 0x00400000u, 512, 0},
      {"block whose offset wraps past 2^32", true, 0x00800000u, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lastPlatformError = 0;
    const int32_t result = c.block ? fileOps.readBlock(handle, c.where, c.count, buffer)
                                   : fileOps.readAt(handle, c.where, c.count, buffer);
    EXPECT_EQ(result, kOpsFailure);
    if (c.error != 0) {
      EXPECT_EQ(lastPlatformError, c.error);
    } else {
      EXPECT_NE(lastPlatformError, 0);
      EXPECT_NE(lastPlatformError, kShortTransferError);
      lastPlatformError = 0;
      const int32_t write = c.block ? fileOps.writeBlock(handle, c.where, c.count, buffer)
                                    : fileOps.writeAt(handle, c.where, c.count, buffer);
      EXPECT_EQ(write, kOpsFailure);
      EXPECT_NE(lastPlatformError, 0);
    }
  }
  ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  EXPECT_EQ(ReadFileBytes(path), PagedFileBytes(64, 2));  // no wrapped write landed
}

TEST_F(FileOpsTest, LastPlatformErrorIsKeptAcrossSuccesses) {
  const FileHandle handle = Open(MakeFile("keep", Bytes(8, 1)), kAccessReadOnly, kShared);
  ASSERT_NE(handle, kInvalidFileHandle);
  uint8_t buffer[16];
  ASSERT_EQ(fileOps.readAt(handle, 0, 16, buffer), kOpsFailure);
  ASSERT_EQ(fileOps.readAt(handle, 0, 8, buffer), kOpsSuccess);
  EXPECT_EQ(lastPlatformError, kShortTransferError);
}

TEST_F(FileOpsTest, ReadOnlyHandleRefusesWrites) {
  const std::string path = MakeFile("ro", Bytes(8, 1));
  const FileHandle handle = Open(path, kAccessReadOnly, kShared);
  ASSERT_NE(handle, kInvalidFileHandle);
  const uint8_t byte = 7;
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.writeAt(handle, 0, 1, &byte), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
  EXPECT_EQ(ReadFileBytes(path), Bytes(8, 1));
  // Flushing needs write access too, as on Windows.
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.flush(handle), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
}

// A second open of a file already open: only two shared opens go together.
TEST_F(FileOpsTest, ShareModesDecideWhetherASecondOpenSucceeds) {
  struct Case {
    const char* what;
    int32_t first;
    int32_t second;
    int32_t secondAccess;
    bool secondOpens;
  };
  const Case cases[] = {
      {"shared then shared", kShared, kShared, kAccessReadWrite, true},
      {"shared then shared read-only", kShared, kShared, kAccessReadOnly, true},
      {"shared then exclusive", kShared, kExclusive, kAccessReadWrite, false},
      {"exclusive then shared", kExclusive, kShared, kAccessReadWrite, false},
      {"exclusive then exclusive read-only", kExclusive, kExclusive, kAccessReadOnly, false},
  };
  const std::string path = MakeFile("share", Bytes(16, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileHandle first = Open(path, kAccessReadWrite, c.first);
    ASSERT_NE(first, kInvalidFileHandle);
    lastPlatformError = 0;
    const FileHandle second = Open(path, c.secondAccess, c.second);
    EXPECT_EQ(second != kInvalidFileHandle, c.secondOpens);
    if (second == kInvalidFileHandle) {
      EXPECT_EQ(lastPlatformError, kErrSharing);
    } else {
      EXPECT_EQ(Close(second), kOpsCloseSuccess);
    }
    EXPECT_EQ(Close(first), kOpsCloseSuccess);
  }
  // Once every handle is closed an exclusive open succeeds again.
  EXPECT_NE(Open(path, kAccessReadWrite, kExclusive), kInvalidFileHandle);
}

TEST_F(FileOpsTest, CreatedFileIsHeldExclusively) {
  const std::string path = dir_.Path("created");
  const FileHandle handle = Create(path);
  ASSERT_NE(handle, kInvalidFileHandle);
  EXPECT_EQ(Open(path, kAccessReadOnly, kShared), kInvalidFileHandle);
  ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  EXPECT_NE(Open(path, kAccessReadOnly, kShared), kInvalidFileHandle);
}

TEST_F(FileOpsTest, RemoveRefusesAnOpenFileAndDeletesAClosedOne) {
  const std::string path = MakeFile("doomed", Bytes(4, 0));
  for (int32_t shared : {kShared, kExclusive}) {
    SCOPED_TRACE(shared ? "open shared" : "open exclusive");
    const FileHandle handle = Open(path, kAccessReadOnly, shared);
    ASSERT_NE(handle, kInvalidFileHandle);
    lastPlatformError = 0;
    EXPECT_EQ(fileOps.remove(path.c_str()), kOpsFailure);
    EXPECT_NE(lastPlatformError, 0);
    EXPECT_TRUE(PathExists(path));
    ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  }
  EXPECT_EQ(fileOps.remove(path.c_str()), kOpsSuccess);
  EXPECT_FALSE(PathExists(path));
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.remove(path.c_str()), kOpsFailure);
  EXPECT_EQ(lastPlatformError, kErrNotFound);
}

TEST_F(FileOpsTest, FailingHandleCallsRecordAnError) {
  const FileHandle handle = Open(MakeFile("gone", Bytes(4, 0)), kAccessReadWrite, kShared);
  ASSERT_NE(handle, kInvalidFileHandle);
  ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  // The handle is closed now; every call on it fails and says why.
  uint32_t size = 0;
  uint8_t byte = 0;
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.close(handle), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.flush(handle), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.getSize(handle, &size), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.readAt(handle, 0, 1, &byte), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.writeAt(handle, 0, 1, &byte), kOpsFailure);
  EXPECT_NE(lastPlatformError, 0);
}

// Byte-range locks conflict between any two handles of a file, also inside
// one process, and a handle cannot lock a range overlapping one it holds.
TEST_F(FileOpsTest, RangeLocksConflictBetweenHandlesOfOneFile) {
  const std::string path = MakeFile("locks", Bytes(64, 0));
  const FileHandle a = Open(path, kAccessReadWrite, kShared);
  const FileHandle b = Open(path, kAccessReadWrite, kShared);
  ASSERT_NE(a, kInvalidFileHandle);
  ASSERT_NE(b, kInvalidFileHandle);
  ASSERT_EQ(fileOps.lock(a, 10, 5, 1, 0, 0), kOpsSuccess);  // bytes 10..14

  struct Case {
    const char* what;
    bool onA;
    uint32_t offset;
    uint32_t length;
    bool locks;
  };
  const Case cases[] = {
      {"other handle, same range", false, 10, 5, false},
      {"other handle, last byte", false, 14, 1, false},
      {"other handle, covering", false, 0, 64, false},
      {"other handle, just before", false, 9, 1, true},
      {"other handle, just after", false, 15, 3, true},
      {"same handle, overlapping", true, 12, 10, false},
      {"same handle, adjacent", true, 20, 2, true},
      {"far beyond the end of the file", false, 0x7FFFFF00u, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileHandle handle = c.onA ? a : b;
    ASSERT_EQ(fileOps.lock(handle, c.offset, c.length, 1, 0, 0) == kOpsSuccess, c.locks);
    if (c.locks) {
      EXPECT_EQ(fileOps.unlock(handle, c.offset, c.length), kOpsSuccess);
    }
  }

  // Only the exact range held can be unlocked, and only by its handle.
  EXPECT_EQ(fileOps.unlock(b, 10, 5), kOpsFailure);
  EXPECT_EQ(fileOps.unlock(a, 10, 4), kOpsFailure);
  EXPECT_EQ(fileOps.lock(b, 10, 5, 1, 0, 0), kOpsFailure);
  EXPECT_EQ(fileOps.unlock(a, 10, 5), kOpsSuccess);
  EXPECT_EQ(fileOps.unlock(a, 10, 5), kOpsFailure);
  EXPECT_EQ(fileOps.lock(b, 10, 5, 1, 0, 0), kOpsSuccess);
}

// Locks are exclusive whatever access the handles were opened with.
TEST_F(FileOpsTest, ReadOnlyHandlesLockExclusivelyToo) {
  struct Case {
    const char* what;
    int32_t first;
    int32_t second;
  };
  const Case cases[] = {
      {"read-only then read-only", kAccessReadOnly, kAccessReadOnly},
      {"read-only then read-write", kAccessReadOnly, kAccessReadWrite},
      {"read-write then read-only", kAccessReadWrite, kAccessReadOnly},
  };
  const std::string path = MakeFile("rolocks", Bytes(8, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileHandle a = Open(path, c.first, kShared);
    const FileHandle b = Open(path, c.second, kShared);
    ASSERT_NE(a, kInvalidFileHandle);
    ASSERT_NE(b, kInvalidFileHandle);
    ASSERT_EQ(fileOps.lock(a, 2, 2, 1, 0, 0), kOpsSuccess);
    EXPECT_EQ(fileOps.lock(a, 3, 1, 1, 0, 0), kOpsFailure);
    EXPECT_EQ(fileOps.lock(b, 3, 1, 1, 0, 0), kOpsFailure);
    EXPECT_EQ(fileOps.lock(b, 4, 1, 1, 0, 0), kOpsSuccess);
    EXPECT_EQ(fileOps.unlock(a, 2, 2), kOpsSuccess);
    EXPECT_EQ(fileOps.lock(b, 2, 2, 1, 0, 0), kOpsSuccess);
    EXPECT_EQ(fileOps.lock(a, 2, 1, 1, 0, 0), kOpsFailure);
    ASSERT_EQ(Close(b), kOpsCloseSuccess);  // drops both of b's locks
    EXPECT_EQ(fileOps.lock(a, 2, 3, 1, 0, 0), kOpsSuccess);
    ASSERT_EQ(Close(a), kOpsCloseSuccess);
  }
}

// What a handle was opened with is known from its open: locking, unlocking
// and flushing ask the system nothing more. Writes are not synchronous, so
// every flush is one device flush on both platforms (fdatasync,
// FlushFileBuffers). A read-only handle cannot be flushed.
TEST_F(FileOpsTest, LocksAndFlushesUseTheModeTheOpenRemembered) {
  struct Case {
    const char* what;
    bool create;
    int32_t access;
    int32_t shared;
    int32_t flushResult;
  };
  const Case cases[] = {
      {"created", true, kAccessReadWrite, kExclusive, kOpsSuccess},
      {"opened read-write shared", false, kAccessReadWrite, kShared, kOpsSuccess},
      {"opened read-write exclusive", false, kAccessReadWrite, kExclusive, kOpsSuccess},
      {"opened read-only", false, kAccessReadOnly, kShared, kOpsFailure},
  };
  constexpr int32_t kRounds = 3;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Path("mode" + std::to_string(n++));
    if (!c.create) {
      ASSERT_TRUE(WriteFileBytes(path, Bytes(16, 0x5A)));
    }
    const FileHandle handle = c.create ? Create(path) : Open(path, c.access, c.shared);
    ASSERT_NE(handle, kInvalidFileHandle);
    platformCallCounts = PlatformCallCounts{0, 0};
    for (int32_t round = 0; round < kRounds; ++round) {
      ASSERT_EQ(fileOps.lock(handle, 0, 4, 1, 0, 0), kOpsSuccess);
      ASSERT_EQ(fileOps.unlock(handle, 0, 4), kOpsSuccess);
      const int32_t flushed = fileOps.flush(handle);
#ifdef _WIN32
      // Wine flushes a read-only handle where Windows refuses to.
      if (c.access == kAccessReadOnly) continue;
#endif
      EXPECT_EQ(flushed, c.flushResult);
    }
    EXPECT_EQ(platformCallCounts.modeQueries, 0);
#ifdef _WIN32
    // Every FlushFileBuffers is counted, also one Windows refuses.
    const int64_t flushes = kRounds;
#else
    const int64_t flushes = c.flushResult == kOpsSuccess ? kRounds : 0;
#endif
    EXPECT_EQ(platformCallCounts.deviceFlushes, flushes);
    // A write is in the file for every other handle as soon as it returns.
    if (c.access == kAccessReadWrite) {
      const uint8_t bytes[4] = {1, 2, 3, 4};
      ASSERT_EQ(fileOps.writeAt(handle, 6, sizeof bytes, bytes), kOpsSuccess);
      ASSERT_EQ(fileOps.flush(handle), kOpsSuccess);
      if (c.shared != 0) {
        EXPECT_EQ(ReadFileBytes(path)[7], 2);
      }
    }
    ASSERT_EQ(Close(handle), kOpsCloseSuccess);
  }
}

#ifndef _WIN32
// A descriptor that did not come from `open` or `create` (or one whose number
// was closed and made again) is asked for its mode, and a flush of one without
// O_DSYNC still reaches the device.
TEST_F(FileOpsTest, DescriptorsOpenedElsewhereAreAskedForTheirMode) {
  const std::string path = MakeFile("foreign", Bytes(16, 0));
  const FileHandle known = Open(path, kAccessReadWrite, kShared);
  ASSERT_NE(known, kInvalidFileHandle);
  ASSERT_EQ(Close(known), kOpsCloseSuccess);
  // The lowest free number: most likely the one just closed, whose mode must
  // have been forgotten with it.
  const int foreign = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  platformCallCounts = PlatformCallCounts{0, 0};
  lastPlatformError = 0;
  EXPECT_EQ(fileOps.flush(foreign), kOpsFailure);  // read-only
  EXPECT_EQ(lastPlatformError, EBADF);
  EXPECT_EQ(platformCallCounts.modeQueries, 1);
  EXPECT_EQ(platformCallCounts.deviceFlushes, 0);
  ::close(foreign);

  const int writable = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writable, 0);
  platformCallCounts = PlatformCallCounts{0, 0};
  EXPECT_EQ(fileOps.flush(writable), kOpsSuccess);
  EXPECT_EQ(platformCallCounts.modeQueries, 1);
  EXPECT_EQ(platformCallCounts.deviceFlushes, 1);
  ::close(writable);
}
#endif

TEST_F(FileOpsTest, ClosingAHandleReleasesItsLocks) {
  const std::string path = MakeFile("closelocks", Bytes(8, 0));
  const FileHandle a = Open(path, kAccessReadWrite, kShared);
  const FileHandle b = Open(path, kAccessReadWrite, kShared);
  ASSERT_EQ(fileOps.lock(a, 0, 4, 1, 0, 0), kOpsSuccess);
  ASSERT_EQ(fileOps.lock(b, 0, 4, 1, 0, 0), kOpsFailure);
  // A third handle opened and closed does not drop a's lock.
  const FileHandle c = Open(path, kAccessReadOnly, kShared);
  ASSERT_NE(c, kInvalidFileHandle);
  ASSERT_EQ(Close(c), kOpsCloseSuccess);
  EXPECT_EQ(fileOps.lock(b, 0, 4, 1, 0, 0), kOpsFailure);
  ASSERT_EQ(Close(a), kOpsCloseSuccess);
  EXPECT_EQ(fileOps.lock(b, 0, 4, 1, 0, 0), kOpsSuccess);
}

TEST_F(FileOpsTest, RefusedLockLeavesLastPlatformErrorAlone) {
  const std::string path = MakeFile("noerror", Bytes(8, 0));
  const FileHandle a = Open(path, kAccessReadWrite, kShared);
  const FileHandle b = Open(path, kAccessReadWrite, kShared);
  ASSERT_EQ(fileOps.lock(a, 0, 1, 1, 0, 0), kOpsSuccess);
  lastPlatformError = 12345;
  EXPECT_EQ(fileOps.lock(b, 0, 1, 1, 0, 0), kOpsFailure);
  EXPECT_EQ(lastPlatformError, 12345);
}

// The lock slot retries a refused lock through the sleep slot: with the
// fault helper's virtual time nothing really waits.
TEST_F(FileOpsTest, LockSlotRetriesThroughTheSleepSlot) {
  const std::string path = MakeFile("retry", Bytes(8, 0));
  const FileHandle a = Open(path, kAccessReadWrite, kShared);
  const FileHandle b = Open(path, kAccessReadWrite, kShared);
  ASSERT_EQ(fileOps.lock(a, 0, 1, 1, 0, 0), kOpsSuccess);

  FaultOpsGuard faults;
  UseVirtualTime();
  EXPECT_EQ(fileOps.lock(b, 0, 1, 1, kLockDelayMs, kLockTimeoutMs), kOpsFailure);
  EXPECT_EQ(CallCount(OpsSlot::sleep), 0);
  EXPECT_EQ(fileOps.lock(b, 0, 1, kLockAttempts, kLockDelayMs, kLockTimeoutMs), kOpsFailure);
  EXPECT_EQ(CallCount(OpsSlot::sleep), kLockAttempts - 1);
  EXPECT_EQ(VirtualSleptMs(), int64_t{kLockAttempts - 1} * kLockDelayMs);
}

namespace released {
FileHandle holder = kInvalidFileHandle;
int32_t sleeps = 0;
int32_t freeAfter = 0;
// A sleep that lets the holder give its range up after a number of sleeps.
int32_t SleepThenRelease(int32_t) {
  if (++sleeps == freeAfter) fileOps.unlock(holder, 0, 1);
  return kOpsSuccess;
}
}  // namespace released

TEST_F(FileOpsTest, RangeFreedDuringTheRetriesIsTakenOnTheNextTry) {
  const std::string path = MakeFile("freed", Bytes(8, 0));
  const FileHandle a = Open(path, kAccessReadWrite, kShared);
  const FileHandle b = Open(path, kAccessReadWrite, kShared);
  ASSERT_EQ(fileOps.lock(a, 0, 1, 1, 0, 0), kOpsSuccess);
  FaultOpsGuard faults;
  released::holder = a;
  released::sleeps = 0;
  released::freeAfter = 3;
  fileOps.sleep = released::SleepThenRelease;
  EXPECT_EQ(fileOps.lock(b, 0, 1, kLockAttempts, kLockDelayMs, kLockTimeoutMs), kOpsSuccess);
  EXPECT_EQ(released::sleeps, 3);
  EXPECT_EQ(fileOps.lock(a, 0, 1, 1, 0, 0), kOpsFailure);  // b holds it now
}

namespace sink {
std::string seen;
int32_t Recording(const char* text) {
  seen += text;
  return kOpsSuccess;
}
int32_t Failing(const char*) { return kOpsFailure; }
}  // namespace sink

TEST(MessageSinkTest, SetMessageSinkSwapsTheSinkOfTheMessageSlot) {
  FaultOpsGuard guard;  // restores the message slot afterwards
  fileOps.message = StdoutMessageSink;
  EXPECT_EQ(SetMessageSink(sink::Recording), StdoutMessageSink);
  EXPECT_EQ(SetMessageSink(sink::Failing), sink::Recording);
  EXPECT_EQ(fileOps.message("x"), kOpsFailure);  // the slot returns what the sink returns
  SetMessageSink(sink::Recording);
  sink::seen.clear();
  EXPECT_EQ(fileOps.message("one "), kOpsSuccess);
  EXPECT_EQ(fileOps.message("two"), kOpsSuccess);
  EXPECT_EQ(sink::seen, "one two");
  // A null sink would leave an uncallable slot; the standard output sink
  // takes its place.
  EXPECT_EQ(SetMessageSink(nullptr), sink::Recording);
  EXPECT_EQ(fileOps.message, StdoutMessageSink);
}

TEST(MessageSinkTest, StdoutSinkWritesTheTextUnchanged) {
  ::testing::internal::CaptureStdout();
  const int32_t first = StdoutMessageSink("no line end");
  const int32_t second = StdoutMessageSink("|next\n");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, kOpsSuccess);
  EXPECT_EQ(second, kOpsSuccess);
  EXPECT_EQ(out, "no line end|next\n");
}

TEST(FileOpsTableTest, InstallDefaultsRewritesEverySlot) {
  FaultOpsGuard guard;  // every slot now holds a wrapper
  fileOps.idle = nullptr;
  FileOpsInstallDefaults();
  EXPECT_EQ(std::memcmp(&fileOps, &FileOpsDefaults(), sizeof(FileOps)), 0);
  EXPECT_EQ(fileOps.message, StdoutMessageSink);
  EXPECT_EQ(fileOps.sleep(0), kOpsSuccess);
  EXPECT_EQ(fileOps.idle(), kOpsSuccess);
}

}  // namespace
