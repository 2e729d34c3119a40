// Changes: adding, rewriting and removing records through the current index,
// and copying a whole table.
#include "table/db_table.h"

int32_t DbTable::BeginChange() {
  if (!CheckOpen()) return kFail;
  return EngineResult(TblBeginChange(table));
}

int32_t DbTable::EndChange() {
  if (!CheckOpen()) return kFail;
  return EngineResult(TblEndChange(table));
}

int32_t DbTable::Insert() {
  if (ReleaseLock() != kOk) return kFail;
  return EngineResult(TblInsert(table, index, buffers));
}

int32_t DbTable::Update() {
  if (!CheckOpen()) return kFail;
  const int32_t result = EngineResult(TblUpdate(table, index, buffers));
  // A failure, or -2 and -3: the index is not on a record and nothing was
  // rewritten; the lock (if any) stays, as after any other call that changed
  // nothing.
  if (result != kOk) return result;
  // A lock taken by Read is held across the rewrite and given up after it.
  return ReleaseLock();
}

int32_t DbTable::Delete() {
  if (!CheckOpen()) return kFail;
  if (EngineResult(TblDelete(table, index)) == kFail) return kFail;
  // The record is gone, but the engine still holds the lock id on its slot,
  // which other processes would find locked when they reuse it: give it back.
  return ReleaseLock();
}

int32_t DbTable::Copy(const char* source, const char* destination, const char* indexName,
                      int32_t mode, int32_t pageSize) {
  if (mode == kDbCopyShared) return TblCopyShared(source, destination, indexName, pageSize);
  return TblCopy(source, destination, indexName, pageSize);
}
