// Index selection and navigation: making an index current with its key
// list, searching by key or by whole record, walking, and reading the
// current record into the buffers (optionally under a record lock).
#include <cstdlib>

#include "table/db_names.h"
#include "table/db_table.h"

int32_t DbTable::SelectIndex(const char* name) {
  if (!CheckOpen()) return kFail;
  const int32_t position = DbFindFirstName(name, indexNames, indexCount);
  if (position < 0) {
    SetError(name == nullptr ? kDbErrMissingArgument : kDbErrNoIndex);
    return kFail;
  }
  if (index != nullptr && position == indexPosition) return kOk;

  TableIndex* found = TblFindIndex(table, indexNames[position]);
  if (found == nullptr) {
    RecordEngineError();
    return kFail;
  }
  const int32_t count = TblIndexFieldCount(table, found);
  if (count < 0) {
    RecordEngineError();
    return kFail;
  }
  void** list = static_cast<void**>(
      std::malloc(sizeof(void*) * (count > 0 ? static_cast<size_t>(count) : 1)));
  if (list == nullptr) {
    SetError(kDbErrNoMemory);
    return kFail;
  }
  // The new list is complete before the previous selection is given up.
  for (int32_t k = 0; k < count; ++k) {
    const int32_t field = TblIndexField(table, found, k);
    if (field < 0 || field >= fieldCount) {
      std::free(list);
      if (field < 0) {
        RecordEngineError();
      } else {
        SetError(kDbErrFieldRange);
      }
      return kFail;
    }
    list[k] = buffers[field];
  }
  std::free(keyBuffers);
  index = found;
  indexPosition = position;
  keyBuffers = list;
  keyFieldCount = count;
  return kOk;
}

int32_t DbTable::Seek() {
  if (ReleaseLock() != kOk) return kFail;
  return EngineResult(TblSeek(table, index, keyBuffers));
}

int32_t DbTable::FindRecord() {
  if (ReleaseLock() != kOk) return kFail;
  return EngineResult(TblFindRecord(table, index, buffers));
}

int32_t DbTable::First() {
  if (ReleaseLock() != kOk) return kFail;
  return EngineResult(TblFirst(table, index));
}

int32_t DbTable::Next() {
  if (ReleaseLock() != kOk) return kFail;
  return EngineResult(TblNext(table, index));
}

int32_t DbTable::Read(int32_t lockFlag) {
  if (!CheckOpen()) return kFail;
  if (lockFlag == kDbReadLock && lockId == 0) {
    // On a table opened without sharing the engine locks nothing and leaves
    // the id alone, so it stays 0.
    int32_t id = 0;
    const int32_t locked = TblLockRecord(table, index, &id);
    if (locked == kLockConflict) return kLockConflict;  // busy: nothing recorded
    if (locked != kOk) {
      RecordEngineError();
      return kFail;
    }
    lockId = id;
  }
  // Recorded before the key list is rebound, which asks the engine again.
  const int32_t result = EngineResult(TblRead(table, index, buffers, bufferSizes));
  // The engine may have replaced text buffers it grew, also on a failure.
  BindKeyBuffers();
  return result;
}

int32_t DbTable::CheckCurrent() {
  if (!CheckOpen()) return kFail;
  return EngineResult(TblCheckCurrent(table, index));
}
