// Table engine: tables of typed fields kept in a data file (".db") with their
// index definitions, index keys and free-space list in one keyed file
// (".idx"); open tables, records, keys, locks and error codes.
//
// Record values at this interface are one pointer per field, in field order,
// each pointing at the value in its stored form: zero-terminated text, 16- or
// 32-bit integers and floating point in the machine's form, or a block of the
// field's declared length. Key values for TblSeek are one pointer per key
// field in key order; a null pointer ends a partial key.
#ifndef QMSTORE_ENGINE_ENGINE_H
#define QMSTORE_ENGINE_ENGINE_H

#include <cstdint>

#include "storage/results.h"

// ---------------------------------------------------------------------------
// Error codes (TblLastError)
// ---------------------------------------------------------------------------
constexpr int32_t kTblErrNone = 0;
constexpr int32_t kTblErrNotOpen = 1;          // handle is not an open table
constexpr int32_t kTblErrForeignIndex = 2;     // index does not belong to the table
constexpr int32_t kTblErrAlreadyOpen = 3;
constexpr int32_t kTblErrNoCurrent = 4;        // no current record
constexpr int32_t kTblErrNoMemory = 5;
constexpr int32_t kTblErrNeedsKeyed = 6;       // the Physical Index was given
constexpr int32_t kTblErrDataIo = 7;           // data file read/write/create/close/flush/size
constexpr int32_t kTblErrNoIndex = 8;          // no such index / definition missing
constexpr int32_t kTblErrIndexFile = 9;        // the index file manager failed
constexpr int32_t kTblErrDataOpen = 10;        // the data file cannot be opened
constexpr int32_t kTblErrTooLong = 11;         // key or definition does not fit the scratch buffer
constexpr int32_t kTblErrNoIndexFile = 12;     // index file unusable / unknown field in a definition
constexpr int32_t kTblErrNoIndexNumber = 13;   // 1..253 all in use
constexpr int32_t kTblErrBadPath = 16;         // no full path of fewer than 260 characters
constexpr int32_t kTblErrIndexExists = 17;
constexpr int32_t kTblErrNoField = 18;         // a field named in a new index does not exist
constexpr int32_t kTblErrSameTable = 19;       // copy onto itself
constexpr int32_t kTblErrPageSize = 20;        // page size above the engine's
constexpr int32_t kTblErrStarted = 22;         // engine already started
constexpr int32_t kTblErrBufferSmall = 23;     // caller's buffer smaller than a fixed field
constexpr int32_t kTblErrFieldRange = 24;
constexpr int32_t kTblErrIndexFieldRange = 25;
constexpr int32_t kTblErrLock = 26;
constexpr int32_t kTblErrUnlock = 27;
constexpr int32_t kTblErrLockId = 29;          // unknown record-lock id
constexpr int32_t kTblErrReadOnly = 31;
constexpr int32_t kTblErrShared = 32;          // not allowed on a shared table
constexpr int32_t kTblErrNoLockId = 33;
constexpr int32_t kTblErrNullArgument = 35;
// Codes of our own beyond the classic set.
constexpr int32_t kTblErrRecordTooLong = 37;   // payload would exceed 32767 bytes
constexpr int32_t kTblErrInChange = 41;        // a change was begun already / none is open
constexpr int32_t kTblErrDamaged = 38;         // data file header or slot outside the format
constexpr int32_t kTblErrDiskFull = 40;        // a write found the disk full; nothing was changed

// Codes of the index file manager's detail (TblIndexFileError) that tell the
// cause of a failure with error 9.
constexpr uint32_t kTblFileErrNoMemory = 5;
constexpr uint32_t kTblFileErrChecksum = 16;     // a page failed its checks
constexpr uint32_t kTblFileErrPageSize = 17;
constexpr uint32_t kTblFileErrEmptyFile = 24;
constexpr uint32_t kTblFileErrDamaged = 25;      // a page or header outside the format
constexpr uint32_t kTblFileErrSharingMode = 28;  // opened elsewhere in another sharing mode
constexpr uint32_t kTblFileErrLock = 29;
constexpr uint32_t kTblFileErrReadOnly = 32;

// ---------------------------------------------------------------------------
// Field types (type codes of the schema)
// ---------------------------------------------------------------------------
constexpr uint8_t kFieldText = 0;        // S or no letter: text, case-insensitive keys
constexpr uint8_t kFieldTextCase = 1;    // C: text, case-sensitive keys
constexpr uint8_t kFieldInt16 = 2;       // I
constexpr uint8_t kFieldUInt16 = 3;      // U
constexpr uint8_t kFieldInt32 = 4;       // L
constexpr uint8_t kFieldFloat = 5;       // F
constexpr uint8_t kFieldDouble = 6;      // D
constexpr uint8_t kFieldBlob = 7;        // B, fixed length

// The name of every table's index that orders records by their place.
constexpr const char* kPhysicalIndexName = "Physical Index";

// Limits.
constexpr int32_t kMaxIndexNumber = 253;
constexpr int32_t kMaxSlotLength = 32767;
constexpr int32_t kFullPathSize = 260;   // full path buffers, terminator included

// ---------------------------------------------------------------------------
// Tables and indexes: opaque here, defined inside the engine (table_handle.h)
// ---------------------------------------------------------------------------
struct TableHandle;       // one open table, made by the open, freed by the close
struct TableIndex;        // one index of an open table
struct RecordLocks;
struct RecordLockSlot;
struct IndexPart;

// ---------------------------------------------------------------------------
// Engine state and errors
// ---------------------------------------------------------------------------
int32_t TblInit(int32_t cachePages, int32_t pageSize);
int32_t TblShutdown();
void TblSetError(int32_t code);
int32_t TblLastError();
// The index file manager's detail of its last failure: error class, code
// (kTblFileErr*) and the operation that failed; what error 9 stands on.
// Changes no error. A null pointer is skipped.
void TblIndexFileError(int32_t* errorClass, uint32_t* errorCode, int32_t* operation);
// 1 when the engine has been started (TblInit, or an open or create that
// started it), else 0.
int32_t TblStarted();
// Where the engine's messages go: the sink is called with each text. Returns
// the sink that was there; a null sink puts standard output back. A start
// (TblInit) puts standard output back too.
using TblMessageSink = int32_t (*)(const char* text);
TblMessageSink TblSetMessageSink(TblMessageSink sink);

// ---------------------------------------------------------------------------
// Schema
// ---------------------------------------------------------------------------
char** TblFieldNames(TableHandle* table);
int32_t TblFieldCount(TableHandle* table);
int32_t TblFieldType(TableHandle* table, int32_t field);
int32_t TblFieldLength(TableHandle* table, int32_t field);
const char* TblFileName(TableHandle* table);
// 1 when the open table has an index file, 0 when it has the Physical Index
// alone or the handle is not an open table. Changes no error.
int32_t TblHasIndexFile(TableHandle* table);

// ---------------------------------------------------------------------------
// Record locks held by the caller
// ---------------------------------------------------------------------------
int32_t TblLockRecord(TableHandle* table, TableIndex* index, int32_t* lockId);
int32_t TblUnlockRecord(TableHandle* table, int32_t lockId);

// ---------------------------------------------------------------------------
// Changes of several operations
// ---------------------------------------------------------------------------
// A change made of several operations on a shared table: TblBeginChange takes
// the table write lock and holds it; every seek, read and change until
// TblEndChange runs under it and commits nothing by itself; TblEndChange
// commits them together and gives the lock up. Other processes see the table
// as it was before the change or after it. Changes do not nest (-1, 41).
// Ending a change that was not begun is -1 (41) too. On a
// table opened exclusive both are no-ops. 1 / -1 / -4 (another process holds
// the table).
int32_t TblBeginChange(TableHandle* table);
// Commits the change and gives the write lock up; the lock goes even when the
// commit fails. 1 / -1 (7 data file, 27 unlock or the index file's commit).
int32_t TblEndChange(TableHandle* table);

// ---------------------------------------------------------------------------
// Indexes and keys
// ---------------------------------------------------------------------------
TableIndex* TblFindIndex(TableHandle* table, const char* name);
// The index's name as it was given, flags included; null when the index is
// not one of the open table's. Changes no error.
const char* TblIndexName(TableHandle* table, TableIndex* index);
// The engine's buffer, overwritten by the next call; a null table frees it.
char** TblIndexNames(TableHandle* table);
int32_t TblIndexFieldCount(TableHandle* table, TableIndex* index);
int32_t TblIndexField(TableHandle* table, TableIndex* index, int32_t position);
// The engine's buffer, overwritten by the next call; a null table frees it.
char** TblIndexSpec(TableHandle* table, TableIndex* index);
int32_t TblCreateIndex(TableHandle* table, const char* indexName,
                       const char* const* references);
int32_t TblDropIndex(TableHandle* table, const char* name);
// The key order of every index file the engine opens.
int32_t CompareKeys(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB, int32_t lengthB);

// ---------------------------------------------------------------------------
// Record operations
// ---------------------------------------------------------------------------
int32_t TblFirst(TableHandle* table, TableIndex* index);
int32_t TblNext(TableHandle* table, TableIndex* index);
int32_t TblSeek(TableHandle* table, TableIndex* index, const void* const* keyValues);
int32_t TblFindRecord(TableHandle* table, TableIndex* index, const void* const* values);
// buffers: one std::malloc'ed buffer per field, sizes their capacities. A text
// buffer too small for the stored value is grown with std::realloc and the new
// address and size are written back into the two arrays.
int32_t TblRead(TableHandle* table, TableIndex* index, void** buffers, int32_t* sizes);
// Checks the current record as TblRead would find it, without copying it:
// 1 it is whole and its index entry's key is its own; -2 / -3 no current
// record; -1 with 38 when the entry names no such record (a damaged table).
int32_t TblCheckCurrent(TableHandle* table, TableIndex* index);
int32_t TblInsert(TableHandle* table, TableIndex* index, const void* const* values);
int32_t TblUpdate(TableHandle* table, TableIndex* index, const void* const* values);
int32_t TblDelete(TableHandle* table, TableIndex* index);

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
TableHandle* TblOpen(const char* path, int32_t shared, int32_t readOnly);
TableHandle* TblCreate(const char* path, int32_t pageSize, const char* const* fieldSpecs);
int32_t TblFlush(TableHandle* table);
int32_t TblClose(TableHandle* table);
int32_t TblCopy(const char* source, const char* destination, const char* indexName,
                int32_t pageSize);
int32_t TblCopyShared(const char* source, const char* destination, const char* indexName,
                      int32_t pageSize);

// ---------------------------------------------------------------------------
// Repair: a table's index file rebuilt from its data file
// ---------------------------------------------------------------------------
constexpr int32_t kTblErrInUse = 39;           // another handle has the table open

// One index to make when the old index file's definitions cannot be read:
// its name ("INDX_Path,U", flags included) and its null-ended field references.
struct TblIndexDefinition {
  const char* name;
  const char* const* references;
};

// What a repair found and did.
struct TblRepairReport {
  int32_t records;           // live records kept, each entered in every index
  int32_t freeBlocks;        // free blocks entered in the new free-space list
  int32_t damagedSlots;      // damaged slots and stretches given up (a bad length, a record
                             // whose fields run past its slot, room being taken)
  int32_t unlisted;          // whole records no entry of a whole old index file acknowledges
  int32_t tailCut;           // 1 when a torn last slot was cut from the end of the data file
  int32_t tailBytes;         // the bytes that torn last slot took
  int32_t duplicates;        // records given up because a unique index held their key already
  int32_t relisted;          // records kept whose slot length the data file had wrong
  int32_t bytesFreed;        // data file bytes those slots took, now free space
  int32_t definitionsKept;   // 1: the old index file's definitions were used; 0: the caller's
};

// Rebuilds the index file of the table at `path` from its data file: every
// live record's keys, the free-space entries and the index definitions (read
// from the old index file when it can be, else `definitions`, ended by a null
// name; null for none). The table must be open nowhere else (3 in
// this process, 39 elsewhere). Damaged slots become free space. The new file
// is written beside the old one and takes its name only when complete, so a
// failure leaves the old index file. 1 / -1; report (may be null) is filled.
int32_t TblRepair(const char* path, const TblIndexDefinition* definitions,
                  TblRepairReport* report);
// The same repair worked out to the end, with nothing changed: the report
// tells what TblRepair would do. The table must be open nowhere else.
int32_t TblRepairDryRun(const char* path, const TblIndexDefinition* definitions,
                        TblRepairReport* report);
// Brings a closed table's files up to its commit log and empties the log, so
// that a rebuilt index file is never written over by records made for the
// old one. Nothing to do without a log or while another handle has it open.
// 1 / -1 (7).
int32_t TblRecoverLog(const char* path);

#endif  // QMSTORE_ENGINE_ENGINE_H
