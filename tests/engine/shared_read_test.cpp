// Reads of a shared table: what each walking, searching and reading step
// costs in file operations once its pages are cached (one table lock, one
// look at the commit log's size and header, one at the index file's header,
// a record in one read, no other file size), and
// that the shortcuts give the answers of the full read: at the end of the
// file, for a record longer than one read, on a damaged slot and when a
// read fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "test_support/fault_ops.h"

namespace {

constexpr int32_t kRecords = 300;  // a tree of more than one level of 512-byte pages

class SharedReadTest : public EngineTest {
 protected:
  // The notes table "qm" with "INDX_Path,U": `count` notes "p0000"...
  // (note "note <n>"), then `extra` (path, note) pairs; reopened shared.
  TableHandle* SharedNotes(int32_t count,
                           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    if (t == nullptr || CreateIndex(t, "INDX_Path,U", {"Path"}) == nullptr) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
      if (AddNote(t, PathOf(i), "note " + std::to_string(i)) != 1) return nullptr;
    }
    for (const auto& e : extra) {
      if (AddNote(t, e.first, e.second) != 1) return nullptr;
    }
    if (TblClose(t) != 1) return nullptr;
    t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
    paths = t != nullptr ? TblFindIndex(t, "INDX_Path,U") : nullptr;
    return paths != nullptr ? t : nullptr;
  }
  static std::string PathOf(int32_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "p%04d", static_cast<int>(i));
    return text;
  }
  static int32_t AddNote(TableHandle* t, const std::string& path, const std::string& note) {
    RecordValues v;
    v.Text(path).Text(note);
    return Insert(t, v);
  }
  int32_t Seek(TableHandle* t, const std::string& path) {
    RecordValues v;
    v.Text(path);
    return TblSeek(t, paths, v.Get());
  }
  // The current record as "path|note", or "result <r> error <e>".
  std::string Current(TableHandle* t) {
    int32_t r = 0;
    const rows::Row row = rows::Read(t, paths, &r);
    if (r != 1) return "result " + std::to_string(r) + " error " + std::to_string(TblLastError());
    return row.at(0) + "|" + row.at(1);
  }

  TableIndex* paths = nullptr;
};

TEST_F(SharedReadTest, EachStepLocksOnceAndLooksAtTheHeaderOnce) {
  TableHandle* t = SharedNotes(kRecords);
  ASSERT_NE(t, nullptr);
  // One walk brings every page of the index file into the cache, and the
  // cache keeps them while the file does not change.
  ASSERT_EQ(rows::Walk(t, paths).size(), static_cast<size_t>(kRecords));
  ASSERT_EQ(Seek(t, PathOf(150)), 2);

  struct Step {
    const char* name;
    std::function<int32_t()> run;
    int32_t result;
    int32_t readAts;  // the log's and the index file's headers, and for a read the record
  };
  const Step steps[] = {
      {"seek of a stored key", [&] { return Seek(t, PathOf(150)); }, 2, 2},
      {"read", [&] { return Current(t) == "p0150|note 150" ? 1 : 0; }, 1, 3},
      {"next", [&] { return TblNext(t, paths); }, 1, 2},
      {"read after next", [&] { return Current(t) == "p0151|note 151" ? 1 : 0; }, 1, 3},
      {"seek of a missing key", [&] { return Seek(t, PathOf(200) + "x"); }, 3, 2},
      {"first", [&] { return TblFirst(t, paths); }, 1, 2},
      {"read after first", [&] { return Current(t) == "p0000|note 0" ? 1 : 0; }, 1, 3},
  };
  FaultOpsGuard counting;
  for (const Step& step : steps) {
    ResetCallCounts();
    EXPECT_EQ(step.run(), step.result) << step.name;
    EXPECT_EQ(CallCount(OpsSlot::lock), 1) << step.name;
    EXPECT_EQ(CallCount(OpsSlot::unlock), 1) << step.name;
    EXPECT_EQ(CallCount(OpsSlot::readAt), step.readAts) << step.name;
    EXPECT_EQ(CallCount(OpsSlot::readBlock), 0) << step.name << ": a cached page read again";
    EXPECT_EQ(CallCount(OpsSlot::getSize), 1) << step.name << ": the log's alone";
  }
  EXPECT_EQ(t->lockBits, 0);
}

TEST_F(SharedReadTest, ShortcutsGiveTheAnswersOfTheFullRead) {
  const std::string longNote(2000, 'L');  // more than one read takes in
  TableHandle* t = SharedNotes(20, {{"q-long", longNote}, {"q-last", "the last note"}});
  ASSERT_NE(t, nullptr);

  // The last record lies within one read of the end of the file.
  ASSERT_EQ(Seek(t, "q-last"), 2);
  EXPECT_EQ(Current(t), "q-last|the last note");
  ASSERT_EQ(Seek(t, "q-long"), 2);
  EXPECT_EQ(Current(t), "q-long|" + longNote);
  ASSERT_EQ(Seek(t, PathOf(7)), 2);
  EXPECT_EQ(Current(t), "p0007|note 7");

  {
    FaultOpsGuard faults;
    // A first read that fails is not the answer: the full read is made.
    FailNthReadAt(3);  // after the log's and the index file's headers
    EXPECT_EQ(Current(t), "p0007|note 7");
    ResetCallCounts();
    // One that keeps failing fails the read with the data file's error.
    FailNthReadAt(3, true);
    EXPECT_EQ(Current(t), "result -1 error " + std::to_string(kTblErrDataIo));
    ResetCallCounts();
    // A short first read (as at the end of the file) is followed by the
    // file's size and a read of what is there.
    ShortNthReadAt(3);
    EXPECT_EQ(Current(t), "p0007|note 7");
    EXPECT_EQ(CallCount(OpsSlot::getSize), 2);  // the log's, then the data file's
  }
  EXPECT_EQ(t->lockBits, 0);
  ASSERT_EQ(TblClose(t), 1);

  // The last slot cut short by the end of the file: damage, as before.
  std::vector<uint8_t> bytes = ReadFileBytes(TablePathOf("qm") + ".db");
  ASSERT_GT(bytes.size(), 5u);
  bytes.resize(bytes.size() - 5);
  ASSERT_TRUE(WriteFileBytes(TablePathOf("qm") + ".db", bytes));
  t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
  ASSERT_NE(t, nullptr);
  paths = TblFindIndex(t, "INDX_Path,U");
  ASSERT_EQ(Seek(t, "q-last"), 2);
  EXPECT_EQ(Current(t), "result -1 error " + std::to_string(kTblErrDamaged));
  ASSERT_EQ(Seek(t, "q-long"), 2);
  EXPECT_EQ(Current(t), "q-long|" + longNote);
  EXPECT_EQ(t->lockBits, 0);
}

}  // namespace
