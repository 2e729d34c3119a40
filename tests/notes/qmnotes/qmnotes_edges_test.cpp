// qmnotes at the edges of a process: started without a standard stream, and
// several started together on a folder that holds no store yet.
//
// Natively every scenario has a store folder of its own in a temporary
// folder; under Windows the store is the one in the system directory, shared
// with the host tests (the suites run one at a time).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "tool_run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

constexpr int kDone = 0;
constexpr int kNoNote = 1;
constexpr int kDiskFullStatus = 5;
constexpr int kAccessStatus = 6;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A path as the plain listing shows it: backslashes doubled.
std::string Listed(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool MakeFolder(const std::string& path) {
#ifdef _WIN32
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
  return mkdir(path.c_str(), 0700) == 0;
#endif
}

// The names in the folder that start with "qm", sorted.
std::vector<std::string> StoreNames(const std::string& folder) {
  std::vector<std::string> names;
#ifdef _WIN32
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\qm*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Only this store's names, not the system directory's other qm* files.
      if (name == "qm.db" || name == "qm.idx" || name == "qm.lock" || name == "qm.log" ||
          name.rfind("qm-new", 0) == 0) {
        names.push_back(name);
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
#else
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.rfind("qm", 0) == 0) names.push_back(name);
    }
    closedir(listing);
  }
#endif
  std::sort(names.begin(), names.end());
  return names;
}

class QmnotesEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeFolder(dir.Path("runs")));
#ifdef _WIN32
    char folder[MAX_PATH + 1] = {0};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    systemFolder = std::string(folder, length);
    RemoveStoreFiles();
#else
    setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
    ASSERT_TRUE(MakeFolder(dir.Path("watched")));
    setenv("QMSTORE_WATCH", dir.Path("watched").c_str(), 1);
#endif
    UseNewStoreFolder();
  }

  void TearDown() override { RemoveStoreFiles(); }

  // Starts a scenario on a folder without a store.
  void UseNewStoreFolder() {
#ifdef _WIN32
    RemoveStoreFiles();
    storeFolder = systemFolder;
#else
    storeFolder = dir.Path("store" + std::to_string(++stores));
    setenv("QMSTORE_DIR", storeFolder.c_str(), 1);
#endif
  }

  void RemoveStoreFiles() {
#ifdef _WIN32
    for (const std::string& name : StoreNames(systemFolder)) {
      if (name != "qm.lock") std::remove((systemFolder + kPathSeparator + name).c_str());
    }
#endif
  }

  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "",
                 int closedStream = kNoClosedStream) {
    const int run = ++runs;
    return RunTool(ChildExe("qmnotes"), args, input, dir.Path("runs"),
                   "run" + std::to_string(run), closedStream);
  }

  std::string Absolute(const std::string& name) { return dir.Path(name); }

  TempDir dir;
  std::string storeFolder;
  std::string systemFolder;
  int stores = 0;
  std::atomic<int> runs{0};
};

#ifndef _WIN32
// A host started with standard input, output or error closed must not have
// a store, lock or profile file on that number: what it then prints would go
// into the file. Every command runs so, the store is checked afterwards.
TEST_F(QmnotesEdgesTest, AClosedStandardStreamLeavesTheStoreWhole) {
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    UseNewStoreFolder();
    // The first run creates the store.
    EXPECT_EQ(Run({"set", Absolute("first"), "first note"}, "", closed).status, kDone);
    EXPECT_EQ(Run({"set", Absolute("second"), "second note"}, "", closed).status, kDone);
    EXPECT_EQ(Run({"get", Absolute("missing")}, "", closed).status, kNoNote);
    Run({"get", Absolute("first")}, "", closed);
    Run({"list"}, "", closed);
    Run({"list", "--json"}, "", closed);
    EXPECT_EQ(Run({"del", Absolute("missing")}, "", closed).status, kNoNote);

    const ToolResult check = Run({"check"});
    EXPECT_EQ(check.status, kDone) << check.out << check.err;
    EXPECT_TRUE(Contains(check.out, "clean")) << check.out << check.err;
    const ToolResult listing = Run({"list"});
    EXPECT_EQ(listing.status, kDone) << listing.err;
    EXPECT_EQ(listing.out,
              Absolute("first") + "\tfirst note\n" + Absolute("second") + "\tsecond note\n");
  }
}
#endif

#ifndef _WIN32
// Fills the file system holding `path` with one file there; true when it
// was filled (a write refused for want of space).
bool FillFileSystem(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  for (;;) {
    const ssize_t written = write(fd, block.data(), block.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  close(fd);
  return full;
}

// A real full disk: a small file system of its own (a tmpfs, in a mount
// namespace of this process, so nobody else sees it). Needs the right to
// mount; skipped without it.
TEST_F(QmnotesEdgesTest, OnAFullFileSystemAChangeFailsAndTheStoreStaysAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  }
  const std::string small = dir.Path("small");
  ASSERT_TRUE(MakeFolder(small));
  if (mount("qmstore-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  storeFolder = small + "/store";
  setenv("QMSTORE_DIR", storeFolder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (small + "/config").c_str(), 1);

  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "kept-" + std::to_string(100 + i);
    ASSERT_EQ(Run({"set", Absolute(name), "note " + name}).status, kDone);
    expected += Absolute(name) + "\tnote " + name + "\n";
  }
  ASSERT_TRUE(FillFileSystem(small + "/filler"));

  // Changes that need more room than the files have: each fails, and the
  // store is as it was. Long notes need room in the data file, long paths
  // with short notes room in the index file.
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    const bool longNote = i % 2 == 0;
    const std::string name =
        "new-" + std::to_string(100 + i) + (longNote ? "" : "-" + std::string(150, 'p'));
    const std::string text = longNote ? std::string(800, 'n') : "short";
    const ToolResult set = Run({"set", Absolute(name), text});
    if (set.status == kDone) {
      expected += Absolute(name) + "\t" + text + "\n";
      continue;
    }
    ++refused;
    EXPECT_EQ(set.status, kDiskFullStatus) << set.err;
    EXPECT_TRUE(Contains(set.err, "the disk is full")) << set.err;
    EXPECT_FALSE(Contains(set.err, "damaged")) << set.err;
    const ToolResult check = Run({"check"});
    EXPECT_TRUE(Contains(check.out, "clean")) << "after note " << i << "\n" << check.out;
    if (HasFailure()) break;
  }
  EXPECT_GT(refused, 0);
  ToolResult listing = Run({"list"});
  EXPECT_EQ(listing.status, kDone) << listing.err;
  std::string sorted = expected;
  EXPECT_EQ(listing.out.size(), sorted.size()) << listing.out;
  const ToolResult check = Run({"check"});
  EXPECT_TRUE(Contains(check.out, "clean")) << check.out << check.err;

  // Room again: the next change is made.
  ASSERT_EQ(std::remove((small + "/filler").c_str()), 0);
  const ToolResult set = Run({"set", Absolute("after"), std::string(800, 'a')});
  EXPECT_EQ(set.status, kDone) << set.err;
  listing = Run({"list"});
  EXPECT_TRUE(Contains(listing.out, Absolute("after") + "\t" + std::string(800, 'a') + "\n"));
  EXPECT_TRUE(Contains(Run({"check"}).out, "clean"));
  umount2(small.c_str(), MNT_DETACH);
}
#endif

#ifndef _WIN32
// Makes the store folder and its files readable only: by their permission
// bits for a user they hold back, or, for root (whom they do not), by a
// read-only bind mount in a mount namespace of this process. Empty, or why
// it cannot be done.
std::string MakeReadOnly(const std::string& folder) {
  if (geteuid() != 0) {
    for (const char* name : {"/qm.db", "/qm.idx", "/qm.lock", "/qm.log"}) {
      chmod((folder + name).c_str(), 0400);
    }
    return chmod(folder.c_str(), 0500) == 0 ? "" : std::strerror(errno);
  }
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("no read-only bind mount: ") + std::strerror(errno);
  }
  return "";
}

void MakeWritable(const std::string& folder) {
  if (geteuid() == 0) {
    umount2(folder.c_str(), MNT_DETACH);
    return;
  }
  chmod(folder.c_str(), 0700);
  for (const char* name : {"/qm.db", "/qm.idx", "/qm.lock", "/qm.log"}) {
    chmod((folder + name).c_str(), 0600);
  }
}

// A store the user can only read is opened for reading: gets and listings
// work, changes fail and say why, and nothing in the files changes.
TEST_F(QmnotesEdgesTest, AStoreThatCanOnlyBeReadIsReadAndRefusesChanges) {
  ASSERT_EQ(Run({"set", Absolute("kept"), "kept note"}).status, kDone);
  ASSERT_EQ(Run({"set", Absolute("other"), "other note"}).status, kDone);
  const std::string reason = MakeReadOnly(storeFolder);
  if (!reason.empty()) {
    MakeWritable(storeFolder);
    GTEST_SKIP() << reason;
  }
  const ToolResult got = Run({"get", Absolute("kept")});
  EXPECT_EQ(got.status, kDone) << got.err;
  EXPECT_EQ(got.out, "kept note\n");
  EXPECT_EQ(Run({"get", Absolute("missing")}).status, kNoNote);
  const ToolResult listing = Run({"list"});
  EXPECT_EQ(listing.status, kDone) << listing.err;
  EXPECT_EQ(listing.out,
            Absolute("kept") + "\tkept note\n" + Absolute("other") + "\tother note\n");
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"set", Absolute("new"), "new note"},
        std::vector<std::string>{"set", Absolute("kept"), "changed"},
        std::vector<std::string>{"del", Absolute("other")}}) {
    const ToolResult refused = Run(change);
    EXPECT_EQ(refused.status, kAccessStatus) << change[0] << ": " << refused.out << refused.err;
    // The cause is told: the store may not be written.
    EXPECT_TRUE(Contains(refused.err, "permission denied")) << refused.err;
    EXPECT_FALSE(Contains(refused.err, "damaged")) << refused.err;
  }
  EXPECT_EQ(Run({"list"}).out, listing.out);
  MakeWritable(storeFolder);
  EXPECT_EQ(Run({"set", Absolute("new"), "new note"}).status, kDone);
  EXPECT_TRUE(Contains(Run({"check"}).out, "clean"));
}
#endif

// Several hosts started together on a folder without a store: one of them
// makes the store, the others wait for it and open that one. Every note is
// stored, and one store is left, without any building files.
TEST_F(QmnotesEdgesTest, HostsStartedTogetherOnAnEmptyFolderMakeOneStore) {
  constexpr int kHosts = 8;
#ifdef _WIN32
  constexpr int kRounds = 6;  // a Wine process takes long to start
#else
  constexpr int kRounds = 12;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    UseNewStoreFolder();
    std::mutex gate;
    std::condition_variable opened;
    bool go = false;
    std::vector<ToolResult> results(kHosts);
    std::vector<std::thread> hosts;
    for (int host = 0; host < kHosts; ++host) {
      hosts.emplace_back([&, host] {
        {
          std::unique_lock<std::mutex> wait(gate);
          opened.wait(wait, [&] { return go; });
        }
        const std::string name = "r" + std::to_string(round) + "-h" + std::to_string(host);
        results[static_cast<size_t>(host)] = Run({"set", Absolute(name), "note " + name});
      });
    }
    {
      std::lock_guard<std::mutex> open(gate);
      go = true;
    }
    opened.notify_all();
    for (std::thread& host : hosts) host.join();
    for (int host = 0; host < kHosts; ++host) {
      const ToolResult& result = results[static_cast<size_t>(host)];
      EXPECT_EQ(result.status, kDone) << "host " << host << ": " << result.err;
    }
    const ToolResult listing = Run({"list"});
    ASSERT_EQ(listing.status, kDone) << listing.err;
    for (int host = 0; host < kHosts; ++host) {
      const std::string name = "r" + std::to_string(round) + "-h" + std::to_string(host);
      EXPECT_TRUE(Contains(listing.out, Listed(Absolute(name)) + "\tnote " + name + "\n"))
          << name << "\n" << listing.out;
    }
    EXPECT_EQ(StoreNames(storeFolder),
              (std::vector<std::string>{"qm.db", "qm.idx", "qm.lock", "qm.log"}));
    const ToolResult check = Run({"check"});
    EXPECT_TRUE(Contains(check.out, "clean")) << check.out << check.err;
    if (HasFailure()) break;
  }
}

}  // namespace
