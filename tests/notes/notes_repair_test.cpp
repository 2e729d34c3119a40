// The store at open when its index file cannot be used: rebuilt from the data
// file once, with every note back, unless another process has the store open,
// when nothing is changed and the open fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "notes/notes_internal.h"
#include "notes_fixture.h"
#include "tablecheck/table_checker.h"
#include "test_support/child_process.h"

namespace {

// How the index file is damaged before the open.
enum class Damage { kGarbage, kMissing, kTruncated, kEmpty };

class NotesRepairTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_EQ(OpenDB(), 1);
    for (int i = 0; i < kNotes; ++i) {
      const std::string path = Note("file" + std::to_string(i));
      ASSERT_EQ(EditNote(path.c_str(), ("note " + std::to_string(i)).c_str()), 1);
    }
    // A replaced note and a deleted one: free space in the data file that
    // must not come back as a note.
    ASSERT_EQ(EditNote(Note("file3").c_str(), "a longer note that moves the record"), 1);
    ASSERT_EQ(SetKey(Note("file5").c_str()), 2);
    ASSERT_EQ(SetNote(), 1);
    ASSERT_EQ(DelNote(Note("file5").c_str()), 1);
    before = ListNotes();
    ASSERT_EQ(before.size(), static_cast<size_t>(kNotes - 1));
    ASSERT_EQ(CloseDB(), 1);
    TblShutdown();
  }

  std::string Base() const { return dir.Path("qm"); }
  std::string IndexFile() const { return dir.Path("qm.idx"); }

  void DamageIndexFile(Damage damage) {
    const std::string bytes = ReadBytes(IndexFile());
    ASSERT_GT(bytes.size(), 64u);
    switch (damage) {
      case Damage::kGarbage:
        ASSERT_TRUE(WriteBytes(IndexFile(), std::string(bytes.size(), '\xA5')));
        break;
      case Damage::kMissing:
        ASSERT_EQ(std::remove(IndexFile().c_str()), 0);
        break;
      case Damage::kTruncated:
        ASSERT_TRUE(WriteBytes(IndexFile(), bytes.substr(0, 20)));
        break;
      case Damage::kEmpty:
        ASSERT_TRUE(WriteBytes(IndexFile(), std::string()));
        break;
    }
  }

  void ExpectCleanStore() {
    TableCheckReport report;
    EXPECT_TRUE(CheckTable(Base().c_str(), &report)) << TableCheckProblemText(report);
  }

  static constexpr int kNotes = 12;
  std::vector<ListedNote> before;
};

TEST_F(NotesRepairTest, UnusableIndexFileIsRebuiltAtOpenWithEveryNote) {
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {{"garbage", Damage::kGarbage},
                        {"missing", Damage::kMissing},
                        {"truncated", Damage::kTruncated},
                        {"empty", Damage::kEmpty}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DamageIndexFile(c.damage);
    const std::string data = ReadBytes(dir.Path("qm.db"));
    ASSERT_EQ(OpenDB(), 1);
    ASSERT_TRUE(notesTable.IsOpen());
    EXPECT_TRUE(notesTable.HasIndexFile());
    EXPECT_STREQ(TblIndexName(notesTable.Handle(), notesTable.CurrentIndex()), kNotesIndexName);
    EXPECT_EQ(ListNotes(), before);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_FALSE(PathExists(dir.Path("qm.idx.new")));
    // The data file is the record: the repair leaves it as it was.
    EXPECT_EQ(ReadBytes(dir.Path("qm.db")), data);

    // The rebuilt store works: a change, read back after reopening.
    ASSERT_EQ(EditNote(Note("after").c_str(), c.name), 1);
    ASSERT_EQ(CloseDB(), 1);
    ExpectCleanStore();
    ASSERT_EQ(OpenDB(), 1);
    std::string note;
    EXPECT_TRUE(ReadNote(Note("after"), &note));
    EXPECT_EQ(note, c.name);
    ASSERT_EQ(SetNote(), 1);
    ASSERT_EQ(DelNote(Note("after").c_str()), 1);
    ASSERT_EQ(CloseDB(), 1);
    TblShutdown();
  }
}

TEST_F(NotesRepairTest, LoadWithAnUnusableIndexFileRepairsAndLoads) {
  DamageIndexFile(Damage::kGarbage);
  ASSERT_TRUE(NotesProcessAttach());
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(ListNotes(), before);
  NotesProcessDetach();
}

TEST_F(NotesRepairTest, StoreAnotherProcessHoldsOpenIsNotRepaired) {
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {{"garbage", Damage::kGarbage}, {"missing", Damage::kMissing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DamageIndexFile(c.damage);
    const std::string data = ReadBytes(dir.Path("qm.db"));
    const bool indexThere = PathExists(IndexFile());
    const std::string index = ReadBytes(IndexFile());
    const std::string ready = dir.Path(std::string("held-") + c.name);
    const std::string release = dir.Path(std::string("release-") + c.name);
    ChildProcess holder = Start(ChildExe("notes_hold_child"), {Base(), ready, release});
    ASSERT_TRUE(WaitForFile(ready, kChildTimeoutMs));

    // OpenDB, InitDB and the load all find the store in use: nothing changes.
    EXPECT_EQ(OpenDB(), -1);
    EXPECT_EQ(LastNotesError(), kTblErrInUse);
    EXPECT_EQ(GetLastErrorCode(), QM_ERROR_BUSY);
    EXPECT_FALSE(notesTable.IsOpen());
    EXPECT_EQ(InitDB(), 1);
    EXPECT_FALSE(notesTable.IsOpen());
    EXPECT_FALSE(NotesProcessAttach());
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].first, "Unable to open the Quillmark Database");
    host.messages.clear();
    EXPECT_EQ(EditNote(Note("x").c_str(), "x"), -1);
    EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
    EXPECT_EQ(GetLastErrorCode(), QM_ERROR_BUSY);  // why it is closed
    EXPECT_EQ(ReadBytes(dir.Path("qm.db")), data);
    EXPECT_EQ(PathExists(IndexFile()), indexThere);
    EXPECT_EQ(ReadBytes(IndexFile()), index);
    EXPECT_FALSE(PathExists(dir.Path("qm.idx.new")));

    // Once the other process is gone, the next open repairs.
    ASSERT_TRUE(TouchFile(release));
    EXPECT_EQ(Wait(holder, kChildTimeoutMs), 0);
    ASSERT_EQ(OpenDB(), 1);
    EXPECT_EQ(ListNotes(), before);
    ASSERT_EQ(CloseDB(), 1);
    ExpectCleanStore();
    TblShutdown();
  }
}

TEST_F(NotesRepairTest, IndexFileWithoutThePathIndexIsNotRebuilt) {
  // A store whose index file is whole but lacks "INDX_Path,U" (a table made
  // without it) is not the damage the repair mends: the open fails, closed.
  ASSERT_EQ(std::remove(IndexFile().c_str()), 0);
  ASSERT_EQ(std::remove(dir.Path("qm.db").c_str()), 0);
  {
    static const char* const kFields[] = {kNotesPathField, kNotesRemarkField, nullptr};
    DbTable table;
    ASSERT_EQ(table.Create(Base().c_str(), kNotesIndexPageSize, kFields), 1);
    table.Close();
  }
  const std::string index = ReadBytes(IndexFile());
  EXPECT_EQ(OpenDB(), -1);
  EXPECT_EQ(LastNotesError(), kDbErrNoIndex);
  EXPECT_FALSE(notesTable.IsOpen());
  EXPECT_EQ(ReadBytes(IndexFile()), index);
}

}  // namespace
