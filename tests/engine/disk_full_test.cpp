// A full disk, through the fault seam: the file system gives files room a
// block at a time, and once it is full a write that needs another block
// fails. On a table of the notes table's shape (a unique text key and a
// note), a change that needs more room fails with the full disk's own code,
// leaves every record and entry as it was, and is made once there is room.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "test_support/fault_ops.h"

namespace {

constexpr int32_t kRecords = 60;

std::string PathOf(int32_t i) { return "C:\\folder\\file" + std::to_string(1000 + i) + ".txt"; }

class DiskFullTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(TblInit(16, 512), 1);
    table = CreateTable("t", {"Path", "Remark"});
    ASSERT_NE(table, nullptr);
    ASSERT_NE(CreateIndex(table, "ByPath,U", {"Path"}), nullptr);
    for (int32_t i = 0; i < kRecords; ++i) {
      RecordValues v;
      v.Text(PathOf(i)).Text(std::string(static_cast<size_t>(10 + i % 7), 'r'));
      ASSERT_EQ(Insert(table, v), 1);
    }
  }
  void TearDown() override {
    if (table != nullptr) {
      EXPECT_EQ(TblClose(table), 1) << TblLastError();
    }
    EngineTest::TearDown();
  }

  std::vector<std::string> Content() {
    return rows::Joined(rows::Walk(table, rows::Physical(table)));
  }

  TableHandle* table = nullptr;
};

int32_t SeekPath(TableHandle* t, const std::string& path) {
  RecordValues v;
  v.Text(path);
  return TblSeek(t, TblFindIndex(t, "ByPath,U"), v.Get());
}

TEST_F(DiskFullTest, AChangeThatNeedsMoreRoomFailsWith40AndChangesNothing) {
  struct Case {
    const char* what;
    std::function<int32_t(TableHandle*, int32_t)> change;  // the i-th change
    int32_t count;
  };
  const Case cases[] = {
      {"inserts of long notes (the data file grows)",
       [](TableHandle* t, int32_t i) {
         RecordValues v;
         v.Text(PathOf(2000 + i)).Text(std::string(700, 'n'));
         return TblInsert(t, TblFindIndex(t, "ByPath,U"), v.Get());
       },
       16},
      {"inserts of long paths (the index file grows)",
       [](TableHandle* t, int32_t i) {
         RecordValues v;
         v.Text(PathOf(3000 + i) + std::string(150, 'p')).Text("s");
         return TblInsert(t, TblFindIndex(t, "ByPath,U"), v.Get());
       },
       80},
      {"updates that make a note longer",
       [](TableHandle* t, int32_t i) {
         if (SeekPath(t, PathOf(i)) != 2) return -100;
         RecordValues v;
         v.Text(PathOf(i)).Text(std::string(900, 'u'));
         return TblUpdate(t, TblFindIndex(t, "ByPath,U"), v.Get());
       },
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultOpsGuard faults;
    FillTheDisk(true);
    int32_t refused = 0;
    for (int32_t i = 0; i < c.count; ++i) {
      const std::vector<std::string> before = Content();
      const int32_t result = c.change(table, i);
      ASSERT_NE(result, -100);
      if (result == 1) continue;  // it found room in the blocks the files have
      ++refused;
      EXPECT_EQ(result, -1);
      EXPECT_EQ(TblLastError(), kTblErrDiskFull) << "change " << i;
      EXPECT_TRUE(Content() == before) << "change " << i << ": the records changed";
      EXPECT_EQ(rows::Check(table), "") << "change " << i;
      // Room again: the same change is made.
      FillTheDisk(false);
      EXPECT_EQ(c.change(table, i), 1) << "change " << i << ", error " << TblLastError();
      EXPECT_EQ(rows::Check(table), "") << "change " << i;
      FillTheDisk(true);
      if (HasFailure()) break;
    }
    EXPECT_GT(refused, 0) << "no change needed more room";
  }
}

// The seam's own full disk reported as the platform reports one: -1, the
// one code in lastPlatformError, and counted.
TEST_F(DiskFullTest, AnInjectedFullDiskIsReportedAsTheEnginesOwnCode) {
  FaultOpsGuard faults;
  InjectAsDiskFull(true);
  const uint32_t counted = diskFullFailures;
  FailNthWriteAt(1, true);
  RecordValues v;
  v.Text(PathOf(5000)).Text("n");
  EXPECT_EQ(TblInsert(table, TblFindIndex(table, "ByPath,U"), v.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrDiskFull);
  EXPECT_EQ(lastPlatformError, kPlatformDiskFullError);
  EXPECT_GT(diskFullFailures, counted);
  // Another failure afterwards is not taken for a full disk.
  InjectAsDiskFull(false);
  ResetCallCounts();
  FailNthWriteAt(1, true);
  EXPECT_EQ(TblInsert(table, TblFindIndex(table, "ByPath,U"), v.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrDataIo);
  ResetCallCounts();
  EXPECT_EQ(TblInsert(table, TblFindIndex(table, "ByPath,U"), v.Get()), 1) << TblLastError();
  EXPECT_EQ(rows::Check(table), "");
}

}  // namespace
