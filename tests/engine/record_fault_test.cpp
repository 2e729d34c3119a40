// Failure paths of the record changes, through the fault-injection seam:
// every read and write the change makes is failed in turn. A failed insert
// leaves no record and no key behind, a failed update leaves the old values
// in place and every index on them, and a failed delete leaves its record
// whole (and can be repeated) or gone, never an index entry pointing at a
// freed slot. An entry
// that does point at a freed slot is refused cleanly by every reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "test_support/fault_ops.h"

namespace {

// A small cache, so that the index file's pages are read and written back
// while a change runs and those transfers can be failed too.
constexpr int32_t kCachePages = 8;
constexpr int32_t kPageSize = 512;
constexpr int32_t kRecords = 120;
// Upper bound for the n of "fail the n-th call" (a change makes far fewer).
constexpr int32_t kMaxFaultCall = 80;

std::string PathOf(int32_t i) { return "C:\\folder\\file" + std::to_string(1000 + i) + ".txt"; }
std::string RemarkOf(int32_t i, size_t length) {
  return std::string(length, static_cast<char>('a' + i % 26));
}
std::string Number(int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

using Content = std::vector<rows::Row>;

class RecordFaultTest : public EngineTest {
 protected:
  // A table of kRecords records with three indexes (unique on the path,
  // a text part of the remark, a number), a few holes among them; its two
  // files are kept as bytes so that each attempt starts from them.
  void SetUp() override {
    ASSERT_EQ(TblInit(kCachePages, kPageSize), 1);
    TableHandle* t = CreateTable("t", {"Path", "Remark", "N,L"});
    ASSERT_NE(t, nullptr);
    ASSERT_NE(CreateIndex(t, "ByPath,U", {"Path"}), nullptr);
    ASSERT_NE(CreateIndex(t, "ByRemark", {"Remark:4"}), nullptr);
    ASSERT_NE(CreateIndex(t, "ByN", {"N,L"}), nullptr);
    for (int32_t i = 0; i < kRecords; ++i) {
      RecordValues v;
      v.Text(PathOf(i)).Text(RemarkOf(i, 10 + static_cast<size_t>(i % 7))).Int32(i % 10);
      ASSERT_EQ(Insert(t, v), 1);
      base.push_back({PathOf(i), RemarkOf(i, 10 + static_cast<size_t>(i % 7)), Number(i % 10)});
    }
    for (int32_t i = 5; i < kRecords; i += 17) {
      ASSERT_EQ(Seek(t, PathOf(i)), 2);
      ASSERT_EQ(TblDelete(t, TblFindIndex(t, "ByPath,U")), 1);
      Remove(&base, PathOf(i));
    }
    ASSERT_EQ(rows::Check(t), "");
    ASSERT_EQ(TblClose(t), 1);
    dataBytes = ReadFileBytes(dir.Path("t.db"));
    indexBytes = ReadFileBytes(dir.Path("t.idx"));
    std::sort(base.begin(), base.end());
  }

  static int32_t Seek(TableHandle* t, const std::string& path) {
    RecordValues v;
    v.Text(path);
    return TblSeek(t, TblFindIndex(t, "ByPath,U"), v.Get());
  }
  static void Remove(Content* content, const std::string& path) {
    content->erase(std::remove_if(content->begin(), content->end(),
                                  [&](const rows::Row& r) { return r.at(0) == path; }),
                   content->end());
  }
  static Content ContentOf(TableHandle* t) {
    Content c = rows::Walk(t, rows::Physical(t));
    std::sort(c.begin(), c.end());
    return c;
  }
  // Opens the table from the kept bytes.
  TableHandle* Fresh() {
    EXPECT_TRUE(WriteFileBytes(dir.Path("t.db"), dataBytes));
    EXPECT_TRUE(WriteFileBytes(dir.Path("t.idx"), indexBytes));
    return TblOpen(TablePathOf("t").c_str(), 0, 0);
  }

  // One kind of change: `prepare` positions the table (no faults armed),
  // `change` makes it and returns its result, `after` is the content when
  // it worked.
  struct Change {
    const char* what;
    std::function<void(TableHandle*)> prepare;
    std::function<int32_t(TableHandle*)> change;
    Content after;
    bool isDelete;
  };

  // Runs the change with the n-th call of each slot failed, n = 1, 2, ...
  // until a run no longer reaches the n-th call, and checks each outcome.
  void Sweep(const Change& c) {
    for (OpsSlot slot : {OpsSlot::readAt, OpsSlot::writeAt, OpsSlot::readBlock, OpsSlot::writeBlock,
                         OpsSlot::getSize}) {
      int32_t n = 1;
      for (; n <= kMaxFaultCall; ++n) {
        const std::string where = std::string(c.what) + ", call " + std::to_string(n) +
                                  " of slot " + std::to_string(static_cast<int>(slot));
        TableHandle* t = Fresh();
        ASSERT_NE(t, nullptr) << where;
        c.prepare(t);
        FaultOpsGuard faults;
        FailNthCall(slot, n);
        const int32_t result = c.change(t);
        const bool fired = CallCount(slot) >= n;
        ResetCallCounts();
        const Content now = ContentOf(t);
        if (result == 1) {
          EXPECT_EQ(now, c.after) << where;
          EXPECT_EQ(rows::Check(t), "") << where;
        } else if (!c.isDelete) {
          EXPECT_TRUE(fired) << where << ": failed without a fault, error " << TblLastError();
          EXPECT_EQ(now, base) << where;
          EXPECT_EQ(rows::Check(t), "") << where;
        } else {
          // A failed delete leaves its record whole (every key back, the
          // delete can be made again) or gone from the data file and every
          // index; never an entry on a freed slot.
          EXPECT_TRUE(fired) << where;
          if (now == base) {
            EXPECT_EQ(rows::Check(t), "") << where;
            FinishDelete(t, c.after, where);
          } else {
            EXPECT_EQ(now, c.after) << where;
            EXPECT_EQ(rows::CheckEntries(t), "") << where;
          }
        }
        EXPECT_EQ(TblClose(t), 1) << where;
        if (!fired) break;
      }
      EXPECT_LE(n, kMaxFaultCall) << c.what << ": the change never got past its faults";
    }
  }

  // Deletes through the Physical Index the record a failed delete left.
  void FinishDelete(TableHandle* t, const Content& after, const std::string& where) {
    TableIndex* physical = rows::Physical(t);
    int32_t r = TblFirst(t, physical);
    while (r == 1) {
      const rows::Row row = rows::Read(t, physical);
      if (std::find(after.begin(), after.end(), row) == after.end()) break;
      r = TblNext(t, physical);
    }
    ASSERT_EQ(r, 1) << where;
    EXPECT_EQ(TblDelete(t, physical), 1) << where << " error " << TblLastError();
    EXPECT_EQ(ContentOf(t), after) << where;
    EXPECT_EQ(rows::Check(t), "") << where;
  }

  Content Replaced(const std::string& path, const rows::Row& with) const {
    Content c = base;
    Remove(&c, path);
    c.push_back(with);
    std::sort(c.begin(), c.end());
    return c;
  }

  Content base;
  std::vector<uint8_t> dataBytes;
  std::vector<uint8_t> indexBytes;
};

TEST_F(RecordFaultTest, FailedInsertLeavesNoRecordAndNoKey) {
  const rows::Row added = {PathOf(500), RemarkOf(3, 30), Number(4)};
  Content after = base;
  after.push_back(added);
  std::sort(after.begin(), after.end());
  Sweep({"insert", [](TableHandle*) {},
         [&](TableHandle* t) {
           RecordValues v;
           v.Text(added[0]).Text(added[1]).Int32(4);
           return TblInsert(t, TblFindIndex(t, "ByN"), v.Get());
         },
         after, false});
}

TEST_F(RecordFaultTest, FailedUpdatePutsTheOldValuesBack) {
  const std::string target = PathOf(40);
  struct Case {
    const char* what;
    rows::Row with;
  };
  const std::vector<Case> cases = {
      {"update that moves the record", {PathOf(40), RemarkOf(9, 60), Number(7)}},
      {"update in place", {PathOf(40), "b", Number(7)}},
      {"update changing the unique key", {PathOf(900), RemarkOf(1, 5), Number(2)}},
      {"moved and a new unique key", {PathOf(901), RemarkOf(2, 80), Number(3)}},
  };
  for (const Case& c : cases) {
    const rows::Row with = c.with;
    Sweep({c.what, [&](TableHandle* t) { ASSERT_EQ(Seek(t, target), 2); },
           [with](TableHandle* t) {
             int32_t n;
             std::memcpy(&n, with[2].data(), sizeof n);
             RecordValues v;
             v.Text(with[0]).Text(with[1]).Int32(n);
             return TblUpdate(t, TblFindIndex(t, "ByPath,U"), v.Get());
           },
           Replaced(target, with), false});
  }
}

TEST_F(RecordFaultTest, FailedDeleteLeavesNoEntryOnAFreedSlot) {
  for (int32_t i : {0, 41, kRecords - 1}) {
    const std::string target = PathOf(i);
    Content after = base;
    Remove(&after, target);
    Sweep({"delete", [&](TableHandle* t) { ASSERT_EQ(Seek(t, target), 2); },
           [](TableHandle* t) { return TblDelete(t, TblFindIndex(t, "ByPath,U")); }, after, true});
  }
}

// An index entry whose record slot has been given back (as a delete in the
// order "slot first, keys after" could leave it): every reader refuses it
// with "no current record" instead of following it.
TEST_F(RecordFaultTest, EntryOnAFreedSlotIsRefusedCleanly) {
  TableHandle* t = Fresh();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Seek(t, PathOf(30)), 2);
  TableIndex* paths = TblFindIndex(t, "ByPath,U");
  int32_t position = 0;
  ASSERT_EQ(IdxCurrent(paths->cursor, &position), 1);
  int32_t length = 0;
  ASSERT_EQ(ReadSlotLength(t, position, &length), 1);
  ASSERT_EQ(FreeSlot(t, position, length), 1);

  // Read, update and delete go through the entry to the slot and report a
  // damaged table; a search by record looks for a live record and finds none.
  struct Case {
    const char* what;
    std::function<int32_t()> op;
    int32_t code;
  };
  RecordValues v;
  v.Text(PathOf(30)).Text("x").Int32(1);
  const std::vector<Case> cases = {
      {"read", [&] { return rows::Read(t, paths).empty() ? -1 : 1; }, kTblErrDamaged},
      {"update", [&] { return TblUpdate(t, paths, v.Get()); }, kTblErrDamaged},
      {"delete", [&] { return TblDelete(t, paths); }, kTblErrDamaged},
      {"find record", [&] { return TblFindRecord(t, paths, v.Get()); }, kTblErrNoCurrent},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Seek(t, PathOf(30)), 2) << c.what;
    const int32_t r = c.op();
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(TblLastError(), c.code) << c.what;
  }
}

}  // namespace
