// Index selection, navigation and changes: results passed through from the
// engine, the selection kept across failures, the index's position kept
// across selections, record edits and whole-table copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "table/db_names.h"
#include "table/db_table.h"
#include "table_fixture.h"

namespace {

// Drives an open table through index selection, seeks, walks and record changes, and checks the
// result codes and the records that come back. An index keeps its own position: Seek, First and
// Next move it, Read copies the record there into the field buffers, and the changes work from
// those buffers or that position. 1 is success, 2 and 3 are found and not found, and -2 and -3
// report a missing position or the end without setting an error, unlike -1. Walk collects the
// records for comparison, moving the index and overwriting the buffers as it goes.
class DbTableNavigationTest : public TableTest {
 protected:
  // Every (path, remark) through the current index, from First.
  static std::vector<TextRecord> Walk(DbTable& db) {
    std::vector<TextRecord> out;
    // A result other than 1 ends the loop, the end of the index (-3) as well as a failure, so a
    // failed Next shows up only as a shorter list in the caller's comparison.
    for (int32_t r = db.First(); r == 1; r = db.Next()) {
      if (db.Read(0) != 1) {
        ADD_FAILURE() << "read failed with " << db.LastError();
        break;
      }
      out.push_back({FieldText(db, kPathField), FieldText(db, kRemarkField)});
    }
    return out;
  }
};

TEST_F(DbTableNavigationTest, EmptyTableGivesMinusThreeOnEveryIndex) {
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  for (const char* name : {kPathIndex, kPhysicalIndexName}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(db.SelectIndex(name), 1);
    EXPECT_EQ(db.First(), -3);
    EXPECT_EQ(db.Next(), -3);
    EXPECT_EQ(db.Read(0), -3);
    EXPECT_EQ(db.LastError(), 0);
  }
}

TEST_F(DbTableNavigationTest, SeekPassesFoundAndNotFoundThroughWithoutAnError) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\b", "bee"}, {"C:\\d", "dee"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);

  struct Case {
    const char* key;
    int32_t result;
    int32_t read;          // Read(0) afterwards
    const char* remark;    // the record it reads
  };
  const Case cases[] = {
      {"C:\\B", 2, 1, "bee"},   // other letter case: the same key
      {"C:\\c", 3, 1, "dee"},   // positioned on the next greater key
      {"C:\\a", 3, 1, "bee"},
      {"C:\\e", 3, -3, ""},     // past the last key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(db.SetField(kPathField, c.key), 1);
    EXPECT_EQ(db.Seek(), c.result);
    // A missing key is an answer and not a failure, so no error code may be left behind.
    EXPECT_EQ(db.LastError(), 0);
    EXPECT_EQ(db.Read(0), c.read);
    if (c.read == 1) {
      EXPECT_EQ(FieldText(db, kRemarkField), c.remark);
    }
  }

  // The Physical Index has no key to seek by: the engine's code.
  ASSERT_EQ(db.SelectIndex(kPhysicalIndexName), 1);
  EXPECT_EQ(db.Seek(), -1);
  EXPECT_EQ(db.LastError(), kTblErrNeedsKeyed);
}

TEST_F(DbTableNavigationTest, WalksInIndexOrderAndInFileOrder) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\b", "2"}, {"c:\\C", "3"}, {"C:\\a", "1"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // Letter case is ignored in the order, so c:\C comes third, yet the walk returns its text as it
  // was stored.
  const std::vector<TextRecord> byPath = {{"C:\\a", "1"}, {"C:\\b", "2"}, {"c:\\C", "3"}};
  EXPECT_EQ(Walk(db), byPath);
  ASSERT_EQ(db.SelectIndex(kPhysicalIndexName), 1);
  const std::vector<TextRecord> byPlace = {{"C:\\b", "2"}, {"c:\\C", "3"}, {"C:\\a", "1"}};
  EXPECT_EQ(Walk(db), byPlace);
}

TEST_F(DbTableNavigationTest, SelectingTheCurrentIndexAgainKeepsItsPosition) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "C:\\b"), 1);
  ASSERT_EQ(db.Seek(), 2);
  const TableIndex* before = db.CurrentIndex();
  const void* keyBefore = db.KeyBuffer(0);

  EXPECT_EQ(db.SelectIndex("indx_path,u"), 1);
  EXPECT_EQ(db.CurrentIndex(), before);
  EXPECT_EQ(db.KeyBuffer(0), keyBefore);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "2");

  // Selecting another index moves neither of them.
  ASSERT_EQ(db.SelectIndex(kPhysicalIndexName), 1);
  ASSERT_EQ(db.First(), 1);
  // The Physical Index now stands on C:\a, while this one must still stand on C:\b: with one
  // shared position, the Read would give remark 1.
  ASSERT_EQ(db.SelectIndex(kPathIndex), 1);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "2");
}

TEST_F(DbTableNavigationTest, UnknownIndexNameKeepsTheSelection) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  const TableIndex* before = db.CurrentIndex();
  // Near misses: a prefix, a single word, an empty name and a name with extra text. A name must
  // match as a whole.
  for (const char* name : {"INDX_Path", "Physical", "", "INDX_Path,U,U"}) {
    EXPECT_EQ(db.SelectIndex(name), -1) << name;
    EXPECT_EQ(db.LastError(), kDbErrNoIndex) << name;
    EXPECT_EQ(db.CurrentIndex(), before) << name;
  }
  EXPECT_EQ(db.SelectIndex(nullptr), -1);
  EXPECT_EQ(db.LastError(), kDbErrMissingArgument);
  // The seek shows that the key list still works after the failed selections, not just that the
  // index pointer is unchanged.
  ASSERT_EQ(db.SetField(kPathField, "C:\\A"), 1);
  EXPECT_EQ(db.Seek(), 2);

  DbTable closed;
  EXPECT_EQ(closed.SelectIndex(kPathIndex), -1);
  EXPECT_EQ(closed.LastError(), kDbErrNotOpen);
}

TEST_F(DbTableNavigationTest, UpdateRewritesTheCurrentRecordAndKeepsItFindable) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}, {"C:\\c", "3"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "C:\\b"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  const std::string longer(200, 'r');  // no longer fits the record's slot
  ASSERT_EQ(db.SetField(kRemarkField, longer.c_str()), 1);
  ASSERT_EQ(db.Update(), 1);

  const std::vector<TextRecord> expected = {{"C:\\a", "1"}, {"C:\\b", longer}, {"C:\\c", "3"}};
  EXPECT_EQ(Walk(db), expected);
  // A walk after a reopen shows the change in the table itself, not in state held since the first
  // open.
  ASSERT_EQ(db.Close(), 1);
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  EXPECT_EQ(Walk(db), expected);
}

TEST_F(DbTableNavigationTest, UpdateOffARecordChangesNothingAndSaysSo) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "C:\\x"), 1);
  ASSERT_EQ(db.SetField(kRemarkField, "new"), 1);
  // Not positioned yet, then past the last record.
  EXPECT_EQ(db.Update(), -2);
  EXPECT_EQ(db.LastError(), 0);
  // The key is greater than the only record's, so this leaves the index past the end, and Update
  // then gives -3 instead of -2.
  EXPECT_EQ(db.Seek(), 3);
  EXPECT_EQ(db.Update(), -3);
  EXPECT_EQ(db.LastError(), 0);
  const std::vector<TextRecord> unchanged = {{"C:\\a", "1"}};
  EXPECT_EQ(Walk(db), unchanged);
}

TEST_F(DbTableNavigationTest, DeleteRemovesTheCurrentRecord) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\b", "2"}, {"C:\\c", "3"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "C:\\B"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Delete(), 1);
  // Delete leaves the field buffers alone, so the same key is sought again and is now absent.
  EXPECT_EQ(db.Seek(), 3);
  const std::vector<TextRecord> rest = {{"C:\\a", "1"}, {"C:\\c", "3"}};
  EXPECT_EQ(Walk(db), rest);
  // Off a record: the engine's code.
  EXPECT_EQ(db.Delete(), -1);
  EXPECT_EQ(db.LastError(), kTblErrNoCurrent);
}

TEST_F(DbTableNavigationTest, FindRecordLooksForEveryFieldAmongEqualKeys) {
  ASSERT_EQ(MakeTable("t", {"Path", "Remark"}, {{"ByPath", {"Path"}}},
                      {{"C:\\a", "one"}, {"C:\\a", "two"}, {"C:\\b", "one"}}),
            1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  struct Case {
    const char* path;
    const char* remark;
    int32_t result;
  };
  const Case cases[] = {
      {"C:\\a", "two", 2}, {"c:\\A", "ONE", 2}, {"C:\\a", "three", 3}, {"C:\\c", "one", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.remark);
    // A Read in an earlier row overwrites the buffers, so both fields are set anew. The key alone
    // is not enough: C:\a with three gives 3 although two records have that path.
    ASSERT_EQ(db.SetField(kPathField, c.path), 1);
    ASSERT_EQ(db.SetField(kRemarkField, c.remark), 1);
    ASSERT_EQ(db.FindRecord(), c.result);
    EXPECT_EQ(db.LastError(), 0);
    if (c.result == 2) {
      ASSERT_EQ(db.Read(0), 1);
      EXPECT_EQ(DbCompareNames(FieldText(db, kRemarkField).c_str(), c.remark), 0);
    }
  }
}

TEST_F(DbTableNavigationTest, InsertLeavesTheIndexOnTheNewRecord) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "1"}, {"C:\\c", "3"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "C:\\b"), 1);
  ASSERT_EQ(db.SetField(kRemarkField, "2"), 1);
  ASSERT_EQ(db.Insert(), 1);
  // No seek comes in between: Next goes from the inserted C:\b to C:\c, so Insert must have moved
  // the index there.
  ASSERT_EQ(db.Next(), 1);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kPathField), "C:\\c");
}

TEST_F(DbTableNavigationTest, CopyWritesTheRecordsInTheNamedIndexsOrder) {
  ASSERT_EQ(MakeNotesTable("src", {{"C:\\c", "3"}, {"C:\\a", "1"}, {"C:\\b", "2"}}), 1);
  const std::vector<TextRecord> byPath = {{"C:\\a", "1"}, {"C:\\b", "2"}, {"C:\\c", "3"}};
  struct Case {
    const char* destination;
    int32_t mode;
  };
  for (const Case& c : {Case{"exclusive", 0}, Case{"shared", kDbCopyShared}}) {
    SCOPED_TRACE(c.destination);
    // A static call with no table object, so its error is read with TblLastError and not from an
    // object's LastError.
    ASSERT_EQ(DbTable::Copy(TablePathOf("src").c_str(), TablePathOf(c.destination).c_str(),
                            kPathIndex, c.mode, 0),
              1)
        << TblLastError();
    DbTable db;
    ASSERT_EQ(db.Open(TablePathOf(c.destination).c_str(), 0), 1);
    EXPECT_EQ(CurrentIndexName(db), kPathIndex);
    EXPECT_EQ(Walk(db), byPath);
    ASSERT_EQ(db.SelectIndex(kPhysicalIndexName), 1);
    // The source's file order is c, a, b and the copy's is a, b, c, because the records are
    // written in the order of the index named.
    EXPECT_EQ(Walk(db), byPath);  // written in path order
  }
  // The same table is named once without and once with .db; the two names must be recognized as
  // one table and the copy refused.
  EXPECT_EQ(DbTable::Copy(TablePathOf("src").c_str(), (TablePathOf("src") + ".db").c_str(),
                          nullptr, 0, 0),
            -1);
  EXPECT_EQ(TblLastError(), kTblErrSameTable);
}

}  // namespace
