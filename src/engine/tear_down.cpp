// Tearing a table handle down: the one way a close, a failed open and a
// repair let go of a handle's files, locks and memory. Every step is taken
// even after a failure; the policy says which failure is told.
#include <cstdlib>

#include "engine/engine_internal.h"

namespace {

void Note(TearDownPolicy policy, FailureNote* note) {
  if (policy.keepLatest) {
    note->RememberLatest();
  } else {
    note->Remember();
  }
}

}  // namespace

void CloseIndexSide(TableHandle* table, TearDownPolicy policy, FailureNote* note) {
  ClearCompareCache();
  if (table->catalogCursor != nullptr) CloseCommitLog(table);
  std::free(table->indexPath);
  table->indexPath = nullptr;
  if (table->catalogCursor != nullptr && IdxClose(table->catalogCursor) != kOk) {
    TblFail(kTblErrIndexFile);
    Note(policy, note);
  }
  table->catalogCursor = nullptr;
  if (table->spaceCursor != nullptr && IdxClose(table->spaceCursor) != kOk) {
    TblFail(kTblErrIndexFile);
    Note(policy, note);
  }
  table->spaceCursor = nullptr;
  while (table->indexes != nullptr) {
    TableIndex* index = table->indexes;
    ListRemove(&table->indexes, index);
    if (FreeIndex(index) != kOk) Note(policy, note);
  }
  table->indexCount = 0;
}

void DiscardHandle(TableHandle* table, TearDownPolicy policy, FailureNote* note) {
  CloseIndexSide(table, policy, note);
  if (policy.releaseRecordLocks && table->dataFile != kInvalidFileHandle &&
      ReleaseAllRecordLocks(table) != kOk) {
    Note(policy, note);
  }
  std::free(table->dataPath);
  table->dataPath = nullptr;
  if (table->dataFile != kInvalidFileHandle && fileOps.close(table->dataFile) == kOpsFailure) {
    TblFail(kTblErrDataIo);
    Note(policy, note);
  }
  table->dataFile = kInvalidFileHandle;
  FreeSchema(table);
  ListRemove(&tblOpenTables, table);
  if (tblCurrentTable == table) tblCurrentTable = nullptr;
  if (tblCompareCache.table == table) ClearCompareCache();
  std::free(table);
}
