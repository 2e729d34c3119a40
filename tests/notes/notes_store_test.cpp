// The store's lifecycle: where it is made, creating and opening it, the
// open/close exports in every state, and what load and unload do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "notes/notes_internal.h"
#include "notes_fixture.h"

namespace {

// Takes the store from no files at all through opening, closing and process attach and detach. The
// fixture's host object decides the store folder and records profile writes, message boxes and
// watcher starts, so a test changes the host first and then calls an export. The base SetUp leaves
// the store closed, which is why the tests call OpenDB, InitDB or NotesProcessAttach themselves.
// OpenDB reports failure by its result, InitDB does not, so the checks also ask notesTable whether
// it is open.
class NotesStoreTest : public NotesTest {
 protected:
  std::string StoreFile(const char* name) const { return dir.Path(name); }
};

TEST_F(NotesStoreTest, FirstOpenCreatesAnEmptyStoreWithThePathIndexCurrent) {
  ASSERT_FALSE(PathExists(StoreFile("qm.db")));
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_TRUE(PathExists(StoreFile("qm.db")));
  EXPECT_TRUE(PathExists(StoreFile("qm.idx")));
  ASSERT_TRUE(notesTable.IsOpen());
  ASSERT_NE(notesTable.CurrentIndex(), nullptr);
  EXPECT_STREQ(TblIndexName(notesTable.Handle(), notesTable.CurrentIndex()), kNotesIndexName);
  EXPECT_EQ(notesTable.FieldCount(), 2);
  EXPECT_EQ(notesTable.FieldIndex("Path"), 0);
  EXPECT_EQ(notesTable.FieldIndex("Remark"), 1);
  EXPECT_EQ(FindFirstKey(), -3);
  EXPECT_EQ(host.profileWrites, 0);
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(NotesStoreTest, OpenCloseAndInitInEveryState) {
  // Closed: closing again is fine, the note operations fail with error 1.
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(FindFirstKey(), -1);
  EXPECT_EQ(LastNotesError(), kDbErrNotOpen);

  // Closed -> open, and a note that outlives every reopening.
  ASSERT_EQ(OpenDB(), 1);
  ASSERT_EQ(EditNote(Note("kept").c_str(), "kept text"), 1);

  struct Step {
    const char* name;
    int32_t(QM_API* call)();
    int32_t result;
    bool openAfter;
  };
  const Step steps[] = {
      {"OpenDB while open", OpenDB, 1, true},   {"InitDB while open", InitDB, 1, true},
      {"CloseDB while open", CloseDB, 1, false}, {"InitDB while closed", InitDB, 1, true},
      {"CloseDB", CloseDB, 1, false},            {"OpenDB while closed", OpenDB, 1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), step.result);
    EXPECT_EQ(notesTable.IsOpen(), step.openAfter);
    if (step.openAfter) {
      EXPECT_STREQ(TblIndexName(notesTable.Handle(), notesTable.CurrentIndex()), kNotesIndexName);
      std::string note;
      EXPECT_TRUE(ReadNote(Note("kept"), &note));
      EXPECT_EQ(note, "kept text");
    } else {
      EXPECT_EQ(SetKey(Note("kept").c_str()), -1);
      EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
    }
  }
}

TEST_F(NotesStoreTest, StoreFolderThatIsUnknownOrTooLongIsRefused) {
  struct Case {
    const char* name;
    bool unavailable;
    size_t folderLength;  // 0: the test folder
  };
  // "<folder>/qm.db" must fit in 255 characters: 249 + 6 does, 250 + 6 not.
  const Case cases[] = {{"unknown folder", true, 0}, {"folder too long", false, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.storeUnavailable = c.unavailable;
    if (c.folderLength > 0) {
      host.storeFolder = dir.Root();
      // 250 characters and "/qm.db" make 256, one more than fits. The first case leaves the folder
      // alone and fails because the host gives none.
      host.storeFolder.resize(c.folderLength, 'x');
    }
    EXPECT_EQ(OpenDB(), -1);
    EXPECT_FALSE(notesTable.IsOpen());
    EXPECT_EQ(LastNotesError(), kTblErrBadPath);
    EXPECT_EQ(InitDB(), 1);  // never reports failure
    EXPECT_FALSE(notesTable.IsOpen());
    EXPECT_EQ(EditNote(Note("a").c_str(), "x"), -1);
    EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
  }
  // Neither refusal may leave a data file in the test folder.
  EXPECT_FALSE(PathExists(StoreFile("qm.db")));
}

TEST_F(NotesStoreTest, LongestStoreFolderThatFitsIsUsed) {
  // 249 characters and "/qm.db" make 255, the most a path buffer holds.
  const size_t rootLength = dir.Root().size() + 1;
  // Keeps the unsigned subtraction below from wrapping round and leaves at least 50 characters for
  // the folder name.
  ASSERT_LT(rootLength, 200u);
  // With a root of 30 characters, rootLength is 31 with the separator, 218 letters follow, and 31
  // + 218 = 249.
  const std::string folder = dir.Path(std::string(249 - rootLength, 'f'));
  ASSERT_EQ(folder.size(), 249u);
  ASSERT_TRUE(MakeFolder(folder));
  host.storeFolder = folder;
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_TRUE(PathExists(folder + kHostPathSeparator + "qm.db"));
  // This path has 256 characters, so the limit of 255 is measured on the "qm.db" name and must not
  // be applied to the index file.
  EXPECT_TRUE(PathExists(folder + kHostPathSeparator + "qm.idx"));
}

TEST_F(NotesStoreTest, AttachOpensTheStoreAndStartsTheWatcherOnce) {
  ASSERT_TRUE(NotesProcessAttach());
  EXPECT_TRUE(notesTable.IsOpen());
  EXPECT_EQ(host.watcherStarts, 1);
  EXPECT_NE(host.watcherCallback, nullptr);
  EXPECT_TRUE(host.messages.empty());

  // Publishes a window other than zero, so the zeros checked after the detach must have been
  // written by the detach.
  SetHandle(FakeWindow(42));
  NotesProcessDetach();
  EXPECT_FALSE(notesTable.IsOpen());
  EXPECT_EQ(host.watcherEnds, 1);
  // The published window is 0 again (four zero bytes, checksum 0).
  EXPECT_EQ(host.Profile("QMSTORE", "IPC"), "0000000000");
}

TEST_F(NotesStoreTest, AttachWithAStoreThatCannotBeOpenedShowsTheMessageAndRefuses) {
  // A data file that is not a table.
  {
    // Closed again before the attach, so the text is on disk when the library tries to open it.
    FILE* bad = std::fopen(StoreFile("qm.db").c_str(), "wb");
    ASSERT_NE(bad, nullptr);
    std::fputs("not a table", bad);
    std::fclose(bad);
  }
  EXPECT_FALSE(NotesProcessAttach());
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].first, "Unable to open the Quillmark Database");
  EXPECT_EQ(host.messages[0].second, "Error");
  // The watcher must not run when the load is refused, because no detach will follow to end it.
  EXPECT_EQ(host.watcherStarts, 0);
  EXPECT_FALSE(notesTable.IsOpen());
  EXPECT_EQ(EditNote(Note("a").c_str(), "x"), -1);
  EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
}

}  // namespace
