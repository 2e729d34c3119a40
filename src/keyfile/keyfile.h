// Index file manager: keyed files of (key, data) entries in a B-tree, opened
// shared or exclusive, reached through cursors, locked between processes.
#ifndef QMSTORE_KEYFILE_KEYFILE_H
#define QMSTORE_KEYFILE_KEYFILE_H

#include <cstdint>

#include "btree/bt_records.h"
#include "btree/bt_status.h"

// ---------------------------------------------------------------------------
// Operation ids (`idxCurrentOperation`, IdxLastOperation)
// ---------------------------------------------------------------------------
constexpr int32_t kOpInit = 1;
constexpr int32_t kOpShutdown = 2;
constexpr int32_t kOpClose = 3;
constexpr int32_t kOpCreate = 4;
constexpr int32_t kOpFlush = 6;
constexpr int32_t kOpOpen = 8;
constexpr int32_t kOpLast = 10;
constexpr int32_t kOpNext = 11;
constexpr int32_t kOpPrev = 12;
constexpr int32_t kOpCurrent = 13;
constexpr int32_t kOpReadKey = 14;
constexpr int32_t kOpKeyLength = 15;
constexpr int32_t kOpInsert = 16;
constexpr int32_t kOpDelete = 17;
constexpr int32_t kOpReplace = 18;
constexpr int32_t kOpFind = 19;
constexpr int32_t kOpFindEntry = 20;
constexpr int32_t kOpPageSize = 24;
constexpr int32_t kOpFilePageSize = 28;
constexpr int32_t kOpLock = 29;
constexpr int32_t kOpUnlock = 30;
constexpr int32_t kOpKeyCount = 31;

// The operation running or last run, module-wide: the manager's register
// (error_registers.h), read by the layers above through IdxLastOperation.
inline int32_t& idxCurrentOperation = errorRegisters.index.operation;

// Lock kinds of IdxLock and IdxUnlock.
constexpr int32_t kLockRead = 1;
constexpr int32_t kLockWrite = 2;

// One keyed file open in the process (keyfile/idx_file.h).
struct IndexFile;

// A cursor on a keyed file, the handle the manager's callers hold.
struct IndexCursor {
  IndexCursor* next;   // list of cursors (must stay first)
  IndexFile* file;
  BtCursor tree;       // the tree's part: the file's tree part, order, positions
  int32_t readOnly;
};

// Every open cursor of the process; the manager links and unlinks them.
extern IndexCursor* idxCursors;

// Engine start and stop, error reporting.
int32_t IdxInit(int32_t cachePageCount, int32_t cachePageSize);
int32_t IdxShutdown();
int32_t IdxPageSize();
int32_t IdxErrorClass();
uint32_t IdxErrorCode();
int32_t IdxLastOperation();
// Records a lock conflict the layer above met on a file of its own (a
// record's lock in its data file) as the manager tells its own: code 29.
void IdxReportLockConflict();
// True when the manager's last operation found that the entry a position
// stood on had gone (code 31: the position now stands on the entry after
// it). The warning is taken: the code is cleared, so that it tells of one
// operation only.
bool IdxTakeMovedWarning();

// Files.
IndexCursor* IdxCreate(const char* path, CompareFn compare, int32_t pageSize);
IndexCursor* IdxOpen(const char* path, CompareFn compare, int32_t shared, int32_t readOnly);
int32_t IdxClose(IndexCursor* cursor);
int32_t IdxFlush(IndexCursor* cursor);
int32_t IdxFilePageSize(const char* path);
// The number of keys the file's header counts, as the header read by the
// cursor's file last has it (an unshared file's at its open). 1 / -1.
int32_t IdxKeyCount(IndexCursor* cursor, int32_t* count);

// Key operations.
int32_t IdxFind(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t* data);
int32_t IdxFindEntry(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t* data);
int32_t IdxNext(IndexCursor* cursor, int32_t* data);
int32_t IdxPrev(IndexCursor* cursor, int32_t* data);
int32_t IdxLast(IndexCursor* cursor, int32_t* data);
int32_t IdxCurrent(IndexCursor* cursor, int32_t* data);
int32_t IdxReadKey(IndexCursor* cursor, uint8_t* buffer, int32_t bufferLength);
int32_t IdxKeyLength(IndexCursor* cursor, int32_t* length);
int32_t IdxInsert(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t data,
                  int32_t allowDuplicates);
int32_t IdxDelete(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t data);
int32_t IdxReplace(IndexCursor* cursor, const uint8_t* oldKey, int32_t oldLength, int32_t oldData,
                   const uint8_t* newKey, int32_t newLength, int32_t newData,
                   int32_t allowDuplicates);

// The state of the cursor's position (1 on an entry, -2, -3, -1) and the
// copy of the key it holds, of the entry it stands on or stood on last (null
// and 0 when it holds none), as the manager last confirmed them: the file is
// not looked at. The bytes stay the cursor's until its next operation.
int32_t IdxPositionKey(const IndexCursor* cursor, const uint8_t** key, int32_t* length);

// Locks held across operations.
// The platform handle of the cursor's file (a FileHandle; -1 when none), for
// the storage layer's change over it.
int32_t IdxFileHandle(IndexCursor* cursor);
// Forgets what this process holds of the file (its header and cached pages)
// after a change that never reached the file: the next operation reads the
// file's own header again. 1 / -1.
int32_t IdxForgetChanges(IndexCursor* cursor);
int32_t IdxLock(IndexCursor* cursor, int32_t kind);
int32_t IdxUnlock(IndexCursor* cursor, int32_t kind);

#endif  // QMSTORE_KEYFILE_KEYFILE_H
