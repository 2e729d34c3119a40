// Locking of shared keyed files and keeping the header in step: which bytes
// a reader and a writer lock, IdxLock and IdxUnlock in every order, deferred
// header writing, re-reading the header after another process's change, and
// the same between two real processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"
#include "keyfile_fixture.h"
#include "test_support/child_process.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

// The page size given to IdxInit, and so the block size of page writes. The lock region runs from
// kLockRegionStart, byte 36, through byte 511, the last byte of page 0, so 512 - 36 leaves 476
// lockable bytes.
constexpr int32_t kPage = 512;
constexpr int32_t kRegionBytes = kPage - kLockRegionStart;  // 476

// The header and the pages behind page 0: what can be read while another
// handle holds locks in the region (Windows refuses reads of locked bytes).
std::vector<uint8_t> ReadOutsideRegion(const std::string& path) {
  // An index into the result is a file offset only within the header: page 1 starts at index
  // kHeaderSize, not at kPage. A file that cannot be opened gives an empty vector.
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[kPage];
  bytes.assign(buffer, buffer + std::fread(buffer, 1, kHeaderSize, f));
  if (std::fseek(f, kPage, SEEK_SET) == 0) {
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(f);
  return bytes;
}

// What reached the lock, unlock and writeBlock slots, in order.
struct SlotCall {
  char slot;  // 'L' lock, 'U' unlock, 'W' writeBlock
  uint32_t a;  // offset, or block number
  uint32_t b;  // length, or block size
  bool operator==(const SlotCall& o) const { return slot == o.slot && a == o.a && b == o.b; }
};

// The recording functions have no parameter through which to reach a SlotRecorder, so the list and
// the table they forward to are globals. Use one recorder at a time: a nested one would copy the
// recording functions into recordedDownstream, and each would then call itself without end.
std::vector<SlotCall> recorded;
FileOps recordedDownstream;

int32_t RecordLock(FileHandle h, uint32_t offset, uint32_t length, int32_t attempts,
                   int32_t delayMs, int32_t limitMs) {
  // Noted before the call goes on, so an attempt that fails is in the list too. The result is
  // passed back unchanged, so the engine behaves as it would without the recorder.
  recorded.push_back({'L', offset, length});
  return recordedDownstream.lock(h, offset, length, attempts, delayMs, limitMs);
}
int32_t RecordUnlock(FileHandle h, uint32_t offset, uint32_t length) {
  recorded.push_back({'U', offset, length});
  return recordedDownstream.unlock(h, offset, length);
}
int32_t RecordWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  recorded.push_back({'W', block, size});
  return recordedDownstream.writeBlock(h, block, size, buffer);
}

// Records the calls while it lives; put back what was there after.
class SlotRecorder {
 public:
  // saved_ copies the table before the slots are replaced, which lets the destructor restore
  // whatever was installed. The list is cleared here and not at the end, so a test can still read
  // `recorded` directly.
  SlotRecorder() : saved_(fileOps) {
    recorded.clear();
    recordedDownstream = fileOps;
    fileOps.lock = RecordLock;
    fileOps.unlock = RecordUnlock;
    fileOps.writeBlock = RecordWriteBlock;
  }
  ~SlotRecorder() { fileOps = saved_; }
  // Keeps the order within one slot but loses the order between slots. A test that needs to know
  // whether an unlock came after a write has to look at `recorded` itself.
  std::vector<SlotCall> Of(char slot) const {
    std::vector<SlotCall> out;
    for (const SlotCall& c : recorded) {
      if (c.slot == slot) out.push_back(c);
    }
    return out;
  }

 private:
  FileOps saved_;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(IdxInit(16, kPage), 1);
    path = dir.Path("shared.idx");
    // A file with one tree page, so there is a page to cache and change.
    IndexCursor* c = IdxCreate(path.c_str(), nullptr, 0);
    ASSERT_NE(c, nullptr);
    // The page and the header are changed without CommitChange, so the change counter stays 0 and
    // the first change a test commits makes it 1. IdxClose is what brings both to the file.
    SetPageOne(c->file, 0x01);
    HdrSet32(c->file, kHdrHighestPage, 1);
    ASSERT_EQ(IdxClose(c), 1);
  }
  void TearDown() override {
    if (probe != kInvalidFileHandle) FileOpsDefaults().close(probe);
    // SetUp may have stopped before the engine was started, so this is asked first. Many tests
    // leave cursors open, and IdxShutdown must return 1 with them too.
    if (IdxStarted()) {
      EXPECT_EQ(IdxShutdown(), 1);
    }
  }

  IndexCursor* OpenShared() {
    // The third argument opens the file shared; the exclusive test passes 0 there. EXPECT is used
    // because a gtest ASSERT cannot stand in a function that returns a value, so the caller may
    // get null.
    IndexCursor* c = IdxOpen(path.c_str(), nullptr, 1, 0);
    EXPECT_NE(c, nullptr);
    return c;
  }

  static void SetPageOne(IndexFile* f, uint8_t fill) {
    uint8_t* page = CacheGetPage(f->tree.cacheFile, 1);
    if (page == nullptr) page = CacheNewPage(f->tree.cacheFile, 1);
    ASSERT_NE(page, nullptr);
    std::memset(page, fill, static_cast<size_t>(f->tree.cacheFile->pageSize));
    ASSERT_EQ(CacheReleaseChanged(f->tree.cacheFile, page, 0), 1);
  }

  static uint8_t PageOneByte(IndexFile* f) {
    uint8_t* page = CacheGetPage(f->tree.cacheFile, 1);
    EXPECT_NE(page, nullptr);
    if (page == nullptr) return 0;
    const uint8_t b = page[100];
    CacheReleasePage(f->tree.cacheFile, page);
    return b;
  }

  // A change as a changing operation makes it.
  static void Change(IndexFile* f, int32_t keyCount, uint8_t fill) {
    // The order matters. The lock comes first so that no other process can commit in between, and
    // the reload comes before the edits because it may replace the header and drop cached pages,
    // which would lose them. CommitChange then raises the counter by one.
    ASSERT_EQ(TakeWriteLock(f), 1);
    ASSERT_EQ(ReloadHeader(f), 1);
    SetPageOne(f, fill);
    HdrSet32(f, kHdrKeyCount, keyCount);
    ASSERT_EQ(CommitChange(f, 1, 1), 1);
  }

  // A second platform handle on the file standing in for another process:
  // its locks conflict with the engine's as another process's would.
  FileHandle Probe() {
    if (probe == kInvalidFileHandle) probe = FileOpsDefaults().open(path.c_str(), kAccessReadWrite, 1);
    EXPECT_NE(probe, kInvalidFileHandle);
    return probe;
  }
  bool ProbeLock(int32_t offset, int32_t length) {
    // Goes through FileOpsDefaults and not fileOps, so probing is neither recorded nor counted nor
    // hit by an injected fault. One attempt without delay answers at once whether the range is
    // free.
    return FileOpsDefaults().lock(Probe(), static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(length), 1, 0, 0) == 1;
  }
  void ProbeUnlock(int32_t offset, int32_t length) {
    EXPECT_EQ(FileOpsDefaults().unlock(Probe(), static_cast<uint32_t>(offset),
                                       static_cast<uint32_t>(length)),
              1);
  }
  // The region bytes in [from, to) the engine holds locked.
  std::vector<int32_t> LockedBytes(int32_t from = kLockRegionStart, int32_t to = kPage) {
    // Tries each byte with a lock of length 1 and gives it back at once. The probe must hold
    // nothing in [from, to) beforehand: such a byte would either be counted as the engine's or be
    // unlocked here. Locks of a child process are counted as well.
    std::vector<int32_t> held;
    for (int32_t b = from; b < to; ++b) {
      if (ProbeLock(b, 1)) {
        ProbeUnlock(b, 1);
      } else {
        held.push_back(b);
      }
    }
    return held;
  }

  TempDir dir;
  std::string path;
  FileHandle probe = kInvalidFileHandle;
};

// ---------------------------------------------------------------------------
// Exclusive files
// ---------------------------------------------------------------------------

TEST_F(LockTest, ExclusiveFileTakesNoLocksAndWritesOnlyAtFlush) {
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  IndexFile* f = c->file;
  FaultOpsGuard faults;
  EXPECT_EQ(IdxLock(c, kLockRead), 1);
  EXPECT_EQ(IdxLock(c, kLockWrite), 1);
  EXPECT_EQ(f->lockFlags, 0);
  Change(f, 4, 0x22);
  Change(f, 5, 0x23);
  EXPECT_EQ(HdrGet32(f, kHdrChangeCounter), 2);
  EXPECT_EQ(f->tree.seenChangeCount, 2);
  EXPECT_EQ(IdxUnlock(c, kLockWrite), 1);
  EXPECT_EQ(IdxUnlock(c, kLockRead), 1);
  EXPECT_EQ(CallCount(OpsSlot::lock), 0);
  EXPECT_EQ(CallCount(OpsSlot::readAt), 0);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 0);
  ASSERT_EQ(IdxClose(c), 1);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrChangeCounter), 2);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrKeyCount), 5);
  EXPECT_EQ(bytes[kPage + 100], 0x23);
}

// ---------------------------------------------------------------------------
// Which bytes are locked
// ---------------------------------------------------------------------------

TEST_F(LockTest, ReadLockIsOneByteAndIdxUnlockGivesItBack) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  EXPECT_EQ(IdxUnlock(c, kLockRead), 1);  // nothing held: nothing done
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  EXPECT_EQ(IdxLastOperation(), kOpLock);
  EXPECT_EQ(f->lockFlags & kReadLockMask, kReadLockHeld);
  // lockSlot is a file offset, not an index into the region. With nobody else holding a byte the
  // sweep ends on the first one, 36, and the probe confirms that this byte alone is taken.
  EXPECT_EQ(f->lockSlot, kLockRegionStart);
  EXPECT_EQ(LockedBytes(), std::vector<int32_t>{kLockRegionStart});
  ASSERT_EQ(IdxUnlock(c, kLockRead), 1);
  EXPECT_EQ(IdxLastOperation(), kOpUnlock);
  EXPECT_EQ(f->lockFlags, 0);
  EXPECT_TRUE(LockedBytes().empty());
}

TEST_F(LockTest, BadKindsAndClosedCursorsAreRefused) {
  IndexCursor* c = OpenShared();
  for (int32_t kind : {0, 3, -1}) {
    EXPECT_EQ(IdxLock(c, kind), -1) << kind;
    EXPECT_EQ(IdxUnlock(c, kind), -1) << kind;
  }
  EXPECT_EQ(c->file->lockFlags, 0);
  ASSERT_EQ(IdxClose(c), 1);
  // The cursor is passed again after IdxClose, and both calls must answer -1. A refused call still
  // sets the last operation, as the check after IdxUnlock shows.
  EXPECT_EQ(IdxLock(c, kLockRead), -1);
  EXPECT_EQ(IdxErrorClass(), kClsCheckOpen);
  EXPECT_EQ(IdxErrorCode(), kErrCursorNotOpen);
  EXPECT_EQ(IdxUnlock(c, kLockWrite), -1);
  EXPECT_EQ(IdxLastOperation(), kOpUnlock);
}

// All four values are file offsets, and heldTo is included: 36 to 40 is five bytes, hence the + 1
// when the test works out the length.
struct SweepCase {
  int32_t heldFrom;  // bytes the other holder has locked
  int32_t heldTo;
  int32_t start;     // lockSlot before the sweep
  int32_t taken;     // the byte the sweep ends on
};

class ReadSweepTest : public LockTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(ReadSweepTest, TakesTheFirstFreeByteFromLockSlotOn) {
  const SweepCase& k = GetParam();
  IndexCursor* c = OpenShared();
  ASSERT_TRUE(ProbeLock(k.heldFrom, k.heldTo - k.heldFrom + 1));
  // Set after OpenShared, because opening reads the header under a read byte and so uses lockSlot
  // itself.
  c->file->lockSlot = k.start;
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  EXPECT_EQ(c->file->lockSlot, k.taken);
  // The other holder's bytes are given back first, since LockedBytes needs a probe that holds
  // nothing. What remains locked is the engine's single byte.
  ProbeUnlock(k.heldFrom, k.heldTo - k.heldFrom + 1);
  EXPECT_EQ(LockedBytes(), std::vector<int32_t>{k.taken});
}

// With 300 to 511 held and a start at 300, the 212 bytes up to the region's end all fail, and the
// sweep goes on at 36. In the last case 600 lies outside 36 to 511, so the sweep begins at 36 and
// never meets the held byte 100.
INSTANTIATE_TEST_SUITE_P(Holders, ReadSweepTest,
                         ::testing::Values(SweepCase{36, 40, 36, 41},     // skips held bytes
                                           SweepCase{41, 41, 41, 42},     // starts at lockSlot
                                           SweepCase{300, 511, 300, 36},  // wraps to 36
                                           SweepCase{36, 510, 36, 511},   // only the last is free
                                           SweepCase{100, 100, 600, 36}));  // a stray slot restarts

struct UpgradeCase {
  int32_t slot;
  std::vector<SlotCall> locks;  // what IdxLock 2 locks while byte `slot` is held
};

class UpgradeTest : public LockTest, public ::testing::WithParamInterface<UpgradeCase> {};

// On Windows a handle cannot lock a range that overlaps one it has already locked, so an upgrade
// over the own read byte would fail against itself. The write lock is therefore made of the parts
// before and after that byte, and together with it they cover the region.
TEST_P(UpgradeTest, WriteLockGoesAroundTheOwnReadByte) {
  const UpgradeCase& k = GetParam();
  IndexCursor* c = OpenShared();
  c->file->lockSlot = k.slot;
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  // The expected ranges hold only if the sweep really took the byte asked for. The recorder starts
  // after this point, so the read lock's own call is not in the list.
  ASSERT_EQ(c->file->lockSlot, k.slot);
  {
    SlotRecorder rec;
    ASSERT_EQ(IdxLock(c, kLockWrite), 1);
    EXPECT_EQ(rec.Of('L'), k.locks);
  }
  EXPECT_EQ(LockedBytes().size(), static_cast<size_t>(kRegionBytes));
  {
    SlotRecorder rec;
    ASSERT_EQ(IdxUnlock(c, kLockWrite), 1);
    // Unlocking has to name the same ranges that were locked: Windows does not release part of a
    // locked range or two ranges in one call.
    std::vector<SlotCall> unlocks = k.locks;  // the same parts are given back
    for (SlotCall& u : unlocks) u.slot = 'U';
    EXPECT_EQ(rec.Of('U'), unlocks);
  }
  EXPECT_EQ(LockedBytes(), std::vector<int32_t>{k.slot});
  {
    SlotRecorder rec;
    ASSERT_EQ(IdxUnlock(c, kLockRead), 1);
    EXPECT_EQ(rec.Of('U'), (std::vector<SlotCall>{{'U', static_cast<uint32_t>(k.slot), 1}}));
  }
  EXPECT_TRUE(LockedBytes().empty());
}

// For slot 100 the part before is 36 to 99, 64 bytes, and the part after is 101 to 511, 411 bytes;
// 64 + 1 + 411 gives 476. At either end of the region one part would be empty, and no call is made
// for it.
INSTANTIATE_TEST_SUITE_P(
    Slots, UpgradeTest,
    ::testing::Values(UpgradeCase{36, {{'L', 37, 475}}},
                      UpgradeCase{100, {{'L', 36, 64}, {'L', 101, 411}}},
                      UpgradeCase{511, {{'L', 36, 475}}}));

TEST_F(LockTest, WriteLockWithoutReadByteLocksTheWholeRegionOnce) {
  IndexCursor* c = OpenShared();
  SlotRecorder rec;
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  EXPECT_EQ(rec.Of('L'), (std::vector<SlotCall>{{'L', 36, 476}}));
  EXPECT_EQ(c->file->lockFlags & kWriteLockMask, kWriteLockHeld);
  ASSERT_EQ(IdxUnlock(c, kLockWrite), 1);
  EXPECT_EQ(rec.Of('U'), (std::vector<SlotCall>{{'U', 36, 476}}));
}

// IdxLock and IdxUnlock of both kinds in every order: after each step the
// number of region bytes held, and nothing held at the end.
struct SequenceCase {
  // Becomes the last part of the test's name, so gtest allows only letters, digits and
  // underscores. `held` needs one entry for each step, as it is indexed by the step number without
  // a check.
  const char* name;
  std::vector<const char*> steps;  // "L1", "L2", "U1", "U2"
  std::vector<size_t> held;        // locked bytes after each step
};

class LockSequenceTest : public LockTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LockSequenceTest, HoldsWhatItShouldAfterEachStep) {
  const SequenceCase& k = GetParam();
  IndexCursor* c = OpenShared();
  for (size_t i = 0; i < k.steps.size(); ++i) {
    const std::string step = k.steps[i];
    // The second character picks the kind and the first the call; anything but '1' means write and
    // anything but 'L' means unlock, so a mistyped step is not noticed.
    const int32_t kind = step[1] == '1' ? kLockRead : kLockWrite;
    const int32_t r = step[0] == 'L' ? IdxLock(c, kind) : IdxUnlock(c, kind);
    ASSERT_EQ(r, 1) << step;
    EXPECT_EQ(LockedBytes().size(), k.held[i]) << "after step " << i << " " << step;
  }
  EXPECT_EQ(c->file->lockFlags, 0);
}

// Locks of one kind are not counted: after L1, L1 a single U1 frees the byte. In the last sequence
// U1 under the write lock changes nothing that can be seen, the second L1 is granted again, and U2
// then shrinks 476 held bytes to 1.
INSTANTIATE_TEST_SUITE_P(
    Orders, LockSequenceTest,
    ::testing::Values(
        SequenceCase{"read", {"L1", "U1"}, {1, 0}},
        SequenceCase{"write", {"L2", "U2"}, {476, 0}},
        SequenceCase{"read_twice", {"L1", "L1", "U1"}, {1, 1, 0}},
        SequenceCase{"write_twice", {"L2", "L2", "U2"}, {476, 476, 0}},
        SequenceCase{"read_write_unlock_write_first", {"L1", "L2", "U2", "U1"}, {1, 476, 1, 0}},
        // The read byte, inside the write lock, stays locked until the write goes.
        SequenceCase{"read_write_unlock_read_first", {"L1", "L2", "U1", "U2"}, {1, 476, 476, 0}},
        SequenceCase{"write_read_unlock_read_first", {"L2", "L1", "U1", "U2"}, {476, 476, 476, 0}},
        // The read lock, granted under the write lock, gets a byte of its own.
        SequenceCase{"write_read_unlock_write_first", {"L2", "L1", "U2", "U1"}, {476, 476, 1, 0}},
        SequenceCase{"read_write_read_again",
                     {"L1", "L2", "U1", "L1", "U2", "U1"},
                     {1, 476, 476, 476, 1, 0}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST_F(LockTest, LastCloseReleasesEveryLockAndWritesThePendingHeader) {
  IndexCursor* c = OpenShared();
  // Both cursors share one IndexFile, and the locks belong to that file and not to the cursor that
  // asked for them. Closing c therefore leaves the region locked and the change pending until the
  // last cursor goes.
  IndexCursor* other = OpenShared();
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  Change(c->file, 8, 0x33);
  ASSERT_EQ(IdxClose(c), 1);
  EXPECT_EQ(LockedBytes().size(), static_cast<size_t>(kRegionBytes));  // still the file's
  ASSERT_EQ(IdxClose(other), 1);
  EXPECT_TRUE(LockedBytes().empty());
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrKeyCount), 8);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrChangeCounter), 1);
  EXPECT_EQ(bytes[kPage + 5], 0x33);
}

// ---------------------------------------------------------------------------
// Conflicts with another holder
// ---------------------------------------------------------------------------

TEST_F(LockTest, WholeRegionHeldElsewhereGivesMinus4AfterTheRetries) {
  IndexCursor* c = OpenShared();
  ASSERT_TRUE(ProbeLock(kLockRegionStart, kRegionBytes));
  FaultOpsGuard faults;
  // Sleeps are added up instead of waited for, so the full set of retries runs at once and its
  // length can be checked.
  UseVirtualTime();

  EXPECT_EQ(IdxLock(c, kLockRead), kLockConflict);
  EXPECT_EQ(IdxErrorClass(), kClsTakeLock);
  EXPECT_EQ(IdxErrorCode(), kErrLock);
  EXPECT_EQ(CallCount(OpsSlot::sleep), kLockAttempts);  // one sleep after each sweep
  EXPECT_EQ(VirtualSleptMs(), int64_t{kLockAttempts} * kLockDelayMs);
  // A failing read lock tries each of the 476 bytes once in a sweep, with one lock call per byte.
  // The write lock below asks for the region in one call and leaves the retries to the lock slot.
  EXPECT_EQ(CallCount(OpsSlot::lock), kLockAttempts * kRegionBytes);

  ResetCallCounts();
  EXPECT_EQ(IdxLock(c, kLockWrite), kLockConflict);
  EXPECT_EQ(CallCount(OpsSlot::lock), 1);  // one call, retried inside
  EXPECT_EQ(c->file->lockFlags, 0);

  // An operation's own locks: the reload fails with class 52.
  EXPECT_EQ(ReloadHeader(c->file), -1);
  EXPECT_EQ(IdxErrorClass(), kClsReload);
  EXPECT_EQ(IdxErrorCode(), kErrLock);
  // Nothing was locked by the failed reload, and releasing must still succeed, so callers can
  // release after a reload whatever its result.
  EXPECT_EQ(ReleaseOperationLocks(c->file), 1);
  ProbeUnlock(kLockRegionStart, kRegionBytes);
  EXPECT_EQ(IdxLock(c, kLockRead), 1);
}

TEST_F(LockTest, FailedUpgradeKeepsOnlyTheReadByte) {
  IndexCursor* c = OpenShared();
  c->file->lockSlot = 100;
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  ASSERT_TRUE(ProbeLock(300, 1));  // another reader
  {
    FaultOpsGuard faults;
    UseVirtualTime();
    EXPECT_EQ(IdxLock(c, kLockWrite), kLockConflict);
    // With slot 100 a pass locks 36 to 99, then fails on 101 to 511 because byte 300 is taken, and
    // gives the first part back. Holding that part through the wait would keep other readers out
    // of it. Five passes make 10 lock calls and 5 unlocks.
    EXPECT_EQ(CallCount(OpsSlot::lock), 10);  // five passes of before and after
    EXPECT_EQ(CallCount(OpsSlot::unlock), 5);  // the part before given back each time
  }
  EXPECT_EQ(c->file->lockFlags & kWriteLockMask, 0);
  // The range ends before 300 because the probe holds that byte itself.
  EXPECT_EQ(LockedBytes(36, 300), std::vector<int32_t>{100});
  // A changing operation's write lock fails the same way and leaves the read lock.
  {
    FaultOpsGuard faults;
    UseVirtualTime();
    EXPECT_EQ(TakeWriteLock(c->file), -1);
    EXPECT_EQ(IdxErrorClass(), kClsTakeLock);
    EXPECT_EQ(IdxErrorCode(), kErrLock);
  }
  EXPECT_EQ(c->file->lockFlags, kReadLockHeld);
  ProbeUnlock(300, 1);
}

TEST_F(LockTest, FailedUnlockIsReportedAndKeepsTheFlags) {
  IndexCursor* c = OpenShared();
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  {
    FaultOpsGuard faults;
    FailNthCall(OpsSlot::unlock, 1);
    EXPECT_EQ(IdxUnlock(c, kLockRead), -1);
    EXPECT_EQ(IdxErrorClass(), kClsCommit);
    EXPECT_EQ(IdxErrorCode(), kErrUnlock);
  }
  // The failed unlock turns the lock from one held by IdxLock into one held by an operation. That
  // is the kind ReleaseOperationLocks gives back, which is why the next call can free the byte.
  EXPECT_EQ(c->file->lockFlags & kReadLockMask, kReadLockOperation);
  EXPECT_EQ(ReleaseOperationLocks(c->file), 1);  // a later release gets it
  EXPECT_TRUE(LockedBytes().empty());
}

// ---------------------------------------------------------------------------
// Commit and deferral
// ---------------------------------------------------------------------------

TEST_F(LockTest, EachCommitWritesHeaderThenPagesAndReleasesTheLocks) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  for (int32_t i = 1; i <= 2; ++i) {
    SlotRecorder rec;
    Change(f, 10 + i, static_cast<uint8_t>(0x40 + i));
    // Block 0 is written with the header's size and not a page's, so the rest of page 0 is left
    // alone. Block 1 with size 512 lands at offset 512.
    EXPECT_EQ(rec.Of('W'), (std::vector<SlotCall>{{'W', 0, kHeaderSize}, {'W', 1, kPage}}));
    EXPECT_EQ(f->lockFlags, 0);
    // Once the locks are gone another process may change the file, so the header in memory no
    // longer counts as current and the next operation must read it again.
    EXPECT_EQ(f->headerCurrent, 0);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    EXPECT_TRUE(IdxHeaderValid(bytes.data()));
    EXPECT_EQ(LoadLe32(bytes.data() + kHdrChangeCounter), i);
    EXPECT_EQ(LoadLe32(bytes.data() + kHdrKeyCount), 10 + i);
    EXPECT_EQ(bytes[kPage + 1], 0x40 + i);
  }
  EXPECT_TRUE(LockedBytes().empty());
}

TEST_F(LockTest, InsideIdxLock2NothingReachesTheFileUntilIdxUnlock2) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  const std::vector<uint8_t> before = ReadOutsideRegion(path);
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  {
    FaultOpsGuard faults;
    for (int32_t i = 1; i <= 3; ++i) Change(f, i, static_cast<uint8_t>(0x50 + i));
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 0);
    EXPECT_EQ(CallCount(OpsSlot::writeAt), 0);
    EXPECT_EQ(CallCount(OpsSlot::readAt), 1);  // the header read once, then kept current
    // TakeWriteLock finds the region already held by IdxLock and adds no lock of its own. The
    // commits leave that lock in place too, which is what allows the writing to wait.
    EXPECT_EQ(CallCount(OpsSlot::lock), 0);
  }
  EXPECT_EQ(f->headerWritePending, 1);
  EXPECT_EQ(ReadOutsideRegion(path), before);

  SlotRecorder rec;
  ASSERT_EQ(IdxUnlock(c, kLockWrite), 1);
  // Page 1 was changed three times but goes out once, with its last fill 0x53. The counter still
  // rises by one for each change and reaches 3.
  EXPECT_EQ(rec.Of('W'), (std::vector<SlotCall>{{'W', 0, kHeaderSize}, {'W', 1, kPage}}));
  EXPECT_EQ(rec.Of('U'), (std::vector<SlotCall>{{'U', 36, 476}}));  // after the writes
  EXPECT_EQ(recorded.back().slot, 'U');
  EXPECT_EQ(f->headerWritePending, 0);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrChangeCounter), 3);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrKeyCount), 3);
  EXPECT_EQ(bytes[kPage + 7], 0x53);
}

TEST_F(LockTest, FlushInsideIdxLock2WritesThePendingChange) {
  IndexCursor* c = OpenShared();
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  Change(c->file, 6, 0x66);
  {
    SlotRecorder rec;
    ASSERT_EQ(IdxFlush(c), 1);
    EXPECT_EQ(rec.Of('W'), (std::vector<SlotCall>{{'W', 0, kHeaderSize}, {'W', 1, kPage}}));
    EXPECT_TRUE(rec.Of('U').empty());  // the lock taken with IdxLock stays
  }
  EXPECT_EQ(c->file->headerWritePending, 0);
  // The region is still locked, so the file is read around it. The key count lies in the header,
  // where indexes and file offsets agree.
  EXPECT_EQ(LoadLe32(ReadOutsideRegion(path).data() + kHdrKeyCount), 6);
  SlotRecorder rec;
  ASSERT_EQ(IdxUnlock(c, kLockWrite), 1);
  EXPECT_TRUE(rec.Of('W').empty());
}

TEST_F(LockTest, FailedWriteOfThePendingChangeIsReportedByIdxUnlock) {
  IndexCursor* c = OpenShared();
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  Change(c->file, 6, 0x66);
  {
    // The first block written is the header, so this is the write that fails. Unlike a failed
    // unlock, it must not leave the lock behind, or other processes would stay shut out.
    FaultOpsGuard faults;
    FailNthWriteBlock(1);
    EXPECT_EQ(IdxUnlock(c, kLockWrite), -1);
    EXPECT_EQ(IdxErrorClass(), kClsWriteHeader);
    EXPECT_EQ(IdxErrorCode(), kErrWrite);
  }
  EXPECT_EQ(c->file->lockFlags, 0);  // the lock is given up all the same
  EXPECT_TRUE(LockedBytes().empty());
}

TEST_F(LockTest, FailedWriteBackKeepsTheChangeDirtyAndReleasesTheLocks) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  ASSERT_EQ(TakeWriteLock(f), 1);
  ASSERT_EQ(ReloadHeader(f), 1);
  SetPageOne(f, 0x77);
  {
    FaultOpsGuard faults;
    FailNthWriteBlock(2);  // the header goes, the page does not
    EXPECT_EQ(CommitChange(f, 1, 1), -1);
    EXPECT_EQ(IdxErrorClass(), kClsCommit);
    EXPECT_EQ(IdxErrorCode(), kErrWriteBack);
  }
  EXPECT_EQ(f->lockFlags, 0);
  EXPECT_EQ(CacheHasDirty(f->tree.cacheFile), 1);
  EXPECT_EQ(IdxFlush(c), 1);  // a flush writes it later
  EXPECT_EQ(ReadBytes(path)[kPage + 9], 0x77);
}

// ---------------------------------------------------------------------------
// Re-reading the header
// ---------------------------------------------------------------------------

// Writes a header with the change counter raised as another process commits
// one, and page 1 filled with `fill`, through a handle of its own.
void WriteForeignChange(const std::string& path, int32_t keyCount, uint8_t fill, bool damage) {
  // Reads and rewrites the whole file, lock region included, so the engine must hold no locks when
  // this is called. A test that has reloaded the header releases its locks first.
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), static_cast<size_t>(2 * kPage));
  StoreLe32(bytes.data() + kHdrChangeCounter, LoadLe32(bytes.data() + kHdrChangeCounter) + 1);
  StoreLe32(bytes.data() + kHdrKeyCount, keyCount);
  IdxStampChecksum(bytes.data());
  // The bit is flipped after the checksum was stamped, so the two no longer agree, while the
  // raised counter still tells the engine that there is a new header to take over.
  if (damage) bytes[kHdrFreeHead] ^= 0x01;
  std::memset(bytes.data() + kPage, fill, kPage);
  const FileHandle h = FileOpsDefaults().open(path.c_str(), kAccessReadWrite, 1);
  ASSERT_NE(h, kInvalidFileHandle);
  EXPECT_EQ(FileOpsDefaults().writeAt(h, 0, static_cast<uint32_t>(bytes.size()), bytes.data()), 1);
  FileOpsDefaults().close(h);
}

TEST_F(LockTest, ReloadSeesAnotherProcessesChangeAndForgetsCachedPages) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(PageOneByte(f), 0x01);  // now cached
  ASSERT_EQ(ReleaseOperationLocks(f), 1);

  WriteForeignChange(path, 21, 0x99, false);
  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(HdrGet32(f, kHdrKeyCount), 21);
  EXPECT_EQ(HdrGet32(f, kHdrChangeCounter), 1);
  EXPECT_EQ(f->tree.seenChangeCount, 1);
  EXPECT_NE(c->tree.position.snapshot, f->tree.seenChangeCount);  // the cursor will revalidate
  EXPECT_EQ(PageOneByte(f), 0x99);  // read afresh
  ASSERT_EQ(ReleaseOperationLocks(f), 1);
  EXPECT_TRUE(LockedBytes().empty());
}

TEST_F(LockTest, ReloadWithoutAChangeKeepsTheCachedPages) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(PageOneByte(f), 0x01);
  ASSERT_EQ(ReleaseOperationLocks(f), 1);
  // Page 1 changes on disk without a raised counter: the cached copy stays.
  const std::vector<uint8_t> changed(kPage, 0x99);
  // Only page 1 is overwritten, at offset 512; the header and its counter of 0 stay as they were.
  const FileHandle h = FileOpsDefaults().open(path.c_str(), kAccessReadWrite, 1);
  ASSERT_NE(h, kInvalidFileHandle);
  ASSERT_EQ(FileOpsDefaults().writeAt(h, kPage, kPage, changed.data()), 1);
  FileOpsDefaults().close(h);
  ASSERT_EQ(ReloadHeader(f), 1);
  // The old fill shows that the page came from the cache. The counter is the only sign of a change
  // between processes, so a writer that does not raise it goes unnoticed.
  EXPECT_EQ(PageOneByte(f), 0x01);
  ASSERT_EQ(ReleaseOperationLocks(f), 1);
}

TEST_F(LockTest, ReloadRefusesADamagedChangedHeader) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  uint8_t before[kHeaderSize];
  std::memcpy(before, f->tree.header, kHeaderSize);
  WriteForeignChange(path, 21, 0x99, true);
  EXPECT_EQ(ReloadHeader(f), -1);
  EXPECT_EQ(IdxErrorClass(), kClsReload);
  EXPECT_EQ(IdxErrorCode(), kErrChecksum);
  EXPECT_EQ(std::memcmp(before, f->tree.header, kHeaderSize), 0);
  EXPECT_EQ(ReleaseOperationLocks(f), 1);
  EXPECT_TRUE(LockedBytes().empty());
}

TEST_F(LockTest, ReloadThatCannotReadFails) {
  IndexCursor* c = OpenShared();
  FaultOpsGuard faults;
  FailNthReadAt(1);
  EXPECT_EQ(ReloadHeader(c->file), -1);
  EXPECT_EQ(IdxErrorClass(), kClsReload);
  EXPECT_EQ(IdxErrorCode(), kErrRead);
  EXPECT_EQ(ReleaseOperationLocks(c->file), 1);
  EXPECT_EQ(c->file->lockFlags, 0);
}

TEST_F(LockTest, UnderIdxLockTheHeaderIsReadOnce) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  FaultOpsGuard faults;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ReloadHeader(f), 1);
    ASSERT_EQ(ReleaseOperationLocks(f), 1);
  }
  // The first reload reads the header; while the read lock is held nobody else can commit, so the
  // next two use the copy in memory. The release calls between them must not give up the lock
  // taken with IdxLock.
  EXPECT_EQ(CallCount(OpsSlot::readAt), 1);
  EXPECT_EQ(CallCount(OpsSlot::lock), 0);
  EXPECT_EQ(CallCount(OpsSlot::unlock), 0);
  ASSERT_EQ(IdxUnlock(c, kLockRead), 1);
  ASSERT_EQ(ReloadHeader(f), 1);  // no lock held any more: read again
  EXPECT_EQ(CallCount(OpsSlot::readAt), 2);
  ASSERT_EQ(ReleaseOperationLocks(f), 1);
}

TEST_F(LockTest, SecondOpenReloadsTheHeader) {
  IndexCursor* c = OpenShared();
  WriteForeignChange(path, 4, 0x44, false);
  IndexCursor* d = OpenShared();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c->file, d->file);
  // The open itself brought the shared header up to date: no reload is called here, yet the first
  // cursor's file shows the new key count as well.
  EXPECT_EQ(HdrGet32(d->file, kHdrKeyCount), 4);
  EXPECT_EQ(d->file->lockFlags, 0);
}

// ---------------------------------------------------------------------------
// Two processes
// ---------------------------------------------------------------------------

class TwoProcessTest : public LockTest {
 protected:
  ChildProcess StartChild(const std::vector<std::string>& args) {
    // The child gets the mode first, then the file and the shared directory, then the remaining
    // arguments: {"commit", "33", "119"} becomes commit, path, directory, 33, 119. `args` must not
    // be empty.
    std::vector<std::string> all = {args[0], path, dir.Root()};
    all.insert(all.end(), args.begin() + 1, args.end());
    ChildProcess child = Start(ChildExe("lock_child"), all);
    EXPECT_TRUE(child.Running());
    return child;
  }
  void Release(ChildProcess& child) {
    // The file "release" tells a holding child to let go, as "ready" told the test that the lock
    // was taken. Waiting for exit code 0 ensures the child's lock is gone before the test goes on.
    EXPECT_TRUE(TouchFile(dir.Path("release")));
    EXPECT_EQ(Wait(child, kChildTimeoutMs), 0);
  }
};

TEST_F(TwoProcessTest, ReadersHoldDifferentBytesAtTheSameTime) {
  ChildProcess child = StartChild({"hold-read"});
  ASSERT_TRUE(WaitForFile(dir.Path("ready"), kChildTimeoutMs));
  IndexCursor* c = OpenShared();  // its header read takes a byte beside the child's
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(IdxLock(c, kLockRead), 1);
  // The child's sweep took byte 36, so the one here moves on to 37. Readers exclude each other
  // only from single bytes, never from reading.
  EXPECT_EQ(c->file->lockSlot, kLockRegionStart + 1);
  ASSERT_EQ(ReloadHeader(c->file), 1);
  EXPECT_EQ(PageOneByte(c->file), 0x01);
  ASSERT_EQ(ReleaseOperationLocks(c->file), 1);
  ASSERT_EQ(IdxUnlock(c, kLockRead), 1);
  Release(child);
}

TEST_F(TwoProcessTest, ChangeByOneIsSeenAtTheOthersNextOperation) {
  IndexCursor* c = OpenShared();
  IndexFile* f = c->file;
  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(PageOneByte(f), 0x01);
  ASSERT_EQ(ReleaseOperationLocks(f), 1);

  ChildProcess child = StartChild({"commit", "33", "119"});
  ASSERT_EQ(Wait(child, kChildTimeoutMs), 0);
  EXPECT_EQ(HdrGet32(f, kHdrKeyCount), 0);  // nothing noticed between operations

  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(HdrGet32(f, kHdrKeyCount), 33);
  EXPECT_EQ(f->tree.seenChangeCount, 1);
  EXPECT_EQ(PageOneByte(f), 119);  // the stale cached page was dropped
  ASSERT_EQ(ReleaseOperationLocks(f), 1);

  // And the other way round.
  Change(f, 34, 0x12);
  child = StartChild({"commit", "35", "19"});
  ASSERT_EQ(Wait(child, kChildTimeoutMs), 0);
  ASSERT_EQ(ReloadHeader(f), 1);
  EXPECT_EQ(HdrGet32(f, kHdrChangeCounter), 3);
  EXPECT_EQ(HdrGet32(f, kHdrKeyCount), 35);
  EXPECT_EQ(PageOneByte(f), 19);
  ASSERT_EQ(ReleaseOperationLocks(f), 1);
}

TEST_F(TwoProcessTest, HeldReadLockMakesTheOthersWriteLockReturnMinus4) {
  IndexCursor* c = OpenShared();
  ChildProcess child = StartChild({"hold-read"});
  ASSERT_TRUE(WaitForFile(dir.Path("ready"), kChildTimeoutMs));
  {
    FaultOpsGuard faults;
    UseVirtualTime();
    EXPECT_EQ(IdxLock(c, kLockWrite), kLockConflict);
    EXPECT_EQ(IdxErrorCode(), kErrLock);
    // A write lock pauses only between its attempts and not after the last one, so there is one
    // sleep fewer than attempts. Checked before TakeWriteLock, which would add its own.
    EXPECT_EQ(CallCount(OpsSlot::sleep), kLockAttempts - 1);  // the retries of one call
    // A changing operation's own write lock fails with code 29.
    EXPECT_EQ(TakeWriteLock(c->file), -1);
    EXPECT_EQ(IdxErrorClass(), kClsTakeLock);
    EXPECT_EQ(IdxErrorCode(), kErrLock);
    // Reading goes on beside the other reader.
    EXPECT_EQ(IdxLock(c, kLockRead), 1);
    EXPECT_EQ(IdxUnlock(c, kLockRead), 1);
  }
  Release(child);
  EXPECT_EQ(IdxLock(c, kLockWrite), 1);
  EXPECT_EQ(IdxUnlock(c, kLockWrite), 1);
}

TEST_F(TwoProcessTest, HeldWriteLockKeepsReadersAndNewOpenersOut) {
  // Opened before the child takes its lock, because an open needs a read byte for the header and
  // would fail afterwards, as the later IdxOpen shows.
  IndexCursor* c = OpenShared();
  ChildProcess child = StartChild({"hold-write"});
  ASSERT_TRUE(WaitForFile(dir.Path("ready"), kChildTimeoutMs));
  {
    FaultOpsGuard faults;
    UseVirtualTime();
    EXPECT_EQ(IdxLock(c, kLockRead), kLockConflict);
    EXPECT_EQ(VirtualSleptMs(), int64_t{kLockAttempts} * kLockDelayMs);
    EXPECT_EQ(ReloadHeader(c->file), -1);
    EXPECT_EQ(IdxErrorClass(), kClsReload);
    EXPECT_EQ(ReleaseOperationLocks(c->file), 1);
    // With the last cursor closed the file is no longer open in this process, so the IdxOpen that
    // follows has to read the header from disk and meets the child's lock.
    ASSERT_EQ(IdxClose(c), 1);
    EXPECT_EQ(IdxOpen(path.c_str(), nullptr, 1, 0), nullptr);  // its header cannot be read
    EXPECT_EQ(IdxErrorClass(), kClsReadHeader);
    EXPECT_EQ(IdxErrorCode(), kErrLock);
  }
  Release(child);
  EXPECT_NE(OpenShared(), nullptr);
}

}  // namespace
