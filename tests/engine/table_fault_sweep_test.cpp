// A change that fails at any read of an index page leaves a sound table: for
// every n, the same insert, update and delete are made on a fresh copy of
// one table with the n-th page read failing (on a cold cache of six pages,
// so that the change reads many pages), and the table checker must find the
// table clean afterwards, holding the records of before the change (or, for
// a change that worked, of after it).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine_fixture.h"
#include "tablecheck/table_checker.h"
#include "test_support/fault_ops.h"

namespace {

constexpr int32_t kSmallCachePages = 6;
constexpr int32_t kRecords = 80;
constexpr int32_t kMaxReads = 60;
constexpr int32_t kLongest = 2;    // the record whose slot becomes the largest block
constexpr int32_t kTarget = 8;     // the record updated and deleted

std::string NameOf(int32_t i) { return "record-with-a-long-name-" + std::to_string(1000 + i); }

class FaultSweepTest : public EngineTest {
 protected:
  // The table: records 0..kRecords-1 with notes of varying length, a unique
  // index on the name and one on the note's first characters; every odd
  // record deleted (free blocks whose entries fill several index pages)
  // and record 2, the longest, too: the largest block, listed early among
  // the position entries and last among the size entries.
  void MakeTable(const std::string& name) {
    TableHandle* t = CreateTable(name, {"Name", "Note"});
    ASSERT_NE(t, nullptr) << TblLastError();
    TableIndex* byName = CreateIndex(t, "ByName,U", {"Name"});
    ASSERT_NE(byName, nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(t, "ByNote", {"Note:12"}), nullptr) << TblLastError();
    for (int32_t i = 0; i < kRecords; ++i) {
      RecordValues v;
      v.Text(NameOf(i)).Text(std::string(static_cast<size_t>(i == kLongest ? 300 : 20 + i % 7), 'a' + i % 26));
      ASSERT_EQ(Insert(t, v), 1) << TblLastError();
    }
    for (int32_t i = 0; i < kRecords; ++i) {
      if (i % 2 == 0 && i != kLongest) continue;
      RecordValues key;
      key.Text(NameOf(i));
      ASSERT_EQ(TblSeek(t, byName, key.Get()), 2);
      ASSERT_EQ(TblDelete(t, byName), 1) << TblLastError();
    }
    ASSERT_EQ(TblClose(t), 1) << TblLastError();
  }
  // Name -> note of every record, through the unique index.
  std::map<std::string, std::string> Records(TableHandle* t) {
    std::map<std::string, std::string> out;
    TableIndex* byName = TblFindIndex(t, "ByName,U");
    void* buffers[2] = {std::malloc(1), std::malloc(1)};
    int32_t sizes[2] = {1, 1};
    for (int32_t r = TblFirst(t, byName); r == 1; r = TblNext(t, byName)) {
      if (TblRead(t, byName, buffers, sizes) != 1) {
        ADD_FAILURE() << "read failed with " << TblLastError();
        break;
      }
      out[static_cast<const char*>(buffers[0])] = static_cast<const char*>(buffers[1]);
    }
    std::free(buffers[0]);
    std::free(buffers[1]);
    return out;
  }
};

enum class Change { kInsert, kUpdate, kDelete };

TEST_F(FaultSweepTest, AFailedPageReadLeavesASoundTable) {
  ASSERT_EQ(TblInit(kSmallCachePages, 0), 1);
  ASSERT_NO_FATAL_FAILURE(MakeTable("base"));
  const std::vector<uint8_t> data = ReadFileBytes(TablePathOf("base") + ".db");
  const std::vector<uint8_t> index = ReadFileBytes(TablePathOf("base") + ".idx");
  struct Case {
    const char* what;
    Change change;
  } cases[] = {{"insert splitting the free block", Change::kInsert},
               {"update moving a record", Change::kUpdate},
               {"delete", Change::kDelete}};
  int32_t copy = 0;
  auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const Case& c : cases) {
    // Each change stops at its first failing n; the next change is still tried.
    const int32_t failuresBefore = failures();
    for (int32_t n = 1; n <= kMaxReads; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", page read " + std::to_string(n) + " fails");
      const std::string path = TablePathOf("copy" + std::to_string(copy++));
      ASSERT_TRUE(WriteFileBytes(path + ".db", data));
      ASSERT_TRUE(WriteFileBytes(path + ".idx", index));
      TableHandle* t = TblOpen(path.c_str(), 0, 0);
      ASSERT_NE(t, nullptr) << TblLastError();
      const std::map<std::string, std::string> before = Records(t);
      std::map<std::string, std::string> after = before;
      TableIndex* byName = TblFindIndex(t, "ByName,U");
      RecordValues key;
      key.Text(NameOf(kTarget));
      ASSERT_EQ(TblSeek(t, byName, key.Get()), 2);
      ASSERT_EQ(TblClose(t), 1);  // a cold cache for the change
      t = TblOpen(path.c_str(), 0, 0);
      ASSERT_NE(t, nullptr);
      byName = TblFindIndex(t, "ByName,U");
      int32_t result = 0, reads = 0, code = 0;
      {
        FaultOpsGuard faults;
        if (c.change == Change::kInsert) {
          RecordValues v;
          v.Text("new-record").Text("short");
          after["new-record"] = "short";
          FailNthReadBlock(n);
          result = TblInsert(t, nullptr, v.Get());
        } else {
          FailNthReadBlock(n);
          result = TblSeek(t, byName, key.Get()) == 2 ? 1 : -1;
          if (result == 1 && c.change == Change::kUpdate) {
            RecordValues v;
            v.Text(NameOf(kTarget)).Text(std::string(200, 'u'));
            after[NameOf(kTarget)] = std::string(200, 'u');
            result = TblUpdate(t, byName, v.Get());
          } else if (result == 1) {
            after.erase(NameOf(kTarget));
            result = TblDelete(t, byName);
          }
        }
        code = TblLastError();
        reads = CallCount(OpsSlot::readBlock);
      }
      const std::map<std::string, std::string> now = Records(t);
      if (result == 1) {
        EXPECT_EQ(now, after) << "the change worked";
      } else {
        EXPECT_EQ(now, before) << "the change failed with " << code;
      }
      EXPECT_EQ(TblClose(t), 1) << TblLastError();
      TableCheckReport report;
      EXPECT_TRUE(CheckTable(path.c_str(), &report)) << TableCheckProblemText(report);
      if (failures() != failuresBefore || reads < n) break;  // or the change read fewer pages
    }
  }
}

}  // namespace
