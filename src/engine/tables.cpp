// Tables as files: the two file names of a table, opening (with the Physical
// Index alone when the index file cannot be used), creating, flushing and
// closing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine_internal.h"
#include "storage/full_path.h"

namespace {

constexpr const char* kDataExtension = ".db";
constexpr const char* kIndexExtension = ".idx";

// The Physical Index's definition entry: 0, its name, a zero byte.
constexpr int32_t kPhysicalDefinitionLength =
    1 + static_cast<int32_t>(std::char_traits<char>::length(kPhysicalIndexName)) + 1;




// The first steps of opening or creating a table: the engine started, the
// full paths of both files (kFullPathSize each), and a table that is open
// already refused. 1 / -1 (with the cause set).
int32_t StartForTable(const char* path, char* dataPath, char* indexPath) {
  if (EnsureStarted() != kOk) return kFail;
  if (TablePath(path, kDataExtension, dataPath) != kOk) return kFail;
  if (TableIsOpen(dataPath)) return TblFail(kTblErrAlreadyOpen);
  return TablePath(path, kIndexExtension, indexPath);
}

// The index side of an open: both cursors and the definitions. 1 / -1.
int32_t OpenIndexSide(TableHandle* table, const char* indexPath) {
  table->indexPath = CopyText(indexPath);
  if (table->indexPath == nullptr) return TblFail(kTblErrNoMemory);
  table->catalogCursor = IdxOpen(indexPath, CompareKeys, table->shared, table->readOnly);
  if (table->catalogCursor == nullptr) return TblFail(kTblErrNoIndexFile);
  table->spaceCursor = IdxOpen(indexPath, CompareKeys, table->shared, table->readOnly);
  if (table->spaceCursor == nullptr) return TblFail(kTblErrNoIndexFile);
  table->indexes = nullptr;
  table->indexCount = 0;
  if (OpenCommitLog(table) != kOk) return kFail;
  // The definitions are read under one table read lock: one look at the
  // index file's header for all of them, not one per step.
  if (LockTable(table, kTableReadOp) != kOk) return kFail;
  const int32_t loaded = LoadIndexes(table);
  ErrorKeeper keep;
  if (UnlockTable(table, kTableReadOp) != kOk && loaded == kOk) {
    keep.Forget();
    return kFail;
  }
  return loaded;
}

}  // namespace

int32_t TablePath(const char* path, const char* extension, char out[kFullPathSize]) {
  out[0] = '\0';
  if (path == nullptr) return TblFail(kTblErrBadPath);
  char full[kFullPathSize];
  const int32_t length = PlatformFullPath(path, full, kFullPathSize);
  if (length < 1 || length >= kFullPathSize) return TblFail(kTblErrBadPath);

  // Scanning back from the last character (never the first): a separator or
  // drive colon ends the scan, a dot first found starts the extension.
  int32_t stem = length;
  for (int32_t i = length - 1; i > 0; --i) {
    const char c = full[i];
    if (c == '/' || c == ':' || c == '\\') break;
    if (c == '.') {
      stem = i;
      break;
    }
  }
  const size_t extensionLength = std::strlen(extension);
  if (static_cast<size_t>(stem) + extensionLength >= static_cast<size_t>(kFullPathSize)) {
    return TblFail(kTblErrBadPath);
  }
  std::memcpy(out, full, static_cast<size_t>(stem));
  std::memcpy(out + stem, extension, extensionLength + 1);
  return kOk;
}

TableHandle* TblOpen(const char* path, int32_t shared, int32_t readOnly) {
  TblClearError();
  if (path == nullptr) {
    TblFail(kTblErrNullArgument);
    return nullptr;
  }
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  if (StartForTable(path, dataPath, indexPath) != kOk) return nullptr;
  if (EnsureScratch() != kOk) return nullptr;

  auto* table = static_cast<TableHandle*>(std::calloc(1, sizeof(TableHandle)));
  if (table == nullptr) {
    TblFail(kTblErrNoMemory);
    return nullptr;
  }
  table->dataFile = kInvalidFileHandle;
  table->minSlot = kInitialMinSlot;
  table->recordLocks.firstId = 1;
  ListPush(&tblOpenTables, table);
  SetCurrentTable(table);

  // The data file and its header.
  int32_t ok = kOk;
  table->dataPath = CopyText(dataPath);
  if (table->dataPath == nullptr) {
    ok = TblFail(kTblErrNoMemory);
  } else {
    table->dataFile =
        fileOps.open(dataPath, readOnly != 0 ? kAccessReadOnly : kAccessReadWrite, shared);
    if (table->dataFile == kInvalidFileHandle) ok = TblFail(kTblErrDataOpen);
  }
  table->shared = shared;
  table->readOnly = readOnly;
  if (ok == kOk) ok = ReadDataHeader(table);

  // The index file; without it the table is still usable in physical order.
  if (ok == kOk && OpenIndexSide(table, indexPath) != kOk) {
    ErrorKeeper keep;
    FailureNote ignored;
    CloseIndexSide(table, kCloseTearDown, &ignored);
    table->currentPos = 0;
    if (MakePhysicalIndexOnly(table) != kOk) {
      keep.Forget();
      ok = kFail;
    }
  }

  if (ok != kOk) {
    ErrorKeeper keep;
    FailureNote ignored;
    DiscardHandle(table, kCloseTearDown, &ignored);
    return nullptr;
  }
  table->lockBits = shared != 0 ? 0 : (kTableReadOp | kTableWriteOp);
  return table;
}

TableHandle* TblCreate(const char* path, int32_t pageSize, const char* const* fieldSpecs) {
  TblClearError();
  if (path == nullptr || fieldSpecs == nullptr) {
    TblFail(kTblErrNullArgument);
    return nullptr;
  }
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  if (StartForTable(path, dataPath, indexPath) != kOk) return nullptr;
  // A page size the engine cannot serve, or a schema the header cannot
  // describe, is refused before any existing file of the table is replaced.
  if (pageSize > IdxPageSize()) {
    TblFail(kTblErrPageSize);
    return nullptr;
  }
  if (CheckDataSchema(fieldSpecs, nullptr, nullptr) != kOk) return nullptr;

  if (WriteDataFile(dataPath, fieldSpecs) != kOk) {
    // The table being replaced is gone with its data file: its old index
    // file is not left behind on its own.
    fileOps.remove(indexPath);
    return nullptr;
  }

  IndexCursor* cursor = IdxCreate(indexPath, CompareKeys, pageSize);
  int32_t ok = kOk;
  if (cursor == nullptr) {
    ok = TblFail(IdxErrorCode() == kErrPageSize ? kTblErrPageSize : kTblErrIndexFile);
  } else {
    uint8_t definition[kPhysicalDefinitionLength] = {kDefinitionNumber};
    std::memcpy(definition + 1, kPhysicalIndexName, std::strlen(kPhysicalIndexName) + 1);
    if (IdxInsert(cursor, definition, kPhysicalDefinitionLength, 0, 0) != kOk) {
      ok = TblFail(kTblErrIndexFile);
    }
    ErrorKeeper keep(ok != kOk);
    if (IdxClose(cursor) != kOk) {
      keep.Forget();
      if (ok == kOk) ok = TblFail(kTblErrIndexFile);
    }
  }

  TableHandle* table = ok == kOk ? TblOpen(path, 0, 0) : nullptr;
  if (table == nullptr) {
    // Nothing of a table that could not be made stays behind.
    fileOps.remove(indexPath);
    fileOps.remove(dataPath);
  }
  return table;
}

int32_t TblFlush(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  FailureNote failure;
  // Every cursor of the table is on one keyed file: flushing one flushes it.
  IndexCursor* any = table->catalogCursor;
  for (TableIndex* index = table->indexes; any == nullptr && index != nullptr;
       index = index->next) {
    any = index->cursor;
  }
  if (any != nullptr && IdxFlush(any) != kOk) {
    TblFail(kTblErrIndexFile);
    failure.RememberLatest();
  }
  // A read-only data file has nothing to write back (and Windows refuses to
  // flush a handle without write access).
  if (table->readOnly == 0 && fileOps.flush(table->dataFile) == kOpsFailure) {
    TblFail(kTblErrDataIo);
    failure.RememberLatest();
  }
  return TblNoteResult(failure);
}

int32_t TblClose(TableHandle* table) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  FailureNote failure;
  if (TblFlush(table) != kOk) failure.RememberLatest();
  DiscardHandle(table, kCloseTearDown, &failure);
  return TblNoteResult(failure);
}
