// Locks within one process: the table lock's bits over the index file's
// lock, record locks by id on a shared table (checked from a second handle
// on the data file), moving locks with a record, the close releasing them,
// and an exclusive table that locks nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "keyfile/idx_file.h"
#include "test_support/fault_ops.h"

namespace {

class LockTest : public EngineTest {
 protected:
  // A table of three records "a", "b", "c" with the index "ByName", closed
  // again and opened with the given sharing: t, byName and dataPath.
  void OpenThreeRecords(int32_t shared) {
    TableHandle* created = CreateTable("t", {"Name", "N,I"});
    ASSERT_NE(created, nullptr);
    EXPECT_NE(CreateIndex(created, "ByName", {"Name"}), nullptr) << TblLastError();
    int16_t n = 0;
    for (const char* name : {"a", "b", "c"}) {
      RecordValues v;
      v.Text(name).Int16(n++);
      EXPECT_EQ(Insert(created, v), 1) << TblLastError();
    }
    EXPECT_EQ(TblClose(created), 1);
    const std::string path = TablePathOf("t");
    t = TblOpen(path.c_str(), shared, 0);
    ASSERT_NE(t, nullptr) << TblLastError();
    EXPECT_EQ(TblLastError(), 0);
    byName = TblFindIndex(t, "ByName");
    ASSERT_NE(byName, nullptr);
    dataPath = DataPathOf(t);
  }

  // Positions the index on the record named `name`; its position.
  static int32_t SeekTo(TableHandle* t, TableIndex* index, const char* name) {
    const void* key[2] = {name, nullptr};
    EXPECT_EQ(TblSeek(t, index, key), 2) << name;
    int32_t position = 0;
    EXPECT_EQ(IdxCurrent(index->cursor, &position), 1);
    return position;
  }

  // True when another handle on the data file can lock the slot length at
  // the position (and it then lets it go again).
  static bool FreeForOthers(const std::string& dataPath, int32_t position) {
    const FileOps& ops = FileOpsDefaults();
    const FileHandle other = ops.open(dataPath.c_str(), kAccessReadWrite, 1);
    EXPECT_NE(other, kInvalidFileHandle);
    if (other == kInvalidFileHandle) return false;
    const bool locked =
        PlatformTryLock(other, static_cast<uint32_t>(position), kSlotLengthSize) == kOpsSuccess;
    if (locked) {
      EXPECT_EQ(ops.unlock(other, static_cast<uint32_t>(position), kSlotLengthSize), 1);
    }
    ops.close(other);
    return locked;
  }

  TableHandle* t = nullptr;
  TableIndex* byName = nullptr;
  std::string dataPath;
};

TEST_F(LockTest, TwoIdsOnOneRecordHoldItUntilBothAreReleased) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  const int32_t b = SeekTo(t, byName, "b");
  ASSERT_TRUE(FreeForOthers(dataPath, b));

  int32_t first = 0;
  int32_t second = 0;
  ASSERT_EQ(TblLockRecord(t, byName, &first), 1) << TblLastError();
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(FreeForOthers(dataPath, b));
  ASSERT_EQ(TblLockRecord(t, byName, &second), 1) << TblLastError();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(t->lockBits, 0) << "the read lock of the operation is given back";

  EXPECT_EQ(TblUnlockRecord(t, first), 1);
  EXPECT_FALSE(FreeForOthers(dataPath, b)) << "id 2 still holds the record";
  EXPECT_EQ(TblUnlockRecord(t, second), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, b));

  // Another record is locked apart from the first.
  const int32_t c = SeekTo(t, byName, "c");
  ASSERT_EQ(TblLockRecord(t, byName, &first), 1);
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(FreeForOthers(dataPath, c));
  EXPECT_TRUE(FreeForOthers(dataPath, b));
  EXPECT_EQ(TblUnlockRecord(t, 1), 1);
}

TEST_F(LockTest, UnknownIdsAndUnpositionedIndexes) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));

  // Nothing locked yet: every id is unknown.
  for (int32_t id : {1, 2, 0, -1, 255}) {
    EXPECT_EQ(TblUnlockRecord(t, id), -1) << id;
    EXPECT_EQ(TblLastError(), kTblErrLockId) << id;
  }
  // A new index is not positioned; past the last record neither.
  int32_t id = -7;
  EXPECT_EQ(TblLockRecord(t, byName, &id), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoCurrent);
  const void* beyond[2] = {"zzz", nullptr};
  EXPECT_EQ(TblSeek(t, byName, beyond), 3);
  EXPECT_EQ(TblLockRecord(t, byName, &id), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoCurrent);
  EXPECT_EQ(id, -7);

  // Released twice: the second time the id is unknown.
  SeekTo(t, byName, "a");
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  ASSERT_EQ(id, 2);
  EXPECT_EQ(TblUnlockRecord(t, 2), 1);
  EXPECT_EQ(TblUnlockRecord(t, 2), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);
  EXPECT_EQ(TblUnlockRecord(t, 1), 1);
  EXPECT_EQ(TblUnlockRecord(t, 1), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);
}

// Further ids count up from the largest in use; after the largest 32-bit
// value the ids 2 to 255 are reused, and when all are in use the lock fails.
TEST_F(LockTest, LockIdsCountUpThenWrapToTwoTo255) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  const int32_t a = SeekTo(t, byName, "a");

  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) {
    int32_t id = 0;
    ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
  // A released id in the middle is not reused while larger ones are in use.
  ASSERT_EQ(TblUnlockRecord(t, 3), 1);
  int32_t id = 0;
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  EXPECT_EQ(id, 5);
  // Slot 1 is reused as soon as it is free.
  ASSERT_EQ(TblUnlockRecord(t, 1), 1);
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  EXPECT_EQ(id, 1);

  // Ids 2, 4 and 5 are in use; make 5 the largest value there is.
  t->recordLocks.more->id = 0x7FFFFFFF;
  std::vector<int32_t> wrapped;
  for (;;) {
    const int32_t r = TblLockRecord(t, byName, &id);
    if (r != 1) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(TblLastError(), kTblErrNoLockId);
      break;
    }
    wrapped.push_back(id);
    ASSERT_LT(wrapped.size(), 300u);
  }
  // 2 and 4 stay in use; 5 became the largest value.
  std::vector<int32_t> expected = {3};
  for (int32_t i = 5; i <= 255; ++i) expected.push_back(i);
  EXPECT_EQ(wrapped, expected);
  EXPECT_FALSE(FreeForOthers(dataPath, a));

  // The close releases every one of them.
  ASSERT_EQ(TblClose(t), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, a));
}

TEST_F(LockTest, CloseReleasesEveryRecordLock) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  TableIndex* physical = TblFindIndex(t, kPhysicalIndexName);
  ASSERT_NE(physical, nullptr);
  int32_t id = 0;
  const int32_t a = SeekTo(t, byName, "a");
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  const int32_t c = SeekTo(t, byName, "c");
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  // The physical walk keeps its current record ("a", already locked by id 1).
  ASSERT_EQ(TblFirst(t, physical), 1);
  EXPECT_EQ(t->currentPos, a);
  for (int32_t p : {a, c}) EXPECT_FALSE(FreeForOthers(dataPath, p));

  ASSERT_EQ(TblClose(t), 1) << TblLastError();
  for (int32_t p : {a, c}) EXPECT_TRUE(FreeForOthers(dataPath, p));
}

// Through the Physical Index the current record is already locked by the
// walk; a lock id keeps it locked when the walk moves on.
TEST_F(LockTest, PhysicalIndexLockOutlivesTheWalksOwnLock) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  TableIndex* physical = TblFindIndex(t, kPhysicalIndexName);
  ASSERT_NE(physical, nullptr);
  ASSERT_EQ(TblFirst(t, physical), 1);
  const int32_t first = t->currentPos;
  EXPECT_FALSE(FreeForOthers(dataPath, first)) << "the walk keeps its record locked";
  int32_t id = 0;
  ASSERT_EQ(TblLockRecord(t, physical, &id), 1) << TblLastError();
  EXPECT_EQ(id, 1);
  ASSERT_EQ(TblNext(t, physical), 1);
  const int32_t second = t->currentPos;
  EXPECT_FALSE(FreeForOthers(dataPath, first)) << "lock id 1 still holds it";
  EXPECT_FALSE(FreeForOthers(dataPath, second));
  ASSERT_EQ(TblUnlockRecord(t, id), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, first));
  EXPECT_FALSE(FreeForOthers(dataPath, second)) << "the walk's own lock stays";
}

// A keyed index whose record was deleted through another index has no
// current record to lock.
TEST_F(LockTest, RecordDeletedUnderTheIndexCannotBeLocked) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  TableIndex* physical = TblFindIndex(t, kPhysicalIndexName);
  ASSERT_NE(physical, nullptr);
  const int32_t c = SeekTo(t, byName, "c");
  ASSERT_EQ(TblFirst(t, physical), 1);
  while (t->currentPos != c) ASSERT_EQ(TblNext(t, physical), 1);
  ASSERT_EQ(TblDelete(t, physical), 1) << TblLastError();
  int32_t id = -1;
  EXPECT_EQ(TblLockRecord(t, byName, &id), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoCurrent);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(t->recordLocks.firstPosition, 0);
}

TEST_F(LockTest, MovedRecordTakesItsLocksAlong) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  const int32_t a = SeekTo(t, byName, "a");
  const int32_t b = SeekTo(t, byName, "b");
  const int32_t c = SeekTo(t, byName, "c");
  int32_t id = 0;
  SeekTo(t, byName, "a");
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);

  ASSERT_EQ(MoveLocks(t, a, b), 1);
  EXPECT_EQ(t->recordLocks.firstPosition, b);
  EXPECT_EQ(t->recordLocks.more->position, b);
  EXPECT_TRUE(FreeForOthers(dataPath, a));
  EXPECT_FALSE(FreeForOthers(dataPath, b));

  // Nothing held at the old position: the new one is left as it was.
  ASSERT_EQ(MoveLocks(t, a, c), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, c));
  EXPECT_EQ(TblUnlockRecord(t, 1), 1);
  EXPECT_EQ(TblUnlockRecord(t, 2), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, b));
}

TEST_F(LockTest, HoldingARecordForOneOperation) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  const int32_t a = SeekTo(t, byName, "a");
  const int32_t b = SeekTo(t, byName, "b");

  bool taken = false;
  ASSERT_EQ(HoldRecord(t, a, &taken), 1);
  EXPECT_TRUE(taken);
  EXPECT_EQ(t->tempLockPos, a);
  EXPECT_FALSE(FreeForOthers(dataPath, a));
  ASSERT_EQ(ReleaseHeld(t), 1);
  EXPECT_EQ(t->tempLockPos, 0);
  EXPECT_TRUE(FreeForOthers(dataPath, a));

  // A position the caller holds by id is not locked a second time, and the
  // release leaves it locked.
  int32_t id = 0;
  ASSERT_EQ(TblLockRecord(t, byName, &id), 1);
  ASSERT_EQ(HoldRecord(t, b, &taken), 1);
  ASSERT_EQ(ReleaseHeld(t), 1);
  bool again = true;
  ASSERT_EQ(HoldRecord(t, b, &again), 1);
  EXPECT_FALSE(again);
  EXPECT_FALSE(FreeForOthers(dataPath, b));
  EXPECT_EQ(TblUnlockRecord(t, id), 1);
  EXPECT_TRUE(FreeForOthers(dataPath, b));
}

TEST_F(LockTest, TableLockBitsShareTheIndexFileLocks) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(1));
  IndexFile* file = t->catalogCursor->file;
  auto readHeld = [&] { return (file->lockFlags & kReadLockMask) == kReadLockHeld; };
  auto writeHeld = [&] { return (file->lockFlags & kWriteLockMask) == kWriteLockHeld; };

  ASSERT_EQ(LockTable(t, kTableReadOp), 1);
  EXPECT_TRUE(readHeld());
  ASSERT_EQ(LockTable(t, kTableReadHeld), 1);
  EXPECT_EQ(t->lockBits, kTableReadOp | kTableReadHeld);
  ASSERT_EQ(UnlockTable(t, kTableReadOp), 1);
  EXPECT_TRUE(readHeld()) << "bit 4 still holds the read lock";
  ASSERT_EQ(UnlockTable(t, kTableReadHeld), 1);
  EXPECT_FALSE(readHeld());
  EXPECT_EQ(t->lockBits, 0);
  EXPECT_EQ(UnlockTable(t, kTableReadHeld), 1) << "a bit not held is nothing to release";

  ASSERT_EQ(LockTable(t, kTableWriteOp), 1);
  EXPECT_TRUE(writeHeld());
  ASSERT_EQ(UnlockTable(t, kTableWriteOp), 1);
  EXPECT_FALSE(writeHeld());
  EXPECT_EQ(t->lockBits, 0);
}

TEST_F(LockTest, ExclusiveTableTakesNoLocks) {
  ASSERT_NO_FATAL_FAILURE(OpenThreeRecords(0));
  EXPECT_EQ(t->lockBits, kTableReadOp | kTableWriteOp);
  SeekTo(t, byName, "b");

  FaultOpsGuard faults;
  int32_t id = -5;
  EXPECT_EQ(TblLockRecord(t, byName, &id), 1);
  EXPECT_EQ(id, -5) << "no id is handed out";
  EXPECT_EQ(TblUnlockRecord(t, 99), 1);
  bool taken = true;
  EXPECT_EQ(HoldRecord(t, t->dataStart, &taken), 1);
  EXPECT_FALSE(taken);
  EXPECT_EQ(LockTable(t, kTableWriteOp), 1);
  EXPECT_EQ(UnlockTable(t, kTableWriteOp), 1);
  EXPECT_EQ(MoveLocks(t, t->dataStart, t->dataStart + 10), 1);
  EXPECT_EQ(CallCount(OpsSlot::lock), 0);
  EXPECT_EQ(CallCount(OpsSlot::unlock), 0);
  EXPECT_EQ(t->lockBits, kTableReadOp | kTableWriteOp);
}

}  // namespace
