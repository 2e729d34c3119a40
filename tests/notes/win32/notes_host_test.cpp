// QmStore.dll under a real host: the test loads the module with LoadLibraryA,
// finds every export by name, links a real top-level window, and checks the
// store in the system directory, the profile entries, the system menu, the
// drive watcher's messages, backup, a refused load and two host processes.
//
// Every scenario starts from a system directory without the store; all of
// them share it (and the profile), so they run one at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qmstore_module.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

constexpr char kWindowClass[] = "QmStoreTestHost";
constexpr UINT kBackupCommand = 1026;
// How long a change that must be reported is waited for (it ends the wait
// as soon as it comes).
constexpr DWORD kMessageWaitMs = kChildTimeoutMs;
// How long a change that must not be reported is given to show up anyway.
constexpr DWORD kQuietWaitMs = 1500;
constexpr char kBoxText[] = "Unable to open the Quillmark Database";
constexpr char kBoxCaption[] = "Error";
// The message box's text control.
constexpr int kBoxTextControl = 0xFFFF;

std::atomic<int> userMessages{0};
std::atomic<int> userMessagesWithParameters{0};

// When set, the window procedure calls it on WM_USER (a host that quits from
// the watcher's own message) and keeps its result and how long it took.
int32_t(__stdcall* quitOnMessage)() = nullptr;
int32_t quitResult = 0;
DWORD quitTookMs = 0;

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    ++userMessages;
    if (wParam != 0 || lParam != 0) ++userMessagesWithParameters;
    if (quitOnMessage != nullptr) {
      const DWORD start = GetTickCount();
      quitResult = quitOnMessage();
      quitTookMs = GetTickCount() - start;
      quitOnMessage = nullptr;
    }
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeHostWindow() {
  static const ATOM windowClass = [] {
    WNDCLASSA description = {};
    description.lpfnWndProc = HostWindowProc;
    description.hInstance = GetModuleHandleA(nullptr);
    description.lpszClassName = kWindowClass;
    return RegisterClassA(&description);
  }();
  if (windowClass == 0) return nullptr;
  return CreateWindowExA(0, kWindowClass, "QmStore test host", WS_OVERLAPPEDWINDOW, 0, 0, 400,
                         300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// Handles this thread's messages (and messages other threads send to its
// windows) until `done` holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (done()) return true;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
  }
}

void PumpFor(DWORD ms) {
  PumpUntil([] { return false; }, ms);
}

// Handles messages until a whole quiet period passes without a WM_USER: the
// late reports of a change already seen are taken before the next change is
// looked at (a loaded machine can hold one back well past a fixed wait).
constexpr DWORD kSettleQuietMs = 400;
constexpr int kSettleRounds = 50;
void PumpUntilQuiet() {
  for (int round = 0; round < kSettleRounds; ++round) {
    const int before = userMessages;
    PumpFor(kSettleQuietMs);
    if (userMessages == before) return;
  }
}

std::string ProfileString(const char* section, const char* key) {
  char value[64] = {0};
  GetProfileStringA(section, key, "<none>", value, sizeof(value));
  return value;
}

// The "IPC" structure, or -1 when it cannot be read.
int64_t PublishedWindow() {
  uint32_t value = 0;
  if (!GetPrivateProfileStructA("QMSTORE", "IPC", &value, sizeof(value), nullptr)) return -1;
  return value;
}

void ClearProfile() {
  WriteProfileStringA("Quillmark", "MODIFIED", nullptr);
  WriteProfileStringA("QMSTORE", "IPC", nullptr);
}

bool WriteFileText(const std::string& path, const char* text, DWORD disposition) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (disposition == OPEN_EXISTING) SetFilePointer(file, 0, nullptr, FILE_END);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(file);
  return ok && written == std::strlen(text);
}

class NotesHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RemoveStoreFiles()) << "the store in " << SystemDirectory() << " is in use";
    ClearProfile();
    userMessages = 0;
    userMessagesWithParameters = 0;
  }

  void TearDown() override {
    UnloadQmStore(&store);
    if (window != nullptr) DestroyWindow(window);
    RemoveStoreFiles();
    ClearProfile();
  }

  void Load() {
    std::string problem;
    ASSERT_TRUE(LoadQmStore(&store, &problem)) << problem;
  }

  void Reload() {
    UnloadQmStore(&store);
    ASSERT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr) << "QmStore.dll is still loaded";
    Load();
  }

  void LinkWindow() {
    window = MakeHostWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_NE(store.SetHandle(window), 0);
  }

  // Waits until the watcher reports changes: it starts after the load, so
  // a change made at once could come before its notifications are set up.
  void WaitForWatcher(const std::string& folder) {
    // A probe made before the watcher is set up goes unseen: probes are
    // made again until one is reported.
    constexpr DWORD kProbeWaitMs = 200;
    const std::string probe = folder + "\\qmstore-watch-probe.txt";
    bool reported = false;
    for (DWORD waited = 0; !reported && waited < kMessageWaitMs; waited += kProbeWaitMs) {
      WriteFileText(probe, "probe", CREATE_ALWAYS);
      DeleteFileA(probe.c_str());
      reported = PumpUntil([] { return userMessages > 0; }, kProbeWaitMs);
    }
    ASSERT_TRUE(reported) << "the watcher reported no change in " << folder;
    PumpUntilQuiet();
    userMessages = 0;
  }

  // One file system change and whether it was reported within the wait.
  bool Reported(const std::function<bool()>& change, DWORD waitMs = kMessageWaitMs) {
    userMessages = 0;
    if (!change()) {
      ADD_FAILURE() << "the change itself failed, error " << GetLastError();
      return false;
    }
    const bool seen = PumpUntil([] { return userMessages > 0; }, waitMs);
    PumpUntilQuiet();  // whatever else the same change sends
    return seen;
  }

  std::vector<StoredNote> Notes() { return ListNotes(store); }

  QmStoreModule store;
  HWND window = nullptr;
};

// ---------------------------------------------------------------------------
// The store's place, open and close.
// ---------------------------------------------------------------------------

TEST_F(NotesHostTest, FirstLoadCreatesAnEmptyStoreInTheSystemDirectory) {
  ASSERT_FALSE(PathExists(StoreFile("qm.db")));
  Load();
  EXPECT_TRUE(PathExists(StoreFile("qm.db")));
  EXPECT_TRUE(PathExists(StoreFile("qm.idx")));
  EXPECT_EQ(store.FindFirstKey(), -3);
  EXPECT_TRUE(Notes().empty());
  // "INDX_Path,U" is current: a seek works at once.
  EXPECT_EQ(store.SetKey("C:\\nothing"), 3);
}

TEST_F(NotesHostTest, NotesPersistAcrossUnloadAndReload) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\kept\\one.txt", "first"), 1);
  ASSERT_EQ(store.EditNote("C:\\kept\\two.txt", "second"), 1);
  ASSERT_EQ(store.EditNote("C:\\kept\\one.txt", "first, changed"), 1);
  Reload();
  const std::vector<StoredNote> expected = {{"C:\\kept\\one.txt", "first, changed"},
                                            {"C:\\kept\\two.txt", "second"}};
  EXPECT_EQ(Notes(), expected);
}

TEST_F(NotesHostTest, OpenCloseAndInitInEveryState) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\state.txt", "kept"), 1);
  const std::vector<StoredNote> stored = {{"C:\\state.txt", "kept"}};

  // open -> closed, and closed again
  EXPECT_EQ(store.CloseDB(), 1);
  EXPECT_EQ(store.CloseDB(), 1);
  // Closed: every operation on the table fails and changes nothing.
  EXPECT_EQ(store.EditNote("C:\\closed.txt", "lost"), -1);
  EXPECT_EQ(store.SetKey("C:\\state.txt"), -1);
  EXPECT_EQ(store.SetNote(), -1);
  EXPECT_EQ(store.DelNote("C:\\state.txt"), -1);
  EXPECT_EQ(store.FindFirstKey(), -1);
  EXPECT_EQ(store.FindNextKey(), -1);
  char buffer[kHostPathBuffer] = "untouched";
  EXPECT_EQ(store.GetKey(buffer), -1);
  EXPECT_EQ(store.GetNote(buffer), -1);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(store.GetNoteLength(), 0);

  // closed -> open, and open -> open
  EXPECT_EQ(store.OpenDB(), 1);
  EXPECT_EQ(Notes(), stored);
  EXPECT_EQ(store.OpenDB(), 1);
  EXPECT_EQ(Notes(), stored);
  // InitDB reopens an open store and opens a closed one.
  EXPECT_EQ(store.InitDB(), 1);
  EXPECT_EQ(Notes(), stored);
  EXPECT_EQ(store.CloseDB(), 1);
  EXPECT_EQ(store.InitDB(), 1);
  EXPECT_EQ(Notes(), stored);

  // A store that cannot be opened: OpenDB fails, InitDB still says 1, and
  // both leave it closed.
  ASSERT_EQ(store.CloseDB(), 1);
  const std::string data = StoreFile("qm.db");
  const std::string aside = StoreFile("qm.db.aside");
  ASSERT_TRUE(MoveFileA(data.c_str(), aside.c_str()));
  ASSERT_TRUE(CreateDirectoryA(data.c_str(), nullptr));
  EXPECT_EQ(store.OpenDB(), -1);
  EXPECT_EQ(store.FindFirstKey(), -1);
  EXPECT_EQ(store.InitDB(), 1);
  EXPECT_EQ(store.FindFirstKey(), -1);
  ASSERT_TRUE(RemoveDirectoryA(data.c_str()));
  ASSERT_TRUE(MoveFileA(aside.c_str(), data.c_str()));
  EXPECT_EQ(store.OpenDB(), 1);
  EXPECT_EQ(Notes(), stored);
}

// ---------------------------------------------------------------------------
// Note operations and their protocol.
// ---------------------------------------------------------------------------

TEST_F(NotesHostTest, ReplaceIgnoresLetterCaseAndKeepsTheFirstCase) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\Notes\\Plan.txt", "one"), 1);
  // A first insert leaves the change flag alone.
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "<none>");
  ASSERT_EQ(store.EditNote("c:\\NOTES\\plan.TXT", "two"), 1);
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "1");
  const std::vector<StoredNote> expected = {{"C:\\Notes\\Plan.txt", "two"}};
  EXPECT_EQ(Notes(), expected);
}

TEST_F(NotesHostTest, EmptyNoteIsStoredNotDeleted) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\empty.txt", "something"), 1);
  ASSERT_EQ(store.EditNote("C:\\empty.txt", ""), 1);
  ASSERT_EQ(store.EditNote("C:\\blank.txt", ""), 1);
  ASSERT_EQ(store.SetKey("C:\\empty.txt"), 2);
  ASSERT_EQ(store.SetNote(), 1);
  EXPECT_EQ(store.GetNoteLength(), 0);
  char text[8] = "xxxxxxx";
  EXPECT_EQ(store.GetNote(text), 1);
  EXPECT_STREQ(text, "");
  const std::vector<StoredNote> expected = {{"C:\\blank.txt", ""}, {"C:\\empty.txt", ""}};
  EXPECT_EQ(Notes(), expected);
}

TEST_F(NotesHostTest, DelNoteDeletesOnlyANoteWhoseTextIsCurrent) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\a.txt", "alpha"), 1);
  ASSERT_EQ(store.EditNote("C:\\b.txt", "beta"), 1);
  // Right after storing, the note buffer holds the text: deleted.
  EXPECT_EQ(store.DelNote("C:\\b.txt"), 1);
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "1");
  ClearProfile();
  // The note buffer still holds "beta": a.txt's note does not match.
  EXPECT_EQ(store.DelNote("C:\\a.txt"), 3);
  // No note at all for the path.
  EXPECT_EQ(store.DelNote("C:\\never.txt"), 3);
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "<none>");
  std::vector<StoredNote> expected = {{"C:\\a.txt", "alpha"}};
  EXPECT_EQ(Notes(), expected);
  // Read first, then delete: the protocol a host follows. Letter case of the
  // path does not matter.
  std::string text;
  ASSERT_EQ(ReadNote(store, "C:\\a.txt", &text), 2);
  EXPECT_EQ(store.DelNote("c:\\A.TXT"), 1);
  EXPECT_TRUE(Notes().empty());
}

TEST_F(NotesHostTest, ListingIsInPathOrderWithoutRegardToCase) {
  Load();
  const char* const stored[] = {"C:\\b", "c:\\A", "C:\\a\\x", "C:\\C", "D:\\", "C:\\a b"};
  for (const char* path : stored) {
    ASSERT_EQ(store.EditNote(path, (std::string("note of ") + path).c_str()), 1) << path;
  }
  std::vector<std::string> paths;
  for (const StoredNote& entry : Notes()) {
    EXPECT_EQ(entry.note, "note of " + entry.path);
    paths.push_back(entry.path);
  }
  const std::vector<std::string> expected = {"c:\\A", "C:\\a b", "C:\\a\\x", "C:\\b", "C:\\C",
                                             "D:\\"};
  EXPECT_EQ(paths, expected);
  // After the last note there are no more.
  EXPECT_EQ(store.FindNextKey(), -3);

  // The copy results: the text length and its terminator.
  ASSERT_EQ(store.SetKey("C:\\a\\x"), 2);
  ASSERT_EQ(store.SetNote(), 1);
  char buffer[kHostPathBuffer];
  EXPECT_EQ(store.GetKey(buffer), static_cast<int32_t>(std::strlen("C:\\a\\x")) + 1);
  EXPECT_STREQ(buffer, "C:\\a\\x");
  EXPECT_EQ(store.GetNoteLength(), static_cast<int32_t>(std::strlen("note of C:\\a\\x")));
  EXPECT_EQ(store.GetNote(buffer), store.GetNoteLength() + 1);
  EXPECT_STREQ(buffer, "note of C:\\a\\x");
}

TEST_F(NotesHostTest, SetKeyOfAnAbsentPathPositionsOnTheNextNote) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\one", "1"), 1);
  ASSERT_EQ(store.EditNote("C:\\three", "3"), 1);
  std::string text;
  EXPECT_EQ(ReadNote(store, "c:\\ONE", &text), 2);
  EXPECT_EQ(text, "1");

  EXPECT_EQ(store.SetKey("C:\\over"), 3);
  ASSERT_EQ(store.SetNote(), 1);
  char buffer[kHostPathBuffer];
  store.GetKey(buffer);
  EXPECT_STREQ(buffer, "C:\\three");
  store.GetNote(buffer);
  EXPECT_STREQ(buffer, "3");

  // Past the last path: no current note.
  EXPECT_EQ(store.SetKey("C:\\zzz"), 3);
  const int32_t read = store.SetNote();
  EXPECT_TRUE(read == -3 || read == -2) << read;
}

TEST_F(NotesHostTest, BadInputFailsAndChangesNothing) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\kept.txt", "kept"), 1);
  const std::string longPath = "C:\\" + std::string(300, 'p');
  const std::string longFolder = "C:\\" + std::string(250, 'f');
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  const std::vector<Case> cases = {
      {"EditNote without a path", [&] { return store.EditNote(nullptr, "x"); }},
      {"EditNote with an empty path", [&] { return store.EditNote("", "x"); }},
      {"EditNote without a note", [&] { return store.EditNote("C:\\kept.txt", nullptr); }},
      {"EditNote with a path too long", [&] { return store.EditNote(longPath.c_str(), "x"); }},
      {"DelNote without a path", [&] { return store.DelNote(nullptr); }},
      {"DelNote with an empty path", [&] { return store.DelNote(""); }},
      {"SetKey without a path", [&] { return store.SetKey(nullptr); }},
      {"SetKey with a path too long", [&] { return store.SetKey(longPath.c_str()); }},
      {"GetKey without a buffer", [&] { return store.GetKey(nullptr); }},
      {"GetNote without a buffer", [&] { return store.GetNote(nullptr); }},
      {"BackupNotes without a folder", [&] { return store.BackupNotes(nullptr); }},
      {"BackupNotes with an empty folder", [&] { return store.BackupNotes(""); }},
      {"BackupNotes with a folder too long", [&] { return store.BackupNotes(longFolder.c_str()); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), -1) << c.what;
  const std::vector<StoredNote> expected = {{"C:\\kept.txt", "kept"}};
  EXPECT_EQ(Notes(), expected);
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "<none>");
}

// ---------------------------------------------------------------------------
// The window link: profile, system menu, watcher.
// ---------------------------------------------------------------------------

TEST_F(NotesHostTest, WindowIsPublishedInTheProfileUntilUnload) {
  Load();
  LinkWindow();
  EXPECT_EQ(PublishedWindow(), static_cast<int64_t>(reinterpret_cast<uintptr_t>(window)));
  UnloadQmStore(&store);
  EXPECT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr);
  EXPECT_EQ(PublishedWindow(), 0);
}

TEST_F(NotesHostTest, SetHandleAddsBackupNotesToTheSystemMenu) {
  Load();
  window = MakeHostWindow();
  ASSERT_NE(window, nullptr);
  const HMENU menu = GetSystemMenu(window, FALSE);
  ASSERT_NE(menu, nullptr);
  const int before = GetMenuItemCount(menu);
  ASSERT_GT(before, 0);
  const UINT formerFirst = GetMenuItemID(menu, 0);

  EXPECT_NE(store.SetHandle(window), 0);
  ASSERT_EQ(GetMenuItemCount(menu), before + 2);
  EXPECT_EQ(GetMenuItemID(menu, 0), kBackupCommand);
  char text[64] = {0};
  GetMenuStringA(menu, 0, text, sizeof(text), MF_BYPOSITION);
  EXPECT_STREQ(text, "Backup Notes");
  EXPECT_EQ(GetMenuState(menu, 0, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED | MF_CHECKED), 0u);
  // The entry that was first comes second, then the separator.
  EXPECT_EQ(GetMenuItemID(menu, 1), formerFirst);
  MENUITEMINFOA third = {};
  third.cbSize = sizeof(third);
  third.fMask = MIIM_FTYPE;
  ASSERT_TRUE(GetMenuItemInfoA(menu, 2, TRUE, &third));
  EXPECT_NE(third.fType & MFT_SEPARATOR, 0u);

  // Every call adds the two items again.
  EXPECT_NE(store.SetHandle(window), 0);
  EXPECT_EQ(GetMenuItemCount(menu), before + 4);
  EXPECT_EQ(GetMenuItemID(menu, 0), kBackupCommand);
  EXPECT_EQ(GetMenuItemID(menu, 1), kBackupCommand);

  // A window without a system menu gets no items, and SetHandle says 0; it
  // is still the window the watcher tells.
  const HWND plain = CreateWindowExA(0, kWindowClass, "no system menu", WS_POPUP, 0, 0, 10, 10,
                                     nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(GetSystemMenu(plain, FALSE), nullptr);
  EXPECT_EQ(store.SetHandle(plain), 0);
  EXPECT_EQ(PublishedWindow(), static_cast<int64_t>(reinterpret_cast<uintptr_t>(plain)));
  DestroyWindow(plain);
}

TEST_F(NotesHostTest, WatcherReportsNameChangesInTheDriveRootButNotContent) {
  Load();
  LinkWindow();
  const std::string root = "C:";
  WaitForWatcher(root);
  const std::string file = root + "\\qmstore-watch-file.txt";
  const std::string renamed = root + "\\qmstore-watch-renamed.txt";
  const std::string folder = root + "\\qmstore-watch-folder";
  DeleteFileA(file.c_str());
  DeleteFileA(renamed.c_str());
  RemoveDirectoryA(folder.c_str());

  EXPECT_TRUE(Reported([&] { return WriteFileText(file, "made", CREATE_NEW); })) << "create";
  EXPECT_FALSE(Reported([&] { return WriteFileText(file, " and more", OPEN_EXISTING); },
                        kQuietWaitMs))
      << "content change";
  EXPECT_TRUE(Reported([&] { return MoveFileA(file.c_str(), renamed.c_str()) != FALSE; }))
      << "rename";
  EXPECT_TRUE(Reported([&] { return DeleteFileA(renamed.c_str()) != FALSE; })) << "delete";
  EXPECT_TRUE(Reported([&] { return CreateDirectoryA(folder.c_str(), nullptr) != FALSE; }))
      << "folder create";
  EXPECT_TRUE(Reported([&] { return RemoveDirectoryA(folder.c_str()) != FALSE; }))
      << "folder delete";
  EXPECT_EQ(userMessagesWithParameters, 0) << "WM_USER carries 0, 0";
}

TEST_F(NotesHostTest, QuitAppEndsTheWatcherSoTheModuleUnloads) {
  Load();
  LinkWindow();
  WaitForWatcher("C:");
  EXPECT_NE(store.QuitApp(), 0);
  const std::string file = "C:\\qmstore-after-quit.txt";
  EXPECT_FALSE(Reported([&] { return WriteFileText(file, "x", CREATE_ALWAYS); }, kQuietWaitMs));
  DeleteFileA(file.c_str());
  // No thread holds the module any longer: the host's FreeLibrary unloads it.
  UnloadQmStore(&store, false);
  EXPECT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr);
  EXPECT_EQ(PublishedWindow(), 0);
}

TEST_F(NotesHostTest, QuitAppRightAfterLoadStopsTheWatcher) {
  Load();
  EXPECT_NE(store.QuitApp(), 0);
  UnloadQmStore(&store, false);
  EXPECT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr);
  // And a second load starts a watcher of its own.
  Load();
  LinkWindow();
  WaitForWatcher("C:");
}

TEST_F(NotesHostTest, QuitAppFromTheWindowProcedureOfTheWatchersMessage) {
  Load();
  LinkWindow();
  WaitForWatcher("C:");
  quitOnMessage = store.QuitApp;
  const std::string file = "C:\\qmstore-quit-in-handler.txt";
  EXPECT_TRUE(Reported([&] { return WriteFileText(file, "x", CREATE_ALWAYS); }));
  DeleteFileA(file.c_str());
  quitOnMessage = nullptr;
  EXPECT_NE(quitResult, 0);
  // The watcher was let go at once and ended, rather than QuitApp giving up
  // after its 10 seconds while the watcher waited for this very handler.
  EXPECT_LT(quitTookMs, 9000u);
  UnloadQmStore(&store, false);
  EXPECT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr);
}

TEST_F(NotesHostTest, AHostThatExitsWithoutQuitAppEndsCleanly) {
  // The process ends with the module loaded and the watcher running: the
  // system ends the watcher, the module detaches, and the note is kept.
  ChildProcess child =
      Start(ChildExe("notes_host_child"), {"exit-without-quit", "C:\\left\\behind", "kept"});
  ASSERT_TRUE(child.Running());
  EXPECT_EQ(Wait(child, kChildTimeoutMs), 0);
  EXPECT_EQ(PublishedWindow(), 0);
  Load();
  std::string note;
  EXPECT_EQ(ReadNote(store, "C:\\left\\behind", &note), 2);
  EXPECT_EQ(note, "kept");
}

// ---------------------------------------------------------------------------
// Backup.
// ---------------------------------------------------------------------------

TEST_F(NotesHostTest, BackupIntoNewSameAndMissingFolders) {
  Load();
  ASSERT_EQ(store.EditNote("C:\\work\\report.doc", "draft"), 1);
  ASSERT_EQ(store.EditNote("C:\\work\\data.csv", "numbers"), 1);
  const std::vector<StoredNote> before = Notes();
  TempDir dir;
  const std::string folder = dir.Path("backup");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string dataCopy = folder + "\\qm.db";
  const std::string indexCopy = folder + "\\qm.idx";
  const std::regex noteForm(
      "Quillmark Backup - (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n");

  // A new folder: both files made, a note on each in the live store.
  ASSERT_EQ(store.BackupNotes(folder.c_str()), 1);
  EXPECT_TRUE(PathExists(dataCopy));
  EXPECT_TRUE(PathExists(indexCopy));
  std::vector<StoredNote> after = Notes();
  ASSERT_EQ(after.size(), before.size() + 2);
  for (const std::string& copy : {dataCopy, indexCopy}) {
    std::string note;
    ASSERT_EQ(ReadNote(store, copy.c_str(), &note), 2) << copy;
    EXPECT_TRUE(std::regex_match(note, noteForm)) << note;
  }
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "<none>");

  // The same folder again: the copies are made anew and the two notes
  // replaced, so there is still one note per backup file.
  ASSERT_EQ(store.BackupNotes(folder.c_str()), 1);
  EXPECT_EQ(Notes().size(), before.size() + 2);
  EXPECT_EQ(ProfileString("Quillmark", "MODIFIED"), "1");

  // A folder that does not exist: -1, and the store open and unchanged.
  const std::vector<StoredNote> current = Notes();
  EXPECT_EQ(store.BackupNotes(dir.Path("missing").c_str()), -1);
  EXPECT_FALSE(PathExists(dir.Path("missing")));
  EXPECT_EQ(Notes(), current);
  EXPECT_EQ(store.EditNote("C:\\work\\after.txt", "still open"), 1);

  // The second copy holds the store as it was before that backup: the notes
  // of the first backup, not those of its own. Put it in the store's place.
  UnloadQmStore(&store);
  ASSERT_TRUE(RemoveStoreFiles());
  ASSERT_TRUE(CopyFileA(dataCopy.c_str(), StoreFile("qm.db").c_str(), TRUE));
  ASSERT_TRUE(CopyFileA(indexCopy.c_str(), StoreFile("qm.idx").c_str(), TRUE));
  Load();
  const std::vector<StoredNote> copied = Notes();
  ASSERT_EQ(copied.size(), before.size() + 2);
  for (const StoredNote& entry : before) {
    EXPECT_NE(std::find(copied.begin(), copied.end(), entry), copied.end()) << entry.path;
  }
}

// ---------------------------------------------------------------------------
// A store that cannot be opened.
// ---------------------------------------------------------------------------

struct SeenBox {
  std::string text;
  std::string caption;
  bool hasOwner = false;
  bool hasCancel = false;
  bool hasOk = false;
  bool found = false;
};

TEST_F(NotesHostTest, LoadFailsAfterTheMessageBoxWhenTheStoreCannotBeOpened) {
  // A folder where the data file should be: it exists, but cannot be opened.
  ASSERT_TRUE(CreateDirectoryA(StoreFile("qm.db").c_str(), nullptr));

  // The box is up while the loader lock is held: the thread that reads and
  // closes it must be running, and have made its first window calls, before
  // LoadLibraryA starts.
  SeenBox seen;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    FindWindowA("#32770", kBoxCaption);
    GetDesktopWindow();
    SetEvent(ready);
    const DWORD start = GetTickCount();
    while (!stop && GetTickCount() - start < 30000) {
      HWND box = FindWindowA("#32770", kBoxCaption);
      DWORD owner = 0;
      if (box != nullptr && GetWindowThreadProcessId(box, &owner) != 0 &&
          owner == GetCurrentProcessId()) {
        char text[128] = {0};
        GetDlgItemTextA(box, kBoxTextControl, text, sizeof(text));
        seen.text = text;
        GetWindowTextA(box, text, sizeof(text));
        seen.caption = text;
        seen.hasOwner = GetWindow(box, GW_OWNER) != nullptr;
        // A box may keep its unused buttons, hidden.
        const HWND cancel = GetDlgItem(box, IDCANCEL);
        seen.hasCancel =
            cancel != nullptr && (GetWindowLongA(cancel, GWL_STYLE) & WS_VISIBLE) != 0;
        seen.hasOk = GetDlgItem(box, IDOK) != nullptr;
        seen.found = true;
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(20);
    }
  });
  ASSERT_EQ(WaitForSingleObject(ready, kChildTimeoutMs), WAIT_OBJECT_0);
  CloseHandle(ready);

  const HMODULE module = LoadLibraryA((SelfDir() + "\\" + kQmStoreDllName).c_str());
  const DWORD error = GetLastError();
  stop = true;
  closer.join();
  if (module != nullptr) FreeLibrary(module);
  EXPECT_EQ(module, nullptr) << "the module loaded although the store cannot be opened";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  ASSERT_TRUE(seen.found) << "no message box";
  EXPECT_EQ(seen.text, kBoxText);
  EXPECT_EQ(seen.caption, kBoxCaption);
  EXPECT_FALSE(seen.hasOwner);
  EXPECT_TRUE(seen.hasOk);
  EXPECT_FALSE(seen.hasCancel) << "MB_OK has one button";
  EXPECT_EQ(GetModuleHandleA(kQmStoreDllName), nullptr);
}

// ---------------------------------------------------------------------------
// Two host processes on the one store.
// ---------------------------------------------------------------------------

TEST_F(NotesHostTest, TwoHostProcessesShareTheStoreAndLoseNothing) {
  constexpr int kNotesPerHost = 40;
  Load();
  ASSERT_EQ(store.EditNote("C:\\shared\\parent", "from the parent"), 1);
  TempDir dir;
  const std::string go = dir.Path("go");
  std::vector<ChildProcess> children;
  for (const char* name : {"first", "second"}) {
    const char* other = std::strcmp(name, "first") == 0 ? "second" : "first";
    children.push_back(Start(ChildExe("notes_host_child"),
                             {name, other, std::to_string(kNotesPerHost), dir.Root()}));
    ASSERT_TRUE(children.back().Running());
  }
  for (const char* name : {"first", "second"}) {
    ASSERT_TRUE(WaitForFile(dir.Path(std::string(name) + ".ready"), kChildTimeoutMs)) << name;
  }
  // Both start adding at once; the parent adds too.
  ASSERT_TRUE(TouchFile(go));
  for (int i = 0; i < kNotesPerHost; ++i) {
    const std::string path = "C:\\shared\\parent\\note" + std::to_string(i);
    EXPECT_EQ(store.EditNote(path.c_str(), "parent"), 1) << path;
  }
  for (ChildProcess& child : children) EXPECT_EQ(Wait(child, kChildTimeoutMs * 2), 0);

  // The parent's own loaded module sees every note of both children.
  const std::vector<StoredNote> notes = Notes();
  EXPECT_EQ(notes.size(), static_cast<size_t>(1 + 3 * kNotesPerHost));
  for (const char* name : {"first", "second"}) {
    for (int i = 0; i < kNotesPerHost; ++i) {
      const std::string path =
          std::string("C:\\shared\\") + name + "\\note" + std::to_string(i);
      std::string note;
      EXPECT_EQ(ReadNote(store, path.c_str(), &note), 2) << path;
      EXPECT_EQ(note, std::string(name) + " " + std::to_string(i));
    }
  }
}

}  // namespace
