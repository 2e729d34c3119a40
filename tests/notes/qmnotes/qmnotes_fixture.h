// The qmnotes tests' fixture: the store, the profile and the watched folder
// in a temporary folder natively (QMSTORE_DIR, XDG_CONFIG_HOME,
// QMSTORE_WATCH); under Windows the store in the system directory, removed
// before and after every scenario. Runs qmnotes as its users run it.
#ifndef QMSTORE_TESTS_NOTES_QMNOTES_QMNOTES_FIXTURE_H
#define QMSTORE_TESTS_NOTES_QMNOTES_QMNOTES_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "table/db_table.h"
#include "test_support/child_process.h"
#include "test_support/folder_change.h"
#include "test_support/temp_dir.h"
#include "tool_run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif


// Helpers and the fixture are defined inline: each test file of the suite
// includes this header.

inline constexpr int kDone = 0;
inline constexpr int kNoNote = 1;
inline constexpr int kUsage = 2;
inline constexpr int kStoreFailed = 3;
inline constexpr int kBusy = 4;
inline constexpr int kDamaged = 8;

// A store made here: on Windows paths compare without regard to case,
// elsewhere exactly.
#ifdef _WIN32
inline constexpr bool kNewStoreIgnoresCase = true;
#else
inline constexpr bool kNewStoreIgnoresCase = false;
#endif

// A path as a new store orders it.
inline std::string PathKey(const std::string& path) {
  std::string key = path;
  if (kNewStoreIgnoresCase) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// A path as the plain listing shows it: backslashes doubled (every one of a
// Windows path's separators too).
inline std::string Plain(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline bool MakeFolder(const std::string& path) {
#ifdef _WIN32
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
  return mkdir(path.c_str(), 0700) == 0;
#endif
}

inline bool RemoveFolder(const std::string& path) {
#ifdef _WIN32
  return RemoveDirectoryA(path.c_str()) != 0;
#else
  return rmdir(path.c_str()) == 0;
#endif
}

inline void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

inline std::string CurrentFolder() {
#ifdef _WIN32
  char folder[MAX_PATH + 1] = {0};
  const DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);
  return std::string(folder, length);
#else
  char folder[4096] = {0};
  return getcwd(folder, sizeof folder) != nullptr ? std::string(folder) : std::string();
#endif
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder a file of a run is in.
inline std::string FolderOf(const std::string& path) {
  const size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string(".") : path.substr(0, end);
}

// Waits until `reached` holds or the run it belongs to has finished, woken by
// each change in `folder` (where the run writes its streams); true when it
// holds. `boundMs` ends the wait for a state that never comes.
constexpr int kUnbounded = FolderChange::kForever;
inline bool WaitUntil(const std::function<bool()>& reached, const std::string& folder,
                      const std::atomic<bool>& finished, int boundMs = kUnbounded) {
  FolderChange change(folder);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (reached()) return true;
    if (finished || !change.Watching()) return reached();
    int left = kUnbounded;
    if (boundMs != kUnbounded) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      left = boundMs - static_cast<int>(waited.count());
      if (left <= 0) return false;
    }
    if (!change.Wait(left)) return reached();
  }
}

// Marks a run in the background as finished, then tells the waits on its
// folder: a file of its own appears there.
inline void MarkFinished(std::atomic<bool>* finished, const std::string& folder,
                         const std::string& tag) {
  *finished = true;
  std::ofstream(folder + kPathSeparator + tag + ".finished");
}

// Waits until the file holds the text, or the run writing it has finished;
// true when the text came.
inline bool WaitForText(const std::string& path, const std::string& text,
                        const std::atomic<bool>& finished) {
  return WaitUntil([&] { return ReadBytes(path).find(text) != std::string::npos; },
                   FolderOf(path), finished);
}

// Changes a watched folder until the watching run has finished: a probe made
// and removed, then a wait until the run's output has grown before the next
// one. A probe made before the watches were set up is never told, so one that
// is not told within a round is made again.
constexpr int kProbeRoundMs = 2000;
inline void ProbeUntilFinished(const std::string& probe, const std::string& outPath,
                               const std::atomic<bool>& finished) {
  while (!finished) {
    const size_t before = ReadBytes(outPath).size();
    TouchFile(probe);
    RemoveFile(probe);
    WaitUntil([&] { return ReadBytes(outPath).size() > before; }, FolderOf(outPath), finished,
              kProbeRoundMs);
  }
}

inline bool WriteBytes(const std::string& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

class QmnotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    char folder[MAX_PATH + 1] = {0};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    storeFolder = std::string(folder, length);
    watchFolder = "C:";
    RemoveStoreFiles();
#else
    storeFolder = dir.Path("store");
    watchFolder = dir.Path("watched");
    ASSERT_TRUE(MakeFolder(watchFolder));
    setenv("QMSTORE_DIR", storeFolder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
    setenv("QMSTORE_WATCH", watchFolder.c_str(), 1);
#endif
    ASSERT_TRUE(MakeFolder(dir.Path("runs")));
  }

  void TearDown() override {
#ifdef _WIN32
    RemoveStoreFiles();
#endif
  }

  void RemoveStoreFiles() {
    for (const char* name : {"qm.db", "qm.idx"}) {
      const std::string path = storeFolder + kPathSeparator + name;
      RemoveFolder(path);
      RemoveFile(path);
    }
  }

  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    const int run = ++runs;
    return RunTool(ChildExe("qmnotes"), args, input, dir.Path("runs"), "run" + std::to_string(run));
  }

  // Runs and expects the exit status, with the run's streams on failure.
  ToolResult Expect(int status, const std::vector<std::string>& args,
                    const std::string& input = "") {
    ToolResult result = Run(args, input);
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    EXPECT_EQ(result.status, status) << "qmnotes" << shown << "\nout: " << result.out
                                     << "\nerr: " << result.err;
    return result;
  }

  std::string Absolute(const std::string& name) { return dir.Path(name); }
  // The temporary folder with symbolic links resolved (natively), as
  // qmnotes makes the paths below it canonical.
  std::string CanonicalRoot() {
#ifdef _WIN32
    return dir.Root();
#else
    char* real = realpath(dir.Root().c_str(), nullptr);
    const std::string root = real != nullptr ? real : dir.Root();
    std::free(real);
    return root;
#endif
  }
  std::string StoreFile(const char* name) const { return storeFolder + kPathSeparator + name; }

  TempDir dir;
  std::string storeFolder;
  std::string watchFolder;
  std::atomic<int> runs{0};
};

#endif  // QMSTORE_TESTS_NOTES_QMNOTES_QMNOTES_FIXTURE_H
