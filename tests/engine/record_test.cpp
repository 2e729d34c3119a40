// Record operations: walking every index, searching by key and by record,
// reading into growing buffers, inserting under a unique index, updating in
// place and by moving, deleting with every index moving on, and read-only
// opens refusing every change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "test_support/fault_ops.h"

namespace {

class RecordTest : public EngineTest {
 protected:
  // "Path", "Remark" with the unique "INDX_Path,U" and a plain "ByRemark"
  // made after it (so it comes first in the table's list of indexes).
  TableHandle* NotesTable(const std::vector<std::pair<std::string, std::string>>& notes = {}) {
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    if (t == nullptr) return nullptr;
    if (CreateIndex(t, "INDX_Path,U", {"Path"}) == nullptr) return nullptr;
    if (CreateIndex(t, "ByRemark", {"Remark"}) == nullptr) return nullptr;
    for (const auto& n : notes) {
      if (AddNote(t, n.first, n.second) != 1) return nullptr;
    }
    return t;
  }
  static int32_t AddNote(TableHandle* t, const std::string& path, const std::string& remark,
                         TableIndex* index = nullptr) {
    RecordValues v;
    v.Text(path).Text(remark);
    return Insert(t, v, index);
  }
  static int32_t Seek(TableHandle* t, TableIndex* index, const std::string& key) {
    RecordValues v;
    v.Text(key);
    return TblSeek(t, index, v.Get());
  }
  static int32_t Update(TableHandle* t, TableIndex* index, const std::string& path,
                        const std::string& remark) {
    RecordValues v;
    v.Text(path).Text(remark);
    return TblUpdate(t, index, v.Get());
  }
  static std::string Current(TableHandle* t, TableIndex* index) {
    int32_t r = 0;
    const rows::Row row = rows::Read(t, index, &r);
    return r == 1 ? row.at(0) + "|" + row.at(1) : "result " + std::to_string(r);
  }
};

TEST_F(RecordTest, EmptyTableHasNoFirstRecordOnAnyIndex) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  for (TableIndex* index = t->indexes; index != nullptr; index = index->next) {
    EXPECT_EQ(TblFirst(t, index), -3) << index->name;
    EXPECT_EQ(index->state, kIndexAfterLast);
    EXPECT_EQ(TblNext(t, index), -3) << index->name;
    EXPECT_EQ(TblRead(t, index, nullptr, nullptr), -1);
    EXPECT_EQ(TblLastError(), kTblErrNullArgument);
  }
  // An index at -3 has no current record to change.
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  EXPECT_EQ(TblDelete(t, paths), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoCurrent);
  EXPECT_EQ(Update(t, paths, "p", "r"), -3);
}

TEST_F(RecordTest, WalksGiveEveryIndexsOrder) {
  TableHandle* t = NotesTable({{"c", "2"}, {"A", "3"}, {"b", "1"}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))),
            (std::vector<std::string>{"c|2", "A|3", "b|1"}));
  EXPECT_EQ(rows::Joined(rows::Walk(t, TblFindIndex(t, "INDX_Path,U"))),
            (std::vector<std::string>{"A|3", "b|1", "c|2"}));
  EXPECT_EQ(rows::Joined(rows::Walk(t, TblFindIndex(t, "ByRemark"))),
            (std::vector<std::string>{"b|1", "c|2", "A|3"}));
  // After the end a walk stays there.
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  EXPECT_EQ(TblNext(t, paths), -3);
  EXPECT_EQ(TblNext(t, paths), -3);
}

TEST_F(RecordTest, SeekPastTheLastKeyLeavesNoCurrentRecord) {
  TableHandle* t = NotesTable({{"a", "1"}, {"m", "2"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  // The keys of "ByRemark" (number 2) follow those of the path index.
  EXPECT_EQ(Seek(t, paths, "z"), 3);
  EXPECT_EQ(paths->state, kIndexAfterLast);
  void* buffers[2] = {nullptr, nullptr};
  int32_t sizes[2] = {0, 0};
  EXPECT_EQ(TblRead(t, paths, buffers, sizes), -3);
  EXPECT_EQ(TblLastError(), 0);
  TableIndex* remarks = TblFindIndex(t, "ByRemark");
  EXPECT_EQ(Seek(t, remarks, "9"), 3);  // the last keys of the whole file
  EXPECT_EQ(remarks->state, kIndexAfterLast);
  // Between keys: on the next greater one.
  EXPECT_EQ(Seek(t, paths, "B"), 3);
  EXPECT_EQ(Current(t, paths), "m|2");
  EXPECT_EQ(Seek(t, paths, "M"), 2);
  EXPECT_EQ(TblSeek(t, rows::Physical(t), RecordValues().Text("a").Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrNeedsKeyed);
}

TEST_F(RecordTest, FindRecordNeedsEveryFieldEqual) {
  TableHandle* t = CreateTable("t", {"Name", "Age,I", "Note,C"});
  ASSERT_NE(t, nullptr);
  TableIndex* names = CreateIndex(t, "Names", {"Name"});
  ASSERT_NE(names, nullptr);
  const std::vector<std::tuple<std::string, int16_t, std::string>> people = {
      {"ann", 30, "x"}, {"Ann", 40, "y"}, {"bob", 30, "x"}};
  for (const auto& p : people) {
    RecordValues v;
    v.Text(std::get<0>(p)).Int16(std::get<1>(p)).Text(std::get<2>(p));
    ASSERT_EQ(Insert(t, v), 1);
  }
  struct Case {
    std::string name;
    int16_t age;
    std::string note;
    int32_t expected;
    int16_t foundAge;
  };
  const std::vector<Case> cases = {
      {"ANN", 40, "y", 2, 40},                          // type 0 text equal without regard to case
      {"ann", 30, "x", 2, 30}, {"ann", 40, "Y", 3, 0},  // type 1 text must match exactly
      {"ann", 35, "x", 3, 0},                           // same key, no record with that age
      {"carl", 1, "x", 3, 0},
  };
  for (const Case& c : cases) {
    RecordValues v;
    v.Text(c.name).Int16(c.age).Text(c.note);
    EXPECT_EQ(TblFindRecord(t, names, v.Get()), c.expected) << c.name << " " << c.age;
    if (c.expected == 2) {
      const rows::Row row = rows::Read(t, names);
      int16_t age = 0;
      std::memcpy(&age, row.at(1).data(), sizeof age);
      EXPECT_EQ(age, c.foundAge);
    }
  }
}

TEST_F(RecordTest, ReadGrowsTextBuffersAndRefusesShortFixedOnes) {
  TableHandle* t = CreateTable("t", {"Name", "When,D", "Blob,B:3"});
  ASSERT_NE(t, nullptr);
  RecordValues v;
  v.Text("a longer name").Double(2.5).Blob("xyz");
  ASSERT_EQ(Insert(t, v, rows::Physical(t)), 1);
  TableIndex* physical = rows::Physical(t);

  void* buffers[3] = {std::malloc(1), std::malloc(8), std::malloc(3)};
  int32_t sizes[3] = {1, 8, 3};
  ASSERT_EQ(TblRead(t, physical, buffers, sizes), 1);
  EXPECT_EQ(sizes[0], 14);  // grown to the text and its zero byte
  EXPECT_STREQ(static_cast<char*>(buffers[0]), "a longer name");
  double when = 0;
  std::memcpy(&when, buffers[1], sizeof when);
  EXPECT_EQ(when, 2.5);
  EXPECT_EQ(std::memcmp(buffers[2], "xyz", 3), 0);

  // A fixed-size field in a buffer smaller than the field: 23, never grown.
  for (int field = 1; field <= 2; ++field) {
    std::free(buffers[field]);
    buffers[field] = std::malloc(2);
    sizes[field] = 2;
    EXPECT_EQ(TblRead(t, physical, buffers, sizes), -1) << field;
    EXPECT_EQ(TblLastError(), kTblErrBufferSmall);
    EXPECT_EQ(sizes[field], 2);
    std::free(buffers[field]);
    buffers[field] = std::malloc(field == 1 ? 8 : 3);
    sizes[field] = field == 1 ? 8 : 3;
  }
  for (void* b : buffers) std::free(b);
}

TEST_F(RecordTest, InsertRefusedByAUniqueIndexLeavesNothingBehind) {
  TableHandle* t = NotesTable({{"C:\\a", "one"}, {"C:\\b", "two"}});
  ASSERT_NE(t, nullptr);
  const std::vector<DataSlot> slotsBefore = ReadDataSlots(DataPathOf(t));
  TableIndex* remarks = TblFindIndex(t, "ByRemark");
  const auto remarkEntries = rows::Entries(t, remarks);

  // "ByRemark" takes its key first; the path index then refuses, and the
  // remark key and the record are taken out again.
  EXPECT_EQ(AddNote(t, "c:\\A", "three"), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  EXPECT_EQ(rows::Entries(t, remarks), remarkEntries);
  std::vector<DataSlot> live;
  for (const DataSlot& s : ReadDataSlots(DataPathOf(t))) {
    if (s.length >= 0) live.push_back(s);
  }
  EXPECT_EQ(live, slotsBefore);
  EXPECT_EQ(rows::Check(t), "");
  // The freed room is used by the next insert.
  ASSERT_EQ(AddNote(t, "C:\\c", "three"), 1);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, InsertPositionsTheIndexGiven) {
  TableHandle* t = NotesTable({{"b", "1"}, {"d", "2"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  ASSERT_EQ(AddNote(t, "c", "3", paths), 1);
  EXPECT_EQ(paths->state, kIndexOnRecord);
  EXPECT_EQ(Current(t, paths), "c|3");
  EXPECT_EQ(TblNext(t, paths), 1);
  EXPECT_EQ(Current(t, paths), "d|2");
  TableIndex* physical = rows::Physical(t);
  ASSERT_EQ(AddNote(t, "e", "4", physical), 1);
  EXPECT_EQ(Current(t, physical), "e|4");
  // An index of another table is refused before anything is written.
  TableHandle* other = CreateTable("other", {"X"});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(AddNote(t, "f", "5", rows::Physical(other)), -1);
  EXPECT_EQ(TblLastError(), kTblErrForeignIndex);
  EXPECT_EQ(rows::LivePositions(t).size(), 4u);
}

TEST_F(RecordTest, UpdateInPlaceAndMovedKeepsEveryIndexRight) {
  TableHandle* t = NotesTable({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  const std::string data = DataPathOf(t);
  const size_t sizeBefore = ReadFileBytes(data).size();

  // Shorter: in place, the file does not grow.
  ASSERT_EQ(Seek(t, paths, "b"), 2);
  ASSERT_EQ(rows::LivePositions(t).size(), 3u);
  const int32_t before = rows::LivePositions(t)[1];
  ASSERT_EQ(Update(t, paths, "b", ""), 1);
  EXPECT_EQ(ReadFileBytes(data).size(), sizeBefore);
  EXPECT_EQ(rows::LivePositions(t)[1], before);
  EXPECT_EQ(rows::Check(t), "");

  // Longer: moved to the end; the key changes too.
  ASSERT_EQ(Seek(t, paths, "b"), 2);
  ASSERT_EQ(Update(t, paths, "bb", "a much longer remark"), 1);
  EXPECT_GT(ReadFileBytes(data).size(), sizeBefore);
  EXPECT_EQ(Seek(t, paths, "b"), 3);
  EXPECT_EQ(Seek(t, paths, "BB"), 2);
  EXPECT_EQ(Current(t, paths), "bb|a much longer remark");
  EXPECT_EQ(Seek(t, TblFindIndex(t, "ByRemark"), "a much longer remark"), 2);
  EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))),
            (std::vector<std::string>{"a|1", "c|3", "bb|a much longer remark"}));
  EXPECT_EQ(rows::Check(t), "");

  // A change the unique index refuses changes nothing.
  ASSERT_EQ(Seek(t, paths, "a"), 2);
  EXPECT_EQ(Update(t, paths, "C", "a remark long enough to move the record"), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  std::vector<std::string> all = rows::Joined(rows::Walk(t, paths));
  EXPECT_EQ(all, (std::vector<std::string>{"a|1", "bb|a much longer remark", "c|3"}));
  EXPECT_EQ(rows::Check(t), "");
  ASSERT_EQ(Seek(t, paths, "a"), 2);
  EXPECT_EQ(Update(t, paths, "C", "x"), -1);
  EXPECT_EQ(rows::Joined(rows::Walk(t, paths)), all);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, UpdateThroughThePhysicalIndexMovesItOn) {
  TableHandle* t = NotesTable({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_NE(t, nullptr);
  TableIndex* physical = rows::Physical(t);
  ASSERT_EQ(TblFirst(t, physical), 1);
  ASSERT_EQ(TblNext(t, physical), 1);
  ASSERT_EQ(Update(t, physical, "b", "22"), 1);  // grows: moved to the end
  EXPECT_EQ(Current(t, physical), "c|3");
  ASSERT_EQ(Update(t, physical, "c", ""), 1);  // in place
  EXPECT_EQ(Current(t, physical), "b|22");     // the moved record follows
  EXPECT_EQ(TblUpdate(t, physical, nullptr), -1);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, MovedRecordKeepsItsLockIdsOnASharedTable) {
  TableHandle* t = NotesTable({{"a", "1"}, {"b", "2"}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  ASSERT_EQ(Seek(t, paths, "a"), 2);
  int32_t first = 0;
  int32_t second = 0;
  ASSERT_EQ(TblLockRecord(t, paths, &first), 1);
  ASSERT_EQ(TblLockRecord(t, paths, &second), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  const int32_t oldPosition = t->recordLocks.firstPosition;

  ASSERT_EQ(Update(t, paths, "a", "a remark that no longer fits"), 1);
  ASSERT_EQ(Seek(t, paths, "a"), 2);
  int32_t moved = 0;
  ASSERT_EQ(IdxCurrent(paths->cursor, &moved), 1);
  EXPECT_NE(moved, oldPosition);
  EXPECT_EQ(t->recordLocks.firstPosition, moved);
  ASSERT_NE(t->recordLocks.more, nullptr);
  EXPECT_EQ(t->recordLocks.more->position, moved);
  EXPECT_EQ(t->tempLockPos, 0);
  EXPECT_EQ(t->lockBits, 0);  // the change gave its table lock back
  EXPECT_EQ(Current(t, paths), "a|a remark that no longer fits");
  EXPECT_EQ(TblUnlockRecord(t, first), 1);
  EXPECT_EQ(TblUnlockRecord(t, second), 1);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, DeleteLeavesEveryIndexOnTheNextEntry) {
  TableHandle* t = NotesTable({{"a", "3"}, {"b", "1"}, {"c", "2"}, {"d", "4"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  TableIndex* remarks = TblFindIndex(t, "ByRemark");
  TableIndex* physical = rows::Physical(t);
  // Every index on "c": the path index, the remark index ("2") and the
  // Physical Index (third record).
  ASSERT_EQ(Seek(t, paths, "c"), 2);
  ASSERT_EQ(Seek(t, remarks, "2"), 2);
  ASSERT_EQ(TblFirst(t, physical), 1);
  ASSERT_EQ(TblNext(t, physical), 1);
  ASSERT_EQ(TblNext(t, physical), 1);
  ASSERT_EQ(Current(t, physical), "c|2");

  ASSERT_EQ(TblDelete(t, paths), 1);
  EXPECT_EQ(Current(t, paths), "d|4");
  EXPECT_EQ(Current(t, remarks), "a|3");
  EXPECT_EQ(Current(t, physical), "d|4");
  EXPECT_EQ(rows::Check(t), "");  // moves the keyed indexes' cursors

  // The last record: the Physical Index and the path index end at -3.
  ASSERT_EQ(Seek(t, paths, "d"), 2);
  ASSERT_EQ(Seek(t, remarks, "3"), 2);
  ASSERT_EQ(TblDelete(t, physical), 1);
  EXPECT_EQ(physical->state, kIndexAfterLast);
  EXPECT_EQ(t->currentPos, 0);
  EXPECT_EQ(paths->state, kIndexAfterLast);
  EXPECT_EQ(Current(t, remarks), "a|3");  // on "3" still: "4" was after it
  EXPECT_EQ(TblDelete(t, physical), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoCurrent);
  EXPECT_EQ(rows::Joined(rows::Walk(t, physical)), (std::vector<std::string>{"a|3", "b|1"}));
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, ReadOnlyOpenRefusesEveryChange) {
  TableHandle* t = NotesTable({{"a", "1"}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(TblClose(t), 1);
  const std::vector<uint8_t> dataBefore = ReadFileBytes(dir.Path("qm.db"));
  const std::vector<uint8_t> indexBefore = ReadFileBytes(dir.Path("qm.idx"));
  t = TblOpen(TablePathOf("qm").c_str(), 0, 1);
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  ASSERT_EQ(Seek(t, paths, "a"), 2);
  EXPECT_EQ(AddNote(t, "b", "2"), -1);
  EXPECT_EQ(TblLastError(), kTblErrReadOnly);
  EXPECT_EQ(Update(t, paths, "a", "changed"), -1);
  EXPECT_EQ(TblLastError(), kTblErrReadOnly);
  EXPECT_EQ(TblDelete(t, paths), -1);
  EXPECT_EQ(TblLastError(), kTblErrReadOnly);
  EXPECT_EQ(TblCreateIndex(t, "New", SpecList{"Remark"}.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrReadOnly);
  EXPECT_EQ(Current(t, paths), "a|1");
  ASSERT_EQ(TblClose(t), 1);
  EXPECT_EQ(ReadFileBytes(dir.Path("qm.db")), dataBefore);
  EXPECT_EQ(ReadFileBytes(dir.Path("qm.idx")), indexBefore);
}

TEST_F(RecordTest, PhysicalWalkSkipsFreeBlocks) {
  TableHandle* t = NotesTable({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  for (const char* gone : {"b", "c", "e"}) {
    ASSERT_EQ(Seek(t, paths, gone), 2);
    ASSERT_EQ(TblDelete(t, paths), 1);
  }
  EXPECT_EQ(FreeBlocksInData(DataPathOf(t)).size(), 2u);  // b and c merged
  EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))),
            (std::vector<std::string>{"a|1", "d|4"}));
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(RecordTest, SharedWalkGivesBackEveryLockItTakes) {
  TableHandle* t = NotesTable({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  for (const char* gone : {"b", "c", "e"}) {  // free blocks inside and at the end
    ASSERT_EQ(Seek(t, paths, gone), 2);
    ASSERT_EQ(TblDelete(t, paths), 1);
  }
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
  ASSERT_NE(t, nullptr);
  TableIndex* physical = rows::Physical(t);

  FaultOpsGuard counting;
  ASSERT_EQ(TblFirst(t, physical), 1);
  EXPECT_EQ(Current(t, physical), "a|1");
  // The current record stays locked between calls: one lock more than unlocks.
  EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock) + 1);
  ASSERT_EQ(TblNext(t, physical), 1);  // over the free block of b and c
  EXPECT_EQ(Current(t, physical), "d|4");
  EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock) + 1);
  EXPECT_EQ(TblNext(t, physical), -3);  // over e's block to the end
  EXPECT_EQ(t->currentPos, 0);
  EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock));

  // A slot lock that cannot be had in the middle of the file fails the step.
  ASSERT_EQ(TblFirst(t, physical), 1);
  RefuseNthLock(1);
  EXPECT_EQ(TblNext(t, physical), -1);
  EXPECT_EQ(TblLastError(), kTblErrLock);
  ResetCallCounts();
  EXPECT_EQ(Current(t, physical), "a|1");
}

TEST_F(RecordTest, SharedChangesFlushTheDataFileBeforeTheLockGoes) {
  TableHandle* t = NotesTable({{"a", "1"}});
  ASSERT_NE(t, nullptr);
  {
    FaultOpsGuard counting;
    ASSERT_EQ(AddNote(t, "b", "2"), 1);
    EXPECT_EQ(CallCount(OpsSlot::flush), 0);  // an exclusive table is flushed at close
  }
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "INDX_Path,U");
  FaultOpsGuard counting;
  ASSERT_EQ(AddNote(t, "c", "3"), 1);
  EXPECT_GE(CallCount(OpsSlot::flush), 1);
  ASSERT_EQ(Seek(t, paths, "c"), 2);
  ASSERT_EQ(Update(t, paths, "c", "33"), 1);
  ASSERT_EQ(Seek(t, paths, "c"), 2);
  ResetCallCounts();
  ASSERT_EQ(TblDelete(t, paths), 1);
  EXPECT_GE(CallCount(OpsSlot::flush), 1);
  // A flush that fails fails the change, and the write lock is still let go.
  FailNthCall(OpsSlot::flush, 1);
  EXPECT_EQ(AddNote(t, "d", "4"), -1);
  EXPECT_EQ(TblLastError(), kTblErrDataIo);
  EXPECT_EQ(t->lockBits, 0);
  ResetCallCounts();
  EXPECT_EQ(rows::Check(t), "");
}

}  // namespace
