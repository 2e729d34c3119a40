// The commands on the store's files themselves, run before the library is
// loaded: check (the table checker) and repair (the table engine's repair).
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "qmnotes_commands.h"
#include "store_schema.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr char kRepairHint[] = "run: qmnotes repair";
// The notes table's one index, for a repair that cannot read the old index
// file's definitions: over the path field as the data file names it.
constexpr char kNotesIndexName[] = "INDX_Path,U";
constexpr char kDefaultPathSpec[] = "Path";

}  // namespace

int CommandCheck(const Options&) {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return kExitStoreFailed;
  }
  const std::string base = folder + PathSeparator() + "qm";
  TableCheckReport report;
  const bool clean = CheckTable(base.c_str(), &report);
  if (report.unreadable) {
    for (const std::string& problem : report.problems) {
      std::fprintf(stderr, "qmnotes: %s\n", problem.c_str());
    }
    std::fprintf(stderr, "qmnotes: the store %s cannot be read\n", base.c_str());
    return kExitStoreFailed;
  }
  for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
  std::printf("%s: %s\n", base.c_str(), TableCheckSummary(report).c_str());
  const std::string spec = StorePathSpec(base);
  TblShutdown();
  if (!spec.empty()) std::printf("letter case: %s\n", PathRuleWords(spec));
  if (!clean) std::printf("%s\n", kRepairHint);
  return clean ? kExitDone : kExitStoreFailed;
}

namespace {

// Why a repair failed, in words, by the engine's last error.
const char* RepairFailure(int32_t code) {
  switch (code) {
    case kTblErrInUse:
      return "the store is open in another process; close the programs using it and run "
             "qmnotes repair again";
    case kTblErrAlreadyOpen:
      return "the store is open in this process";
    case kTblErrDataOpen:
      return "the data file qm.db cannot be opened (missing, or not readable and writable)";
    case kTblErrDamaged:
      return "the data file's header is damaged: nothing can be rebuilt from it";
    case kTblErrNoIndexFile:
      return "the index definitions can be read neither from qm.idx nor be given";
    case kTblErrBadPath:
      return "the store's path is too long";
    case kTblErrDataIo:
      return "reading or writing the data file failed";
    case kTblErrIndexFile:
      return "writing the new index file failed; the old one is left as it was";
    case kTblErrNoMemory:
      return "out of memory";
    default:
      return "the repair failed";
  }
}

}  // namespace

// Rebuilds the index file from the data file before the library is loaded,
// so that the library's own open at load changes nothing first and the
// counts are those of this repair; then loads the library, which opens the
// repaired store.
int CommandRepair(const Options& options) {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return kExitStoreFailed;
  }
  const std::string base = folder + PathSeparator() + "qm";
  std::string spec = StorePathSpec(base);
  if (spec.empty()) spec = kDefaultPathSpec;
  const char* const indexFields[] = {spec.c_str(), nullptr};
  const TblIndexDefinition indexes[] = {{kNotesIndexName, indexFields}, {nullptr, nullptr}};
  TblRepairReport report;
  const int32_t result = options.dryRun ? TblRepairDryRun(base.c_str(), indexes, &report)
                                        : TblRepair(base.c_str(), indexes, &report);
  const int32_t code = TblLastError();
  TblShutdown();
  if (result != 1) {
    std::fprintf(stderr, "qmnotes: repairing %s failed (error %d): %s\n", base.c_str(), code,
                 RepairFailure(code));
    return kExitStoreFailed;
  }
  std::printf("%s: kept %d notes, dropped %d damaged, dropped %d not in the index, "
              "cut %d torn tail (%d bytes), resolved %d duplicate paths, "
              "mended %d lengths, %d bytes freed\n",
              options.dryRun ? "dry run, nothing changed; repair would do" : "repaired",
              report.records, report.damagedSlots, report.unlisted, report.tailCut,
              report.tailBytes, report.duplicates, report.relisted, report.bytesFreed);
  if (options.dryRun) return kExitDone;

  NotesApi api;
  std::string cause;
  if (!OpenNotesApi(&api, &cause)) {
    return LibraryFailed(cause);
  }
  // The library opened the store at load; a listing tells that it is usable.
  int32_t listed = api.FindFirstKey();
  while (listed == 1) listed = api.FindNextKey();
  const int status =
      listed == -3 ? kExitDone : StoreFailed(api, "opening the repaired store", listed);
  CloseNotesApi(&api);
  return status;
}
