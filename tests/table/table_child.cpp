// The other process of the table class's two-process tests. It opens a notes
// table shared through DbTable and does one thing with it, stepping with its
// parent through flag files in a folder:
//
//   table_child hold   <table> <folder> <path>   Read(1) the record of the path,
//                                                touch "ready", wait for "release"
//   table_child insert <table> <path> <remark>   insert one record
//
// Exit code 0 when everything worked; otherwise the number of the failed step.
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "table/db_table.h"
#include "test_support/child_process.h"

namespace {

enum ChildFailure {
  kBadArguments = 2,
  kOpenFailed,
  kSelectFailed,
  kSeekFailed,
  kLockFailed,
  kNoReleaseFlag,
  kUnlockFailed,
  kInsertFailed,
  kCloseFailed,
  kShutdownFailed,
};

constexpr int32_t kPath = 0;
constexpr int32_t kRemark = 1;

int HoldRecord(DbTable& db, const std::string& folder, const std::string& path) {
  if (db.SelectIndex("INDX_Path,U") != 1) return kSelectFailed;
  if (db.SetField(kPath, path.c_str()) != 1) return kSeekFailed;
  if (db.Seek() != 2) return kSeekFailed;
  if (db.Read(kDbReadLock) != 1 || db.HeldLockId() == 0) return kLockFailed;
  if (!TouchFile(folder + "/ready")) return kLockFailed;
  if (!WaitForFile(folder + "/release", kChildTimeoutMs)) return kNoReleaseFlag;
  if (db.ReleaseLock() != 1) return kUnlockFailed;
  return 0;
}

int InsertRecord(DbTable& db, const std::string& path, const std::string& remark) {
  if (db.SetField(kPath, path.c_str()) != 1) return kInsertFailed;
  if (db.SetField(kRemark, remark.c_str()) != 1) return kInsertFailed;
  if (db.Insert() != 1) return kInsertFailed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return kBadArguments;
  const std::string mode = argv[1];
  int result = kBadArguments;
  {
    DbTable db;
    if (db.Open(argv[2], kDbShared) != 1) return kOpenFailed;
    if (mode == "hold") {
      result = HoldRecord(db, argv[3], argv[4]);
    } else if (mode == "insert") {
      result = InsertRecord(db, argv[3], argv[4]);
    }
    if (db.Close() != 1 && result == 0) result = kCloseFailed;
  }
  if (TblShutdown() != 1 && result == 0) result = kShutdownFailed;
  return result;
}
