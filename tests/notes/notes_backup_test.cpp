// Backup: the copy of the store, the notes on both backup files with their
// time text, a second backup into the same folder, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "notes/notes_internal.h"
#include "notes_fixture.h"

namespace {

TEST(BackupNoteText, FixedFormInTheCLocale) {
  struct Case {
    HostTime time;
    const char* text;  // null: refused
  };
  const Case cases[] = {
      {{1998, 1, 1, 0, 0, 0, 4}, "Quillmark Backup - Thu Jan 01 00:00:00 1998\n"},
      {{2026, 12, 24, 23, 59, 59, 4}, "Quillmark Backup - Thu Dec 24 23:59:59 2026\n"},
      {{2000, 2, 29, 9, 5, 7, 2}, "Quillmark Backup - Tue Feb 29 09:05:07 2000\n"},
      {{2031, 6, 8, 12, 30, 60, 0}, "Quillmark Backup - Sun Jun 08 12:30:60 2031\n"},
      {{2024, 13, 1, 0, 0, 0, 1}, nullptr},
      {{2024, 1, 1, 24, 0, 0, 1}, nullptr},
      {{2024, 1, 1, 0, 0, 0, 7}, nullptr},
      {{10000, 1, 1, 0, 0, 0, 6}, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[kBackupNoteSize];
    const bool made = FormatBackupNote(c.time, buffer, sizeof buffer);
    EXPECT_EQ(made, c.text != nullptr) << c.time.year << "-" << c.time.month;
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
  // A buffer too small is refused, never overrun.
  char small[10];
  const HostTime time = {1998, 1, 1, 0, 0, 0, 4};
  EXPECT_FALSE(FormatBackupNote(time, small, sizeof small));
  EXPECT_STREQ(small, "");
}

class NotesBackupTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_EQ(OpenDB(), 1);
    ASSERT_EQ(EditNote(Note("one").c_str(), "first"), 1);
    ASSERT_EQ(EditNote(Note("two").c_str(), "second"), 1);
    backup = dir.Path("backup");
    ASSERT_TRUE(MakeFolder(backup));
  }
  std::string In(const std::string& folder, const char* name) const {
    return folder + kHostPathSeparator + name;
  }
  // The notes of the copy in a folder, read with the store pointed there.
  std::vector<ListedNote> NotesOfCopy(const std::string& folder) {
    CloseDB();
    const std::string live = host.storeFolder;
    host.storeFolder = folder;
    std::vector<ListedNote> notes;
    if (OpenDB() == 1) notes = ListNotes();
    CloseDB();
    host.storeFolder = live;
    EXPECT_EQ(OpenDB(), 1);
    return notes;
  }
  std::string backup;
};

TEST_F(NotesBackupTest, BackupCopiesTheStoreAndNotesBothFiles) {
  const std::vector<ListedNote> before = ListNotes();
  host.time = {2026, 12, 24, 4, 5, 6, 4};
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  EXPECT_TRUE(PathExists(In(backup, "qm.db")));
  EXPECT_TRUE(PathExists(In(backup, "qm.idx")));
  EXPECT_TRUE(notesTable.IsOpen());

  const std::string text = "Quillmark Backup - Thu Dec 24 04:05:06 2026\n";
  std::vector<ListedNote> expected = before;
  expected.push_back({In(backup, "qm.db"), text});
  expected.push_back({In(backup, "qm.idx"), text});
  std::vector<ListedNote> now = ListNotes();
  // The two backup notes sort among the others by path; compare as sets.
  ASSERT_EQ(now.size(), expected.size());
  for (const ListedNote& note : expected) {
    EXPECT_NE(std::find(now.begin(), now.end(), note), now.end()) << note;
  }
  // New notes only: no change flag.
  EXPECT_EQ(host.Profile("Quillmark", "MODIFIED"), "");
  // The copy holds the store as it was, without the backup notes.
  EXPECT_EQ(NotesOfCopy(backup), before);
}

TEST_F(NotesBackupTest, CopyWritesTheRecordsInPathOrder) {
  // Added out of order: the store's file order differs from path order.
  ASSERT_EQ(EditNote(Note("Charlie").c_str(), "c"), 1);
  ASSERT_EQ(EditNote(Note("alpha").c_str(), "a"), 1);
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  DbTable copy;
  ASSERT_EQ(copy.Open(In(backup, "qm").c_str(), 0), 1);
  ASSERT_EQ(copy.SelectIndex("Physical Index"), 1);
  std::vector<std::string> fileOrder;
  for (int32_t r = copy.First(); r == 1; r = copy.Next()) {
    ASSERT_EQ(copy.Read(0), 1);
    fileOrder.push_back(static_cast<const char*>(copy.GetField(copy.FieldIndex("Path"))));
  }
  copy.Close();
  // Path order by the store's rule: exactly (capitals first), or without
  // regard to case.
  const bool exact = std::strcmp(kNotesNewPathSpec, "Path,C") == 0;
  EXPECT_EQ(fileOrder, exact ? (std::vector<std::string>{Note("Charlie"), Note("alpha"),
                                                          Note("one"), Note("two")})
                             : (std::vector<std::string>{Note("alpha"), Note("Charlie"),
                                                          Note("one"), Note("two")}));
  EXPECT_EQ(StorePathSpec(In(backup, "qm")), kNotesNewPathSpec);
}

TEST_F(NotesBackupTest, SecondBackupIntoTheSameFolderReplacesBothNotes) {
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  ASSERT_EQ(EditNote(Note("three").c_str(), "third"), 1);
  host.time = {2027, 3, 9, 18, 0, 1, 2};
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  const std::string text = "Quillmark Backup - Tue Mar 09 18:00:01 2027\n";
  std::string note;
  ASSERT_TRUE(ReadNote(In(backup, "qm.db"), &note));
  EXPECT_EQ(note, text);
  ASSERT_TRUE(ReadNote(In(backup, "qm.idx"), &note));
  EXPECT_EQ(note, text);
  EXPECT_EQ(ListNotes().size(), 5u);
  EXPECT_EQ(host.Profile("Quillmark", "MODIFIED"), "1");
  // The second copy holds the first backup's notes and the note added since.
  const std::vector<ListedNote> copy = NotesOfCopy(backup);
  EXPECT_EQ(copy.size(), 5u);
}

TEST_F(NotesBackupTest, BackupIntoAMissingFolderFailsAndLeavesTheStoreAsItWas) {
  const std::vector<ListedNote> before = ListNotes();
  const std::string missing = dir.Path("missing");
  EXPECT_EQ(BackupNotes(missing.c_str()), -1);
  EXPECT_NE(LastNotesError(), 0);
  EXPECT_TRUE(notesTable.IsOpen());
  EXPECT_EQ(ListNotes(), before);
  EXPECT_FALSE(PathExists(In(missing, "qm.db")));
  EXPECT_TRUE(host.profile.empty());
}

TEST_F(NotesBackupTest, BackupWhileClosedLeavesTheStoreOpen) {
  ASSERT_EQ(CloseDB(), 1);
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  EXPECT_TRUE(notesTable.IsOpen());
  EXPECT_EQ(ListNotes().size(), 4u);
}

TEST_F(NotesBackupTest, WithoutTheLocalTimeTheCopyIsMadeButNotNoted) {
  host.timeUnavailable = true;
  ASSERT_EQ(BackupNotes(backup.c_str()), 1);
  EXPECT_TRUE(PathExists(In(backup, "qm.db")));
  EXPECT_EQ(ListNotes().size(), 2u);
}

}  // namespace
