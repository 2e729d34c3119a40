// libqmstore.so as a host uses it: loaded with dlopen, the store placed by
// QMSTORE_DIR and the profile by XDG_CONFIG_HOME in a temporary folder. Load
// and unload, the note protocol, the profile file, a store that cannot be
// opened, backup, the watcher over a subtree, and two processes on one store.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmstore_so_loader.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int kRecordSize = 12;
constexpr int kRecordWaitMs = kChildTimeoutMs;  // for a record that must come
constexpr int kQuietMs = 400;        // for records that must not
constexpr int kChildNotes = 40;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

class QmStoreSoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Root().empty());
    store = dir.Path("store");
    config = dir.Path("config");
    watch = dir.Path("watch");
    ASSERT_TRUE(MakeFolder(watch));
    setenv("QMSTORE_DIR", store.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("QMSTORE_WATCH", watch.c_str(), 1);
  }
  void TearDown() override {
    if (module.Loaded()) module.Unload();
    unsetenv("QMSTORE_DIR");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("QMSTORE_WATCH");
  }
  void Load() {
    std::string error;
    ASSERT_TRUE(module.Load(&error)) << error;
  }
  std::string Profile() const { return ReadText(config + "/qmstore/profile.ini"); }

  TempDir dir;
  std::string store;
  std::string config;
  std::string watch;
  QmStoreModule module;
};

TEST_F(QmStoreSoTest, FirstLoadMakesThePrivateStoreAndTheProtocolWorks) {
  // Entries of other programs in the profile are kept.
  ASSERT_TRUE(MakeFolder(config));
  ASSERT_TRUE(MakeFolder(config + "/qmstore"));
  WriteText(config + "/qmstore/profile.ini", "[Other]\nname=value\n");

  Load();
  // Only the exports are visible: nothing of the layers below.
  for (const char* internal : {"hostLink", "notesTable", "_Z18NotesProcessAttachv",
                               "_Z7TblInitii", "fileOps"}) {
    EXPECT_EQ(dlsym(module.handle, internal), nullptr) << internal;
  }
  struct stat info;
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(PathExists(store + "/qm.db"));
  EXPECT_TRUE(PathExists(store + "/qm.idx"));
  EXPECT_EQ(module.FindFirstKey(), -3);

  std::string note;
  ASSERT_EQ(module.EditNote("/home/u/Doc.txt", "one"), 1);
  ASSERT_EQ(module.EditNote("/home/u/a.txt", "two"), 1);
  EXPECT_EQ(Profile(), "[Other]\nname=value\n");  // a first insert writes nothing
  // The library's store compares paths exactly: another spelling is
  // another path.
  ASSERT_EQ(module.EditNote("/HOME/U/DOC.TXT", "upper"), 1);
  EXPECT_EQ(Profile(), "[Other]\nname=value\n");
  ASSERT_EQ(module.EditNote("/home/u/Doc.txt", "three"), 1);
  EXPECT_EQ(Profile(), "[Other]\nname=value\n\n[Quillmark]\nMODIFIED=1\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/HOME/U/DOC.TXT", "upper"}, {"/home/u/Doc.txt", "three"}, {"/home/u/a.txt", "two"}};
  EXPECT_EQ(module.List(), expected);
  ASSERT_TRUE(module.Read("/HOME/U/DOC.TXT", &note));
  EXPECT_EQ(module.DelNote("/HOME/U/DOC.TXT"), 1);
  ASSERT_TRUE(module.Read("/home/u/a.txt", &note));
  EXPECT_EQ(module.DelNote("/home/u/a.txt"), 1);
  EXPECT_EQ(module.SetKey("/home/u/a.txt"), 3);

  // The descriptor is published as 4 bytes in memory order and their sum.
  EXPECT_EQ(module.SetHandle(0x2A), 0);  // no system menu
  EXPECT_NE(Profile().find("[QMSTORE]\nIPC=2A0000002A\n"), std::string::npos);

  // Unload publishes 0; a reload finds the notes.
  ASSERT_TRUE(module.Unload());
  EXPECT_NE(Profile().find("[QMSTORE]\nIPC=0000000000\n"), std::string::npos);
  EXPECT_EQ(Profile().find("[Other]\nname=value\n"), 0u);
  EXPECT_EQ(Profile().find(".XXXXXX"), std::string::npos);
  Load();
  EXPECT_EQ(module.List(), (std::vector<std::pair<std::string, std::string>>{
                               {"/home/u/Doc.txt", "three"}}));
}

TEST_F(QmStoreSoTest, OpenCloseAndBackupThroughTheModule) {
  Load();
  ASSERT_EQ(module.EditNote("/data/x", "ex"), 1);
  EXPECT_EQ(module.CloseDB(), 1);
  EXPECT_EQ(module.CloseDB(), 1);
  EXPECT_EQ(module.EditNote("/data/y", "why"), -1);
  EXPECT_EQ(module.GetNoteLength(), 0);
  EXPECT_EQ(module.InitDB(), 1);
  EXPECT_EQ(module.OpenDB(), 1);
  EXPECT_EQ(module.OpenDB(), 1);

  const std::string backup = dir.Path("backup");
  ASSERT_TRUE(MakeFolder(backup));
  ASSERT_EQ(module.BackupNotes(backup.c_str()), 1);
  EXPECT_TRUE(PathExists(backup + "/qm.db"));
  EXPECT_TRUE(PathExists(backup + "/qm.idx"));
  for (const char* name : {"/qm.db", "/qm.idx"}) {
    std::string note;
    ASSERT_TRUE(module.Read(backup + name, &note)) << name;
    EXPECT_EQ(note.rfind("Quillmark Backup - ", 0), 0u) << note;
    ASSERT_EQ(note.size(), std::strlen("Quillmark Backup - Thu Jan 01 00:00:00 1998\n"));
    EXPECT_EQ(note.back(), '\n');
  }
  EXPECT_EQ(module.BackupNotes(backup.c_str()), 1);
  EXPECT_EQ(module.List().size(), 3u);
  EXPECT_EQ(module.BackupNotes(dir.Path("missing").c_str()), -1);
  EXPECT_EQ(module.List().size(), 3u);
}

TEST_F(QmStoreSoTest, ARelativeStoreFolderIsTakenFromTheFolderCurrentAtLoad) {
  char here[4096] = {0};
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_TRUE(MakeFolder(dir.Path("elsewhere")));
  ASSERT_EQ(chdir(dir.Root().c_str()), 0);
  setenv("QMSTORE_DIR", "./relative-store", 1);
  Load();
  EXPECT_TRUE(PathExists(dir.Path("relative-store") + "/qm.db"));
  ASSERT_EQ(module.EditNote("/kept", "kept note"), 1);
  // Another working folder: the same store, opened again.
  ASSERT_EQ(chdir(dir.Path("elsewhere").c_str()), 0);
  EXPECT_EQ(module.OpenDB(), 1);
  std::string note;
  EXPECT_TRUE(module.Read("/kept", &note));
  EXPECT_EQ(note, "kept note");
  EXPECT_FALSE(PathExists(dir.Path("elsewhere") + "/relative-store"));
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(QmStoreSoTest, AProfileThatCannotBeWrittenDoesNotFailTheNotes) {
  WriteText(dir.Path("file"), "x");
  setenv("XDG_CONFIG_HOME", (dir.Path("file") + "/config").c_str(), 1);
  Load();
  EXPECT_EQ(module.SetHandle(3), 0);
  ASSERT_EQ(module.EditNote("/p", "one"), 1);
  EXPECT_EQ(module.EditNote("/p", "two"), 1);
  EXPECT_EQ(module.DelNote("/p"), 1);
  EXPECT_TRUE(module.List().empty());
  EXPECT_TRUE(module.Unload());
}

TEST_F(QmStoreSoTest, StoreThatCannotBeOpenedLeavesTheModuleLoadedAndClosed) {
  // The store's folder would have to be made below a file.
  WriteText(dir.Path("file"), "x");
  const std::string blocked = dir.Path("file") + "/store";
  setenv("QMSTORE_DIR", blocked.c_str(), 1);

  const std::string captured = dir.Path("stderr.txt");
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int sink = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(sink, 0);
  dup2(sink, STDERR_FILENO);
  close(sink);
  std::string error;
  const bool loaded = module.Load(&error);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(ReadText(captured), "Error: Unable to open the Quillmark Database\n");
  EXPECT_EQ(module.EditNote("/a", "x"), -1);
  EXPECT_EQ(module.SetKey("/a"), -1);
  EXPECT_EQ(module.FindFirstKey(), -1);
  EXPECT_EQ(module.OpenDB(), -1);
  char buffer[4] = "abc";
  EXPECT_EQ(module.GetNote(buffer), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(module.QuitApp(), 0);  // no watcher was started
  EXPECT_TRUE(module.Unload());
}

// The read end of a pipe given to SetHandle, counting the records on it.
class RecordPipe {
 public:
  RecordPipe() {
    if (pipe(fds_) == 0) fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~RecordPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  // Change records that arrive until `firstWaitMs` passed without a record,
  // and then until kQuietMs passed without another. Records of a watch that
  // could not be set up (0x400, 1, error) are kept in `failures`.
  int Count(int firstWaitMs) {
    int records = 0;
    int wait = firstWaitMs;
    for (;;) {
      struct pollfd ready = {fds_[0], POLLIN, 0};
      if (poll(&ready, 1, wait) <= 0) return records;
      unsigned char record[kRecordSize];
      while (read(fds_[0], record, sizeof record) == kRecordSize) {
        const unsigned char change[kRecordSize] = {0x00, 0x04};
        const unsigned char failure[8] = {0x00, 0x04, 0, 0, 0x01};
        if (std::memcmp(record, failure, sizeof failure) == 0) {
          failures.push_back(record[8] | (record[9] << 8) | (record[10] << 16) | (record[11] << 24));
          continue;
        }
        EXPECT_EQ(std::memcmp(record, change, kRecordSize), 0);
        ++records;
      }
      wait = kQuietMs;
    }
  }
  std::vector<int> failures;

 private:
  int fds_[2] = {-1, -1};
};

// Inotify instances this process has open.
int InotifyInstances() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[128] = {0};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) > 0 && std::strstr(target, "inotify")) ++count;
  }
  return count;
}

// The watcher's thread sets up the watches: wait until the folder reports,
// then let the probing settle.
bool WaitForWatcher(RecordPipe* records, const std::string& folder) {
  constexpr int kProbeWaitMs = 200;
  bool ready = false;
  for (int attempt = 0; attempt < kChildTimeoutMs / kProbeWaitMs && !ready; ++attempt) {
    WriteText(folder + "/probe", "");
    ready = records->Count(kProbeWaitMs) > 0;
    unlink((folder + "/probe").c_str());
  }
  records->Count(kQuietMs);
  return ready;
}

TEST_F(QmStoreSoTest, WatcherReportsNameChangesDeepInTheSubtreeOncePerChange) {
  const std::string deep = watch + "/a/b/c";
  ASSERT_TRUE(MakeFolder(watch + "/a"));
  ASSERT_TRUE(MakeFolder(watch + "/a/b"));
  ASSERT_TRUE(MakeFolder(deep));
  // A root that cannot be watched is skipped, and the host is told.
  const std::string roots = dir.Path("nowhere") + ":" + watch;
  setenv("QMSTORE_WATCH", roots.c_str(), 1);
  Load();
  RecordPipe records;
  module.SetHandle(records.WriteEnd());

  ASSERT_TRUE(WaitForWatcher(&records, deep));
  EXPECT_EQ(records.failures, std::vector<int>{ENOENT});

  struct Step {
    const char* name;
    std::function<void()> act;
    int records;
  };
  const std::vector<Step> steps = {
      {"create a file", [&] { WriteText(deep + "/new.txt", ""); }, 1},
      {"rename it", [&] { rename((deep + "/new.txt").c_str(), (deep + "/renamed.txt").c_str()); }, 1},
      {"change its content", [&] { WriteText(deep + "/renamed.txt", "more text"); }, 0},
      {"delete it", [&] { unlink((deep + "/renamed.txt").c_str()); }, 1},
      {"create a folder", [&] { MakeFolder(deep + "/sub"); }, 1},
      {"create a file in the new folder", [&] { WriteText(deep + "/sub/inner", ""); }, 1},
      {"move the folder elsewhere in the tree",
       [&] { rename((deep + "/sub").c_str(), (watch + "/a/moved").c_str()); }, 1},
      {"create a file in the moved folder", [&] { WriteText(watch + "/a/moved/inner2", ""); }, 1},
      {"delete a file in it", [&] { unlink((watch + "/a/moved/inner").c_str()); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(records.Count(step.records > 0 ? kRecordWaitMs : kQuietMs), step.records);
  }

  // Once QuitApp has returned, the watcher sees its stop before any later
  // change: nothing more is reported.
  EXPECT_EQ(module.QuitApp(), 1);
  WriteText(deep + "/after", "");
  EXPECT_EQ(records.Count(kQuietMs), 0);
  EXPECT_TRUE(module.Unload());
}

TEST_F(QmStoreSoTest, TheWatcherStartsOnlyWhenAWindowIsLinked) {
  const int before = InotifyInstances();
  Load();
  // A host that only keeps notes sets up no watches.
  EXPECT_EQ(module.EditNote("/a", "x"), 1);
  EXPECT_EQ(InotifyInstances(), before);
  RecordPipe records;
  module.SetHandle(records.WriteEnd());
  ASSERT_TRUE(WaitForWatcher(&records, watch));
  EXPECT_EQ(InotifyInstances(), before + 1);
  EXPECT_TRUE(records.failures.empty());
  // Another window: the same watcher.
  RecordPipe second;
  module.SetHandle(second.WriteEnd());
  EXPECT_EQ(InotifyInstances(), before + 1);
  EXPECT_TRUE(module.Unload());
  EXPECT_EQ(InotifyInstances(), before);
}

TEST_F(QmStoreSoTest, QuitAppRightAfterLoadStopsTheWatcher) {
  Load();
  EXPECT_EQ(module.QuitApp(), 1);
  RecordPipe records;
  module.SetHandle(records.WriteEnd());
  WriteText(watch + "/made", "");
  EXPECT_EQ(records.Count(kQuietMs), 0);
}

TEST_F(QmStoreSoTest, AnEventfdGivenToSetHandleCountsTheNotifications) {
  Load();
  RecordPipe records;
  module.SetHandle(records.WriteEnd());
  ASSERT_TRUE(WaitForWatcher(&records, watch));
  const int counter = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(counter, 0);
  module.SetHandle(counter);
  WriteText(watch + "/made", "");
  // An eventfd takes the record's first 8 bytes: 0x400 per notification.
  uint64_t value = 0;
  struct pollfd ready = {counter, POLLIN, 0};
  if (poll(&ready, 1, kRecordWaitMs) == 1 &&
      read(counter, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
    value = 0;
  }
  EXPECT_EQ(value, 0x400u);
  close(counter);
}

TEST_F(QmStoreSoTest, UnloadWithoutQuitAppStopsTheWatcher) {
  Load();
  RecordPipe records;
  module.SetHandle(records.WriteEnd());
  // The unload joins the watcher; the library's code is gone afterwards.
  EXPECT_TRUE(module.Unload());
  WriteText(watch + "/after-unload", "");
  EXPECT_EQ(records.Count(kQuietMs), 0);
}

TEST_F(QmStoreSoTest, UnloadDoesNotHangOnAHostThatStoppedReading) {
  ChildProcess host = Start(ChildExe("qmstore_so_child"), {"stalled", watch + "/made", "-"});
  EXPECT_EQ(Wait(host, kChildTimeoutMs), 0);
  EXPECT_TRUE(PathExists(watch + "/made0"));
}

TEST_F(QmStoreSoTest, TwoProcessesAddNotesToOneStoreAndNoneIsLost) {
  Load();  // makes the store; this process keeps it open while they work
  ChildProcess first = Start(ChildExe("qmstore_so_child"), {"add", "first", std::to_string(kChildNotes)});
  ChildProcess second = Start(ChildExe("qmstore_so_child"), {"add", "second", std::to_string(kChildNotes)});
  EXPECT_EQ(Wait(first, kChildTimeoutMs), 0);
  EXPECT_EQ(Wait(second, kChildTimeoutMs), 0);

  // This process sees every note the others added, without reopening.
  const auto notes = module.List();
  EXPECT_EQ(notes.size(), static_cast<size_t>(2 * kChildNotes));
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < kChildNotes; ++i) {
      const std::string path = std::string("/notes/") + prefix + "/" + std::to_string(i);
      std::string note;
      EXPECT_TRUE(module.Read(path, &note)) << path;
      EXPECT_EQ(note, std::string(prefix) + " note " + std::to_string(i));
    }
  }
  // A note added here is seen by a new process.
  ASSERT_EQ(module.EditNote("/notes/parent", "from the parent"), 1);
  ChildProcess reader = Start(ChildExe("qmstore_so_child"), {"expect", "/notes/parent", "from the parent"});
  EXPECT_EQ(Wait(reader, kChildTimeoutMs), 0);
}

// A host that forks: the child's exit runs the library's unload code in a
// copy of the process. The child must leave the profile and the store to the
// process that loaded the library, which goes on using both.
// True once every thread of this process but the calling one is blocked in
// a system call that waits for input (the watcher waiting for events): a
// fork then copies no lock some other thread holds halfway (the sanitizers'
// allocator lock among them, which would stop the child at its exit).
bool OtherThreadsWaiting() {
  constexpr long kWaitingCalls[] = {0 /* read */, 7 /* poll */, 202 /* futex */,
                                    232 /* epoll_wait */, 271 /* ppoll */, 281 /* epoll_pwait */};
  const std::string self = std::to_string(static_cast<long>(gettid()));
  const std::string tasks = "/proc/self/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return false;
  bool waiting = true;
  while (dirent* entry = readdir(listing)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream in(tasks + "/" + tid + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running") {
      waiting = false;
      break;
    }
    const long call = std::strtol(first.c_str(), nullptr, 10);
    bool known = false;
    for (const long c : kWaitingCalls) known = known || c == call;
    if (!known) {
      waiting = false;
      break;
    }
  }
  closedir(listing);
  return waiting;
}

TEST_F(QmStoreSoTest, AForkedChildThatExitsLeavesTheProfileAndTheStoreToItsParent) {
  Load();
  ASSERT_EQ(module.EditNote("/notes/before", "before the fork"), 1);
  EXPECT_EQ(module.SetHandle(0x2A), 0);
  const std::string published = "[QMSTORE]\nIPC=2A0000002A\n";
  ASSERT_NE(Profile().find(published), std::string::npos);
  const std::string data = ReadText(store + "/qm.db");
  const std::string index = ReadText(store + "/qm.idx");

  std::fflush(nullptr);
  // Looked at again and again, giving way in between, until the state holds.
  const auto start = std::chrono::steady_clock::now();
  bool quiet = OtherThreadsWaiting();
  while (!quiet && std::chrono::steady_clock::now() - start <
                       std::chrono::milliseconds(kChildTimeoutMs)) {
    std::this_thread::yield();
    quiet = OtherThreadsWaiting();
  }
  ASSERT_TRUE(quiet) << "the library's threads did not settle";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);  // runs the exit handlers, as a host's child does
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_NE(Profile().find(published), std::string::npos) << Profile();
  EXPECT_EQ(ReadText(store + "/qm.db"), data);
  EXPECT_EQ(ReadText(store + "/qm.idx"), index);
  std::string note;
  ASSERT_TRUE(module.Read("/notes/before", &note));
  EXPECT_EQ(note, "before the fork");
  ASSERT_EQ(module.EditNote("/notes/after", "after the fork"), 1);
  // The parent's own unload still publishes 0.
  ASSERT_TRUE(module.Unload());
  EXPECT_NE(Profile().find("[QMSTORE]\nIPC=0000000000\n"), std::string::npos);
  Load();
  EXPECT_EQ(module.List(), (std::vector<std::pair<std::string, std::string>>{
                               {"/notes/after", "after the fork"},
                               {"/notes/before", "before the fork"}}));
}

}  // namespace
