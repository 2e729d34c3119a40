// Many host processes on one notes store at once: each worker
// (notes_load_worker) runs a mix of stores, replaces, reads, deletes and
// listings through the module's exports on its own paths and on shared ones,
// retrying a busy store. Afterwards every note a worker says it left is in
// the store exactly once with its text, a shared path holds a note some
// worker stored there (or none), nothing else is there, and the table
// checker finds the files clean.
//
// Short by default; QM_LOAD_WORKERS and QM_LOAD_OPERATIONS make the long
// form (bench/notes_load.sh runs it on both targets); QM_LOAD_KEEP_STORE
// names a folder that gets a copy of a failed run's store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store_module.h"
#include "tablecheck/table_checker.h"
#include "test_store.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

#ifdef _WIN32
constexpr int kDefaultWorkers = 4;
constexpr int kDefaultOperations = 250;
#else
constexpr int kDefaultWorkers = 8;
constexpr int kDefaultOperations = 1000;
#endif
// A worker's bound: all of its operations, however long the long form.
constexpr int32_t kWorkerTimeoutMs = 3600 * 1000;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

struct WorkerFigures {
  long long operations = 0;
  long long busy = 0;
  long long longestWaitMs = 0;
  long long elapsedMs = 0;
  int lists = 0;
  long long misreads = 0;
};

struct WorkerReport {
  bool complete = false;
  std::map<std::string, std::string> left;                  // path -> note
  std::map<std::string, std::set<std::string>> sharedNotes;  // folded path -> notes stored
  WorkerFigures figures;
};

bool ReadReport(const std::string& path, WorkerReport* report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2) return false;
    const std::string body = line.substr(2);
    if (line[0] == 'F') {
      std::istringstream figures(body);
      WorkerFigures& f = report->figures;
      figures >> f.operations >> f.busy >> f.longestWaitMs >> f.elapsedMs >> f.lists >> f.misreads;
      report->complete = static_cast<bool>(figures);
      continue;
    }
    const size_t tab = body.find('\t');
    if (tab == std::string::npos) return false;
    const std::string notePath = body.substr(0, tab);
    const std::string note = body.substr(tab + 1);
    if (line[0] == 'O') {
      report->left[notePath] = note;
    } else if (line[0] == 'S') {
      report->sharedNotes[notePath].insert(note);
    } else {
      return false;
    }
  }
  return report->complete;
}

class NotesLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Root().empty());
    std::string folder;
    ASSERT_NO_FATAL_FAILURE(SetUpTestStore(dir, &folder));
    storeBase = folder + kPathSeparator + "qm";
  }
  void TearDown() override { TearDownTestStore(); }

  TempDir dir;
  std::string storeBase;
};

TEST_F(NotesLoadTest, WorkersLeaveEveryNoteTheySayTheyLeftAndACleanTable) {
  const int workers = EnvNumber("QM_LOAD_WORKERS", kDefaultWorkers);
  const int operations = EnvNumber("QM_LOAD_OPERATIONS", kDefaultOperations);

  // The store exists before the workers start, so none of them creates it
  // under the others.
  {
    QmStoreModule module;
    std::string problem;
    ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
    UnloadStoreModule(&module);
  }

  std::vector<ChildProcess> children;
  for (int w = 0; w < workers; ++w) {
    children.push_back(Start(ChildExe("notes_load_worker"),
                             {std::to_string(w), std::to_string(operations), dir.Root()}));
    ASSERT_TRUE(children.back().Running()) << "worker " << w << " did not start";
  }
  for (int w = 0; w < workers; ++w) {
    ASSERT_TRUE(WaitForFile(dir.Path("w" + std::to_string(w) + ".ready"), kChildTimeoutMs))
        << "worker " << w << " did not get ready";
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(TouchFile(dir.Path("go")));
  for (int w = 0; w < workers; ++w) {
    EXPECT_EQ(Wait(children[static_cast<size_t>(w)], kWorkerTimeoutMs), 0) << "worker " << w;
  }
  const long long wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();

  std::vector<WorkerReport> reports(static_cast<size_t>(workers));
  WorkerFigures total;
  std::map<std::string, std::string> ownLeft;                // path -> note, every worker
  std::map<std::string, std::set<std::string>> sharedNotes;  // folded path -> notes stored
  for (int w = 0; w < workers; ++w) {
    WorkerReport& report = reports[static_cast<size_t>(w)];
    ASSERT_TRUE(ReadReport(dir.Path("w" + std::to_string(w) + ".left"), &report))
        << "worker " << w << " left no complete report";
    total.operations += report.figures.operations;
    total.busy += report.figures.busy;
    total.lists += report.figures.lists;
    total.misreads += report.figures.misreads;
    if (report.figures.longestWaitMs > total.longestWaitMs) {
      total.longestWaitMs = report.figures.longestWaitMs;
    }
    for (const auto& [notePath, note] : report.left) ownLeft[notePath] = note;
    for (const auto& [folded, notes] : report.sharedNotes) {
      sharedNotes[folded].insert(notes.begin(), notes.end());
    }
  }

  QmStoreModule module;
  std::string problem;
  ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
  int32_t result = 0;
  const std::vector<ListedNote> listed = ListStore(module, &result);
  UnloadStoreModule(&module);
  EXPECT_EQ(result, 0);

  std::map<std::string, int> seen;  // path -> times listed
  size_t sharedLeft = 0;
  for (const ListedNote& entry : listed) {
    if (++seen[FoldCase(entry.path)] > 1) ADD_FAILURE() << entry.path << " listed twice";
    const auto own = ownLeft.find(entry.path);
    if (own != ownLeft.end()) {
      EXPECT_EQ(entry.note, own->second) << entry.path;
      continue;
    }
    const auto shared = sharedNotes.find(FoldCase(entry.path));
    if (shared == sharedNotes.end()) {
      ADD_FAILURE() << entry.path << " = \"" << entry.note << "\" is no note a worker left";
      continue;
    }
    ++sharedLeft;
    EXPECT_EQ(shared->second.count(entry.note), 1u)
        << entry.path << " holds \"" << entry.note << "\", which no worker stored there";
  }
  for (const auto& [notePath, note] : ownLeft) {
    EXPECT_EQ(seen[FoldCase(notePath)], 1) << notePath << " = \"" << note << "\" is missing";
  }

  TableCheckReport check;
  EXPECT_TRUE(CheckTable(storeBase.c_str(), &check)) << TableCheckProblemText(check);
  // A failed run's store can be kept for a look at its files.
  const char* keep = std::getenv("QM_LOAD_KEEP_STORE");
  if (keep != nullptr && *keep != '\0' && ::testing::Test::HasFailure()) {
    for (const char* extension : {".db", ".idx"}) {
      std::error_code ignored;
      std::filesystem::copy_file(storeBase + extension,
                                 std::string(keep) + kPathSeparator + "qm" + extension,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }

  std::printf(
      "[load] %d workers x %d operations: %lld operations, %d listings, %lld busy results, "
      "longest wait %lld ms, %lld misreads, %lld ms wall; %zu own and %zu shared notes left; "
      "table: %s\n",
      workers, operations, total.operations, total.lists, total.busy, total.longestWaitMs,
      total.misreads, wallMs, ownLeft.size(), sharedLeft, TableCheckSummary(check).c_str());
  // Reads of a worker's own notes that did not show them while other
  // processes changed the store are a fault of the layers below.
  EXPECT_EQ(total.misreads, 0) << "reads that missed or misplaced a worker's own notes";
  for (int w = 0; w < workers; ++w) {
    const WorkerFigures& f = reports[static_cast<size_t>(w)].figures;
    std::printf("[load]   worker %d: %lld ms, %lld busy, longest wait %lld ms\n", w, f.elapsedMs,
                f.busy, f.longestWaitMs);
  }
}

// A host has a note current (SetKey gave 2) when another process deletes it.
// Reading the current note then must not hand over the note of the path
// that follows in index order as if it were the one asked for: a host that
// reads one note by the protocol never looks at GetKey. The same moved-on
// position is what lets DelNote and EditNote change or delete the following
// note when another process removes theirs at the wrong moment (the lost
// notes of the test above).
TEST_F(NotesLoadTest, ANoteDeletedByAnotherProcessIsNotReadAsTheNextOne) {
  const std::string asked = std::string(kNoteRoot) + kPathSeparator + "shared" + kPathSeparator + "a.txt";
  const std::string following = std::string(kNoteRoot) + kPathSeparator + "shared" + kPathSeparator + "b.txt";
  QmStoreModule module;
  std::string problem;
  ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
  ASSERT_EQ(module.EditNote(asked.c_str(), "the note asked for"), 1);
  ASSERT_EQ(module.EditNote(following.c_str(), "the following note"), 1);
  ASSERT_EQ(module.SetKey(asked.c_str()), 2);

  ChildProcess other = Start(ChildExe("notes_load_worker"), {"delete", asked});
  ASSERT_TRUE(other.Running());
  ASSERT_EQ(Wait(other, kChildTimeoutMs), 0) << "the other process could not delete the note";

  const int32_t read = module.SetNote();
  char key[kPathBufferSize] = {0};
  std::string note;
  if (read == 1) {
    module.GetKey(key);
    std::vector<char> text(static_cast<size_t>(module.GetNoteLength()) + 1, '\0');
    module.GetNote(text.data());
    note = text.data();
  }
  const bool handedOver = read == 1 && asked != key;
  int32_t result = 0;
  const std::vector<ListedNote> left = ListStore(module, &result);
  UnloadStoreModule(&module);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, following);
  EXPECT_FALSE(handedOver) << "SetNote gave 1 and the note of " << key << " (\"" << note << "\")";
}

// The other side of the test above: another process rewrites the current
// note with a longer text, which moves its record. The note is still the one
// asked for and reads with its new text; a listing meets it once.
TEST_F(NotesLoadTest, ANoteRewrittenByAnotherProcessStillReadsAsItself) {
  const std::string asked = std::string(kNoteRoot) + kPathSeparator + "shared" + kPathSeparator + "a.txt";
  const std::string following = std::string(kNoteRoot) + kPathSeparator + "shared" + kPathSeparator + "b.txt";
  const std::string longer(300, 'n');
  QmStoreModule module;
  std::string problem;
  ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
  ASSERT_EQ(module.EditNote(asked.c_str(), "short"), 1);
  ASSERT_EQ(module.EditNote(following.c_str(), "the following note"), 1);
  ASSERT_EQ(module.SetKey(asked.c_str()), 2);

  ChildProcess other = Start(ChildExe("notes_load_worker"), {"set", asked, longer});
  ASSERT_TRUE(other.Running());
  ASSERT_EQ(Wait(other, kChildTimeoutMs), 0) << "the other process could not store the note";

  ASSERT_EQ(module.SetNote(), 1);
  char key[kPathBufferSize] = {0};
  module.GetKey(key);
  EXPECT_EQ(key, asked);
  std::vector<char> text(static_cast<size_t>(module.GetNoteLength()) + 1, '\0');
  module.GetNote(text.data());
  EXPECT_EQ(std::string(text.data()), longer);
  EXPECT_EQ(module.FindNextKey(), 1);
  std::memset(key, 0, sizeof key);
  ASSERT_EQ(module.SetNote(), 1);
  module.GetKey(key);
  EXPECT_EQ(key, following) << "the rewritten note was met twice";

  int32_t result = 0;
  const std::vector<ListedNote> left = ListStore(module, &result);
  UnloadStoreModule(&module);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(left.size(), 2u);
}

}  // namespace
