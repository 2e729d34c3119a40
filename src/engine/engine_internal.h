// Internal interface of the table engine: the process-wide state and the steps
// its parts (state, data file, records, free space, locks, keys, indexes,
// walking, changes, tables) call in one another. Not for the layers above.
//
// All engine allocations use std::malloc / std::realloc / std::free.
#ifndef QMSTORE_ENGINE_ENGINE_INTERNAL_H
#define QMSTORE_ENGINE_ENGINE_INTERNAL_H

#include <cstdint>

#include "engine/engine.h"
#include "engine/table_handle.h"
#include "keyfile/keyfile.h"
#include "storage/storage.h"
#include "storage/error_registers.h"

// ---------------------------------------------------------------------------
// Process-wide state (engine_state.cpp)
// ---------------------------------------------------------------------------

// Start values of the index file manager when an open or create finds it
// stopped: 1,024 frames (512 KiB) hold the upper levels of a large store's
// tree and the whole of a small one's, so a read mostly finds its pages there.
constexpr int32_t kTblDefaultCachePages = 1024;
constexpr int32_t kTblDefaultPageSize = 512;

// Index numbers with special meaning in the index file.
constexpr uint8_t kDefinitionNumber = 0;    // index definition entries
constexpr uint8_t kPositionEntry = 0xFE;    // free block by position
constexpr uint8_t kSizeEntry = 0xFF;        // free block by size
constexpr int32_t kPositionKeyLength = 5;
constexpr int32_t kSizeKeyLength = 3;

// Data file layout.
constexpr int32_t kDataHeaderSize = 4;      // schema length, field count
constexpr int32_t kSlotLengthSize = 2;
constexpr int32_t kInitialMinSlot = 3;
constexpr int32_t kMaxMinSlot = 32;
constexpr int32_t kMaxBlobLength = 32767;

// One record as read: payload bytes and one pointer per field into them
// (null for fields the payload does not reach).
struct RecordImage {
  uint8_t* bytes;
  int32_t capacity;
  int32_t length;
  uint8_t** fields;
  int32_t fieldCapacity;
};

// The comparison cache: the last (table, number) CompareKeys looked up.
struct CompareCache {
  TableHandle* table;
  int32_t number;
  TableIndex* index;
};

extern TableHandle* tblOpenTables;       // registry of open tables
extern TableHandle* tblCurrentTable;     // the table CompareKeys takes definitions from
extern CompareCache tblCompareCache;
extern uint8_t* tblScratch;              // IdxPageSize bytes, from the first open on
extern int32_t tblScratchSize;
extern int32_t tblScratchKeyLength;      // length of the key built last
extern char** tblIndexNameBuffer;        // TblIndexNames' result
extern int32_t tblIndexNameCapacity;     // in entries
extern char* tblIndexSpecBuffer;         // TblIndexSpec's result block
extern int32_t tblIndexSpecSize;         // in bytes
extern RecordImage tblRecordImage;       // used within one call, freed at its end

// The engine's register (error_registers.h): the kTblErr* of the last failure.
inline int32_t& tblLastError = errorRegisters.table.lastError;
// The storage layer's count of full-disk failures when the running
// operation began.
extern uint32_t tblDiskFullMark;
// Clears the last error (the operations that do so on entry).
inline void TblClearError() {
  tblLastError = kTblErrNone;
  tblDiskFullMark = diskFullFailures;
}
// Records the code; returns -1 so failures read `return TblFail(...)`. A
// file that could not be written because the disk is full is told as such.
inline int32_t TblFail(int32_t code) {
  const bool fileFailed = code == kTblErrDataIo || code == kTblErrIndexFile;
  tblLastError = fileFailed && diskFullFailures != tblDiskFullMark ? kTblErrDiskFull : code;
  return kFail;
}
// A failure note's result as the engine tells it: the remembered registers
// back, and their code told once more through TblFail (a file failure met
// after the disk was found full is told as a full disk). 1 / -1.
inline int32_t TblNoteResult(const FailureNote& note) {
  return note.Result() == kOk ? kOk : TblFail(tblLastError);
}
// True when the table is in the registry; otherwise records 1.
bool TblCheckTable(TableHandle* table);
// TblCheckTable, then the index must be on the table's list; otherwise 2.
bool TblCheckIndex(TableHandle* table, TableIndex* index);
// Frees the record image's buffers.
void TblFreeRecordImage();
// A copy of a string with std::malloc; null when out of memory.
char* CopyText(const char* text);
// True when a table in the registry has this data file (letter case counts).
bool TableIsOpen(const char* dataPath);
// Starts the engine with its defaults when nothing has started it.
int32_t EnsureStarted();
// The scratch buffer of the index file manager's page size, from the first
// open on. 1 / -1 (5).
int32_t EnsureScratch();

// ---------------------------------------------------------------------------
// Data file and schema (data_file.cpp)
// ---------------------------------------------------------------------------

// 1 when the header can describe the schema; -1 (37, 35) otherwise, with its
// length and field count when they are wanted.
int32_t CheckDataSchema(const char* const* fieldSpecs, int32_t* schemaLength,
                        int32_t* fieldCount);
// Removes and creates the data file and writes the header; removes it again
// on a failed write. 1 / -1 (7; 37 before any file is touched).
int32_t WriteDataFile(const char* path, const char* const* fieldSpecs);
// Reads and parses the header of table->dataFile into the handle (locking
// bytes 0..3 on a shared table). 1 / -1 (26, 5, 7, 38).
int32_t ReadDataHeader(TableHandle* table);
// Frees fieldNames, schema, fieldTypes and blobLengths.
void FreeSchema(TableHandle* table);
// Stored width of field `field` whose value is at `value` (text: its length + 1).
int32_t FieldWidth(const TableHandle* table, int32_t field, const void* value);
// Stored width of a fixed-size field (I, U, L, F, D, B); 0 for text.
int32_t FixedWidth(const TableHandle* table, int32_t field);
// Declared length of a B field (1 without a length array).
int32_t BlobLength(const TableHandle* table, int32_t field);
// Payload length of a record (sum of field widths); -1 with 37 above 32767.
int32_t RecordLength(const TableHandle* table, const void* const* values);
// Little-endian slot length at a data-file position. 1 / -1 (7).
int32_t ReadSlotLength(TableHandle* table, int32_t position, int32_t* length);
int32_t WriteSlotLength(TableHandle* table, int32_t position, int32_t length);

// ---------------------------------------------------------------------------
// Record storage and free space (records.cpp, free_space.cpp)
// ---------------------------------------------------------------------------

// Room for a record of *length bytes: the largest free block or the end of the
// file; *length may be raised to the block's size. Position, or -1.
int32_t AllocateSlot(TableHandle* table, int32_t* length);
// Gives the slot back, merging with free neighbours. 1 / -1. A step that
// fails takes back what it did: the free-space entries and the data file
// are as they were (the slot is a live slot of `size` bytes again).
int32_t FreeSlot(TableHandle* table, int32_t position, int32_t size);
// What a free-space step changed, so that it can be taken back: the blocks
// whose entries it took off the list, the block it listed, and the slot
// lengths it wrote with what they were before.
struct SpaceBlock {
  int32_t position;  // 0: none
  int32_t size;
};
struct SpaceLengthWrite {
  int32_t position;
  int32_t oldLength;
};
constexpr int32_t kSpaceChangeBlocks = 2;
struct SpaceChange {
  SpaceBlock unlisted[kSpaceChangeBlocks];
  int32_t unlistedCount;
  SpaceBlock listed;
  SpaceLengthWrite written[kSpaceChangeBlocks];
  int32_t writtenCount;
};
// FreeSlot, telling what it changed when it worked (for a caller that may
// have to take it back after a later step of its own failed).
int32_t FreeSlotNoted(TableHandle* table, int32_t position, int32_t size, SpaceChange* change);
// Takes a free-space step back; the failure being undone stays the last
// error, with the index file manager's detail. 1 / -1 (the undo failed).
int32_t UndoSpaceChange(TableHandle* table, const SpaceChange* change);
// Writes a new record; its position, or -1.
int32_t WriteRecord(TableHandle* table, const void* const* values);
// Reads the record at the position into the image (a live record only:
// a free block or a slot past the end is refused with 4 / 38). 1 / -1.
int32_t ReadRecord(TableHandle* table, int32_t position, RecordImage* image);
// ReadRecord for the entry `index` stands on: through a keyed index the slot
// must be a live record whose key is the entry's, else 38 (a damaged table).
int32_t ReadIndexedRecord(TableHandle* table, TableIndex* index, int32_t position,
                          RecordImage* image);
// ReadIndexedRecord of the record the index stands on (kIndexOnRecord), under
// the table's read lock where a keyed walk of a shared table needs one, so
// that the entry found and the record read belong together. 1 / -1 (12: the
// lock was not had).
int32_t ReadCurrentRecord(TableHandle* table, TableIndex* index, RecordImage* image);
// Splits the image's payload into field pointers.
int32_t SplitRecord(TableHandle* table, RecordImage* image);
// Rewrites a record in its own slot (newLength <= oldLength). 1 / -1; on
// failure the slot keeps its old length and the free space is as it was
// (the fields may hold the new values).
int32_t RewriteInPlace(TableHandle* table, int32_t position, const void* const* values,
                       int32_t oldLength, int32_t newLength);
// Writes the fields' bytes one after another from `offset`. 1 / -1 (7).
int32_t WriteFields(TableHandle* table, uint32_t offset, const void* const* values);
// Free-space keys (numbers most significant byte first).
void BuildSizeKey(int32_t size, uint8_t key[kSizeKeyLength]);
void BuildPositionKey(int32_t position, uint8_t key[kPositionKeyLength]);
// Inserts the free block's two entries on the space cursor: the size entry
// (duplicates allowed), then the position entry (unique). 1 / -1 (9).
int32_t ListFreeBlock(TableHandle* table, SpaceBlock block);

// ---------------------------------------------------------------------------
// Locks (locks.cpp)
// ---------------------------------------------------------------------------
// A change under the table write lock (bit kTableWriteOp for one operation,
// kTableWriteHeld for several): on a table with a commit log the files are
// first brought up to the log and every write until FinishChange is held in
// memory; FinishChange commits it through the log (or forgets it when
// `failed`) and gives the lock up. 1 / -1 / -4.
int32_t StartChange(TableHandle* table, int32_t bit);
int32_t FinishChange(TableHandle* table, int32_t bit, bool failed);
// The commit log of a shared table, opened (made when missing) after its
// index file: the files are brought up to every record in it and it is
// emptied. Closing checkpoints it. 1 / -1.
int32_t OpenCommitLog(TableHandle* table);
void CloseCommitLog(TableHandle* table);
// Called by LockTable just after it took the index file's read lock: when the
// log holds a change not yet in the files (its writer died after its log
// flush), the read lock is swapped for the write lock, the files are brought
// up to the log, and the read lock is taken again. A read-only table cannot
// write them: its operation fails with the read-only code (31). On 1 the read
// lock is held; otherwise it is not. 1 / -1 / -4.
int32_t CatchUpUnderReadLock(TableHandle* table);
int32_t LockTable(TableHandle* table, int32_t bit);     // 1 / -1 / -4 (26)
int32_t UnlockTable(TableHandle* table, int32_t bit);   // 1 / -1 (27)
// True when the handle holds the position (exclusive table, currentPos,
// tempLockPos or a lock slot).
bool IsHeld(const TableHandle* table, int32_t position);
// Locks the slot for one operation unless held; *taken tells whether it did.
int32_t HoldRecord(TableHandle* table, int32_t position, bool* taken);
int32_t ReleaseHeld(TableHandle* table);
// Locks / unlocks the 2-byte slot length at a position with the retry values.
int32_t LockSlot(TableHandle* table, int32_t position);
int32_t UnlockSlot(TableHandle* table, int32_t position);
int32_t MoveLocks(TableHandle* table, int32_t oldPosition, int32_t newPosition);
// Releases every record lock of the handle (close). 1 / -1 (27).
int32_t ReleaseAllRecordLocks(TableHandle* table);

// ---------------------------------------------------------------------------
// Keys and comparison (keys.cpp)
// ---------------------------------------------------------------------------

// Builds the key of `index` from record values (one per field by field
// number) into buffer; stops at the first null value. Length, or -1 (11).
int32_t BuildKey(TableIndex* index, const void* const* values, uint8_t* buffer, int32_t room);
// The same from key values (one per key field in key order), for TblSeek.
int32_t BuildSeekKey(TableIndex* index, const void* const* keyValues, uint8_t* buffer,
                     int32_t room);
// Room for a key or definition in the scratch buffer: the scratch size, but
// no more than the longest key the index file manager takes.
int32_t TblKeyRoom();
// Case-insensitive comparison folding A-Z only, bytes unsigned.
int32_t CompareNames(const char* a, const char* b);
// Sets the current table for CompareKeys; clears the comparison cache when it
// changes.
void SetCurrentTable(TableHandle* table);
// Clears the comparison cache (when a table's index file is closed).
void ClearCompareCache();

// ---------------------------------------------------------------------------
// Indexes (indexes.cpp)
// ---------------------------------------------------------------------------

// Loads the definitions from catalogCursor into table->indexes. 1 / -1 (9, 5, 12).
int32_t LoadIndexes(TableHandle* table);
// Frees one index (name, cursor, fields, parts); closes its cursor (9).
int32_t FreeIndex(TableIndex* index);
// Gives the table the Physical Index alone (no index file).
int32_t MakePhysicalIndexOnly(TableHandle* table);

// ---------------------------------------------------------------------------
// Positions and walking (walk.cpp)
// ---------------------------------------------------------------------------
int32_t CheckPosition(TableIndex* index);
// Keeps the key of the entry a unique index's cursor stands on as the walk's
// last key (nothing for other indexes, or when it cannot be kept).
void NoteWalkKey(TableIndex* index);
int32_t PhysicalNext(TableHandle* table, TableIndex* index);
// The data-file position of the index's current record (keyed: IdxCurrent
// and CheckPosition; physical: currentPos). 1 or the cursor's result.
int32_t CurrentPosition(TableHandle* table, TableIndex* index, int32_t* position);
// Adds the keys of a record just written at `position` to every keyed index
// (undoing the ones added on failure). 1 / -1.
int32_t AddRecordKeys(TableHandle* table, const void* const* values, int32_t position);

// ---------------------------------------------------------------------------
// Paths (tables.cpp)
// ---------------------------------------------------------------------------

// Full path of the table's file with the extension (".db", ".idx") put in
// place of the path's own. 1 / -1 (16).
int32_t TablePath(const char* path, const char* extension, char out[kFullPathSize]);

// ---------------------------------------------------------------------------
// Tearing a handle down (tear_down.cpp)
// ---------------------------------------------------------------------------

// How a handle is torn down: every step is taken even after a failure, and
// the note is given the failures as the policy says.
struct TearDownPolicy {
  bool releaseRecordLocks;  // the record locks the handle holds are let go
  bool keepLatest;          // the latest failure is kept, not the first
};
// A handle of the caller's: its record locks go, the latest failure is told.
constexpr TearDownPolicy kCloseTearDown = {true, true};
// The repair's own handle: it holds no record locks; the first failure is told.
constexpr TearDownPolicy kRepairTearDown = {false, false};
// Closes the index side: the commit log, both cursors and every index.
void CloseIndexSide(TableHandle* table, TearDownPolicy policy, FailureNote* note);
// The index side, the record locks, the data file, the schema; then the
// handle leaves the registry and is freed.
void DiscardHandle(TableHandle* table, TearDownPolicy policy, FailureNote* note);

#endif  // QMSTORE_ENGINE_ENGINE_INTERNAL_H
