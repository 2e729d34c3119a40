// Engine start and stop, the registry every handle is checked against, and
// the shutdown that closes what is still open.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support/fault_ops.h"

namespace {

class StateTest : public EngineTest {};

TEST_F(StateTest, SecondStartFailsAndChangesNothing) {
  ASSERT_EQ(TblInit(20, 1024), 1);
  EXPECT_EQ(TblLastError(), 0);
  EXPECT_EQ(IdxPageSize(), 1024);
  EXPECT_EQ(TblInit(16, 512), -1);
  EXPECT_EQ(TblLastError(), kTblErrStarted);
  EXPECT_EQ(IdxPageSize(), 1024) << "the running engine is left as it was";

  // The engine still works with its first values: a 1024-byte index file.
  TableHandle* t = CreateTable("t", {"Name"}, 1024);
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(IdxFilePageSize(t->indexPath), 1024);
}

TEST_F(StateTest, OpenAndCreateStartTheEngineWithItsDefaults) {
  EXPECT_EQ(IdxPageSize(), 0);
  TableHandle* t = CreateTable("t", {"Name"});
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(IdxPageSize(), kTblDefaultPageSize);
  EXPECT_NE(tblScratch, nullptr);
  EXPECT_EQ(tblScratchSize, kTblDefaultPageSize);

  // After a shutdown an open starts it again, with the same values.
  ASSERT_EQ(TblShutdown(), 1);
  EXPECT_EQ(IdxPageSize(), 0);
  EXPECT_EQ(tblScratch, nullptr);
  const std::string path = TablePathOf("t");
  t = TblOpen(path.c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(IdxPageSize(), kTblDefaultPageSize);
}

TEST_F(StateTest, ShutdownClosesEveryTable) {
  EXPECT_EQ(TblShutdown(), 1) << "nothing open, nothing started";
  EXPECT_EQ(TblLastError(), 0);

  TableHandle* a = CreateTable("a", {"Name"});
  TableHandle* b = CreateTable("b", {"Name", "Age,I"});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TblShutdown(), 1);
  EXPECT_EQ(tblOpenTables, nullptr);
  EXPECT_EQ(IdxPageSize(), 0);

  // Both were closed for real: they open again.
  for (const char* name : {"a", "b"}) {
    const std::string path = TablePathOf(name);
    TableHandle* t = TblOpen(path.c_str(), 0, 0);
    EXPECT_NE(t, nullptr) << name << ": " << TblLastError();
  }
}

TEST_F(StateTest, ShutdownGoesOnAfterAFailedCloseAndReportsIt) {
  TableHandle* a = CreateTable("a", {"Name"});
  TableHandle* b = CreateTable("b", {"Name"});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  {
    // The first flush the shutdown makes is the data-file flush of the table
    // it closes first (nothing of the index files is dirty).
    FaultOpsGuard faults;
    FailNthCall(OpsSlot::flush, 1);
    EXPECT_EQ(TblShutdown(), -1);
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
  }
  EXPECT_EQ(tblOpenTables, nullptr) << "the failed table left the registry as well";
  EXPECT_EQ(IdxPageSize(), 0);
}

// Every operation that takes a table checks it against the registry.
TEST_F(StateTest, ClosedOrUnknownHandlesAreRefused) {
  TableHandle* t = CreateTable("t", {"Name", "Pic,B:8"});
  ASSERT_NE(t, nullptr);
  TableHandle* other = CreateTable("other", {"Name"});
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(TblClose(t), 1);
  TableHandle stranger = {};

  struct Case {
    const char* name;
    std::function<bool(TableHandle*)> failed;
  };
  int32_t id = 0;
  const Case cases[] = {
      {"TblFieldNames", [](TableHandle* h) { return TblFieldNames(h) == nullptr; }},
      {"TblFieldCount", [](TableHandle* h) { return TblFieldCount(h) == -1; }},
      {"TblFieldType", [](TableHandle* h) { return TblFieldType(h, 0) == -1; }},
      {"TblFieldLength", [](TableHandle* h) { return TblFieldLength(h, 1) == -1; }},
      {"TblFileName", [](TableHandle* h) { return TblFileName(h) == nullptr; }},
      {"TblFlush", [](TableHandle* h) { return TblFlush(h) == -1; }},
      {"TblClose", [](TableHandle* h) { return TblClose(h) == -1; }},
      {"TblUnlockRecord", [](TableHandle* h) { return TblUnlockRecord(h, 1) == -1; }},
      {"TblLockRecord", [&](TableHandle* h) { return TblLockRecord(h, nullptr, &id) == -1; }},
  };
  for (TableHandle* handle : {t, &stranger, static_cast<TableHandle*>(nullptr)}) {
    for (const Case& c : cases) {
      TblSetError(0);
      EXPECT_TRUE(c.failed(handle)) << c.name;
      EXPECT_EQ(TblLastError(), kTblErrNotOpen) << c.name;
    }
  }
  // The open table is unharmed.
  EXPECT_EQ(TblFieldCount(other), 1);
}

TEST_F(StateTest, IndexOfAnotherTableIsRefused) {
  TableHandle* a = CreateTable("a", {"Name"});
  TableHandle* b = CreateTable("b", {"Name"});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->indexes, nullptr);
  int32_t id = 0;
  EXPECT_EQ(TblLockRecord(a, b->indexes, &id), -1);
  EXPECT_EQ(TblLastError(), kTblErrForeignIndex);
  EXPECT_TRUE(TblCheckIndex(a, a->indexes));
  EXPECT_FALSE(TblCheckIndex(a, nullptr));
  EXPECT_EQ(TblLastError(), kTblErrForeignIndex);
}

TEST_F(StateTest, TheTableClassSetsItsOwnCodes) {
  TblSetError(36);
  EXPECT_EQ(TblLastError(), 36);
  // Operations clear it on entry and leave it so on success.
  TableHandle* t = CreateTable("t", {"Name"});
  ASSERT_NE(t, nullptr);
  TblSetError(36);
  EXPECT_EQ(TblFieldCount(t), 1);
  EXPECT_EQ(TblLastError(), 0);
}

}  // namespace
