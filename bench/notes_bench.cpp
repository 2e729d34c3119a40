// The notes store against the alternative a host developer would write: the
// fifteen exports of libqmstore.so (loaded with dlopen, as a host loads it)
// next to the same fifteen functions over SQLite (sqlite_notes.h), with the
// rollback journal and synchronous=FULL (each change durable on return, as
// the store's are) and WAL with synchronous=FULL (durable on return too).
//
// Stores of 1,000, 10,000 and 100,000 notes with full paths of 40 to 120
// bytes and notes of 0 to 200 bytes, on a disk folder and in /dev/shm:
//   store     EditNote of a new path
//   replace   EditNote of a stored path with a new note
//   read      SetKey, SetNote, GetNoteLength, GetNote of a stored path
//   miss      SetKey of a path that is not stored (3: nothing to read)
//   list      FindFirstKey, then per note SetNote, GetKey, GetNoteLength,
//             GetNote, FindNextKey (one call per note, as a host lists; for
//             SQLite one statement per positioning call)
//   list1     SQLite only: one statement for the whole list (a reference)
//   delete    SetKey, SetNote, DelNote of a stored path
// items_per_second is operations (for the listings: notes listed) per
// second. Names are <operation>/<engine>/<medium>/<notes>; after the run a
// table gives each row's figures side by side and the ratio QmStore/SQLite.
//
//   qm_notes_bench [google benchmark flags]
//   qm_notes_bench --calls <engine> <operation> <medium> <notes> <count>
//     runs <count> operations outside the benchmark, for notes_syscalls.sh
//   qm_notes_bench --keep <engine> <notes> <folder>
//     leaves a store of <notes> in <folder> (a new folder) and prints one of
//     its paths, for notes_start.sh
//
// The disk folder is QM_BENCH_DISK_DIR, else /var/tmp; the memory folder is
// /dev/shm. Every store is made once per run (notes_bench.<pid> in each) and
// copied fresh for each benchmark. Timed operations are bounded per row so
// that the largest stores on a disk stay within minutes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "qmstore_so_loader.h"
#include "sqlite_notes.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kNoteCounts[] = {1000, 10000, 100000};
constexpr size_t kShortestPath = 40;
constexpr size_t kLongestPath = 120;
constexpr size_t kLongestNote = 200;
constexpr uint32_t kPathSeed = 4242u;
constexpr uint32_t kPickSeed = 77u;
constexpr size_t kPathBuffer = 260;
constexpr size_t kNoteBuffer = 32768;

enum class Engine { kQmStore, kSqliteFull, kSqliteWal };
enum class Medium { kDisk, kMemory };
enum class Operation { kStore, kReplace, kRead, kMissing, kList, kListOneStatement, kDelete };

const char* EngineName(Engine e) {
  switch (e) {
    case Engine::kQmStore:
      return "QmStore";
    case Engine::kSqliteFull:
      return "SQLite-FULL";
    case Engine::kSqliteWal:
      return "SQLite-WAL";
  }
  return "?";
}
const char* MediumName(Medium m) { return m == Medium::kDisk ? "disk" : "shm"; }
const char* OperationName(Operation o) {
  switch (o) {
    case Operation::kStore:
      return "store";
    case Operation::kReplace:
      return "replace";
    case Operation::kRead:
      return "read";
    case Operation::kMissing:
      return "miss";
    case Operation::kList:
      return "list";
    case Operation::kListOneStatement:
      return "list1";
    case Operation::kDelete:
      return "delete";
  }
  return "?";
}

// Timed operations per benchmark: changes reach the device each time, so a
// disk gets fewer; a listing is one pass over the whole store.
int64_t Iterations(Operation o, Medium m, int32_t notes) {
  if (o == Operation::kList || o == Operation::kListOneStatement) {
    return std::max<int64_t>(1, 20000 / notes);
  }
  if (o == Operation::kRead || o == Operation::kMissing) return 5000;
  const int64_t changes = m == Medium::kDisk ? 200 : 2000;
  // Each delete takes a note of its own.
  return o == Operation::kDelete ? std::min<int64_t>(changes, notes / 2) : changes;
}

// Full paths shaped like a home folder's files, 40 to 120 bytes, distinct
// without regard to case; the same for every run.
std::vector<std::string> MakePaths(size_t count, uint32_t seed) {
  static const char* const kWords[] = {
      "Documents", "Projects", "notes",   "Reports", "2019",    "Invoices", "Photos",
      "Holiday",   "src",      "build",   "Release", "drafts",  "Budget",   "letters",
      "Music",     "Backup",   "client",  "Desktop", "Downloads", "Minutes", "Plans",
      "config",    "local",    "share",   "cache",   "old",     "final",    "review"};
  static const char* const kExtensions[] = {".txt", ".odt", ".ods", ".pdf", ".jpg", ".md"};
  std::mt19937 rng(seed);
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  while (paths.size() < count) {
    const size_t target = kShortestPath + rng() % (kLongestPath - kShortestPath + 1);
    std::string path = "/home/user" + std::to_string(rng() % 8) + "/";
    while (path.size() + 20 < target) {
      path += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      path += '/';
    }
    path += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    path += std::to_string(rng() % 1000000);
    path += kExtensions[rng() % (sizeof kExtensions / sizeof kExtensions[0])];
    if (path.size() > kLongestPath) path.resize(kLongestPath);
    std::string folded = path;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(folded).second) paths.push_back(path);
  }
  return paths;
}

std::string MakeNote(std::mt19937& rng) {
  const size_t length = rng() % (kLongestNote + 1);
  std::string note;
  while (note.size() < length) {
    note += static_cast<char>('a' + rng() % 26);
    if (rng() % 6 == 0) note += ' ';
  }
  note.resize(length);
  return note;
}

// The notes of a store of `count`, and paths that are not in it.
struct Workload {
  std::vector<std::string> paths;
  std::vector<std::string> notes;
  std::vector<std::string> newPaths;
};

const Workload& WorkloadOf(int32_t count) {
  static std::map<int32_t, std::unique_ptr<Workload>> made;
  std::unique_ptr<Workload>& w = made[count];
  if (!w) {
    w = std::make_unique<Workload>();
    std::vector<std::string> all = MakePaths(static_cast<size_t>(count) + 4000, kPathSeed);
    w->paths.assign(all.begin(), all.begin() + count);
    w->newPaths.assign(all.begin() + count, all.end());
    std::mt19937 rng(kPathSeed + 1);
    for (int32_t i = 0; i < count; ++i) w->notes.push_back(MakeNote(rng));
  }
  return *w;
}

// Folders of the run.
std::string MediumRoot(Medium m) {
  static const std::string disk = [] {
    const char* chosen = std::getenv("QM_BENCH_DISK_DIR");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : "/var/tmp") +
           "/notes_bench." + std::to_string(getpid());
  }();
  static const std::string memory = "/dev/shm/notes_bench." + std::to_string(getpid());
  return m == Medium::kDisk ? disk : memory;
}

void RemoveRoots() {
  std::error_code ignored;
  fs::remove_all(MediumRoot(Medium::kDisk), ignored);
  fs::remove_all(MediumRoot(Medium::kMemory), ignored);
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "notes_bench: %s\n", what.c_str());
  return false;
}

// The library loaded on the store in `folder`: QMSTORE_DIR names it, the
// watcher looks at an empty folder.
bool LoadQmStore(QmStoreModule* module, const std::string& folder) {
  const std::string watch = fs::path(folder).parent_path().string() + "/watch";
  fs::create_directories(watch);
  setenv("QMSTORE_DIR", folder.c_str(), 1);
  setenv("QMSTORE_WATCH", watch.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (fs::path(folder).parent_path() / "config").c_str(), 1);
  std::string problem;
  if (!module->Load(&problem)) return Fail("libqmstore.so: " + problem);
  if (module->FindFirstKey() == -1) {
    module->Unload();
    return Fail("the store in " + folder + " did not open");
  }
  return true;
}

void UnloadQmStore(QmStoreModule* module) {
  module->QuitApp();
  module->Unload();
}

std::string SqliteFile(const std::string& folder) { return folder + "/notes.sqlite"; }

// Makes the base store of (engine, count) once in the memory folder and
// copies it to `folder`. The library's store is filled through its exports
// (in memory, where every flush is cheap); SQLite's in one transaction.
bool MakeBase(Engine engine, int32_t count, std::string* baseFolder) {
  const std::string folder = MediumRoot(Medium::kMemory) + "/base-" + EngineName(engine) + "-" +
                             std::to_string(count);
  *baseFolder = folder;
  if (fs::exists(folder + "/done")) return true;
  fs::create_directories(folder);
  const Workload& w = WorkloadOf(count);
  if (engine == Engine::kQmStore) {
    QmStoreModule module;
    if (!LoadQmStore(&module, folder)) return false;
    for (int32_t i = 0; i < count; ++i) {
      if (module.EditNote(w.paths[static_cast<size_t>(i)].c_str(),
                          w.notes[static_cast<size_t>(i)].c_str()) != 1) {
        UnloadQmStore(&module);
        return Fail("filling the store failed at note " + std::to_string(i));
      }
    }
    UnloadQmStore(&module);
  } else {
    SqliteNotes db(SqliteFile(folder), engine == Engine::kSqliteFull ? SqliteJournal::kRollbackFull
                                                                    : SqliteJournal::kWalFull);
    if (db.OpenDB() != 1 || db.FillInOneTransaction(w.paths.data(), w.notes.data(), count) != 1) {
      return Fail("filling the SQLite database failed");
    }
    db.CloseDB();
  }
  std::fclose(std::fopen((folder + "/done").c_str(), "w"));
  return true;
}

// A fresh copy of the base store in the medium's work folder.
bool FreshStore(Engine engine, Medium medium, int32_t count, std::string* work) {
  std::string base;
  if (!MakeBase(engine, count, &base)) return false;
  *work = MediumRoot(medium) + "/work/store";
  std::error_code ignored;
  fs::remove_all(*work, ignored);
  fs::create_directories(*work);
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename() == "done") continue;
    fs::copy_file(entry.path(), *work / entry.path().filename());
  }
  ::sync();
  return true;
}

// One operation of each kind over any object with the fifteen functions;
// `i` picks the note. False on a result the protocol does not allow.
template <typename Api>
struct Operations {
  Api& api;
  const Workload& w;
  std::vector<char> pathBuffer = std::vector<char>(kPathBuffer);
  std::vector<char> noteBuffer = std::vector<char>(kNoteBuffer);
  std::mt19937 rng{kPickSeed};

  size_t Pick() { return rng() % w.paths.size(); }

  bool Run(Operation o, size_t i) {
    switch (o) {
      case Operation::kStore:
        return api.EditNote(w.newPaths[i % w.newPaths.size()].c_str(), w.notes[i % w.notes.size()].c_str()) == 1;
      case Operation::kReplace:
        return api.EditNote(w.paths[Pick()].c_str(), w.notes[i % w.notes.size()].c_str()) == 1;
      case Operation::kRead: {
        if (api.SetKey(w.paths[Pick()].c_str()) != 2 || api.SetNote() != 1) return false;
        api.GetNoteLength();
        return api.GetNote(noteBuffer.data()) > 0;
      }
      case Operation::kMissing:
        return api.SetKey(w.newPaths[i % w.newPaths.size()].c_str()) == 3;
      case Operation::kList: {
        size_t listed = 0;
        for (int32_t r = api.FindFirstKey(); r == 1; r = api.FindNextKey()) {
          if (api.SetNote() != 1) return false;
          api.GetKey(pathBuffer.data());
          api.GetNoteLength();
          api.GetNote(noteBuffer.data());
          ++listed;
        }
        return listed >= w.paths.size();
      }
      case Operation::kListOneStatement:
        return false;  // SQLite only (specialised below)
      case Operation::kDelete: {
        // Distinct stored paths in a seeded order: each is there once.
        const std::string& path = w.paths[(i * 7919u) % w.paths.size()];
        return api.SetKey(path.c_str()) == 2 && api.SetNote() == 1 && api.DelNote(path.c_str()) == 1;
      }
    }
    return false;
  }
};

bool RunOnSqlite(SqliteNotes& db, Operations<SqliteNotes>& ops, Operation o, size_t i) {
  if (o == Operation::kListOneStatement) {
    return db.ListInOneStatement(ops.pathBuffer.data(), ops.noteBuffer.data()) >=
           static_cast<int32_t>(ops.w.paths.size());
  }
  return ops.Run(o, i);
}

// Items an operation counts: one, or every note of a listing.
int64_t ItemsPer(Operation o, int32_t notes) {
  return o == Operation::kList || o == Operation::kListOneStatement ? notes : 1;
}

void BenchmarkNotes(benchmark::State& state, Engine engine, Medium medium, Operation o,
                    int32_t count) {
  std::string work;
  if (!FreshStore(engine, medium, count, &work)) {
    state.SkipWithError("the store could not be made");
    return;
  }
  const Workload& w = WorkloadOf(count);
  size_t i = 0;
  bool ok = true;
  if (engine == Engine::kQmStore) {
    QmStoreModule module;
    if (!LoadQmStore(&module, work)) {
      state.SkipWithError("libqmstore.so did not load");
      return;
    }
    Operations<QmStoreModule> ops{module, w};
    for (auto _ : state) {
      ok = ops.Run(o, i++) && ok;
    }
    UnloadQmStore(&module);
  } else {
    SqliteNotes db(SqliteFile(work), engine == Engine::kSqliteFull ? SqliteJournal::kRollbackFull
                                                                  : SqliteJournal::kWalFull);
    if (db.OpenDB() != 1) {
      state.SkipWithError("SQLite did not open");
      return;
    }
    Operations<SqliteNotes> ops{db, w};
    for (auto _ : state) {
      ok = RunOnSqlite(db, ops, o, i++) && ok;
    }
    db.CloseDB();
  }
  if (!ok) state.SkipWithError("an operation gave a result its protocol does not allow");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ItemsPer(o, count));
}

// Keeps each run's operations per second for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      if (!run.error_occurred && items != run.counters.end()) {
        perSecond[run.run_name.function_name] = items->second.value;
      } else {
        perSecond[run.run_name.function_name] = -1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perSecond;
};

std::string Name(Operation o, Engine e, Medium m, int32_t count) {
  return std::string(OperationName(o)) + "/" + EngineName(e) + "/" + MediumName(m) + "/" +
         std::to_string(count);
}

void PrintTable(const TableReporter& reporter) {
  auto rate = [&](const std::string& name) {
    const auto found = reporter.perSecond.find(name);
    return found == reporter.perSecond.end() ? -1.0 : found->second;
  };
  auto cell = [](double value) {
    char text[32];
    if (value < 0) return std::string("-");
    std::snprintf(text, sizeof text, "%.0f", value);
    return std::string(text);
  };
  auto ratio = [](double a, double b) {
    char text[32];
    if (a < 0 || b <= 0) return std::string("-");
    std::snprintf(text, sizeof text, "%.3f", a / b);
    return std::string(text);
  };
  std::printf("\nOperations per second (listings: notes per second), one run, side by side\n");
  std::printf("%-8s %-5s %7s %12s %12s %12s %10s %10s\n", "op", "where", "notes", "QmStore",
              "SQLite-FULL", "SQLite-WAL", "Qm/FULL", "Qm/WAL");
  for (Operation o : {Operation::kStore, Operation::kReplace, Operation::kRead,
                      Operation::kMissing, Operation::kList, Operation::kDelete}) {
    for (Medium m : {Medium::kDisk, Medium::kMemory}) {
      for (int32_t count : kNoteCounts) {
        const double qm = rate(Name(o, Engine::kQmStore, m, count));
        const double full = rate(Name(o, Engine::kSqliteFull, m, count));
        const double wal = rate(Name(o, Engine::kSqliteWal, m, count));
        if (qm < 0 && full < 0 && wal < 0) continue;
        std::printf("%-8s %-5s %7d %12s %12s %12s %10s %10s\n", OperationName(o), MediumName(m),
                    count, cell(qm).c_str(), cell(full).c_str(), cell(wal).c_str(),
                    ratio(qm, full).c_str(), ratio(qm, wal).c_str());
        if (o == Operation::kList) {
          const double full1 = rate(Name(Operation::kListOneStatement, Engine::kSqliteFull, m, count));
          const double wal1 = rate(Name(Operation::kListOneStatement, Engine::kSqliteWal, m, count));
          std::printf("%-8s %-5s %7d %12s %12s %12s %10s %10s\n", "list1", MediumName(m), count,
                      "(per call)", cell(full1).c_str(), cell(wal1).c_str(),
                      ratio(qm, full1).c_str(), ratio(qm, wal1).c_str());
        }
      }
    }
  }
}

void RegisterAll() {
  for (Operation o : {Operation::kStore, Operation::kReplace, Operation::kRead,
                      Operation::kMissing, Operation::kList, Operation::kListOneStatement,
                      Operation::kDelete}) {
    for (Medium m : {Medium::kDisk, Medium::kMemory}) {
      for (int32_t count : kNoteCounts) {
        for (Engine e : {Engine::kQmStore, Engine::kSqliteFull, Engine::kSqliteWal}) {
          if (o == Operation::kListOneStatement && e == Engine::kQmStore) continue;
          benchmark::RegisterBenchmark(Name(o, e, m, count).c_str(), BenchmarkNotes, e, m, o, count)
              ->Iterations(Iterations(o, m, count))
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
}

template <typename T, size_t N>
bool Parse(const char* text, const char* const (&names)[N], T* out) {
  for (size_t i = 0; i < N; ++i) {
    if (std::strcmp(text, names[i]) == 0) {
      *out = static_cast<T>(i);
      return true;
    }
  }
  return false;
}

// --calls: the store made and opened, then `calls` operations, bracketed by
// the two lines on standard error that notes_syscalls.sh looks for.
int RunCalls(int argc, char** argv) {
  static const char* const kEngines[] = {"QmStore", "SQLite-FULL", "SQLite-WAL"};
  static const char* const kMedia[] = {"disk", "shm"};
  static const char* const kOperations[] = {"store",  "replace", "read",  "miss",
                                            "list",   "list1",   "delete"};
  Engine engine;
  Medium medium;
  Operation o;
  if (argc != 7 || !Parse(argv[2], kEngines, &engine) || !Parse(argv[4], kMedia, &medium) ||
      !Parse(argv[3], kOperations, &o)) {
    std::fprintf(stderr,
                 "usage: qm_notes_bench --calls QmStore|SQLite-FULL|SQLite-WAL "
                 "store|replace|read|miss|list|list1|delete disk|shm NOTES COUNT\n");
    return 2;
  }
  const int32_t count = std::atoi(argv[5]);
  const long calls = std::atol(argv[6]);
  std::string work;
  if (count <= 0 || !FreshStore(engine, medium, count, &work)) return 1;
  const Workload& w = WorkloadOf(count);
  bool ok = true;
  if (engine == Engine::kQmStore) {
    QmStoreModule module;
    if (!LoadQmStore(&module, work)) return 1;
    Operations<QmStoreModule> ops{module, w};
    for (long i = 0; i < calls; ++i) ok = ops.Run(o, static_cast<size_t>(i)) && ok;
    UnloadQmStore(&module);
  } else {
    SqliteNotes db(SqliteFile(work), engine == Engine::kSqliteFull ? SqliteJournal::kRollbackFull
                                                                  : SqliteJournal::kWalFull);
    if (db.OpenDB() != 1) return 1;
    Operations<SqliteNotes> ops{db, w};
    for (long i = 0; i < calls; ++i) ok = RunOnSqlite(db, ops, o, static_cast<size_t>(i)) && ok;
    db.CloseDB();
  }
  RemoveRoots();
  if (!ok) std::fprintf(stderr, "notes_bench: an operation failed\n");
  return ok ? 0 : 1;
}

// --keep: a store of the engine made and copied to a new folder (QmStore: its
// files; SQLite: notes.sqlite), one stored path printed.
int KeepStore(int argc, char** argv) {
  static const char* const kEngines[] = {"QmStore", "SQLite-FULL", "SQLite-WAL"};
  Engine engine;
  if (argc != 5 || !Parse(argv[2], kEngines, &engine)) {
    std::fprintf(stderr, "usage: qm_notes_bench --keep QmStore|SQLite-FULL|SQLite-WAL NOTES FOLDER\n");
    return 2;
  }
  const int32_t count = std::atoi(argv[3]);
  std::string base;
  if (count <= 0 || !MakeBase(engine, count, &base)) return 1;
  const fs::path folder = argv[4];
  std::error_code failed;
  fs::create_directories(folder, failed);
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename() == "done" || failed) continue;
    fs::copy_file(entry.path(), folder / entry.path().filename(),
                  fs::copy_options::overwrite_existing, failed);
  }
  RemoveRoots();
  if (failed) return Fail("copying the store to " + folder.string() + " failed"), 1;
  const Workload& w = WorkloadOf(count);
  std::printf("%s\n", w.paths[static_cast<size_t>(count) / 2].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--calls") == 0) return RunCalls(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--keep") == 0) return KeepStore(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintTable(reporter);
  RemoveRoots();
  return 0;
}
