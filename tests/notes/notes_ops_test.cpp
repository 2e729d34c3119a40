// The note operations through their calling protocol: storing, replacing,
// reading, listing and deleting, the change flag, the closed store, and bad
// input at the exports.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "notes/notes_internal.h"
#include "notes_fixture.h"

namespace {

// Runs the exports against the store that SetUp opens and reads the change flag back from the
// fixture's host object. A read takes three steps in order: SetKey makes a record current, SetNote
// loads it into the library's key and note buffers, and GetKey and GetNote copy those out.
// EditNote and DelNote work with the same note buffer, so earlier calls decide whether a delete
// goes through. SetKey answers 2 for a stored path and 3 for an absent one; -1 is a failure with
// an error code, and -3 means there is no record.
class NotesOpsTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_EQ(OpenDB(), 1);
  }
  // Gives the empty string as long as no flag has been written, so tests compare with "" for
  // untouched and "1" for set.
  std::string Modified() const { return host.Profile("Quillmark", "MODIFIED"); }
};

TEST_F(NotesOpsTest, StoredNoteReadsBackThroughTheProtocol) {
  const std::string path = Note("report.txt");
  ASSERT_EQ(EditNote(path.c_str(), "first draft"), 1);
  ASSERT_EQ(SetKey(path.c_str()), 2);
  ASSERT_EQ(SetNote(), 1);
  // The length leaves out the terminator: "first draft" is 5 + 1 + 5 = 11, while GetNote below
  // returns 12 because it counts the terminator it copies.
  EXPECT_EQ(GetNoteLength(), 11);
  char note[32];
  char key[kFullPathSize];
  EXPECT_EQ(GetNote(note), GetNoteLength() + 1);
  EXPECT_STREQ(note, "first draft");
  EXPECT_EQ(GetKey(key), static_cast<int32_t>(path.size()) + 1);
  EXPECT_EQ(key, path);
  // A first insert leaves the change flag alone.
  EXPECT_EQ(Modified(), "");
  // Counting the writes also catches one that stored an empty value, which Modified() alone could
  // not tell from no write.
  EXPECT_EQ(host.profileWrites, 0);

  // Across closing and reopening.
  ASSERT_EQ(CloseDB(), 1);
  // The reopened store has to find the note in its files, not in what the earlier calls left in
  // memory.
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{path, "first draft"}}));
}

TEST_F(NotesOpsTest, ANewStoreTakesThePlatformsLetterCaseRule) {
  ASSERT_EQ(CloseDB(), 1);
  EXPECT_EQ(StorePathSpec(dir.Root() + kHostPathSeparator + "qm"), kNotesNewPathSpec);
#ifdef _WIN32
  EXPECT_STREQ(kNotesNewPathSpec, "Path");
#else
  EXPECT_STREQ(kNotesNewPathSpec, "Path,C");
#endif
}

// Each store keeps the rule it was made with, whichever platform opens it:
// without regard to case, the first spelling stays and another replaces its
// note; exactly, the two spellings are two paths with a note each.
TEST_F(NotesOpsTest, LetterCaseFollowsTheStoresRule) {
  const std::string stored = Note("Letters/Mixed.TXT");
  std::string other = stored;
  for (char& c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(other, stored);
  const std::string base = dir.Root() + kHostPathSeparator + "qm";
  for (const char* rule : {"Path", "Path,C"}) {
    SCOPED_TRACE(rule);
    const bool exact = std::strcmp(rule, "Path,C") == 0;
    ASSERT_EQ(CloseDB(), 1);
    std::remove((base + ".db").c_str());
    std::remove((base + ".idx").c_str());
    host.profile.clear();
    ASSERT_TRUE(MakeStoreWithPathRule(base, rule));
    ASSERT_EQ(OpenDB(), 1);

    ASSERT_EQ(EditNote(stored.c_str(), "one"), 1);
    ASSERT_EQ(EditNote(other.c_str(), "two"), 1);
    std::string note;
    ASSERT_TRUE(ReadNote(other, &note));
    EXPECT_EQ(note, "two");
    char key[kFullPathSize];
    GetKey(key);
    if (exact) {
      EXPECT_EQ(Modified(), "");  // two first inserts
      EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{stored, "one"}, {other, "two"}}));
      EXPECT_EQ(key, other);
      // Deleting one spelling leaves the other.
      EXPECT_EQ(DelNote(other.c_str()), 1);
      EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{stored, "one"}}));
      EXPECT_EQ(SetKey(other.c_str()), 3);
    } else {
      EXPECT_EQ(Modified(), "1");
      EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{stored, "two"}}));
      // Found by either spelling, under its first.
      EXPECT_EQ(key, stored);
    }
    // The rule survives a rebuilt index file.
    ASSERT_EQ(CloseDB(), 1);
    std::remove((base + ".idx").c_str());
    ASSERT_EQ(OpenDB(), 1);
    EXPECT_EQ(SetKey(other.c_str()), exact ? 3 : 2);
    ASSERT_EQ(CloseDB(), 1);
    EXPECT_EQ(StorePathSpec(base), rule);
    ASSERT_EQ(OpenDB(), 1);
  }
}

TEST_F(NotesOpsTest, EmptyNoteIsStoredNotDeleted) {
  const std::string path = Note("empty");
  ASSERT_EQ(EditNote(path.c_str(), "something"), 1);
  ASSERT_EQ(EditNote(path.c_str(), ""), 1);
  // Filled beforehand so that a read that succeeds without delivering anything fails the
  // comparison with "".
  std::string note = "unchanged";
  ASSERT_TRUE(ReadNote(path, &note));
  EXPECT_EQ(note, "");
  EXPECT_EQ(GetNoteLength(), 0);
  // With no zero byte in the buffer to begin with, the '\0' checked below must have been copied by
  // GetNote, whose result of 1 counts that terminator alone.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetNote(buffer), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{path, ""}}));
}

// DelNote compares the stored text with the note buffer, which holds whatever was last stored or
// loaded. A caller must therefore have the current text loaded before it deletes, and a mismatch
// gives 3 and leaves the note in place.
TEST_F(NotesOpsTest, DeleteNeedsTheNoteBufferToHoldTheStoredText) {
  const std::string a = Note("a");
  const std::string b = Note("b");
  ASSERT_EQ(EditNote(a.c_str(), "alpha"), 1);
  ASSERT_EQ(EditNote(b.c_str(), "beta"), 1);
  // Empties the recorded profile so that a flag seen from here on comes from DelNote.
  host.profile.clear();

  // The note buffer holds "beta": a's note is not deleted, and no flag.
  EXPECT_EQ(DelNote(a.c_str()), 3);
  EXPECT_EQ(Modified(), "");
  EXPECT_EQ(ListNotes().size(), 2u);

  // After reading a's note it goes.
  ASSERT_EQ(SetKey(a.c_str()), 2);
  // SetNote replaces "beta" in the buffer with "alpha", which is what lets the same DelNote call
  // succeed now.
  ASSERT_EQ(SetNote(), 1);
  EXPECT_EQ(DelNote(a.c_str()), 1);
  EXPECT_EQ(Modified(), "1");
  EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{b, "beta"}}));

  // Right after storing, the buffer holds the text just stored.
  const std::string c = Note("c");
  ASSERT_EQ(EditNote(c.c_str(), "gamma"), 1);
  EXPECT_EQ(DelNote(c.c_str()), 1);
  // A path without a note.
  EXPECT_EQ(DelNote(Note("never").c_str()), 3);
  // The absent path gave 3, the same result as a text mismatch, so the result alone does not tell
  // a caller which of the two happened.
  EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{b, "beta"}}));
}

TEST_F(NotesOpsTest, ListingComesInPathOrderOfTheStoresRule) {
  const std::vector<std::string> names = {"delta", "alpha", "Charlie", "Bravo", "echo"};
  for (const std::string& name : names) {
    ASSERT_EQ(EditNote(Note(name).c_str(), ("note of " + name).c_str()), 1);
  }
  // Exactly: byte order, capitals first; else without regard to case.
  const bool exact = std::strcmp(kNotesNewPathSpec, "Path,C") == 0;
  const std::vector<std::string> order =
      exact ? std::vector<std::string>{"Bravo", "Charlie", "alpha", "delta", "echo"}
            : std::vector<std::string>{"alpha", "Bravo", "Charlie", "delta", "echo"};
  std::vector<ListedNote> expected;
  for (const std::string& name : order) expected.push_back({Note(name), "note of " + name});
  EXPECT_EQ(ListNotes(), expected);
  // After the last one.
  EXPECT_EQ(FindNextKey(), -3);
}

TEST_F(NotesOpsTest, EmptyStoreAndPositionsWithoutANote) {
  EXPECT_EQ(FindFirstKey(), -3);
  // In an empty store an absent path still gives 3 and not an error; the lack of a record shows up
  // in SetNote.
  EXPECT_EQ(SetKey(Note("m").c_str()), 3);
  EXPECT_LT(SetNote(), 0);

  ASSERT_EQ(EditNote(Note("k").c_str(), "kilo"), 1);
  ASSERT_EQ(EditNote(Note("p").c_str(), "papa"), 1);
  // An absent path makes the next path in order current.
  EXPECT_EQ(SetKey(Note("m").c_str()), 3);
  // "m" lies between the stored "k" and "p", so after the inexact SetKey the current record is
  // "p". A caller that ignores the 3 would read another file's note.
  ASSERT_EQ(SetNote(), 1);
  char key[kFullPathSize];
  char note[16];
  GetKey(key);
  GetNote(note);
  EXPECT_EQ(key, Note("p"));
  EXPECT_STREQ(note, "papa");
  // Past the last path there is none.
  EXPECT_EQ(SetKey(Note("z").c_str()), 3);
  const int32_t past = SetNote();
  // Both codes are accepted for a position past the end; callers should test for a negative
  // result, not for one of them.
  EXPECT_TRUE(past == -2 || past == -3) << past;
}

TEST_F(NotesOpsTest, LongNotesGrowTheBuffersAndComeBackWhole) {
  const std::string path = Note("long");
  const std::string big(5000, 'n');
  ASSERT_EQ(EditNote(path.c_str(), big.c_str()), 1);
  // Leaves the one-character note in the buffer, so the 5000 characters read next must come from
  // the store and not from the earlier edit.
  ASSERT_EQ(EditNote(Note("short").c_str(), "s"), 1);
  std::string note;
  ASSERT_TRUE(ReadNote(path, &note));
  EXPECT_EQ(note, big);
  // The largest record: the path, the note and both terminators in 32767 bytes.
  const std::string largest(kNotesMaxRecordLength - path.size() - 2, 'L');
  // The path takes its share of the record: with a path of 40 characters the note may have 32767 -
  // 40 - 2 = 32725.
  ASSERT_EQ(EditNote(path.c_str(), largest.c_str()), 1);
  ASSERT_TRUE(ReadNote(path, &note));
  EXPECT_EQ(note.size(), largest.size());
}

TEST_F(NotesOpsTest, ClosedStoreFailsEveryOperationAndCopiesNothing) {
  ASSERT_EQ(EditNote(Note("a").c_str(), "alpha"), 1);
  ASSERT_EQ(CloseDB(), 1);
  // Cleared so that the empty-profile check at the end proves the failed calls wrote no flag.
  host.profile.clear();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const std::string path = Note("a");
  const std::vector<Case> cases = {
      {"EditNote", [&] { return EditNote(path.c_str(), "x"); }},
      {"DelNote", [&] { return DelNote(path.c_str()); }},
      {"SetKey", [&] { return SetKey(path.c_str()); }},
      {"SetNote", [] { return SetNote(); }},
      {"FindFirstKey", [] { return FindFirstKey(); }},
      {"FindNextKey", [] { return FindNextKey(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the previous round's error, so the code checked below must have been set by this call.
    notesTable.SetError(0);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
  }
  // Serves as a marker: a failing GetKey or GetNote must not even write a terminator into the
  // caller's buffer.
  char buffer[8] = "keepme";
  EXPECT_EQ(GetKey(buffer), -1);
  EXPECT_STREQ(buffer, "keepme");
  EXPECT_EQ(GetNote(buffer), -1);
  EXPECT_STREQ(buffer, "keepme");
  EXPECT_EQ(LastNotesError(), kDbErrNotOpen);
  // Here the closed state shows as 0 and not -1, although "alpha" was in the buffer before the
  // close, so 0 can mean either an empty note or a closed store.
  EXPECT_EQ(GetNoteLength(), 0);
  EXPECT_TRUE(host.profile.empty());
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{path, "alpha"}}));
}

TEST_F(NotesOpsTest, BadInputIsRefusedAndChangesNothing) {
  const std::string stored = Note("stored");
  ASSERT_EQ(EditNote(stored.c_str(), "kept"), 1);
  const std::string fullest(kNotesMaxPathLength, 'p');       // 259: fits
  const std::string tooLong(kNotesMaxPathLength + 1, 'p');   // 260: does not
  // With both terminators the record would be 32767 + 1 = 32768 bytes.
  const std::string bigNote(kNotesMaxRecordLength - stored.size() - 1, 'n');  // one too many
  const std::string longFolder(250, 'f');  // "<folder>/qm.idx" is 257 characters
  // Room for "kept" and its terminator, the 5 bytes GetNote reports in the loop.
  char buffer[8];

  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t error;
  };
  // The lambdas hold references to the strings above, which must stay alive and unchanged until
  // the loop has run.
  const std::vector<Case> cases = {
      {"EditNote null path", [] { return EditNote(nullptr, "x"); }, kTblErrNullArgument},
      {"EditNote empty path", [] { return EditNote("", "x"); }, kTblErrNullArgument},
      {"EditNote null note", [&] { return EditNote(stored.c_str(), nullptr); },
       kTblErrNullArgument},
      {"EditNote path too long", [&] { return EditNote(tooLong.c_str(), "x"); },
       kTblErrTooLong},
      {"EditNote record too long", [&] { return EditNote(stored.c_str(), bigNote.c_str()); },
       kTblErrRecordTooLong},
      {"DelNote null path", [] { return DelNote(nullptr); }, kTblErrNullArgument},
      {"DelNote empty path", [] { return DelNote(""); }, kTblErrNullArgument},
      {"DelNote path too long", [&] { return DelNote(tooLong.c_str()); }, kTblErrTooLong},
      {"SetKey null path", [] { return SetKey(nullptr); }, kTblErrNullArgument},
      {"SetKey empty path", [] { return SetKey(""); }, kTblErrNullArgument},
      {"SetKey path too long", [&] { return SetKey(tooLong.c_str()); }, kTblErrTooLong},
      {"GetKey null buffer", [] { return GetKey(nullptr); }, kTblErrNullArgument},
      {"GetNote null buffer", [] { return GetNote(nullptr); }, kTblErrNullArgument},
      {"BackupNotes null folder", [] { return BackupNotes(nullptr); }, kTblErrNullArgument},
      {"BackupNotes empty folder", [] { return BackupNotes(""); }, kTblErrNullArgument},
      {"BackupNotes folder too long", [&] { return BackupNotes(longFolder.c_str()); },
       kTblErrBadPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffers hold the stored note, as after reading it.
    std::string read;
    ASSERT_TRUE(ReadNote(stored, &read));
    host.profile.clear();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(LastNotesError(), c.error);
    // The same code has to be visible through both error calls, the notes one and the table one.
    EXPECT_EQ(TblLastError(), c.error);
    EXPECT_TRUE(notesTable.IsOpen());
    EXPECT_TRUE(host.profile.empty());
    // The buffers still hold what they held: the stored note can be deleted.
    char key[kFullPathSize];
    // Read without a new SetKey or SetNote: the refused call must have left both buffers alone, or
    // a following DelNote would compare against the wrong text.
    ASSERT_EQ(GetKey(key), static_cast<int32_t>(stored.size()) + 1);
    EXPECT_EQ(key, stored);
    EXPECT_EQ(GetNote(buffer), 5);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(ListNotes(), (std::vector<ListedNote>{{stored, "kept"}}));
  }
  // The longest path that fits is taken.
  EXPECT_EQ(EditNote(fullest.c_str(), "edge"), 1);
  std::string note;
  // Reading it back shows that the 259-character path was stored whole and can be looked up again.
  ASSERT_TRUE(ReadNote(fullest, &note));
  EXPECT_EQ(note, "edge");
}

}  // namespace
