// A fake host link for the portable notes tests: the store in a temporary
// folder, the profile in a map, and every other host call recorded, so each
// test sees what the notes code asked of the platform.
//
//   class MyTest : public NotesTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_EQ(OpenDB(), 1);
//     EXPECT_EQ(EditNote(Note("a").c_str(), "text"), 1);
//     EXPECT_EQ(host.Profile("Quillmark", "MODIFIED"), "");
//   }
#ifndef QMSTORE_TESTS_NOTES_NOTES_FIXTURE_H
#define QMSTORE_TESTS_NOTES_NOTES_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "notes/host_link.h"
#include "notes/qmstore.h"
#include "test_support/temp_dir.h"

// One note as the listing protocol returns it.
struct ListedNote {
  std::string path;
  std::string note;
  bool operator==(const ListedNote& other) const {
    return path == other.path && note == other.note;
  }
};
std::ostream& operator<<(std::ostream& out, const ListedNote& note);

// What the fake host link saw and what it answers.
struct FakeHost {
  std::string storeFolder;                 // storeDirectory's answer
  bool storeUnavailable = false;           // storeDirectory gives 0
  std::map<std::pair<std::string, std::string>, std::string> profile;  // strings and structs
  int32_t profileWrites = 0;
  std::vector<std::pair<std::string, std::string>> messages;  // (text, caption)
  std::vector<QmWindowHandle> notified;
  std::vector<std::pair<uint32_t, uint32_t>> notices;  // (wParam, lParam) per notification
  std::vector<QmWindowHandle> linkedWindows;          // linkWindow calls
  int32_t menuResult = 0;
  std::vector<QmWindowHandle> menuWindows;
  HostChangeCallback watcherCallback = nullptr;
  HostWatchFailureCallback watchFailureCallback = nullptr;
  int32_t watcherStarts = 0;
  int32_t watcherStops = 0;
  int32_t stopResult = 1;
  int32_t watcherEnds = 0;
  HostTime time = {1998, 1, 1, 0, 0, 0, 4};
  bool timeUnavailable = false;

  // A profile value, "" when never written.
  std::string Profile(const std::string& section, const std::string& key) const;
};

// The fake's state; the slots are free functions over it.
extern FakeHost host;

// A window value for the fake (a pointer on Windows, a descriptor on POSIX).
QmWindowHandle FakeWindow(int32_t value);

class NotesTest : public ::testing::Test {
 protected:
  // Installs the fake with the store folder in `dir`; the store stays closed.
  void SetUp() override;
  // Closes the store and puts the platform defaults back.
  void TearDown() override;

  // A full path below a folder of the fake store's platform style.
  std::string Note(const std::string& name) const;

  TempDir dir;
};

// Every note, through the listing protocol of the exports.
std::vector<ListedNote> ListNotes();
// The note of a path through the read protocol; false when it has none.
bool ReadNote(const std::string& path, std::string* note);
// A file's bytes, whole (empty when it cannot be read).
std::string ReadBytes(const std::string& path);
// Replaces a file's bytes; true when all were written.
bool WriteBytes(const std::string& path, const std::string& bytes);
// Creates a folder; true when it exists afterwards.
bool MakeFolder(const std::string& path);
// The notes table's last error.
int32_t LastNotesError();
// Makes a notes store at base (no extension) whose path field is given by
// pathSpec: "Path" (paths compare without regard to case, as Windows makes
// its stores and as every store was made before), or "Path,C" (exactly).
// True when made.
bool MakeStoreWithPathRule(const std::string& base, const char* pathSpec);
// The path field's definition in the store at base ("" when unreadable).
std::string StorePathSpec(const std::string& base);

#endif  // QMSTORE_TESTS_NOTES_NOTES_FIXTURE_H
