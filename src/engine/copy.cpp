// Copying a whole table into a new one: the same fields and indexes (unique
// flags included), the records written in the order of a named index. The
// shared copy holds the source's table read lock from before the new table
// is made until the last record is copied, so writers elsewhere wait.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

constexpr const char* kDataExtension = ".db";

// Closes the tables the copy opened, keeping the copy's own failure as the
// last error; a failed close of the new table fails a copy that had worked.
int32_t EndCopy(TableHandle* source, TableHandle* destination, int32_t result) {
  int32_t closeCode = kTblErrNone;
  {
    ErrorKeeper keep(result != kOk);
    if (destination != nullptr && TblClose(destination) != kOk) closeCode = tblLastError;
    if (source != nullptr && TblClose(source) != kOk && closeCode == kTblErrNone) {
      closeCode = tblLastError;
    }
  }
  if (result != kOk) return TblFail(tblLastError);
  if (closeCode != kTblErrNone) return TblFail(closeCode);
  TblClearError();
  return kOk;
}

// The new table's indexes: every keyed index of the source, by its name and
// its field references.
int32_t CopyIndexes(TableHandle* source, TableHandle* destination) {
  for (TableIndex* index = source->indexes; index != nullptr; index = index->next) {
    if (index->number == 0 || std::strcmp(index->name, kPhysicalIndexName) == 0) continue;
    char** references = TblIndexSpec(source, index);
    if (references == nullptr) return kFail;
    if (TblCreateIndex(destination, index->name, references) != kOk) return kFail;
  }
  return kOk;
}

// Every record of the source in the order of `order` into the destination.
int32_t CopyRecords(TableHandle* source, TableIndex* order, TableHandle* destination) {
  RecordImage image{nullptr, 0, 0, nullptr, 0};
  int32_t result = kOk;
  int32_t r = TblFirst(source, order);
  while (r == kOk) {
    int32_t position = 0;
    if (order->number != 0) {
      r = IdxCurrent(order->cursor, &position);
      if (r != kOk) {
        if (r == kFail) TblFail(kTblErrIndexFile);
        break;
      }
    } else {
      position = source->currentPos;
    }
    if (ReadRecord(source, position, &image) != kOk) {
      r = kFail;
      break;
    }
    const void* const* values = reinterpret_cast<const void* const*>(image.fields);
    SetCurrentTable(destination);
    const int32_t written = WriteRecord(destination, values);
    if (written < 0) {
      r = kFail;
      break;
    }
    if (AddRecordKeys(destination, values, written) != kOk) {
      r = kFail;
      break;
    }
    r = TblNext(source, order);
  }
  if (r != kAfterLast) result = kFail;
  std::free(image.bytes);
  std::free(image.fields);
  return result;
}

int32_t CopyTable(const char* source, const char* destination, const char* indexName,
                  int32_t pageSize, int32_t shared) {
  TblClearError();
  char sourcePath[kFullPathSize];
  char destinationPath[kFullPathSize];
  if (source == nullptr || destination == nullptr) return TblFail(kTblErrNullArgument);
  if (TablePath(source, kDataExtension, sourcePath) != kOk ||
      TablePath(destination, kDataExtension, destinationPath) != kOk) {
    return kFail;
  }
  if (std::strcmp(sourcePath, destinationPath) == 0) return TblFail(kTblErrSameTable);

  TableHandle* from = TblOpen(source, shared, 1);
  if (from == nullptr) return kFail;
  TableIndex* order = nullptr;
  if (indexName != nullptr && TblLastError() == kTblErrNone) {
    order = TblFindIndex(from, indexName);
    if (order == nullptr) return EndCopy(from, nullptr, kFail);
  }
  if (order == nullptr) {
    for (TableIndex* i = from->indexes; i != nullptr && order == nullptr; i = i->next) {
      if (i->number == 0) order = i;
    }
  }
  TblClearError();
  if (pageSize == 0) {
    pageSize = from->indexPath != nullptr ? IdxFilePageSize(from->indexPath) : kFail;
    if (pageSize <= 0) pageSize = kTblDefaultPageSize;
  }
  if (shared != 0 && LockTable(from, kTableReadHeld) != kOk) {
    return EndCopy(from, nullptr, TblFail(kTblErrLock));
  }

  TableHandle* to = TblCreate(destination, pageSize, from->fieldNames);
  int32_t result = to != nullptr ? kOk : kFail;
  if (result == kOk) result = CopyIndexes(from, to);
  if (result == kOk) result = CopyRecords(from, order, to);

  if (shared != 0) {
    ErrorKeeper keep;
    if (UnlockTable(from, kTableReadHeld) != kOk && result == kOk) {
      keep.Forget();
      result = kFail;
    }
  }
  return EndCopy(from, to, result);
}

}  // namespace

int32_t TblCopy(const char* source, const char* destination, const char* indexName,
                int32_t pageSize) {
  return CopyTable(source, destination, indexName, pageSize, 0);
}

int32_t TblCopyShared(const char* source, const char* destination, const char* indexName,
                      int32_t pageSize) {
  return CopyTable(source, destination, indexName, pageSize, 1);
}
