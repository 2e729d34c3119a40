// DbTable core: starting the engine, opening, creating and closing a table,
// adding an index, the schema caches built at open, the record-lock release
// and the error dispatch.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>

#include "table/db_names.h"
#include "storage/error_registers.h"
#include "table/db_table.h"

namespace {

// The engine's start when the first table is opened or created: a cache of
// 1,024 frames (512 KiB) keeps the upper levels of a large store's tree and
// the whole of a small one's between operations.
constexpr int32_t kStartCachePages = 1024;
constexpr int32_t kStartPageSize = 512;

// Initial buffer sizes by type code; text buffers grow on demand.
constexpr int32_t kTextBufferSize = 10;
constexpr int32_t kInt16BufferSize = 2;
constexpr int32_t kInt32BufferSize = 4;
constexpr int32_t kDoubleBufferSize = 8;

int32_t InitialBufferSize(TableHandle* table, int32_t field, int8_t type) {
  switch (type) {
    case static_cast<int8_t>(kFieldText):
    case static_cast<int8_t>(kFieldTextCase):
      return kTextBufferSize;
    case static_cast<int8_t>(kFieldInt16):
    case static_cast<int8_t>(kFieldUInt16):
      return kInt16BufferSize;
    case static_cast<int8_t>(kFieldInt32):
    case static_cast<int8_t>(kFieldFloat):
      return kInt32BufferSize;
    case static_cast<int8_t>(kFieldDouble):
      return kDoubleBufferSize;
    case static_cast<int8_t>(kFieldBlob): {
      const int32_t length = TblFieldLength(table, field);
      return length > 0 ? length : 0;
    }
    default:
      return 0;  // also a failed type query (-1)
  }
}

}  // namespace

int32_t ConsoleMessageSink(const char* text) {
  if (text == nullptr) return kFail;
  // A stream object of its own over standard output, apart from the C file
  // stream the default sink uses, so its state is nobody else's. Each call
  // reports its own write, not an earlier one.
  static std::ostream console(std::cout.rdbuf());
  console.clear();
  console << text;
  return (console.fail() || console.bad()) ? kFail : kOk;
}

DbTable::~DbTable() { Close(); }

int32_t DbTable::StartEngine(int32_t cachePages, int32_t pageSize) {
  if (TblInit(cachePages, pageSize) != kOk) return kFail;
  // After the start, which puts the default sink back in its slot.
  TblSetMessageSink(ConsoleMessageSink);
  return kOk;
}

int32_t DbTable::Repair(const char* path, const TblIndexDefinition* definitions,
                        TblRepairReport* report) {
  if (TblStarted() == 0 && StartEngine(kStartCachePages, kStartPageSize) != kOk) return kFail;
  if (TblRecoverLog(path) != kOk) return kFail;
  return TblRepair(path, definitions, report);
}

int32_t DbTable::BeginOpen() {
  if (TblStarted() == 0 && StartEngine(kStartCachePages, kStartPageSize) != kOk) {
    RecordEngineError();
    return kFail;
  }
  if (table != nullptr && Close() != kOk) return kFail;
  lastError = 0;
  indexFileErrorClass = 0;
  indexFileErrorCode = 0;
  indexFileOperation = 0;
  return kOk;
}

int32_t DbTable::TakeTable(TableHandle* opened) {
  table = opened;
  if (table == nullptr) {
    RecordEngineError();
    return kFail;
  }
  if (LoadSchema() != kOk) {
    {
      // The close may clear the engine's error; the schema's failure stays.
      ErrorKeeper keep;
      TblClose(table);
    }
    table = nullptr;
    lockId = 0;
    return kFail;
  }
  return kOk;
}

int32_t DbTable::Open(const char* path, int32_t mode) {
  if (BeginOpen() != kOk) return kFail;
  return TakeTable(
      TblOpen(path, (mode & kDbShared) != 0 ? 1 : 0, (mode & kDbReadOnly) != 0 ? 1 : 0));
}

int32_t DbTable::Create(const char* path, int32_t indexPageSize, const char* const* specs) {
  if (BeginOpen() != kOk) return kFail;
  if (path == nullptr || specs == nullptr) {
    SetError(kDbErrMissingArgument);
    return kFail;
  }
  return TakeTable(TblCreate(path, indexPageSize, specs));
}

int32_t DbTable::CreateIndex(const char* indexName, const char* const* references) {
  if (!CheckOpen()) return kFail;
  if (TblCreateIndex(table, indexName, references) != kOk) {
    RecordEngineError();
    return kFail;
  }
  if (LoadIndexNames() != kOk) return kFail;
  return SelectIndex(indexName);
}

bool DbTable::DamageMet() const {
  if (lastError == kTblErrDamaged) return true;
  return lastError == kTblErrIndexFile &&
         (static_cast<uint32_t>(indexFileErrorCode) == kTblFileErrChecksum ||
          static_cast<uint32_t>(indexFileErrorCode) == kTblFileErrDamaged);
}

bool DbTable::HasIndexFile() const { return table != nullptr && TblHasIndexFile(table) == 1; }

const char* DbTable::FieldSpec(int32_t field) const {
  if (table == nullptr || fieldSpecs == nullptr || field < 0 || field >= fieldCount) {
    return nullptr;
  }
  return fieldSpecs[field];
}

int32_t DbTable::Close() {
  if (table == nullptr) return kOk;
  // The engine's close also releases every record lock of the table.
  const int32_t result = TblClose(table);
  FreeCaches();
  table = nullptr;
  lockId = 0;
  if (result == kFail) RecordEngineError();
  return result;
}

int32_t DbTable::LoadSchema() {
  const int32_t count = TblFieldCount(table);
  char** specs = TblFieldNames(table);
  if (count < 0 || specs == nullptr) {
    RecordEngineError();
    return kFail;
  }
  fieldCount = count;
  fieldSpecs = specs;
  const size_t n = static_cast<size_t>(count);
  buffers = static_cast<void**>(std::calloc(n + 1, sizeof(void*)));
  bufferSizes = static_cast<int32_t*>(std::calloc(n + 1, sizeof(int32_t)));
  fieldTypes = static_cast<uint8_t*>(std::calloc(n + 1, 1));
  if (buffers == nullptr || bufferSizes == nullptr || fieldTypes == nullptr) {
    FreeCaches();
    SetError(kDbErrNoMemory);
    return kFail;
  }
  if (LoadIndexNames() != kOk) {
    FreeCaches();
    return kFail;
  }

  for (int32_t i = 0; i < count; ++i) {
    const int32_t type = TblFieldType(table, i);
    fieldTypes[i] = static_cast<uint8_t>(type);
    const int32_t size = InitialBufferSize(table, i, static_cast<int8_t>(fieldTypes[i]));
    // Never a null buffer, even for a size of 0: the engine reads every value.
    buffers[i] = std::calloc(static_cast<size_t>(size > 0 ? size : 1), 1);
    if (buffers[i] == nullptr) {
      FreeCaches();
      SetError(kDbErrNoMemory);
      return kFail;
    }
    bufferSizes[i] = size;
  }
  buffers[count] = nullptr;

  // The first named index in sorted order; the Physical Index only when it
  // is the table's only index.
  if (indexCount == 0) {
    FreeCaches();
    SetError(kDbErrNoIndex);
    return kFail;
  }
  const char* chosen = indexNames[0];
  if (indexCount >= 2 && DbCompareNames(indexNames[0], kPhysicalIndexName) == 0) {
    chosen = indexNames[1];
  }
  if (SelectIndex(chosen) != kOk) {
    FreeCaches();
    return kFail;
  }
  return kOk;
}

void DbTable::FreeCaches() {
  if (buffers != nullptr) {
    for (int32_t i = 0; i < fieldCount; ++i) std::free(buffers[i]);
  }
  std::free(buffers);
  buffers = nullptr;
  fieldCount = 0;
  fieldSpecs = nullptr;
  std::free(bufferSizes);
  bufferSizes = nullptr;
  std::free(nameBlock);
  nameBlock = nullptr;
  sortedNames = nullptr;
  std::free(sortedToField);
  sortedToField = nullptr;
  std::free(fieldTypes);
  fieldTypes = nullptr;
  index = nullptr;
  indexCount = 0;
  std::free(indexNames);
  indexNames = nullptr;
  indexPosition = -1;
  std::free(keyBuffers);
  keyBuffers = nullptr;
  keyFieldCount = 0;
}

int32_t DbTable::ReleaseLock() {
  if (!CheckOpen()) return kFail;
  if (lockId != 0) {
    if (TblUnlockRecord(table, lockId) == kFail) {
      RecordEngineError();
      return kFail;
    }
  }
  lockId = 0;
  return kOk;
}

void DbTable::SetError(int32_t code) {
  TblSetError(code);
  lastError = code;
  if (code == kTblErrIndexFile) {
    uint32_t code = 0;
    TblIndexFileError(&indexFileErrorClass, &code, &indexFileOperation);
    indexFileErrorCode = static_cast<int32_t>(code);
  }
}

void DbTable::RecordEngineError() { SetError(TblLastError()); }

bool DbTable::CheckOpen() {
  if (table != nullptr) return true;
  SetError(kDbErrNotOpen);
  return false;
}

int32_t DbTable::EngineResult(int32_t result) {
  if (result == kFail) RecordEngineError();
  return result;
}

int32_t DbTable::BufferSize(int32_t field) const {
  if (table == nullptr || field < 0 || field >= fieldCount) return kFail;
  return bufferSizes[field];
}

const void* DbTable::KeyBuffer(int32_t position) const {
  if (position < 0 || position >= keyFieldCount) return nullptr;
  return keyBuffers[position];
}
