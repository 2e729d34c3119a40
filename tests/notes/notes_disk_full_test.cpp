// The notes on a full disk, through the fault seam: a note that needs room
// the disk no longer has is refused with the full disk's code as the notes'
// last error, every note stays as it was, and the next note is stored once
// there is room again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "notes_fixture.h"
#include "tablecheck/table_checker.h"
#include "test_support/fault_ops.h"

namespace {

class NotesDiskFullTest : public NotesTest {};

TEST_F(NotesDiskFullTest, ANoteThatFindsTheDiskFullIsRefusedAndTheStoreStaysAsItWas) {
  ASSERT_EQ(OpenDB(), 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(EditNote(Note("kept" + std::to_string(i)).c_str(), "kept note"), 1);
  }
  int refused = 0;
  {
    FaultOpsGuard faults;
    FillTheDisk(true);
    for (int i = 0; i < 40 && refused < 3; ++i) {
      const std::vector<ListedNote> before = ListNotes();
      // Long paths and long notes in turn: room in the index file and in
      // the data file.
      const std::string path =
          Note("new" + std::to_string(i) + (i % 2 == 0 ? std::string(120, 'p') : ""));
      const std::string text(i % 2 == 0 ? 5 : 900, 'n');
      if (EditNote(path.c_str(), text.c_str()) == 1) continue;
      ++refused;
      EXPECT_EQ(LastNotesError(), kTblErrDiskFull) << "note " << i;
      EXPECT_EQ(ListNotes(), before) << "note " << i;
      FillTheDisk(false);
      EXPECT_EQ(EditNote(path.c_str(), text.c_str()), 1) << "note " << i;
      FillTheDisk(true);
    }
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(CloseDB(), 1);
  TableCheckReport report;
  EXPECT_TRUE(CheckTable(dir.Path("qm").c_str(), &report)) << TableCheckProblemText(report);
}

}  // namespace
