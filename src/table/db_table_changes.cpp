// Changes: adding, rewriting and removing records through the current index,
// and copying a whole table.
#include "table/db_table.h"

int32_t DbTable::BeginChange() {
  if (table == nullptr) {
    SetError(kDbErrNotOpen);
    return kFail;
  }
  const int32_t result = TblBeginChange(table);
  if (result == kFail) RecordEngineError();
  return result;
}

int32_t DbTable::EndChange() {
  if (table == nullptr) {
    SetError(kDbErrNotOpen);
    return kFail;
  }
  const int32_t result = TblEndChange(table);
  if (result == kFail) RecordEngineError();
  return result;
}

int32_t DbTable::Insert() {
  if (ReleaseLock() != kOk) return kFail;
  const int32_t result = TblInsert(table, index, buffers);
  if (result == kFail) RecordEngineError();
  return result;
}

int32_t DbTable::Update() {
  if (table == nullptr) {
    SetError(kDbErrNotOpen);
    return kFail;
  }
  const int32_t result = TblUpdate(table, index, buffers);
  if (result == kFail) {
    RecordEngineError();
    return kFail;
  }
  // -2 and -3: the index is not on a record and nothing was rewritten; the
  // lock (if any) stays, as after any other call that changed nothing.
  if (result != kOk) return result;
  // A lock taken by Read is held across the rewrite and given up after it.
  return ReleaseLock();
}

int32_t DbTable::Delete() {
  if (table == nullptr) {
    SetError(kDbErrNotOpen);
    return kFail;
  }
  if (TblDelete(table, index) == kFail) {
    RecordEngineError();
    return kFail;
  }
  // The record is gone, but the engine still holds the lock id on its slot,
  // which other processes would find locked when they reuse it: give it back.
  return ReleaseLock();
}

int32_t DbTable::Copy(const char* source, const char* destination, const char* indexName,
                      int32_t mode, int32_t pageSize) {
  if (mode == kDbCopyShared) return TblCopyShared(source, destination, indexName, pageSize);
  return TblCopy(source, destination, indexName, pageSize);
}
