// Tables as files: the two file names of a path, opening (twice, by another
// name, without the index file, damaged or missing), creating (replacing,
// refusing a page size, leaving nothing behind on failure), and closing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

// Besides results and TblLastError(), the tests look at two engine globals to see what a call left
// behind: tblOpenTables is null when no table is open, and idxCursors is null when nothing of an
// index file is open. TblLastError() belongs to the latest call, so it is checked before the next
// one is made.
class TableFileTest : public EngineTest {
 protected:
  std::string Path(const std::string& name) const { return TablePathOf(name); }

  // A table "t" with one record, closed again.
  void MakeTable(const std::string& name = "t") {
    TableHandle* t = CreateTable(name, {"Name", "N,I"});
    ASSERT_NE(t, nullptr) << TblLastError();
    RecordValues v;
    v.Text("kept").Int16(7);
    ASSERT_GT(WriteRecord(t, v.Get()), 0);
    // The tests open "t" themselves, and a table still open here would be refused with
    // kTblErrAlreadyOpen.
    ASSERT_EQ(TblClose(t), 1);
  }
};

TEST_F(TableFileTest, ExtensionTakesThePlaceOfThePathsOwn) {
  ASSERT_EQ(TblInit(16, 512), 1);
  const std::string root = FullPathOf(dir.Root()) + kPathSeparator;
  struct Case {
    std::string path;
    std::string data;
    std::string index;
  };
  const Case cases[] = {
      {root + "qm", root + "qm.db", root + "qm.idx"},
      {root + "qm.db", root + "qm.db", root + "qm.idx"},
      {root + "qm.txt", root + "qm.db", root + "qm.idx"},
      {root + "qm.", root + "qm.db", root + "qm.idx"},
      {root + "qm.a.b", root + "qm.a.db", root + "qm.a.idx"},
      // A dot in a folder's name is not an extension.
      {root + "a.b" + kPathSeparator + "qm", root + "a.b" + kPathSeparator + "qm.db", root + "a.b" + kPathSeparator + "qm.idx"},
      {root + "x" + kPathSeparator + ".." + kPathSeparator + "qm", root + "qm.db", root + "qm.idx"},
  };
  for (const Case& c : cases) {
    char out[kFullPathSize];
    ASSERT_EQ(TablePath(c.path.c_str(), ".db", out), 1) << c.path;
    EXPECT_EQ(std::string(out), c.data) << c.path;
    ASSERT_EQ(TablePath(c.path.c_str(), ".idx", out), 1) << c.path;
    EXPECT_EQ(std::string(out), c.index) << c.path;
  }
#ifndef _WIN32
  // The first character is never taken for the dot of an extension.
  char out[kFullPathSize];
  ASSERT_EQ(TablePath("/.qm", ".db", out), 1);
  EXPECT_STREQ(out, "/.db");
  ASSERT_EQ(TablePath("/qm", ".db", out), 1);
  EXPECT_STREQ(out, "/qm.db");
#endif
}

TEST_F(TableFileTest, PathsThatCannotBeMadeFullFailWith16) {
  ASSERT_EQ(TblInit(16, 512), 1);
  const std::string root = FullPathOf(dir.Root()) + kPathSeparator;
  char out[kFullPathSize];
  // Full path of 256 characters: with ".db" 259 fit, with ".idx" 260 do not.
  const std::string fits = root + std::string(256 - root.size(), 'n');
  ASSERT_EQ(TablePath(fits.c_str(), ".db", out), 1);
  EXPECT_EQ(std::string(out).size(), 259u);
  EXPECT_EQ(TablePath(fits.c_str(), ".idx", out), -1);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);
  EXPECT_EQ(out[0], '\0');
  const std::string tooLong = root + std::string(300, 'n');
  EXPECT_EQ(TablePath(tooLong.c_str(), ".db", out), -1);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);
  EXPECT_EQ(TablePath("", ".db", out), -1);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);

  // Open and create refuse such paths, and create makes no file.
  const SpecList specs{"Name"};
  EXPECT_EQ(TblCreate(fits.c_str(), 0, specs.Get()), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);
  EXPECT_FALSE(PathExists(fits + ".db"));
  EXPECT_EQ(TblOpen(tooLong.c_str(), 0, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);
  EXPECT_EQ(TblOpen(nullptr, 0, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrNullArgument);
  EXPECT_EQ(TblCreate(Path("t").c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrNullArgument);
  EXPECT_EQ(tblOpenTables, nullptr);
}

TEST_F(TableFileTest, ATableIsOpenOncePerProcess) {
  MakeTable();
  TableHandle* t = TblOpen(Path("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(TblLastError(), 0);
  // The same data file by any name: the same table.
  for (const std::string& name : {Path("t"), Path("t.db"), Path("t.idx"), Path("t.other"),
                                  dir.Root() + kPathSeparator + "x" + kPathSeparator + ".." + kPathSeparator + "t"}) {
    EXPECT_EQ(TblOpen(name.c_str(), 1, 1), nullptr) << name;
    EXPECT_EQ(TblLastError(), kTblErrAlreadyOpen) << name;
    EXPECT_EQ(TblCreate(name.c_str(), 0, SpecList{"X"}.Get()), nullptr) << name;
    EXPECT_EQ(TblLastError(), kTblErrAlreadyOpen) << name;
  }
  EXPECT_EQ(DataPathOf(t), FullPathOf(Path("t.db")));
  EXPECT_EQ(std::string(t->indexPath), FullPathOf(Path("t.idx")));
  ASSERT_EQ(TblClose(t), 1);
  // After the close it opens again, by either name.
  t = TblOpen(Path("t.db").c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(DataPathOf(t), FullPathOf(Path("t.db")));
}

TEST_F(TableFileTest, OpenSetsUpTheHandle) {
  MakeTable();
  for (int32_t shared : {0, 1}) {
    for (int32_t readOnly : {0, 1}) {
      TableHandle* t = TblOpen(Path("t").c_str(), shared, readOnly);
      ASSERT_NE(t, nullptr) << TblLastError();
      EXPECT_EQ(t->shared, shared);
      EXPECT_EQ(t->readOnly, readOnly);
      // An unshared table starts with both operation bits set, even when it is read-only; a shared
      // one starts with none.
      EXPECT_EQ(t->lockBits, shared != 0 ? 0 : (kTableReadOp | kTableWriteOp));
      EXPECT_NE(t->catalogCursor, nullptr);
      EXPECT_NE(t->spaceCursor, nullptr);
      EXPECT_EQ(t->recordLocks.firstId, 1);
      EXPECT_EQ(t->recordLocks.firstPosition, 0);
      EXPECT_EQ(t->currentPos, 0);
      EXPECT_EQ(t->tempLockPos, 0);
      ASSERT_NE(TblFindIndex(t, kPhysicalIndexName), nullptr);
      EXPECT_EQ(TblClose(t), 1) << shared << readOnly << ": " << TblLastError();
    }
  }
}

TEST_F(TableFileTest, MissingOrUnusableIndexFileLeavesThePhysicalIndexAlone) {
  struct Case {
    const char* what;
    std::vector<uint8_t> indexBytes;  // empty: no index file
  };
  const Case cases[] = {
      {"no index file", {}},
      {"an index file of garbage", std::vector<uint8_t>(512, 0x5A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a newly made table, because the case before it left the index file removed
    // or overwritten.
    MakeTable();
    if (c.indexBytes.empty()) {
      ASSERT_EQ(std::remove(Path("t.idx").c_str()), 0);
    } else {
      ASSERT_TRUE(WriteFileBytes(Path("t.idx"), c.indexBytes));
    }
    TableHandle* t = TblOpen(Path("t").c_str(), 0, 0);
    ASSERT_NE(t, nullptr) << TblLastError();
    // The open succeeds and still sets an error code, so here a non-null handle does not mean that
    // TblLastError() is 0.
    EXPECT_EQ(TblLastError(), kTblErrNoIndexFile);
    EXPECT_EQ(t->indexPath, nullptr);
    EXPECT_EQ(t->catalogCursor, nullptr);
    EXPECT_EQ(t->spaceCursor, nullptr);
    ASSERT_EQ(t->indexCount, 1);
    ASSERT_NE(t->indexes, nullptr);
    EXPECT_EQ(t->indexes->next, nullptr);
    EXPECT_EQ(t->indexes->number, 0);
    EXPECT_STREQ(t->indexes->name, kPhysicalIndexName);
    EXPECT_EQ(t->indexes->fieldCount, 2);
    EXPECT_EQ(idxCursors, nullptr) << "nothing of the index file stays open";

    // The records are still there in physical order.
    EXPECT_EQ(TblFirst(t, t->indexes), 1);
    // The table's one record lies directly at the start of the data area.
    EXPECT_EQ(t->currentPos, t->dataStart);
    EXPECT_EQ(TblClose(t), 1) << TblLastError();
  }
}

TEST_F(TableFileTest, OpenFailuresLeaveNothingOpen) {
  ASSERT_EQ(TblInit(16, 512), 1);
  EXPECT_EQ(TblOpen(Path("missing").c_str(), 0, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrDataOpen);
  EXPECT_EQ(tblOpenTables, nullptr);

  MakeTable();
  FaultOpsGuard faults;
  FailNthCall(OpsSlot::open, 1);
  EXPECT_EQ(TblOpen(Path("t").c_str(), 0, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrDataOpen);
  EXPECT_EQ(tblOpenTables, nullptr);
  EXPECT_EQ(idxCursors, nullptr);
  // The data file is not left open: an exclusive open still succeeds.
  ResetCallCounts();
  FailNthReadAt(1);
  EXPECT_EQ(TblOpen(Path("t").c_str(), 0, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrDataIo);
  // The count was reset after the first failed open, so this one close belongs to the open whose
  // read failed.
  EXPECT_EQ(CallCount(OpsSlot::close), 1) << "the data file is closed again";
  // No new fault is set after this reset, and the next open must succeed, so the test relies on
  // the reset to disarm the read fault as well as to clear the counts.
  ResetCallCounts();
  TableHandle* t = TblOpen(Path("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
}

TEST_F(TableFileTest, CreateReplacesAnExistingTable) {
  MakeTable();
  TableHandle* t = CreateTable("t", {"Other", "Fields,L"});
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(TblFieldCount(t), 2);
  EXPECT_STREQ(TblFieldNames(t)[0], "Other");
  // Records begin at dataStart, so a file of exactly that size holds none.
  EXPECT_EQ(ReadDataBytes(t).size(), static_cast<size_t>(t->dataStart)) << "no records";
  EXPECT_EQ(t->shared, 0);
  EXPECT_EQ(t->readOnly, 0);
  // Its index file holds the Physical Index's definition alone.
  EXPECT_EQ(t->indexCount, 1);
  EXPECT_TRUE(ReadSpaceEntries(t).bySize.empty());
}

// A create refused for its arguments touches no file: none is made, and an
// existing table of that name keeps both its files.
TEST_F(TableFileTest, RefusedCreateTouchesNoFile) {
  ASSERT_EQ(TblInit(16, 512), 1);
  // A schema longer than the header's 16-bit length can tell.
  std::vector<std::string> longSchema(2, std::string(20000, 'F'));
  longSchema[1][0] = 'G';
  const SpecList longSpecs(longSchema);
  const SpecList specs{"Name"};
  struct Case {
    const char* what;
    int32_t pageSize;
    const char* const* fieldSpecs;
    int32_t error;
  };
  const Case cases[] = {
      {"page size above the engine's", 1024, specs.Get(), kTblErrPageSize},
      {"schema too long for the header", 0, longSpecs.Get(), kTblErrRecordTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TblCreate(Path("new").c_str(), c.pageSize, c.fieldSpecs), nullptr);
    EXPECT_EQ(TblLastError(), c.error);
    EXPECT_FALSE(PathExists(Path("new.db")));
    EXPECT_FALSE(PathExists(Path("new.idx")));

    MakeTable();
    const std::vector<uint8_t> data = ReadFileBytes(Path("t.db"));
    const std::vector<uint8_t> index = ReadFileBytes(Path("t.idx"));
    EXPECT_EQ(TblCreate(Path("t").c_str(), c.pageSize, c.fieldSpecs), nullptr);
    EXPECT_EQ(TblLastError(), c.error);
    EXPECT_EQ(ReadFileBytes(Path("t.db")), data);
    EXPECT_EQ(ReadFileBytes(Path("t.idx")), index);
    TableHandle* t = TblOpen(Path("t").c_str(), 0, 0);
    ASSERT_NE(t, nullptr) << TblLastError();
    EXPECT_EQ(t->indexCount, 1) << "its index file still opens";
    EXPECT_EQ(TblClose(t), 1);
  }

  // Smaller pages than the engine's are fine.
  TableHandle* t = TblCreate(Path("small").c_str(), 256, specs.Get());
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(IdxFilePageSize(t->indexPath), 256);
}

// Every file operation of a create failed in turn: either the create
// succeeds regardless (a table comes back) or it fails and leaves neither
// file behind.
TEST_F(TableFileTest, FailedCreateLeavesNoFiles) {
  ASSERT_EQ(TblInit(16, 512), 1);
  const SpecList specs{"Path", "Remark"};
  const OpsSlot slots[] = {OpsSlot::create, OpsSlot::writeAt, OpsSlot::writeBlock,
                           OpsSlot::readAt, OpsSlot::readBlock, OpsSlot::flush,
                           OpsSlot::open,   OpsSlot::getSize};
  int failures = 0;
  for (OpsSlot slot : slots) {
    // The limit of 50 is only a backstop; the break at the end normally stops the loop. If a
    // create makes two calls of a slot, passes 1 and 2 hit them, and pass 3 counts 2 calls, fewer
    // than 3, and ends the slot.
    for (int32_t nth = 1; nth < 50; ++nth) {
      SCOPED_TRACE("slot " + std::to_string(static_cast<int>(slot)) + " call " +
                   std::to_string(nth));
      TableHandle* t = nullptr;
      int32_t calls = 0;
      {
        FaultOpsGuard faults;
        FailNthCall(slot, nth);
        t = TblCreate(Path("t").c_str(), 0, specs.Get());
        // The count is taken inside the guard's scope, which ends before the close below, so that
        // the close is not part of the faulted run.
        calls = CallCount(slot);
      }
      if (t == nullptr) {
        ++failures;
        EXPECT_NE(TblLastError(), 0);
        EXPECT_FALSE(PathExists(Path("t.db")));
        EXPECT_FALSE(PathExists(Path("t.idx")));
        EXPECT_EQ(tblOpenTables, nullptr);
      } else {
        EXPECT_EQ(TblClose(t), 1) << TblLastError();
      }
      EXPECT_EQ(idxCursors, nullptr);
      if (calls < nth) break;  // the fault was never reached
    }
  }
  // Without this floor the loop would also pass if no fault ever took effect.
  EXPECT_GT(failures, 5);
  // The known ones: the data file, then the index file, could not be created.
  {
    FaultOpsGuard faults;
    FailNthCall(OpsSlot::create, 1);
    EXPECT_EQ(TblCreate(Path("t").c_str(), 0, specs.Get()), nullptr);
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
    ResetCallCounts();
    // By the second create call the data file already exists, so the failing create has to remove
    // it again.
    FailNthCall(OpsSlot::create, 2);
    EXPECT_EQ(TblCreate(Path("t").c_str(), 0, specs.Get()), nullptr);
    EXPECT_EQ(TblLastError(), kTblErrIndexFile);
    EXPECT_FALSE(PathExists(Path("t.db")));
  }
}

TEST_F(TableFileTest, CloseGoesOnAfterAFailureAndFreesTheHandle) {
  MakeTable();
  TableHandle* t = TblOpen(Path("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  {
    FaultOpsGuard faults;
    FailNthCall(OpsSlot::flush, 1);  // the data file's
    EXPECT_EQ(TblClose(t), -1);
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
    EXPECT_EQ(CallCount(OpsSlot::close), 2) << "both files were closed";
  }
  EXPECT_EQ(tblOpenTables, nullptr);
  EXPECT_EQ(idxCursors, nullptr);
  // The list of open tables is empty now, so the old pointer must be turned away as not open.
  EXPECT_EQ(TblFieldCount(t), -1);
  EXPECT_EQ(TblLastError(), kTblErrNotOpen);
  t = TblOpen(Path("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  EXPECT_EQ(TblClose(t), 1);
}

TEST_F(TableFileTest, FlushWritesBothFiles) {
  MakeTable();
  for (int32_t readOnly : {0, 1}) {
    TableHandle* t = TblOpen(Path("t").c_str(), 0, readOnly);
    ASSERT_NE(t, nullptr);
    FaultOpsGuard faults;
    EXPECT_EQ(TblFlush(t), 1) << TblLastError();
    // A read-only table has nothing to write back.
    EXPECT_EQ(CallCount(OpsSlot::flush), readOnly != 0 ? 0 : 1);
    ResetCallCounts();
    FailNthCall(OpsSlot::flush, 1);
    // The read-only table makes no flush call, so the armed fault is not reached and the result
    // stays 1.
    EXPECT_EQ(TblFlush(t), readOnly != 0 ? 1 : -1);
    if (readOnly == 0) {
      EXPECT_EQ(TblLastError(), kTblErrDataIo);
    }
    // Closing a writable table flushes too, so a fault left armed could make the close fail.
    ResetCallCounts();
    EXPECT_EQ(TblClose(t), 1) << TblLastError();
  }
}

}  // namespace
