// Every export of the notes module given null, empty, over-long and non-ASCII
// arguments, in each state of the store: open, closed by CloseDB, and after
// an open that failed. One table of cases holds the result expected while
// the store is open and while it is not. A rejected call must leave the
// store as it was: the listing and both files byte for byte, and the state
// (still open, still closed). Accepted ones (a path of 259 characters, 8-bit
// and UTF-8 text, the longest note that fits) must store exactly what was
// given. Buffers handed to the exports are sized exactly, so an overrun
// shows under the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store_module.h"
#include "test_store.h"
#include "test_support/temp_dir.h"

namespace {

// Limits of the exports: a path of at most 259 characters, a record of path
// and note with both terminators in at most 32767 bytes.
constexpr size_t kLongestPath = 259;
constexpr size_t kLongestRecord = 32767;
// A result a case does not fix (it depends on where the store stands).
constexpr int32_t kAnyResult = INT32_MIN;

#ifdef _WIN32
const HWND kBogusWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ffe1234));
const HWND kNoWindow = nullptr;
#else
const int kBogusWindow = 1 << 20;  // no such descriptor
const int kNoWindow = -1;
#endif

// A full path of exactly `length` characters under the test root.
std::string PathOfLength(size_t length) {
  std::string path = std::string(kNoteRoot) + kPathSeparator + "p";
  path.resize(length, 'x');
  return path;
}

// Every byte from 0x80 to 0xFF, as one path component.
std::string HighBytes() {
  std::string text;
  for (int b = 0x80; b <= 0xFF; ++b) text += static_cast<char>(b);
  return text;
}

const std::string kPath259 = PathOfLength(kLongestPath);
const std::string kPath260 = PathOfLength(kLongestPath + 1);
const std::string kPath300 = PathOfLength(300);
const std::string kPath5000 = PathOfLength(5000);
const std::string kShortPath = std::string(kNoteRoot) + kPathSeparator + "note.txt";
const std::string kHighPath = std::string(kNoteRoot) + kPathSeparator + HighBytes();
const std::string kHighNote = HighBytes() + HighBytes();
const std::string kUtf8Path =
    std::string(kNoteRoot) + kPathSeparator + "\xC3\x84rger \xE2\x82\xAC \xF0\x9F\x93\x9D.txt";
const std::string kUtf8Note = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
const std::string kNote32767(32767, 'n');
const std::string kNote40000(40000, 'n');
// With the 259-character path the record is one byte too long...
const std::string kNoteTooLongFor259(kLongestRecord - kLongestPath - 1, 'n');
// ...and with the short path this note just fits.
const std::string kNoteLongestForShort(kLongestRecord - kShortPath.size() - 2, 'n');

// A backup folder whose "qm.idx" path cannot fit 255 characters.
std::string BackupFolderOfLength(size_t length) {
  std::string folder = std::string(kNoteRoot) + kPathSeparator + "backup";
  folder.resize(length, 'b');
  return folder;
}
const std::string kBackup250 = BackupFolderOfLength(250);
const std::string kBackup300 = BackupFolderOfLength(300);
const std::string kBackup5000 = BackupFolderOfLength(5000);

struct BadInputCase {
  using Call = std::function<int32_t(const QmStoreModule&)>;
  BadInputCase(const char* caseName, Call caseCall, int32_t open, int32_t closed,
               std::string path = std::string(), std::string note = std::string())
      : name(caseName), call(std::move(caseCall)), whenOpen(open), whenClosed(closed),
        storedPath(std::move(path)), storedNote(std::move(note)) {}

  const char* name;
  std::function<int32_t(const QmStoreModule&)> call;
  int32_t whenOpen;    // result while the store is open
  int32_t whenClosed;  // result while it is closed (by CloseDB or a failed open)
  // For a call that stores a note while open: the path and note that must
  // read back exactly (the note is then deleted again).
  std::string storedPath;
  std::string storedNote;
};

// The current path and note copied into exactly sized buffers: the copy
// must not write past the terminator. While closed nothing is copied.
int32_t GetKeyExact(const QmStoreModule& m) {
  std::vector<char> buffer(kPathBufferSize, '#');
  const int32_t result = m.GetKey(buffer.data());
  if (result < 0 && buffer[0] != '#') return INT32_MAX;  // wrote while failing
  return result < 0 ? result : 1;
}
int32_t GetNoteExact(const QmStoreModule& m) {
  const int32_t length = m.GetNoteLength();
  if (length < 0) return INT32_MAX;
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '#');
  const int32_t result = m.GetNote(buffer.data());
  if (result < 0 && buffer[0] != '#') return INT32_MAX;
  if (result > 0 && result != length + 1) return INT32_MAX;
  return result < 0 ? result : 1;
}

const std::vector<BadInputCase>& Cases() {
  static const std::vector<BadInputCase> cases = {
      // Paths: null, empty, one past the longest, and far past it.
      {"EditNote null path", [](const QmStoreModule& m) { return m.EditNote(nullptr, "n"); }, -1, -1},
      {"EditNote empty path", [](const QmStoreModule& m) { return m.EditNote("", "n"); }, -1, -1},
      {"EditNote 260-char path", [](const QmStoreModule& m) { return m.EditNote(kPath260.c_str(), "n"); }, -1, -1},
      {"EditNote 300-char path", [](const QmStoreModule& m) { return m.EditNote(kPath300.c_str(), "n"); }, -1, -1},
      {"EditNote 5000-char path", [](const QmStoreModule& m) { return m.EditNote(kPath5000.c_str(), "n"); }, -1, -1},
      {"EditNote 5000-char path and note", [](const QmStoreModule& m) { return m.EditNote(kPath5000.c_str(), kNote40000.c_str()); }, -1, -1},
      // Notes: null, too long on their own, too long with the path.
      {"EditNote null note", [](const QmStoreModule& m) { return m.EditNote(kShortPath.c_str(), nullptr); }, -1, -1},
      {"EditNote 32767-byte note", [](const QmStoreModule& m) { return m.EditNote(kShortPath.c_str(), kNote32767.c_str()); }, -1, -1},
      {"EditNote 40000-byte note", [](const QmStoreModule& m) { return m.EditNote(kShortPath.c_str(), kNote40000.c_str()); }, -1, -1},
      {"EditNote 259-char path, record 1 byte too long", [](const QmStoreModule& m) { return m.EditNote(kPath259.c_str(), kNoteTooLongFor259.c_str()); }, -1, -1},
      // Accepted at the limits and with 8-bit text: stored exactly while open.
      {"EditNote 259-char path", [](const QmStoreModule& m) { return m.EditNote(kPath259.c_str(), "at the limit"); }, 1, -1, kPath259, "at the limit"},
      {"EditNote longest note that fits", [](const QmStoreModule& m) { return m.EditNote(kShortPath.c_str(), kNoteLongestForShort.c_str()); }, 1, -1, kShortPath, kNoteLongestForShort},
      {"EditNote bytes 0x80-0xFF", [](const QmStoreModule& m) { return m.EditNote(kHighPath.c_str(), kHighNote.c_str()); }, 1, -1, kHighPath, kHighNote},
      {"EditNote UTF-8", [](const QmStoreModule& m) { return m.EditNote(kUtf8Path.c_str(), kUtf8Note.c_str()); }, 1, -1, kUtf8Path, kUtf8Note},
      {"EditNote empty note", [](const QmStoreModule& m) { return m.EditNote(kShortPath.c_str(), ""); }, 1, -1, kShortPath, ""},
      // DelNote and SetKey take the same paths.
      {"DelNote null path", [](const QmStoreModule& m) { return m.DelNote(nullptr); }, -1, -1},
      {"DelNote empty path", [](const QmStoreModule& m) { return m.DelNote(""); }, -1, -1},
      {"DelNote 260-char path", [](const QmStoreModule& m) { return m.DelNote(kPath260.c_str()); }, -1, -1},
      {"DelNote 300-char path", [](const QmStoreModule& m) { return m.DelNote(kPath300.c_str()); }, -1, -1},
      {"DelNote 5000-char path", [](const QmStoreModule& m) { return m.DelNote(kPath5000.c_str()); }, -1, -1},
      {"DelNote absent 259-char path", [](const QmStoreModule& m) { return m.DelNote(kPath259.c_str()); }, 3, -1},
      {"DelNote absent 0x80-0xFF path", [](const QmStoreModule& m) { return m.DelNote(kHighPath.c_str()); }, 3, -1},
      {"SetKey null path", [](const QmStoreModule& m) { return m.SetKey(nullptr); }, -1, -1},
      {"SetKey empty path", [](const QmStoreModule& m) { return m.SetKey(""); }, -1, -1},
      {"SetKey 260-char path", [](const QmStoreModule& m) { return m.SetKey(kPath260.c_str()); }, -1, -1},
      {"SetKey 300-char path", [](const QmStoreModule& m) { return m.SetKey(kPath300.c_str()); }, -1, -1},
      {"SetKey 5000-char path", [](const QmStoreModule& m) { return m.SetKey(kPath5000.c_str()); }, -1, -1},
      {"SetKey absent 259-char path", [](const QmStoreModule& m) { return m.SetKey(kPath259.c_str()); }, 3, -1},
      {"SetKey absent UTF-8 path", [](const QmStoreModule& m) { return m.SetKey(kUtf8Path.c_str()); }, 3, -1},
      // Buffers: null, and exactly sized ones while closed (nothing copied).
      {"GetKey null buffer", [](const QmStoreModule& m) { return m.GetKey(nullptr); }, -1, -1},
      {"GetNote null buffer", [](const QmStoreModule& m) { return m.GetNote(nullptr); }, -1, -1},
      {"GetKey exact buffer", GetKeyExact, 1, -1},
      {"GetNote exact buffer", GetNoteExact, 1, -1},
      {"GetNoteLength", [](const QmStoreModule& m) { return m.GetNoteLength() < 0 ? -1 : 0; }, 0, 0},
      // The calls without arguments in each state.
      {"SetNote", [](const QmStoreModule& m) { return m.SetNote(); }, kAnyResult, -1},
      {"FindFirstKey", [](const QmStoreModule& m) { return m.FindFirstKey(); }, 1, -1},
      {"FindNextKey", [](const QmStoreModule& m) { return m.FindNextKey(); }, kAnyResult, -1},
      // Backup folders: null, empty, too long for "qm.idx" in 255 characters.
      {"BackupNotes null folder", [](const QmStoreModule& m) { return m.BackupNotes(nullptr); }, -1, -1},
      {"BackupNotes empty folder", [](const QmStoreModule& m) { return m.BackupNotes(""); }, -1, -1},
      {"BackupNotes 250-char folder", [](const QmStoreModule& m) { return m.BackupNotes(kBackup250.c_str()); }, -1, -1},
      {"BackupNotes 300-char folder", [](const QmStoreModule& m) { return m.BackupNotes(kBackup300.c_str()); }, -1, -1},
      {"BackupNotes 5000-char folder", [](const QmStoreModule& m) { return m.BackupNotes(kBackup5000.c_str()); }, -1, -1},
      // Window handles that are no window: taken, no menu to add to.
      {"SetHandle bogus window", [](const QmStoreModule& m) { const int32_t r = m.SetHandle(kBogusWindow); m.SetHandle(kNoWindow); return r; }, 0, 0},
      {"SetHandle no window", [](const QmStoreModule& m) { return m.SetHandle(kNoWindow); }, 0, 0},
  };
  return cases;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Shown(const std::vector<ListedNote>& notes) {
  std::string text;
  for (const ListedNote& n : notes) text += n.path.substr(0, 60) + " = " + n.note.substr(0, 40) + "\n";
  return text;
}

bool SameListing(const std::vector<ListedNote>& a, const std::vector<ListedNote>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].note != b[i].note) return false;
  }
  return true;
}

enum class StoreState { kOpen, kClosed, kFailedOpen };

const char* StateName(StoreState state) {
  switch (state) {
    case StoreState::kOpen:
      return "open";
    case StoreState::kClosed:
      return "closed by CloseDB";
    case StoreState::kFailedOpen:
      return "after a failed open";
  }
  return "?";
}

class BadInputTest : public ::testing::TestWithParam<StoreState> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Root().empty());
    ASSERT_NO_FATAL_FAILURE(SetUpTestStore(dir, &storeFolder));
    dataFile = storeFolder + kPathSeparator + "qm.db";
    indexFile = storeFolder + kPathSeparator + "qm.idx";
    std::string problem;
    ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
    // A few notes, so that an accidental change shows.
    for (int i = 0; i < 5; ++i) {
      const std::string path = std::string(kNoteRoot) + kPathSeparator + "Kept " + std::to_string(i);
      ASSERT_EQ(module.EditNote(path.c_str(), ("kept note " + std::to_string(i)).c_str()), 1);
    }
    int32_t result = 0;
    baseline = ListStore(module, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(baseline.size(), 5u);
  }

  void TearDown() override {
    if (failedOpen) RestoreStore();
    UnloadStoreModule(&module);
    TearDownTestStore();
  }

  // The store's files put aside and a folder in the data file's place: the
  // next open cannot succeed.
  void BreakStore() {
    std::filesystem::rename(dataFile, dataFile + ".aside");
    std::filesystem::rename(indexFile, indexFile + ".aside");
    std::filesystem::create_directory(dataFile);
    failedOpen = true;
  }
  void RestoreStore() {
    std::filesystem::remove(dataFile);
    std::filesystem::rename(dataFile + ".aside", dataFile);
    std::filesystem::rename(indexFile + ".aside", indexFile);
    failedOpen = false;
  }

  TempDir dir;
  std::string storeFolder;
  std::string dataFile;
  std::string indexFile;
  QmStoreModule module;
  std::vector<ListedNote> baseline;
  bool failedOpen = false;
};

TEST_P(BadInputTest, EveryCaseFailsClearlyOrStoresExactlyAndChangesNothingElse) {
  const StoreState state = GetParam();
  if (state == StoreState::kClosed) {
    ASSERT_EQ(module.CloseDB(), 1);
  }
  if (state == StoreState::kFailedOpen) {
    ASSERT_EQ(module.CloseDB(), 1);
    BreakStore();
    ASSERT_EQ(module.OpenDB(), -1);
  }
  const bool open = state == StoreState::kOpen;
  // Closed, the store's files are the ones to compare; after a failed open
  // they are put aside and nothing may have touched them either.
  const std::string dataPath = failedOpen ? dataFile + ".aside" : dataFile;
  const std::string indexPath = failedOpen ? indexFile + ".aside" : indexFile;
  std::string dataBefore = FileBytes(dataPath);
  std::string indexBefore = FileBytes(indexPath);
  ASSERT_FALSE(dataBefore.empty());
  ASSERT_FALSE(indexBefore.empty());

  for (const BadInputCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + ", store " + StateName(state));
    // Put the store on a known note first, so that calls working on the
    // current note have one.
    if (open) {
      ASSERT_EQ(module.FindFirstKey(), 1);
    }
    const int32_t expected = open ? c.whenOpen : c.whenClosed;
    const int32_t result = c.call(module);
    if (expected != kAnyResult) {
      EXPECT_EQ(result, expected);
    }

    if (open && result == 1 && !c.storedPath.empty()) {
      // Stored exactly as given, under the path as given.
      ASSERT_EQ(module.SetKey(c.storedPath.c_str()), 2);
      ASSERT_EQ(module.SetNote(), 1);
      std::vector<char> key(c.storedPath.size() + 1, '#');
      EXPECT_EQ(module.GetKey(key.data()), static_cast<int32_t>(c.storedPath.size() + 1));
      EXPECT_EQ(std::string(key.data()), c.storedPath);
      ASSERT_EQ(module.GetNoteLength(), static_cast<int32_t>(c.storedNote.size()));
      std::vector<char> note(c.storedNote.size() + 1, '#');
      EXPECT_EQ(module.GetNote(note.data()), static_cast<int32_t>(c.storedNote.size() + 1));
      EXPECT_EQ(std::string(note.data()), c.storedNote);
      EXPECT_EQ(module.DelNote(c.storedPath.c_str()), 1);
      // The files changed by that store and delete; later cases compare with them.
      dataBefore = FileBytes(dataPath);
      indexBefore = FileBytes(indexPath);
    }

    if (open) {
      int32_t listed = 0;
      const std::vector<ListedNote> after = ListStore(module, &listed);
      EXPECT_EQ(listed, 0);
      EXPECT_TRUE(SameListing(after, baseline)) << "now:\n" << Shown(after) << "before:\n" << Shown(baseline);
      if (c.storedPath.empty() || result != 1) {
        // Nothing was stored, so neither file may have changed.
        EXPECT_TRUE(FileBytes(dataPath) == dataBefore) << "the data file changed";
        EXPECT_TRUE(FileBytes(indexPath) == indexBefore) << "the index file changed";
      }
    } else {
      // Still closed: nothing to walk, and neither file touched.
      EXPECT_EQ(module.FindFirstKey(), -1);
      EXPECT_EQ(module.GetNoteLength(), 0);
      EXPECT_TRUE(FileBytes(dataPath) == dataBefore) << "the data file changed";
      EXPECT_TRUE(FileBytes(indexPath) == indexBefore) << "the index file changed";
    }
  }

  // Whatever the state was, the store opens again with the notes it had.
  if (failedOpen) RestoreStore();
  ASSERT_EQ(module.OpenDB(), 1);
  int32_t listed = 0;
  const std::vector<ListedNote> after = ListStore(module, &listed);
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(SameListing(after, baseline)) << "now:\n" << Shown(after);
}

INSTANTIATE_TEST_SUITE_P(AllStates, BadInputTest,
                         ::testing::Values(StoreState::kOpen, StoreState::kClosed,
                                           StoreState::kFailedOpen),
                         [](const ::testing::TestParamInfo<StoreState>& info) {
                           switch (info.param) {
                             case StoreState::kOpen:
                               return std::string("Open");
                             case StoreState::kClosed:
                               return std::string("Closed");
                             case StoreState::kFailedOpen:
                               return std::string("AfterFailedOpen");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
