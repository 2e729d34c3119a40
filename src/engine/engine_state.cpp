// Table engine state: start and stop, the last error, the registry of open
// tables every handle is checked against, and the engine-wide buffers.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

TableHandle* tblOpenTables = nullptr;
uint32_t tblDiskFullMark = 0;
TableHandle* tblCurrentTable = nullptr;
CompareCache tblCompareCache = {nullptr, 0, nullptr};
uint8_t* tblScratch = nullptr;
int32_t tblScratchSize = 0;
int32_t tblScratchKeyLength = 0;
char** tblIndexNameBuffer = nullptr;
int32_t tblIndexNameCapacity = 0;
char* tblIndexSpecBuffer = nullptr;
int32_t tblIndexSpecSize = 0;
RecordImage tblRecordImage = {nullptr, 0, 0, nullptr, 0};

namespace {

// The unload hook is registered once per process: a later start after a
// shutdown finds it in place.
bool shutdownHookRegistered = false;
// The process that registered it.
uint32_t hookProcess = 0;
// The parent's tables as a forked child found them at its exit: kept, not
// freed (they are the parent's), and not written.
TableHandle* parentTables = nullptr;

// Runs when the module is unloaded (a DLL's atexit list runs at its detach,
// a program's at its exit): whatever tables are still open are closed and
// the index file manager writes back its dirty pages. In a forked child
// that exits, the tables and pages are the parent's: nothing is written,
// and the tables are only forgotten, so that a later close finds none.
void ShutdownAtUnload() {
  if (PlatformProcessId() != hookProcess) {
    parentTables = tblOpenTables;
    tblOpenTables = nullptr;
    return;
  }
  TblShutdown();
}

}  // namespace

int32_t TblInit(int32_t cachePages, int32_t pageSize) {
  if (IdxPageSize() != 0) return TblFail(kTblErrStarted);
  if (!shutdownHookRegistered) {
    hookProcess = PlatformProcessId();
    if (std::atexit(ShutdownAtUnload) == 0) shutdownHookRegistered = true;
  }
  if (IdxInit(cachePages, pageSize) != kOk) return TblFail(kTblErrIndexFile);
  TblClearError();
  return kOk;
}

int32_t TblShutdown() {
  TblClearError();
  std::free(tblIndexSpecBuffer);
  tblIndexSpecBuffer = nullptr;
  tblIndexSpecSize = 0;
  std::free(tblIndexNameBuffer);
  tblIndexNameBuffer = nullptr;
  tblIndexNameCapacity = 0;

  // Every table is closed even after a failure; a failed close still takes
  // the handle off the registry, so the loop ends.
  FailureNote note;
  while (tblOpenTables != nullptr) {
    TableHandle* table = tblOpenTables;
    if (TblClose(table) != kOk) note.Remember();
    // A close that could not unlink the handle would loop for ever.
    if (tblOpenTables == table) ListRemove(&tblOpenTables, table);
  }

  // A failed stop is told with its own detail; else a failed close is.
  if (IdxPageSize() != 0 && IdxShutdown() != kOk) {
    tblLastError = kTblErrIndexFile;
    note.RememberLatest();
  }
  std::free(tblScratch);
  tblScratch = nullptr;
  tblScratchSize = 0;
  tblScratchKeyLength = 0;
  TblFreeRecordImage();
  tblCurrentTable = nullptr;
  tblCompareCache = CompareCache{nullptr, 0, nullptr};
  return TblNoteResult(note);
}

void TblSetError(int32_t code) { tblLastError = code; }

int32_t TblLastError() { return tblLastError; }

bool TblCheckTable(TableHandle* table) {
  if (table == nullptr || ListContains(&tblOpenTables, table) == 0) {
    TblFail(kTblErrNotOpen);
    return false;
  }
  return true;
}

bool TblCheckIndex(TableHandle* table, TableIndex* index) {
  if (!TblCheckTable(table)) return false;
  if (index == nullptr || ListContains(&table->indexes, index) == 0) {
    TblFail(kTblErrForeignIndex);
    return false;
  }
  return true;
}

void TblFreeRecordImage() {
  std::free(tblRecordImage.bytes);
  std::free(tblRecordImage.fields);
  tblRecordImage = RecordImage{nullptr, 0, 0, nullptr, 0};
}

char* CopyText(const char* text) {
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

bool TableIsOpen(const char* dataPath) {
  for (const TableHandle* t = tblOpenTables; t != nullptr; t = t->next) {
    if (t->dataPath != nullptr && std::strcmp(t->dataPath, dataPath) == 0) return true;
  }
  return false;
}

int32_t EnsureStarted() {
  if (IdxPageSize() != 0) return kOk;
  return TblInit(kTblDefaultCachePages, kTblDefaultPageSize);
}

int32_t EnsureScratch() {
  if (tblScratch != nullptr) return kOk;
  const int32_t size = IdxPageSize();
  tblScratch = size > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))) : nullptr;
  if (tblScratch == nullptr) return TblFail(kTblErrNoMemory);
  tblScratchSize = size;
  return kOk;
}
