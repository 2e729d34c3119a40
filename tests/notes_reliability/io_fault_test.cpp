// The notes workload with every file operation failed once in turn, and every
// read and write made short in turn. The export in which the fault comes
// must return its failure result (or, when it gets past the fault, the
// result it would have given, and then its change must be there); afterwards
// the store checks clean or is made clean by the repair, and no note is lost
// or changed other than the one that export was changing. The counts of each
// outcome are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "io_faults.h"
#include "notes/qmstore.h"
#include "notes_fixture.h"
#include "notes_workload.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr int32_t kBaseNotes = 24;
// Far more calls than the workload makes; the loop ends when a run makes
// fewer calls than the armed one.
constexpr int64_t kMaxCall = 100000;

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Counts {
  int32_t runs = 0;
  int32_t failureReturned = 0;
  int32_t successDespiteFault = 0;
  int32_t wrongResult = 0;
  int32_t clean = 0;
  int32_t repaired = 0;
  int32_t unrepairable = 0;
  int32_t changedNoteLost = 0;   // the note being changed, gone or old
  int32_t otherNoteLost = 0;     // must stay 0
  std::map<std::string, int32_t> absorbed;  // export/slot of the successes despite a fault
};

class IoFaultTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    folder = dir.Root() + "/files";
    table = dir.Root() + "/qm";
    ASSERT_EQ(OpenDB(), 1);
    for (int32_t i = 0; i < kBaseNotes; ++i) {
      const std::string path = folder + "/note" + std::to_string(100 + i) + ".txt";
      const std::string text = "note number " + std::to_string(i) + std::string(i % 9, '+');
      ASSERT_EQ(EditNote(path.c_str(), text.c_str()), 1);
      base[path] = text;
    }
    ASSERT_EQ(CloseDB(), 1);
    baseData = Bytes(table + ".db");
    baseIndex = Bytes(table + ".idx");
    // The engine has started (and filled the slots): the wrappers go over them.
    IoFaults::Install();
  }
  void TearDown() override {
    IoFaults::Uninstall();
    NotesTest::TearDown();
  }

  // One run with the n-th call of the kind faulted; false when the fault
  // never came (the workload made fewer calls).
  bool RunOnce(IoFaultKind kind, int64_t n, Counts* counts) {
    PutBytes(table + ".db", baseData);
    PutBytes(table + ".idx", baseIndex);
    std::remove((table + ".idx.new").c_str());
    // The base was taken after a close, which empties the commit log: no log
    // is the same state, and a log left by the previous run must not replay.
    std::remove((table + ".log").c_str());
    NoteModel model = base;
    IoFaults::Arm(kind, n);
    const WorkloadRun run = RunWorkload(folder, &model, [] { return IoFaults::Fired(); });
    IoFaults::Disarm();
    EXPECT_EQ(run.unexpected, "") << "call " << n;
    if (run.answer == FaultAnswer::none) {
      EXPECT_EQ(CloseDB(), 1);
      return false;
    }
    ++counts->runs;
    const std::string where = "call " + std::to_string(n) + " in " + run.exportName;
    switch (run.answer) {
      case FaultAnswer::failure: ++counts->failureReturned; break;
      case FaultAnswer::success:
        ++counts->successDespiteFault;
        ++counts->absorbed[run.exportName + "/" + IoFaults::FiredSlot()];
        break;
      default:
        ++counts->wrongResult;
        ADD_FAILURE() << where << " returned " << run.result;
        break;
    }
    CloseDB();

    // Check; repair when needed; check again.
    TableCheckReport check;
    TblRepairReport report{};
    if (CheckTable(table.c_str(), &check)) {
      ++counts->clean;
    } else {
      const int32_t repaired = TblRepair(table.c_str(), kNotesIndexDefinitions, &report);
      TableCheckReport after;
      if (repaired == 1 && CheckTable(table.c_str(), &after)) {
        ++counts->repaired;
      } else {
        ++counts->unrepairable;
        ADD_FAILURE() << where << ": repair " << repaired << " error " << TblLastError() << "\n"
                      << TableCheckProblemText(after);
        return true;
      }
    }

    // Every note as the model has it; the one being changed (when its
    // export failed) may be as it was, as it was to be, or gone.
    EXPECT_EQ(OpenDB(), 1) << where;
    NoteModel stored;
    EXPECT_TRUE(ListAll(&stored)) << where;
    CloseDB();
    const std::string detail = where + " (" + std::to_string(stored.size()) + " notes; check: " +
                               TableCheckSummary(check) + "; repair kept " +
                               std::to_string(report.records) + ", damaged " +
                               std::to_string(report.damagedSlots) + ", duplicates " +
                               std::to_string(report.duplicates) + ")" +
                               (std::getenv("QM_IO_FAULT_DETAIL") != nullptr
                                    ? "\n" + TableCheckProblemText(check)
                                    : std::string());
    const bool exempt = run.answer != FaultAnswer::success && !run.changing.empty();
    for (const auto& note : model) {
      if (exempt && note.first == run.changing) continue;
      const auto found = stored.find(note.first);
      if (found == stored.end() || found->second != note.second) {
        ++counts->otherNoteLost;
        ADD_FAILURE() << detail << ": note " << note.first << " lost or changed";
      }
    }
    for (const auto& note : stored) {
      if (exempt && note.first == run.changing) continue;
      if (model.count(note.first) == 0) {
        ++counts->otherNoteLost;
        ADD_FAILURE() << detail << ": note " << note.first << " came back";
      }
    }
    if (exempt) {
      const auto found = stored.find(run.changing);
      const auto wanted = model.find(run.changing);
      const bool asWanted = found == stored.end() ? wanted == model.end()
                                                  : wanted != model.end() &&
                                                        found->second == wanted->second;
      if (!asWanted) ++counts->changedNoteLost;
    }
    return true;
  }

  void RunAll(IoFaultKind kind, const char* label) {
    Counts counts;
    // QM_IO_FAULT_CALL=n runs the one call n (to look at one case).
    const char* only = std::getenv("QM_IO_FAULT_CALL");
    if (only != nullptr) {
      RunOnce(kind, std::atoll(only), &counts);
      return;
    }
    int64_t n = 1;
    for (; n <= kMaxCall && RunOnce(kind, n, &counts); ++n) {
    }
    EXPECT_LT(n, kMaxCall);
    std::printf(
        "[ figures  ] %s: %d faulted runs (calls 1..%lld): failure returned %d, success despite "
        "the fault %d, wrong result %d; store clean %d, repaired %d, unrepairable %d; note being "
        "changed not as asked %d, other notes lost %d\n",
        label, counts.runs, static_cast<long long>(n - 1), counts.failureReturned,
        counts.successDespiteFault, counts.wrongResult, counts.clean, counts.repaired,
        counts.unrepairable, counts.changedNoteLost, counts.otherNoteLost);
    std::string absorbed;
    for (const auto& a : counts.absorbed) absorbed += " " + a.first + " " + std::to_string(a.second);
    std::printf("[ figures  ] %s: successes despite the fault by export/slot:%s\n", label,
                absorbed.c_str());
    EXPECT_GT(counts.runs, 0);
    EXPECT_EQ(counts.wrongResult, 0);
    EXPECT_EQ(counts.unrepairable, 0);
    EXPECT_EQ(counts.otherNoteLost, 0);
  }

  std::string folder;
  std::string table;
  NoteModel base;
  std::vector<char> baseData;
  std::vector<char> baseIndex;
};

TEST_F(IoFaultTest, EveryFileOperationFailedInTurn) { RunAll(IoFaultKind::fail, "failed calls"); }

TEST_F(IoFaultTest, EveryReadAndWriteShortInTurn) {
  RunAll(IoFaultKind::shortTransfer, "short transfers");
}

}  // namespace
