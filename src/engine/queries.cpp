// What the layers above ask of the engine besides its table operations: the
// index file manager's detail behind error 9, whether the engine is started,
// the message sink, and facts of an open table its handle does not show them.
#include "engine/engine_internal.h"

// The detail codes the layers above act on are the index file manager's own.
static_assert(kTblFileErrNoMemory == kErrNoMemory, "index file detail code");
static_assert(kTblFileErrChecksum == kErrChecksum, "index file detail code");
static_assert(kTblFileErrPageSize == kErrPageSize, "index file detail code");
static_assert(kTblFileErrEmptyFile == kErrEmptyFile, "index file detail code");
static_assert(kTblFileErrDamaged == kErrDamaged, "index file detail code");
static_assert(kTblFileErrSharingMode == kErrSharingMode, "index file detail code");
static_assert(kTblFileErrLock == kErrLock, "index file detail code");
static_assert(kTblFileErrReadOnly == kErrReadOnly, "index file detail code");

namespace {

// True when the table is in the registry; records nothing.
bool IsOpenTable(TableHandle* table) {
  return table != nullptr && ListContains(&tblOpenTables, table) != 0;
}

}  // namespace

void TblIndexFileError(int32_t* errorClass, uint32_t* errorCode, int32_t* operation) {
  if (errorClass != nullptr) *errorClass = IdxErrorClass();
  if (errorCode != nullptr) *errorCode = IdxErrorCode();
  if (operation != nullptr) *operation = IdxLastOperation();
}

int32_t TblStarted() { return IdxPageSize() != 0 ? 1 : 0; }

TblMessageSink TblSetMessageSink(TblMessageSink sink) { return SetMessageSink(sink); }

int32_t TblHasIndexFile(TableHandle* table) {
  return IsOpenTable(table) && table->indexPath != nullptr ? 1 : 0;
}

const char* TblIndexName(TableHandle* table, TableIndex* index) {
  if (!IsOpenTable(table) || index == nullptr || ListContains(&table->indexes, index) == 0) {
    return nullptr;
  }
  return index->name;
}
