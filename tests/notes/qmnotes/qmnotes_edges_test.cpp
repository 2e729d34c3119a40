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
#include <sys/stat.h>
#endif

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

constexpr int kDone = 0;
constexpr int kNoNote = 1;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
      if (name == "qm.db" || name == "qm.idx" || name == "qm.lock" ||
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
      if (name != "qm.lock") std::remove((systemFolder + kSeparator + name).c_str());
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

// Several hosts started together on a folder without a store: one of them
// makes the store, the others wait for it and open that one. Every note is
// stored, and one store is left, without any building files.
TEST_F(QmnotesEdgesTest, HostsStartedTogetherOnAnEmptyFolderMakeOneStore) {
  constexpr int kHosts = 8;
#ifdef _WIN32
  constexpr int kRounds = 3;  // a Wine process takes long to start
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
      EXPECT_TRUE(Contains(listing.out, Absolute(name) + "\tnote " + name + "\n"))
          << name << "\n" << listing.out;
    }
    EXPECT_EQ(StoreNames(storeFolder),
              (std::vector<std::string>{"qm.db", "qm.idx", "qm.lock"}));
    const ToolResult check = Run({"check"});
    EXPECT_TRUE(Contains(check.out, "clean")) << check.out << check.err;
    if (HasFailure()) break;
  }
}

}  // namespace
