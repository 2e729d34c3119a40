// Crashes: a host process changing notes through libqmstore.so is killed
// (SIGKILL) at a random moment, again and again on one store. After each
// kill the store is checked with the table checker and repaired when it is
// not clean; then every note the host was told was stored must be there with
// its text, every note it was told was deleted gone, and only the change in
// flight may have gone either way. Kills: QM_CRASH_KILLS (50 by default; the
// long form runs 500 and more, see bench/reliability/crash.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "store_walk.h"
#include "tablecheck/table_checker.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int32_t kDefaultKills = 50;
constexpr int32_t kPathsPerFolder = 30;
// The child runs this long at most before it is killed (it needs a few
// milliseconds to load and open the store first).
constexpr int32_t kMaxRunMs = 120;

const char* const kPathReferences[] = {"Path", nullptr};
const TblIndexDefinition kDefinitions[] = {{"INDX_Path,U", kPathReferences}, {nullptr, nullptr}};

using Notes = std::map<std::string, std::string>;

// One line of the child's report.
struct ReportLine {
  char kind;
  std::string path;
  std::string text;
};

std::vector<ReportLine> ReadReport(const std::string& path) {
  std::vector<ReportLine> lines;
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (;;) {
    const size_t end = all.find('\n', at);
    if (end == std::string::npos) break;  // a line not ended was never told
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (line.empty() || tab1 != 1 || tab2 == std::string::npos) continue;
    lines.push_back({line[0], line.substr(2, tab2 - 2), line.substr(tab2 + 1)});
  }
  return lines;
}

// Every note of the store, read through the engine; false when the table
// cannot be opened or walked.
bool ReadStore(const std::string& table, Notes* out) {
  out->clear();
  TableHandle* t = TblOpen(table.c_str(), 0, 1);
  if (t == nullptr) return false;
  const bool ok = WalkNotesByPath(t, out);
  TblClose(t);
  return ok;
}

struct Figures {
  int32_t kills = 0;
  int32_t clean = 0;
  int32_t repaired = 0;
  int32_t unrepairable = 0;
  int64_t changesTold = 0;      // stores and deletes the child was told were done
  int32_t inFlightKept = 0;     // the change in flight found done
  int32_t inFlightUndone = 0;   // ... found not done
  int32_t lost = 0;             // a note told stored missing or changed: must be 0
  int32_t cameBack = 0;         // a note told deleted (or never stored) there: must be 0
  int32_t exportFailures = 0;   // changes an export reported failed
  int32_t damagedSlots = 0;     // given up by the repairs
  int32_t notMade = 0;          // killed before the store was made
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = dir.Path("store");
    watch = dir.Path("watch");
    ASSERT_EQ(system(("mkdir -p '" + store + "' '" + watch + "' '" + dir.Path("config") + "'")
                         .c_str()),
              0);
    setenv("QMSTORE_DIR", store.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
    setenv("QMSTORE_WATCH", watch.c_str(), 1);
    table = store + "/qm";
  }
  void TearDown() override {
    unsetenv("QMSTORE_DIR");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("QMSTORE_WATCH");
    TblShutdown();
  }

  // Starts the child, kills it after `runMs`; false when it ended by itself.
  bool RunAndKill(const std::string& report, uint32_t seed, int32_t runMs) {
    const std::string exe = ChildExe("crash_child");
    const std::string seedText = std::to_string(seed);
    const std::string paths = std::to_string(kPathsPerFolder);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(exe.c_str(), exe.c_str(), report.c_str(), seedText.c_str(), paths.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // One kill: run, kill, check, repair, compare. `notes` is what the store
  // holds as far as the host was told; it is brought up to date.
  void OneKill(uint32_t seed, int32_t runMs, Notes* notes, Figures* f) {
    const std::string report = dir.Path("report-" + std::to_string(seed));
    ASSERT_TRUE(RunAndKill(report, seed, runMs)) << "the host ended before it was killed";
    ++f->kills;

    // What the host was told, and the change in flight.
    Notes told = *notes;
    std::string flightPath;
    char flightKind = 0;
    std::string flightText;
    for (const ReportLine& line : ReadReport(report)) {
      switch (line.kind) {
        case 'I':
        case 'J':
          flightKind = line.kind;
          flightPath = line.path;
          flightText = line.text;
          break;
        case 'S':
          told[line.path] = line.text;
          flightKind = 0;
          ++f->changesTold;
          break;
        case 'D':
          told.erase(line.path);
          flightKind = 0;
          ++f->changesTold;
          break;
        case 'E':
          // Reported failed: it may have been done or not; taken as in flight.
          ++f->exportFailures;
          break;
        default:
          break;
      }
    }
    std::remove(report.c_str());

    // Killed before the store was made: a new store is built under names of
    // its own and put in place whole, so there is no store yet to check.
    if (told.empty() && access((table + ".db").c_str(), F_OK) != 0) {
      ++f->notMade;
      return;
    }

    // The killed host's last change may be in the commit log alone: opening
    // the store brings its files up to the log.
    TableHandle* opened = TblOpen(table.c_str(), 0, 0);
    if (opened != nullptr) TblClose(opened);

    TableCheckReport check;
    std::string how = "clean";
    if (CheckTable(table.c_str(), &check)) {
      ++f->clean;
    } else {
      TblRepairReport repair{};
      const int32_t r = TblRepair(table.c_str(), kDefinitions, &repair);
      TableCheckReport after;
      if (r != 1 || !CheckTable(table.c_str(), &after)) {
        ++f->unrepairable;
        FAIL() << "kill " << f->kills << ": repair " << r << " error " << TblLastError() << "\n"
               << TableCheckProblemText(after);
      }
      ++f->repaired;
      f->damagedSlots += repair.damagedSlots;
      how = "repaired (" + TableCheckSummary(check) + "; kept " + std::to_string(repair.records) +
            ", damaged " + std::to_string(repair.damagedSlots) + ", duplicates " +
            std::to_string(repair.duplicates) + ", definitions kept " +
            std::to_string(repair.definitionsKept) + ")";
      if (std::getenv("QM_CRASH_DETAIL") != nullptr) how += "\n" + TableCheckProblemText(check);
    }

    Notes stored;
    ASSERT_TRUE(ReadStore(table, &stored)) << "kill " << f->kills << ": " << TblLastError();
    for (const auto& note : told) {
      if (flightKind != 0 && note.first == flightPath) continue;
      const auto found = stored.find(note.first);
      if (found == stored.end() || found->second != note.second) {
        ++f->lost;
        ADD_FAILURE() << "kill " << f->kills << " " << how << ": note " << note.first << " lost or changed";
      }
    }
    for (const auto& note : stored) {
      if (flightKind != 0 && note.first == flightPath) continue;
      if (told.count(note.first) == 0) {
        ++f->cameBack;
        ADD_FAILURE() << "kill " << f->kills << " " << how << ": note " << note.first << " came back";
      }
    }
    if (flightKind != 0) {
      const auto found = stored.find(flightPath);
      const auto before = told.find(flightPath);
      const bool done = flightKind == 'I'
                            ? found != stored.end() && found->second == flightText
                            : found == stored.end();
      const bool undone = before == told.end()
                              ? found == stored.end()
                              : found != stored.end() && found->second == before->second;
      if (done) {
        ++f->inFlightKept;
      } else if (undone) {
        ++f->inFlightUndone;
      } else {
        ++f->lost;
        ADD_FAILURE() << "kill " << f->kills << " " << how << ": the note in flight "
                      << flightPath << " (" << (flightKind == 'I' ? "store" : "delete")
                      << ") is neither as it was nor as it was to be: "
                      << (found == stored.end() ? std::string("gone") : "\"" + found->second + "\"")
                      << (before == told.end() ? std::string(", new") : ", was \"" + before->second + "\"");
      }
    }
    // The store as it is now is what the next host starts from.
    *notes = stored;
  }

  TempDir dir;
  std::string store;
  std::string watch;
  std::string table;
};

TEST_F(CrashTest, KilledHostsLoseNoStoredNote) {
  const char* setting = std::getenv("QM_CRASH_KILLS");
  const int32_t kills = setting != nullptr ? std::atoi(setting) : kDefaultKills;
  std::mt19937 random(20261224u);
  Notes notes;
  Figures f;
  const auto started = std::chrono::steady_clock::now();
  for (int32_t k = 0; k < kills && !HasFatalFailure(); ++k) {
    const int32_t runMs = 5 + static_cast<int32_t>(random() % kMaxRunMs);
    OneKill(random(), runMs, &notes, &f);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ figures  ] crashes: %d kills in %.1f s, %lld changes told done; store clean %d, repaired "
      "%d (%d damaged slots given up), unrepairable %d; change in flight done %d, not done %d; "
      "changes reported failed %d; notes told stored but lost %d, told deleted but back %d; %zu "
      "notes at the end; killed before the store was made %d\n",
      f.kills, seconds, static_cast<long long>(f.changesTold), f.clean, f.repaired,
      f.damagedSlots, f.unrepairable, f.inFlightKept, f.inFlightUndone, f.exportFailures, f.lost,
      f.cameBack, notes.size(), f.notMade);
  EXPECT_EQ(f.kills, kills);
  EXPECT_EQ(f.unrepairable, 0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.cameBack, 0);
  EXPECT_GT(f.changesTold, 0);
}

}  // namespace
