// DbTable: one object over at most one open table of the table engine, with a
// value buffer per field, field and index lookup by name, the current index
// with its key fields, a held record lock and the last error.
#ifndef QMSTORE_TABLE_DB_TABLE_H
#define QMSTORE_TABLE_DB_TABLE_H

#include <cstdint>

#include "engine/engine.h"

// Open modes.
constexpr int32_t kDbShared = 1;
constexpr int32_t kDbReadOnly = 2;

// Read's lock flag.
constexpr int32_t kDbReadLock = 1;

// Copy's mode: the source opened shared with its read lock held throughout.
constexpr int32_t kDbCopyShared = 1;

// Codes the object records itself (all others come from the engine).
constexpr int32_t kDbErrNotOpen = 1;
constexpr int32_t kDbErrNoMemory = 5;
constexpr int32_t kDbErrNoIndex = 8;
constexpr int32_t kDbErrNoField = 18;
constexpr int32_t kDbErrFieldRange = 24;
constexpr int32_t kDbErrMissingArgument = 35;
constexpr int32_t kDbErrFieldType = 36;

// Writes the text to standard output through a stream of its own.
int32_t ConsoleMessageSink(const char* text);

class DbTable {
 public:
  DbTable() = default;
  ~DbTable();
  DbTable(const DbTable&) = delete;
  DbTable& operator=(const DbTable&) = delete;

  static int32_t StartEngine(int32_t cachePages, int32_t pageSize);
  static int32_t Copy(const char* source, const char* destination, const char* indexName,
                      int32_t mode, int32_t pageSize);
  // Rebuilds the index file of the table at `path` from its data file
  // (TblRepair), starting the engine first when it is stopped. The table must
  // be open nowhere: 3 in this process, 39 in another. 1 / -1.
  static int32_t Repair(const char* path, const TblIndexDefinition* definitions,
                        TblRepairReport* report);

  int32_t Open(const char* path, int32_t mode);
  int32_t Create(const char* path, int32_t indexPageSize, const char* const* fieldSpecs);
  int32_t CreateIndex(const char* indexName, const char* const* references);
  int32_t Close();

  int32_t FieldIndex(const char* name);
  int32_t ReleaseLock();
  void SetError(int32_t code);

  // Field values.
  void* GetField(int32_t field);
  int32_t SetField(int32_t field, const void* source);

  // Index selection and navigation.
  int32_t SelectIndex(const char* name);
  int32_t Seek();
  int32_t FindRecord();
  int32_t First();
  int32_t Next();
  int32_t Read(int32_t lockFlag);
  // Checks that the current record is whole and its index entry's key its
  // own, without reading it into the buffers: 1, -2 / -3 no current record,
  // -1 failure (38 when the table is damaged).
  int32_t CheckCurrent();

  // Changes. BeginChange holds the table's write lock until EndChange, so
  // that every call between them is one change others see whole
  // (TblBeginChange / TblEndChange). 1 / -1 / -4 busy.
  int32_t BeginChange();
  int32_t EndChange();
  int32_t Insert();
  int32_t Update();
  int32_t Delete();

  // Observers.
  bool IsOpen() const { return table != nullptr; }
  int32_t LastError() const { return lastError; }
  int32_t FieldCount() const { return fieldCount; }
  // The index file manager's detail as it stood when the last error (9)
  // was recorded: its error class, code (kTblFileErr*) and operation.
  int32_t IndexFileErrorClass() const { return indexFileErrorClass; }
  int32_t IndexFileErrorCode() const { return indexFileErrorCode; }
  int32_t IndexFileOperation() const { return indexFileOperation; }
  // True when the last failure met a damaged table: a slot or an index
  // entry outside the format, or an index page that failed its checks.
  bool DamageMet() const;
  TableHandle* Handle() const { return table; }
  // True when the open table has an index file (not the Physical Index alone).
  bool HasIndexFile() const;
  // The field's definition as the data file names it ("Path,C"); null when
  // closed or out of range.
  const char* FieldSpec(int32_t field) const;
  TableIndex* CurrentIndex() const { return index; }
  int32_t HeldLockId() const { return lockId; }
  int32_t BufferSize(int32_t field) const;           // -1 when closed or out of range
  int32_t KeyFieldCount() const { return keyFieldCount; }
  const void* KeyBuffer(int32_t position) const;      // null when out of range

 private:
  int32_t LoadSchema();
  int32_t LoadIndexNames();
  int32_t BuildNameMaps();
  void FreeCaches();
  void FixKeyBuffers(void* oldBuffer, void* newBuffer);
  // Points every key-list entry at its field's current buffer again.
  void BindKeyBuffers();
  // True for a valid field number of the open table; else records 1 or 24.
  bool CheckField(int32_t field);
  // Records the engine's last error.
  void RecordEngineError();
  // True when a table is open; otherwise records kDbErrNotOpen.
  bool CheckOpen();
  // An engine call's result, passed on; a failure's error recorded first.
  int32_t EngineResult(int32_t result);
  // Before an open or create: the engine started, any open table closed and
  // the last errors cleared. 1 / -1.
  int32_t BeginOpen();
  // Takes the table the engine just opened or created (null: its error is
  // recorded) and loads its schema; on failure it is closed again. 1 / -1.
  int32_t TakeTable(TableHandle* opened);

  // Fields in this order.
  TableHandle* table = nullptr;
  void** buffers = nullptr;          // fieldCount + 1, null-ended; owned (std::malloc)
  int32_t fieldCount = 0;
  char** fieldSpecs = nullptr;       // borrowed from the engine
  int32_t* bufferSizes = nullptr;
  void* nameBlock = nullptr;         // field-name list, sortedNames and the name copies
  char** sortedNames = nullptr;      // points into nameBlock
  int32_t* sortedToField = nullptr;
  uint8_t* fieldTypes = nullptr;
  TableIndex* index = nullptr;
  int32_t indexCount = 0;
  char** indexNames = nullptr;       // list owned; strings borrowed from the engine
  int32_t indexPosition = -1;
  void** keyBuffers = nullptr;       // entries of `buffers`, in key order
  int32_t keyFieldCount = 0;
  int32_t indexFileErrorClass = 0;
  int32_t indexFileErrorCode = 0;
  int32_t indexFileOperation = 0;
  int32_t lastError = 0;
  int32_t lockId = 0;
};

#endif  // QMSTORE_TABLE_DB_TABLE_H
