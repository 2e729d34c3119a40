// Changes through the commit log: the table write lock around one change, the
// files brought up to the log when the lock is taken, the change's writes
// held by the storage layer until its commit, and the log's checkpoints.
#include <cstring>

#include "engine/engine_internal.h"

namespace {

constexpr const char* kLogExtension = ".log";

bool HasLog(const TableHandle* table) { return table->shared != 0 && table->logOpen != 0; }

FileHandle IndexHandle(TableHandle* table) { return IdxFileHandle(table->catalogCursor); }

// Brings the files up to the log; `all` at open. 1 / -1 (7).
int32_t Recover(TableHandle* table, bool all) {
  bool replayed = false;
  if (StoreLogRecover(table->logFile, table->dataFile, IndexHandle(table), all, &replayed) !=
      kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  // What this process held of the index file may be older than the file now.
  if (replayed) IdxForgetChanges(table->catalogCursor);
  return kOk;
}

// Flushes both files and empties the log, once every record is in the files
// (a change whose ranges failed is written again first). 1 / -1 (7).
int32_t Checkpoint(TableHandle* table) {
  if (Recover(table, false) != kOk) return kFail;
  if (StoreLogCheckpoint(table->logFile, table->dataFile, IndexHandle(table)) != kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  return kOk;
}

// Takes the index file's lock of one kind; the engine's code on failure.
int32_t TakeIndexLock(TableHandle* table, int32_t kind) {
  if (IdxLock(table->catalogCursor, kind) == kOk) return kOk;
  TblFail(kTblErrLock);
  return IdxErrorCode() == kErrLock ? kLockConflict : kFail;
}

// A read-only table only looks at the log, under each read lock, to tell
// whether the files hold every change; a log that a writer makes later is
// looked for again at the next read lock. 1.
int32_t OpenLogToLookAt(TableHandle* table) {
  char path[kFullPathSize];
  if (table->logOpen != 0 || TablePath(table->indexPath, kLogExtension, path) != kOk) {
    return kOk;
  }
  const FileHandle log = fileOps.open(path, kAccessReadOnly, 1);
  if (log == kInvalidFileHandle) return kOk;
  table->logFile = log;
  table->logOpen = 1;
  return kOk;
}

}  // namespace

int32_t CatchUpUnderReadLock(TableHandle* table) {
  if (table->readOnly != 0 && table->shared != 0 && table->indexPath != nullptr) {
    ErrorKeeper keep;
    OpenLogToLookAt(table);
  }
  if (!HasLog(table) || StoreChangeOpen()) return kOk;
  bool pending = false;
  int32_t result = kOk;
  if (StoreLogPending(table->logFile, &pending) != kOpsSuccess) {
    result = TblFail(kTblErrDataIo);
  } else if (pending && table->readOnly != 0) {
    result = TblFail(kTblErrReadOnly);
  }
  if (!pending && result == kOk) return kOk;
  {
    ErrorKeeper keep(result != kOk);
    if (IdxUnlock(table->catalogCursor, kLockRead) != kOk && result == kOk) {
      return TblFail(kTblErrUnlock);
    }
  }
  if (result != kOk) return result;
  // The files are brought up to the log as a writer's lock would, then read.
  result = TakeIndexLock(table, kLockWrite);
  if (result != kOk) return result;
  result = Recover(table, false);
  {
    ErrorKeeper keep(result != kOk);
    if (IdxUnlock(table->catalogCursor, kLockWrite) != kOk && result == kOk) {
      return TblFail(kTblErrUnlock);
    }
  }
  if (result != kOk) return result;
  return TakeIndexLock(table, kLockRead);
}

int32_t OpenCommitLog(TableHandle* table) {
  if (table->indexPath == nullptr || (table->readOnly != 0 && table->shared == 0)) return kOk;
  char path[kFullPathSize];
  if (TablePath(table->indexPath, kLogExtension, path) != kOk) return kFail;
  if (table->readOnly != 0) return OpenLogToLookAt(table);
  FileHandle log = fileOps.open(path, kAccessReadWrite, 1);
  if (log == kInvalidFileHandle && table->shared == 0) return kOk;  // no log: nothing to bring in
  if (log == kInvalidFileHandle) {
    // A new file is made for this handle alone and opened again shared.
    // Another process may be making it at the same moment, holding it alone
    // for as long: its open is tried again.
    const FileHandle made = fileOps.create(path);
    if (made != kInvalidFileHandle) fileOps.close(made);
    log = fileOps.open(path, kAccessReadWrite, 1);
    for (int32_t attempt = 1; log == kInvalidFileHandle && attempt < kLockAttempts; ++attempt) {
      fileOps.sleep(kLockDelayMs);
      log = fileOps.open(path, kAccessReadWrite, 1);
    }
  }
  if (log == kInvalidFileHandle) return TblFail(kTblErrDataOpen);
  table->logFile = log;
  table->logOpen = 1;
  if (LockTable(table, kTableWriteOp) != kOk) return kFail;
  // A power loss may have kept ranges from the files that the log says were
  // written: every record goes again, then the log is emptied.
  int32_t result = Recover(table, true);
  if (result == kOk) result = Checkpoint(table);
  if (UnlockTable(table, kTableWriteOp) != kOk) result = kFail;
  // A table opened exclusive makes its changes without the log.
  if (table->shared == 0) {
    fileOps.close(log);
    table->logOpen = 0;
    table->logFile = kInvalidFileHandle;
  }
  return result;
}

void CloseCommitLog(TableHandle* table) {
  if (table->logOpen == 0) return;
  if (table->readOnly == 0) {
    ErrorKeeper keep;
    if (LockTable(table, kTableWriteOp) == kOk) {
      Checkpoint(table);
      UnlockTable(table, kTableWriteOp);
    }
  }
  fileOps.close(table->logFile);
  table->logOpen = 0;
  table->logFile = kInvalidFileHandle;
}

int32_t StartChange(TableHandle* table, int32_t bit) {
  const int32_t locked = LockTable(table, bit);
  if (locked != kOk) return locked;
  if (!HasLog(table)) return kOk;
  if (Recover(table, false) != kOk ||
      StoreChangeBegin(table->logFile, table->dataFile, IndexHandle(table)) != kOpsSuccess) {
    if (tblLastError == kTblErrNone) TblFail(kTblErrDataIo);
    ErrorKeeper keep;
    UnlockTable(table, bit);
    return kFail;
  }
  return kOk;
}

int32_t FinishChange(TableHandle* table, int32_t bit, bool failed) {
  int32_t result = kOk;
  if (HasLog(table) && StoreChangeOpen()) {
    // The index file's pages and header join the change; then the change
    // goes to the log, and from there into the files.
    if (failed || IdxFlush(table->catalogCursor) != kOk) {
      if (!failed) result = TblFail(kTblErrIndexFile);
      StoreChangeAbort();
      IdxForgetChanges(table->catalogCursor);
    } else {
      const int32_t committed = StoreChangeCommit();
      if (committed == kOpsFailure) {
        // Nothing reached the files: what this process holds goes too.
        IdxForgetChanges(table->catalogCursor);
        result = TblFail(kTblErrDataIo);
      } else if (StoreLogWantsCheckpoint(table->logFile) && committed == kOpsSuccess) {
        Checkpoint(table);
      }
    }
  } else if (!failed && table->shared != 0 && StoreFlush(table->dataFile) != kOpsSuccess) {
    // Without a log: the data file's writes reach the device before the index
    // file's commit names them.
    result = TblFail(kTblErrDataIo);
  }
  ErrorKeeper keep(result == kFail);
  if (UnlockTable(table, bit) != kOk && result == kOk) return kFail;
  return result;
}

int32_t TblBeginChange(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (table->shared == 0) return kOk;
  if ((table->lockBits & (kTableWriteHeld | kTableWriteOp)) != 0) return TblFail(kTblErrInChange);
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  SetCurrentTable(table);
  return StartChange(table, kTableWriteHeld);
}

int32_t TblEndChange(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (table->shared == 0) return kOk;
  if ((table->lockBits & kTableWriteHeld) == 0) return TblFail(kTblErrInChange);
  return FinishChange(table, kTableWriteHeld, false);
}

int32_t TblRecoverLog(const char* path) {
  TblClearError();
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  char logPath[kFullPathSize];
  if (TablePath(path, ".db", dataPath) != kOk || TablePath(path, ".idx", indexPath) != kOk ||
      TablePath(path, kLogExtension, logPath) != kOk) {
    return kFail;
  }
  const FileHandle log = fileOps.open(logPath, kAccessReadWrite, 0);
  if (log == kInvalidFileHandle) return kOk;  // no log, or open elsewhere
  const FileHandle data = fileOps.open(dataPath, kAccessReadWrite, 0);
  const FileHandle index = fileOps.open(indexPath, kAccessReadWrite, 0);
  int32_t result = kOk;
  if (data != kInvalidFileHandle && index != kInvalidFileHandle) {
    bool replayed = false;
    if (StoreLogRecover(log, data, index, true, &replayed) != kOpsSuccess ||
        StoreLogCheckpoint(log, data, index) != kOpsSuccess) {
      result = TblFail(kTblErrDataIo);
    }
  }
  if (index != kInvalidFileHandle) fileOps.close(index);
  if (data != kInvalidFileHandle) fileOps.close(data);
  fileOps.close(log);
  return result;
}
