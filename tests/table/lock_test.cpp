// The record lock DbTable holds: taken by Read(1) on a shared table, given
// up by the operations that begin or end with it, busy when another process
// holds it (natively and under Wine, with a child process).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "table/db_table.h"
#include "table_fixture.h"
#include "test_support/child_process.h"

namespace {

class DbTableLockTest : public TableTest {
 protected:
  // True when the engine still had a record-lock slot with this id (which
  // this call then releases).
  static bool EngineHeldLockId(DbTable& db, int32_t id) {
    return TblUnlockRecord(db.Handle(), id) == 1;
  }
  // Finds the record with this path and reads it with the read mode.
  static void ReadByPath(DbTable& db, const char* path, int32_t mode) {
    ASSERT_EQ(db.SetField(kPathField, path), 1);
    ASSERT_EQ(db.Seek(), 2);
    ASSERT_EQ(db.Read(mode), 1);
  }
};

TEST_F(DbTableLockTest, RecordLockedByAnotherProcessIsBusyAndBuffersStay) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "one"}, {"C:\\b", "two"}}), 1);
  ChildProcess child =
      Start(ChildExe("table_child"), {"hold", TablePathOf("t"), dir.Root(), "C:\\b"});
  ASSERT_TRUE(child.Running());
  ASSERT_TRUE(WaitForFile(dir.Path("ready"), kChildTimeoutMs));

  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbShared), 1);
  ASSERT_EQ(db.SetField(kPathField, "c:\\B"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.SetField(kRemarkField, "mine, not the record's"), 1);
  const int32_t pathSize = db.BufferSize(kPathField);
  const int32_t remarkSize = db.BufferSize(kRemarkField);

  EXPECT_EQ(db.Read(kDbReadLock), -4);
  EXPECT_EQ(db.LastError(), 0);
  EXPECT_EQ(db.HeldLockId(), 0);
  EXPECT_EQ(FieldText(db, kPathField), "c:\\B");
  EXPECT_EQ(FieldText(db, kRemarkField), "mine, not the record's");
  EXPECT_EQ(db.BufferSize(kPathField), pathSize);
  EXPECT_EQ(db.BufferSize(kRemarkField), remarkSize);

  // Another record is free to lock meanwhile.
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\a", kDbReadLock));
  EXPECT_NE(db.HeldLockId(), 0);
  EXPECT_EQ(FieldText(db, kRemarkField), "one");
  ASSERT_EQ(db.ReleaseLock(), 1);

  ASSERT_TRUE(TouchFile(dir.Path("release")));
  EXPECT_EQ(Wait(child, kChildTimeoutMs), 0);

  // Released by its holder: this process gets it.
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\b", kDbReadLock));
  EXPECT_NE(db.HeldLockId(), 0);
  EXPECT_EQ(FieldText(db, kRemarkField), "two");
}

TEST_F(DbTableLockTest, DeleteGivesTheLockBackSoAnotherProcessCanReuseTheSlot) {
  // Remarks of equal length: the other process's record fits the freed slot.
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "0123456789"}, {"C:\\b", "x"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbShared), 1);
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\a", kDbReadLock));
  const int32_t id = db.HeldLockId();
  ASSERT_NE(id, 0);
  ASSERT_EQ(db.Delete(), 1);
  EXPECT_EQ(db.HeldLockId(), 0);

  ChildProcess child =
      Start(ChildExe("table_child"), {"insert", TablePathOf("t"), "C:\\n", "9876543210"});
  ASSERT_TRUE(child.Running());
  EXPECT_EQ(Wait(child, kChildTimeoutMs), 0);
  // Only now: a release here would hide a lock the delete kept.
  EXPECT_EQ(TblUnlockRecord(db.Handle(), id), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);

  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\N", 0));
  EXPECT_EQ(FieldText(db, kRemarkField), "9876543210");
}

// The child process takes the record's lock and gives it back; 0 when it
// could (within the lock retry), else the step it failed at.
int HoldInAnotherProcess(const TempDir& dir, const std::string& table, const std::string& path) {
  std::remove(dir.Path("ready").c_str());
  std::remove(dir.Path("release").c_str());
  ChildProcess child = Start(ChildExe("table_child"), {"hold", table, dir.Root(), path});
  if (!child.Running()) return kChildExecFailed;
  if (WaitForFile(dir.Path("ready"), kChildTimeoutMs)) TouchFile(dir.Path("release"));
  return Wait(child, kChildTimeoutMs);
}

TEST_F(DbTableLockTest, LockGivenUpByUpdateOrCloseIsFreeForAnotherProcess) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbShared), 1);

  // An update that moves the record: the lock moves along and is given up.
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\a", kDbReadLock));
  ASSERT_EQ(db.SetField(kRemarkField, "a remark long enough to move the record"), 1);
  ASSERT_EQ(db.Update(), 1);
  EXPECT_EQ(HoldInAnotherProcess(dir, TablePathOf("t"), "C:\\a"), 0);

  // A lock still held when the table is closed.
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\b", kDbReadLock));
  ASSERT_NE(db.HeldLockId(), 0);
  ASSERT_EQ(db.Close(), 1);
  EXPECT_EQ(db.HeldLockId(), 0);
  EXPECT_EQ(HoldInAnotherProcess(dir, TablePathOf("t"), "C:\\b"), 0);
}

TEST_F(DbTableLockTest, ReadLocksOnceAndUpdateGivesTheLockUpAfterTheRewrite) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbShared), 1);
  ASSERT_NO_FATAL_FAILURE(ReadByPath(db, "C:\\a", kDbReadLock));
  const int32_t id = db.HeldLockId();
  ASSERT_EQ(id, 1);
  // A second locking read while the lock is held takes no second lock.
  ASSERT_EQ(db.Read(kDbReadLock), 1);
  EXPECT_EQ(db.HeldLockId(), id);
  EXPECT_EQ(TblUnlockRecord(db.Handle(), id + 1), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);

  ASSERT_EQ(db.SetField(kRemarkField, "a remark long enough to move the record"), 1);
  ASSERT_EQ(db.Update(), 1);
  EXPECT_EQ(db.HeldLockId(), 0);
  EXPECT_EQ(TblUnlockRecord(db.Handle(), id), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);
}

TEST_F(DbTableLockTest, NavigationAndInsertReleaseTheLockFirst) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}, {"C:\\c", "3"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbShared), 1);
  struct Case {
    const char* what;
    std::function<int32_t()> run;
    int32_t result;
  };
  const Case cases[] = {
      {"Seek", [&] { return db.Seek(); }, 2},
      {"FindRecord", [&] { return db.FindRecord(); }, 2},
      {"First", [&] { return db.First(); }, 1},
      {"Next", [&] { return db.Next(); }, 1},
      {"ReleaseLock", [&] { return db.ReleaseLock(); }, 1},
      {"Insert",
       [&] {
         db.SetField(kPathField, "C:\\new");
         return db.Insert();
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(db.SetField(kPathField, "C:\\a"), 1);
    ASSERT_EQ(db.SetField(kRemarkField, "1"), 1);
    ASSERT_EQ(db.Seek(), 2);
    ASSERT_EQ(db.Read(kDbReadLock), 1);
    const int32_t id = db.HeldLockId();
    ASSERT_NE(id, 0);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(db.HeldLockId(), 0);
    EXPECT_FALSE(EngineHeldLockId(db, id));
  }
}

TEST_F(DbTableLockTest, ExclusiveTableTakesNoRecordLock) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.First(), 1);
  EXPECT_EQ(db.Read(kDbReadLock), 1);
  EXPECT_EQ(db.HeldLockId(), 0);
  EXPECT_EQ(FieldText(db, kRemarkField), "1");
}

}  // namespace
