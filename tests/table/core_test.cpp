// DbTable core: the engine start, opening, creating and closing, the default
// index, adding an index, field lookup by name and the error record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "keyfile/keyfile.h"
#include "storage/storage.h"
#include "table/db_table.h"
#include "table_fixture.h"
#include "test_support/fault_ops.h"

namespace {

// Runs DbTable against real table files that the fixture's helpers build in a temporary folder,
// and checks both what calls return and what they record. In these tests 1 means success and -1 a
// failure whose code is then read from LastError, so the order of checks matters: a later call may
// replace the code. The engine and its message sink belong to the whole process, and the first
// tests rely on no engine running when they begin. Disk failures come from a FaultOpsGuard held in
// a narrow scope, so the calls after it run on the real slots again.
class DbTableCoreTest : public TableTest {};

TEST_F(DbTableCoreTest, OpenStartsTheEngineWithSixteenPagesOfFiveHundredTwelveBytes) {
  ASSERT_EQ(IdxPageSize(), 0);
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  // Stops the engine used to make the table, so that the page size read below comes from the start
  // done by Open.
  ASSERT_EQ(TblShutdown(), 1);

  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  EXPECT_EQ(IdxPageSize(), 512);
  // The table class's own sink is in the slot, installed after the start.
  EXPECT_EQ(SetMessageSink(StdoutMessageSink), &ConsoleMessageSink);
  EXPECT_EQ(db.Close(), 1);
}

TEST_F(DbTableCoreTest, StartEngineFailsWhenTheEngineRunsAndKeepsItsSinkAlone) {
  // Deliberately not the 16 pages of 512 bytes that Open starts with, so a second start that took
  // effect would show in the page size.
  ASSERT_EQ(DbTable::StartEngine(4, 1024), 1);
  EXPECT_EQ(IdxPageSize(), 1024);
  // Installing the sink that is already there reads the slot without changing it.
  EXPECT_EQ(SetMessageSink(ConsoleMessageSink), &ConsoleMessageSink);

  EXPECT_EQ(DbTable::StartEngine(16, 512), -1);
  // StartEngine is called without an object, so its code is read from the engine's own record.
  EXPECT_EQ(TblLastError(), kTblErrStarted);
  EXPECT_EQ(IdxPageSize(), 1024);

  // An engine already started is used as it is.
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  EXPECT_EQ(IdxPageSize(), 1024);
}

TEST_F(DbTableCoreTest, ConsoleSinkWritesTextAndRefusesNone) {
  // Empty text is a valid message; a null pointer is refused.
  EXPECT_EQ(ConsoleMessageSink(""), 1);
  EXPECT_EQ(ConsoleMessageSink(nullptr), -1);
  // A refusal does not spoil the next write.
  EXPECT_EQ(ConsoleMessageSink(""), 1);
}

struct DefaultIndexCase {
  const char* what;
  std::vector<std::string> indexes;  // each on field "Path"
  const char* expected;
};

// The physical index is chosen when there is no named one, even though its name sorts before
// "Zed". The last case shows that sorting ignores case: by character codes "Beta" (B is 66) would
// come before "alpha,U" (a is 97).
TEST_F(DbTableCoreTest, DefaultIndexIsTheFirstNamedIndexInSortedOrder) {
  const DefaultIndexCase cases[] = {
      {"no named index", {}, "Physical Index"},
      {"the notes index", {"INDX_Path,U"}, "INDX_Path,U"},
      {"a name after Physical Index", {"Zed"}, "Zed"},
      {"a name before Physical Index", {"AAA"}, "AAA"},
      {"several, created out of order", {"zeta", "Beta", "alpha,U"}, "alpha,U"},
  };
  int n = 0;
  for (const DefaultIndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate table for each case, so that indexes from one do not show up in the next.
    const std::string name = "t" + std::to_string(n++);
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    for (const std::string& spec : c.indexes) indexes.push_back({spec, {"Path"}});
    ASSERT_EQ(MakeTable(name, {"Path", "Remark"}, indexes, {{"C:\\a", "x"}}), 1);

    DbTable db;
    ASSERT_EQ(db.Open(TablePathOf(name).c_str(), 0), 1);
    EXPECT_EQ(CurrentIndexName(db), c.expected);
    EXPECT_EQ(db.LastError(), 0);
    // The key list describes the chosen index.
    const int32_t keyFields = std::string(c.expected) == kPhysicalIndexName ? 2 : 1;
    // The physical index has both fields in its key, while the named indexes here are on "Path"
    // alone.
    ASSERT_EQ(db.KeyFieldCount(), keyFields);
    // Compares addresses, not contents: a key buffer is the field's own buffer, so setting the
    // field also sets the key to seek.
    for (int32_t k = 0; k < keyFields; ++k) EXPECT_EQ(db.KeyBuffer(k), db.GetField(k));
  }
}

TEST_F(DbTableCoreTest, FailedOpenLeavesTheObjectClosedWithTheEnginesCode) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "x"}}), 1);
  const std::string tooLong = dir.Path(std::string(300, 'n'));
  struct Case {
    const char* what;
    const char* path;
    int32_t code;
  };
  // Kept in a local because the cases hold bare pointers; a temporary string would be gone before
  // the loop runs.
  const std::string missing = TablePathOf("missing");
  const Case cases[] = {
      {"missing data file", missing.c_str(), kTblErrDataOpen},
      {"no full path below 260 characters", tooLong.c_str(), kTblErrBadPath},
      {"no path", nullptr, kTblErrNullArgument},
  };
  DbTable db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts from an open table, so the failing open has something to close and reset.
    ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
    // Kept to ask the engine about it later; the test does not look inside it after the close.
    TableHandle* first = db.Handle();

    EXPECT_EQ(db.Open(c.path, 0), -1);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.Handle(), nullptr);
    EXPECT_EQ(db.CurrentIndex(), nullptr);
    EXPECT_EQ(db.FieldCount(), 0);
    EXPECT_EQ(db.KeyFieldCount(), 0);
    EXPECT_EQ(db.HeldLockId(), 0);
    EXPECT_EQ(db.LastError(), c.code);
    // Must come before the TblFieldCount call below, which fails and records a code of its own.
    EXPECT_EQ(db.LastError(), TblLastError());
    // The table open before was closed first: the engine no longer knows it.
    EXPECT_EQ(TblFieldCount(first), -1);
    EXPECT_EQ(TblLastError(), kTblErrNotOpen);

    // Everything on a closed object records 1.
    EXPECT_EQ(db.First(), -1);
    EXPECT_EQ(db.LastError(), kDbErrNotOpen);
  }
  // And it opens again.
  EXPECT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  EXPECT_EQ(db.LastError(), 0);
}

TEST_F(DbTableCoreTest, SecondObjectOnAnOpenTableFailsWithAlreadyOpen) {
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  DbTable a;
  DbTable b;
  ASSERT_EQ(a.Open(TablePathOf("t").c_str(), 0), 1);
  // Spelled with the extension this time: the engine recognises the same table under both forms of
  // the path.
  EXPECT_EQ(b.Open((TablePathOf("t") + ".db").c_str(), 0), -1);
  EXPECT_EQ(b.LastError(), kTblErrAlreadyOpen);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_TRUE(a.IsOpen());
}

TEST_F(DbTableCoreTest, DestructionClosesTheTable) {
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  {
    DbTable db;
    ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  }
  // Opened through the engine directly, which refuses a table that is still open; success shows
  // that the destructor closed it.
  TableHandle* again = TblOpen(TablePathOf("t").c_str(), 0, 0);
  ASSERT_NE(again, nullptr) << "still open: " << TblLastError();
  EXPECT_EQ(TblClose(again), 1);
}

TEST_F(DbTableCoreTest, LastErrorAndIndexDetailSurviveClose) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "x"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);

  // A path already stored: the index file manager refuses the duplicate key.
  ASSERT_EQ(db.SetField(kPathField, "c:\\A"), 1);
  ASSERT_EQ(db.Insert(), -1);
  ASSERT_EQ(db.LastError(), kTblErrIndexFile);
  const int32_t errorClass = IdxErrorClass();
  const int32_t errorCode = static_cast<int32_t>(IdxErrorCode());
  const int32_t operation = IdxLastOperation();
  // The detail is that of the refused insert.
  EXPECT_EQ(errorCode, static_cast<int32_t>(kErrDuplicateKey));
  EXPECT_EQ(operation, kOpInsert);
  EXPECT_NE(errorClass, 0);
  EXPECT_EQ(db.IndexFileErrorClass(), errorClass);
  EXPECT_EQ(db.IndexFileErrorCode(), errorCode);
  EXPECT_EQ(db.IndexFileOperation(), operation);

  EXPECT_EQ(db.Close(), 1);
  EXPECT_EQ(db.LastError(), kTblErrIndexFile);
  EXPECT_EQ(db.IndexFileErrorClass(), errorClass);
  EXPECT_EQ(db.IndexFileErrorCode(), errorCode);
  EXPECT_EQ(db.IndexFileOperation(), operation);

  // A close with nothing open changes nothing; the next open starts afresh.
  EXPECT_EQ(db.Close(), 1);
  EXPECT_EQ(db.LastError(), kTblErrIndexFile);
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  EXPECT_EQ(db.LastError(), 0);
  EXPECT_EQ(db.IndexFileErrorClass(), 0);
  EXPECT_EQ(db.IndexFileErrorCode(), 0);
  EXPECT_EQ(db.IndexFileOperation(), 0);
}

TEST_F(DbTableCoreTest, CreateRefusesMissingArgumentsAndLeavesTheObjectClosed) {
  const CStrings specs = {"Path", "Remark"};
  DbTable db;
  EXPECT_EQ(db.Create(nullptr, kIndexPageSize, specs.Get()), -1);
  EXPECT_EQ(db.LastError(), kDbErrMissingArgument);
  EXPECT_EQ(db.Create(TablePathOf("t").c_str(), kIndexPageSize, nullptr), -1);
  EXPECT_EQ(db.LastError(), kDbErrMissingArgument);
  EXPECT_FALSE(db.IsOpen());
  // A refused create must not leave a data file behind.
  EXPECT_FALSE(PathExists(TablePathOf("t") + ".db"));

  // A page size above the engine's: the engine's code, no files left.
  EXPECT_EQ(db.Create(TablePathOf("t").c_str(), 2 * kIndexPageSize, specs.Get()), -1);
  EXPECT_EQ(db.LastError(), kTblErrPageSize);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(PathExists(TablePathOf("t") + ".db"));
  EXPECT_FALSE(PathExists(TablePathOf("t") + ".idx"));
}

TEST_F(DbTableCoreTest, CreateLeavesTheNewTableOpenOnThePhysicalIndex) {
  const CStrings specs = {"Path", "Remark"};
  DbTable db;
  ASSERT_EQ(db.Create(TablePathOf("t").c_str(), kIndexPageSize, specs.Get()), 1);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.FieldCount(), 2);
  EXPECT_EQ(CurrentIndexName(db), kPhysicalIndexName);
  // -3 is the answer for a table without records, distinct from the -1 of a failure.
  EXPECT_EQ(db.First(), -3);
}

TEST_F(DbTableCoreTest, CreateOverTheTableOpenInTheObjectClosesAndReplacesIt) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "x"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // The old table has two fields as well, so the count alone proves nothing; finding "count" at 1
  // and no records shows that the table was replaced.
  const CStrings specs = {"Name", "Count,I"};
  ASSERT_EQ(db.Create(TablePathOf("t").c_str(), kIndexPageSize, specs.Get()), 1);
  EXPECT_EQ(db.FieldCount(), 2);
  EXPECT_EQ(db.FieldIndex("count"), 1);
  EXPECT_EQ(db.First(), -3);
}

TEST_F(DbTableCoreTest, TableWithoutItsIndexFileOpensOnThePhysicalIndexAlone) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\b", "2"}, {"C:\\a", "1"}}), 1);
  // The records, the fields and the physical order do not depend on this file, so the table stays
  // readable without it.
  ASSERT_EQ(std::remove((TablePathOf("t") + ".idx").c_str()), 0);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  EXPECT_EQ(db.LastError(), 0);
  EXPECT_EQ(CurrentIndexName(db), kPhysicalIndexName);
  EXPECT_EQ(db.SelectIndex(kPathIndex), -1);
  EXPECT_EQ(db.LastError(), kDbErrNoIndex);
  ASSERT_EQ(db.First(), 1);
  ASSERT_EQ(db.Read(0), 1);
  // The record inserted first. In path order "C:\a" would come first, so this shows that the
  // physical order is in use.
  EXPECT_EQ(FieldText(db, kPathField), "C:\\b");
}

TEST_F(DbTableCoreTest, EngineFailuresAreRecordedAndCloseFreesEverythingAnyway) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "x"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // Positions on the record before faults are armed, so that the failure below belongs to Read.
  ASSERT_EQ(db.First(), 1);
  {
    FaultOpsGuard faults;
    // Every read from here on fails, so a second attempt inside the engine could not hide the
    // error.
    FailNthReadAt(1, true);
    EXPECT_EQ(db.Read(0), -1);
    EXPECT_EQ(db.LastError(), kTblErrDataIo);
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
  }
  {
    FaultOpsGuard faults;
    // One failed flush makes Close return -1, but the object must still end up closed with its
    // fields and index released.
    FailNthCall(OpsSlot::flush, 1);
    EXPECT_EQ(db.Close(), -1);
    EXPECT_EQ(db.LastError(), kTblErrDataIo);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.FieldCount(), 0);
    EXPECT_EQ(db.CurrentIndex(), nullptr);
  }
  // The engine let go of the table as well.
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.First(), 1);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "x");
}

TEST_F(DbTableCoreTest, CreateIndexMakesTheNewIndexCurrent) {
  struct Case {
    const char* spec;
    const char* field;
  };
  // Names sorting before and after "Physical Index", and a unique one.
  const Case cases[] = {{"AAA", "Remark"}, {"Zed", "Remark"}, {"INDX_Path,U", "Path"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const std::string name = "t" + std::to_string(n++);
    // No named index yet, so the table opens on the physical one and a change of selection can be
    // seen. The record sought later is the second one inserted, not the first.
    ASSERT_EQ(MakeTable(name, {"Path", "Remark"}, {},
                        {{"C:\\b", "two"}, {"C:\\a", "one"}, {"C:\\c", "three"}}),
              1);
    DbTable db;
    ASSERT_EQ(db.Open(TablePathOf(name).c_str(), 0), 1);
    ASSERT_EQ(CurrentIndexName(db), kPhysicalIndexName);

    const CStrings references = {c.field};
    ASSERT_EQ(db.CreateIndex(c.spec, references.Get()), 1);
    EXPECT_EQ(CurrentIndexName(db), c.spec);
    ASSERT_EQ(db.KeyFieldCount(), 1);
    const int32_t field = db.FieldIndex(c.field);
    EXPECT_EQ(db.KeyBuffer(0), db.GetField(field));

    // The new index works through the key list: seek one of the records.
    ASSERT_EQ(db.SetField(field, field == kPathField ? "c:\\A" : "one"), 1);
    // Seek answers 2 for this match, not the usual 1.
    EXPECT_EQ(db.Seek(), 2);
    ASSERT_EQ(db.Read(0), 1);
    EXPECT_EQ(FieldText(db, kRemarkField), "one");
    // The buffer held "c:\A" for the path seek; getting "C:\a" back shows that Read loaded the
    // stored record over it.
    EXPECT_EQ(FieldText(db, kPathField), "C:\\a");

    // Both indexes can be selected by name afterwards.
    EXPECT_EQ(db.SelectIndex("physical index"), 1);
    EXPECT_EQ(CurrentIndexName(db), kPhysicalIndexName);
    // The name includes its ",U" ending, unlike field names, which are looked up without their
    // type suffix.
    EXPECT_EQ(db.SelectIndex(c.spec), 1);
    EXPECT_EQ(CurrentIndexName(db), c.spec);
  }
}

TEST_F(DbTableCoreTest, FailedCreateIndexKeepsTheSelection) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "same"}, {"C:\\b", "same"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(CurrentIndexName(db), kPathIndex);

  const CStrings noSuchField = {"Nothing"};
  EXPECT_EQ(db.CreateIndex("ByNothing", noSuchField.Get()), -1);
  EXPECT_EQ(db.LastError(), kTblErrNoField);
  EXPECT_EQ(CurrentIndexName(db), kPathIndex);

  // A unique index over two equal remarks breaks uniqueness.
  const CStrings remark = {"Remark"};
  EXPECT_EQ(db.CreateIndex("ByRemark,U", remark.Get()), -1);
  EXPECT_EQ(db.LastError(), kTblErrIndexFile);
  EXPECT_EQ(CurrentIndexName(db), kPathIndex);
  // The index that failed to build must not stay in the list under its name.
  EXPECT_EQ(db.SelectIndex("ByRemark,U"), -1);
  EXPECT_EQ(db.LastError(), kDbErrNoIndex);

  DbTable closed;
  EXPECT_EQ(closed.CreateIndex("X", remark.Get()), -1);
  EXPECT_EQ(closed.LastError(), kDbErrNotOpen);
}

TEST_F(DbTableCoreTest, ReadOnlyOpenRefusesChanges) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "x"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), kDbReadOnly), 1);
  // Setting a field touches the buffer alone, so it works on a read-only table; the refusal comes
  // when Insert would change the file.
  ASSERT_EQ(db.SetField(kPathField, "C:\\new"), 1);
  EXPECT_EQ(db.Insert(), -1);
  EXPECT_EQ(db.LastError(), kTblErrReadOnly);
  ASSERT_EQ(db.First(), 1);
  EXPECT_EQ(db.Read(0), 1);
  // The read has replaced the "C:\new" left in the buffer by the refused insert.
  EXPECT_EQ(FieldText(db, kPathField), "C:\\a");
}

struct FieldLookupCase {
  const char* name;
  int32_t expected;  // -1: not found (18)
};

// The suffix is dropped from the stored name but not from the name asked for, so "Remark" finds
// "Remark,S" while "Remark,S" finds nothing. The whole name must match: both "Pat" and "Paths"
// miss "Path".
TEST_F(DbTableCoreTest, FieldIndexIgnoresCaseAndTheTypeSuffix) {
  ASSERT_EQ(MakeTable("t", {"Path", "Remark,S", "Count,I", "Photo,B:8", "Name,C"}, {}, {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  const FieldLookupCase cases[] = {
      {"Path", 0},     {"path", 0},      {"PATH", 0},  {"Remark", 1}, {"rEMARK", 1},
      {"count", 2},    {"COUNT", 2},     {"Photo", 3}, {"photo", 3},  {"NAME", 4},
      {"Remark,S", -1}, {"Photo,B:8", -1}, {"Pat", -1}, {"Paths", -1}, {"", -1},
  };
  for (const FieldLookupCase& c : cases) {
    EXPECT_EQ(db.FieldIndex(c.name), c.expected) << c.name;
    if (c.expected < 0) {
      EXPECT_EQ(db.LastError(), kDbErrNoField) << c.name;
    }
  }
  // A null name is a missing argument, whereas the empty name above is an ordinary name that no
  // field has.
  EXPECT_EQ(db.FieldIndex(nullptr), -1);
  EXPECT_EQ(db.LastError(), kDbErrMissingArgument);

  ASSERT_EQ(db.Close(), 1);
  EXPECT_EQ(db.FieldIndex("Path"), -1);
  EXPECT_EQ(db.LastError(), kDbErrNotOpen);
}

TEST_F(DbTableCoreTest, FieldSpecsAndTheIndexFileAreTheOpenTablesOwn) {
  ASSERT_EQ(MakeTable("t", {"Path,C", "Remark", "Photo,B:8"}, {{kPathIndex, {"Path,C"}}}, {}), 1);
  ASSERT_EQ(MakeTable("bare", {"Path"}, {}, {}), 1);
  ASSERT_EQ(std::remove((TablePathOf("bare") + ".idx").c_str()), 0);

  DbTable db;
  EXPECT_EQ(db.FieldSpec(0), nullptr) << "nothing open";
  EXPECT_FALSE(db.HasIndexFile());
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // Definitions as the data file has them, type letters included.
  EXPECT_STREQ(db.FieldSpec(0), "Path,C");
  EXPECT_STREQ(db.FieldSpec(1), "Remark");
  EXPECT_STREQ(db.FieldSpec(2), "Photo,B:8");
  EXPECT_EQ(db.FieldSpec(-1), nullptr);
  EXPECT_EQ(db.FieldSpec(3), nullptr);
  EXPECT_TRUE(db.HasIndexFile());
  EXPECT_EQ(db.LastError(), 0) << "asking records nothing";

  ASSERT_EQ(db.Open(TablePathOf("bare").c_str(), 0), 1);
  EXPECT_FALSE(db.HasIndexFile());
  EXPECT_STREQ(db.FieldSpec(0), "Path");
  ASSERT_EQ(db.Close(), 1);
  EXPECT_FALSE(db.HasIndexFile());
  EXPECT_EQ(db.FieldSpec(0), nullptr);
}

TEST_F(DbTableCoreTest, FieldNamesDifferingOnlyInCaseGiveOneFieldEveryTime) {
  ASSERT_EQ(MakeTable("t", {"name", "Other", "NAME,C", "Name,I"}, {}, {}), 1);
  // Neither a field number nor the -1 of a failed lookup, so it can mark that no choice has been
  // seen yet.
  int32_t chosen = -2;
  for (int round = 0; round < 2; ++round) {
    DbTable db;
    ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
    for (const char* query : {"name", "NAME", "Name", "nAmE"}) {
      const int32_t field = db.FieldIndex(query);
      // Fields 0, 2 and 3 share a name once case and suffix are ignored. Which of them wins is
      // left open; it must be the same one for every spelling and after a fresh open.
      EXPECT_TRUE(field == 0 || field == 2 || field == 3) << query << " gave " << field;
      if (chosen == -2) chosen = field;
      EXPECT_EQ(field, chosen) << query << " in round " << round;
    }
    EXPECT_EQ(db.FieldIndex("other"), 1);
  }
}

TEST_F(DbTableCoreTest, BufferSizesFollowTheFieldTypes) {
  ASSERT_EQ(MakeTable("t",
                      {"Text", "Sized,S", "Cased,C", "Short,I", "Word,U", "Long,L", "Real,F",
                       "Double,D", "Blob,B:40", "Tiny,B", "Odd,X"},
                      {}, {}),
            1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // Text takes 10 bytes, whether it has no suffix, S or C, and so does the unknown type X. A blob
  // takes its stated length, 40 here, or 1 byte when none is given.
  const int32_t expected[] = {10, 10, 10, 2, 2, 4, 4, 8, 40, 1, 10};
  ASSERT_EQ(db.FieldCount(), 11);
  for (int32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(db.BufferSize(i), expected[i]) << "field " << i;
    // Zero-filled at the open.
    const uint8_t* bytes = static_cast<const uint8_t*>(db.GetField(i));
    ASSERT_NE(bytes, nullptr);
    for (int32_t b = 0; b < expected[i]; ++b) EXPECT_EQ(bytes[b], 0) << "field " << i;
  }
  // With 11 fields the valid numbers are 0 to 10, so this checks the first number past the end,
  // and the next line the one before the start.
  EXPECT_EQ(db.BufferSize(11), -1);
  EXPECT_EQ(db.BufferSize(-1), -1);
}

TEST_F(DbTableCoreTest, ReleaseLockOnAClosedObjectRecordsNotOpen) {
  DbTable db;
  EXPECT_EQ(db.ReleaseLock(), -1);
  EXPECT_EQ(db.LastError(), kDbErrNotOpen);
  // DbTable's own code also goes into the engine's record, so both places give the same answer.
  EXPECT_EQ(TblLastError(), kDbErrNotOpen);
}

}  // namespace
