// B-tree of a keyed file: the records the tree works through (open file,
// cursor, position, entry), the error codes and classes it shares with the
// index file manager, the manager's process-wide state, and the tree routines.
#ifndef QMSTORE_BTREE_BTREE_H
#define QMSTORE_BTREE_BTREE_H

#include <cstdint>

#include "storage/storage.h"

// ---------------------------------------------------------------------------
// Keyed-file header (36 bytes at offset 0 of the file, little-endian)
// ---------------------------------------------------------------------------
constexpr int32_t kHeaderSize = 36;
constexpr int32_t kHdrPageSize = 0;       // 16-bit
constexpr int32_t kHdrRoot = 2;           // 32-bit
constexpr int32_t kHdrHighestPage = 6;    // 32-bit
constexpr int32_t kHdrFirstLeaf = 10;     // 32-bit
constexpr int32_t kHdrLastLeaf = 14;      // 32-bit
constexpr int32_t kHdrFreeHead = 18;      // 32-bit
constexpr int32_t kHdrHeight = 22;        // 16-bit
constexpr int32_t kHdrChecksum = 24;      // 16-bit
constexpr int32_t kHdrMarker = 26;        // 16-bit, written as kHeaderMarkerValue
constexpr int32_t kHdrChangeCounter = 28; // 32-bit
constexpr int32_t kHdrKeyCount = 32;      // 32-bit
constexpr int32_t kHeaderMarkerValue = 300;
constexpr int32_t kChecksumWords = 12;    // words 0..22 make the checksum
constexpr int32_t kValidatedWords = 13;   // words 0..24 xor to 0 in a valid header

constexpr int32_t kDefaultPageSize = 512;
constexpr int32_t kMinFilePageSize = 92;
// A key may be at most the cache page size less this.
constexpr int32_t kKeyLengthReserve = 28;
// The first byte of the lock region behind the header.
constexpr int32_t kLockRegionStart = kHeaderSize;

// ---------------------------------------------------------------------------
// Tree pages
// ---------------------------------------------------------------------------
constexpr int32_t kPageHeaderSize = 16;
constexpr int32_t kPgLeftmostChild = 0;  // 32-bit: -1 leaf, 0 free, >0 internal
constexpr int32_t kPgPrevPage = 4;       // 32-bit (on a free page: next free page)
constexpr int32_t kPgNextPage = 8;       // 32-bit
constexpr int32_t kPgSlotCount = 12;     // 16-bit
constexpr int32_t kPgKeyAreaStart = 14;  // 16-bit
constexpr int32_t kLeafSlotSize = 8;
constexpr int32_t kInternalSlotSize = 12;
constexpr int32_t kSlotKeyOffset = 0;    // 16-bit
constexpr int32_t kSlotKeyLength = 2;    // 16-bit
constexpr int32_t kSlotData = 4;         // 32-bit
constexpr int32_t kSlotChild = 8;        // 32-bit, internal slots only
constexpr int32_t kLeafMarker = -1;      // `leftmostChild` of a leaf
constexpr int32_t kFreeMarker = 0;       // `leftmostChild` of a free page
constexpr int32_t kNoChildSlotCount = -1;  // internal page without any child
constexpr int32_t kKeyBufferSlack = 16;    // key buffers grow with this slack

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------
constexpr int32_t kOk = 1;
constexpr int32_t kFail = -1;
constexpr int32_t kFound = 2;
constexpr int32_t kNotFound = 3;        // positioned on the next greater entry
constexpr int32_t kBeforeFirst = -2;
constexpr int32_t kAfterLast = -3;
constexpr int32_t kLockConflict = -4;
constexpr int32_t kNeverPositioned = -1;  // second position's initial state
constexpr int32_t kOnEntry = 1;

// Level results of insertion and deletion.
constexpr int32_t kLevelDone = 1;
constexpr int32_t kLevelSplit = 3;
constexpr int32_t kLevelFreed = 4;
constexpr int32_t kLevelShifted = 5;
constexpr int32_t kLevelShiftedPlaced = 6;

// ---------------------------------------------------------------------------
// Error codes (`idxErrorCode`), shared by the index file manager and the tree
// ---------------------------------------------------------------------------
constexpr uint32_t kErrNone = 0;
constexpr uint32_t kErrCreate = 1;
constexpr uint32_t kErrOpenAttach = 2;
constexpr uint32_t kErrNotStarted = 3;
constexpr uint32_t kErrStartStop = 4;
constexpr uint32_t kErrNoMemory = 5;
constexpr uint32_t kErrRead = 6;
constexpr uint32_t kErrNoPage = 7;
constexpr uint32_t kErrWrite = 8;
constexpr uint32_t kErrRelease = 9;
constexpr uint32_t kErrDropPages = 10;
constexpr uint32_t kErrWriteBack = 11;
constexpr uint32_t kErrDetach = 12;
constexpr uint32_t kErrChecksum = 16;
constexpr uint32_t kErrPageSize = 17;
constexpr uint32_t kErrFileNotOpen = 18;
constexpr uint32_t kErrCursorNotOpen = 19;
constexpr uint32_t kErrDuplicateKey = 22;
constexpr uint32_t kErrEntryPresent = 23;
constexpr uint32_t kErrEmptyFile = 24;
constexpr uint32_t kErrDamaged = 25;
constexpr uint32_t kErrNotFound = 26;
constexpr uint32_t kErrSharingMode = 28;
constexpr uint32_t kErrLock = 29;
constexpr uint32_t kErrUnlock = 30;
constexpr uint32_t kWarnEntryMoved = 31;
constexpr uint32_t kErrReadOnly = 32;
// A key too long for the pages of a file smaller than the cache's pages.
constexpr uint32_t kErrKeyTooLong = 33;

// ---------------------------------------------------------------------------
// Error classes (`idxErrorClass`)
// ---------------------------------------------------------------------------
// Index file manager
constexpr int32_t kClsCreate = 1;
constexpr int32_t kClsOpen = 2;
constexpr int32_t kClsShutdownNotStarted = 3;
constexpr int32_t kClsInit = 4;
constexpr int32_t kClsShutdownFree = 5;
constexpr int32_t kClsAllocFile = 6;
constexpr int32_t kClsReadHeader = 7;
constexpr int32_t kClsWriteHeader = 8;
constexpr int32_t kClsCreatePageSize = 9;
constexpr int32_t kClsCheckOpen = 10;
constexpr int32_t kClsAllocCursor = 12;
constexpr int32_t kClsFreeCursor = 13;
constexpr int32_t kClsRevalidateRead = 14;
constexpr int32_t kClsCloseDetach = 19;
constexpr int32_t kClsReplaceDuplicate = 22;  // also insertion in the tree
constexpr int32_t kClsDeleteEmpty = 26;
constexpr int32_t kClsReleaseHeaderLock = 30;
constexpr int32_t kClsFlush = 50;
constexpr int32_t kClsReload = 52;
constexpr int32_t kClsCommit = 53;
constexpr int32_t kClsTakeLock = 54;
// B-tree steps
constexpr int32_t kClsBtLast = 15;
constexpr int32_t kClsBtNext = 17;
constexpr int32_t kClsBtPrev = 18;
constexpr int32_t kClsBtSearch = 21;
constexpr int32_t kClsBtInsert = 22;
constexpr int32_t kClsBtInsertFirst = 23;
constexpr int32_t kClsBtAlloc = 24;
constexpr int32_t kClsBtReadLeftmost = 25;
constexpr int32_t kClsBtDelete = 27;
constexpr int32_t kClsBtDeleteLeaf = 28;
constexpr int32_t kClsBtShiftRight = 29;
constexpr int32_t kClsBtShiftLeft = 30;
constexpr int32_t kClsBtChildFor = 31;
constexpr int32_t kClsBtLeftmostLeaf = 32;
constexpr int32_t kClsBtSetNext = 33;
constexpr int32_t kClsBtSetPrev = 34;
constexpr int32_t kClsBtMoveTail = 35;
constexpr int32_t kClsBtMoveAll = 36;
constexpr int32_t kClsBtGrowRoot = 39;
constexpr int32_t kClsBtReadNext = 40;
constexpr int32_t kClsBtReadSlotCount = 42;
constexpr int32_t kClsBtAddSeparators = 43;
constexpr int32_t kClsBtMergedSize = 46;
constexpr int32_t kClsBtRebalance = 47;
constexpr int32_t kClsBtMergeIntoLeft = 48;
constexpr int32_t kClsBtCollapseRoot = 49;
constexpr int32_t kClsBtFirst = 56;

// ---------------------------------------------------------------------------
// Operation ids (`idxCurrentOperation`)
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

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Orders keys: -1 when A sorts first, 0 when equal, 1 when B sorts first.
// Exactly one of these three values.
using CompareFn = int32_t (*)(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB,
                              int32_t lengthB);

// One keyed file open in the process, shared by all its cursors.
struct IndexFile {
  IndexFile* next;                // list of open files (must stay first)
  uint8_t header[kHeaderSize];    // in-memory copy of the file header
  int32_t openCount;              // number of cursors
  int32_t shared;                 // fixed by the first opener
  uint8_t lockFlags;              // bits 0-1 read lock, bits 4-5 write lock
  CacheFile* cacheFile;
  int32_t seenChangeCount;
  int32_t lockSlot;               // byte used for this process's read lock
  int32_t headerCurrent;
  int32_t headerWritePending;
  char* path;                     // points into the same allocation
};

struct IndexPosition {
  int32_t page;        // leaf holding the entry, -1 when none
  int32_t state;       // 1 on an entry, -2 before first, -3 after last, -1 never
  int32_t slot;        // -1 when none
  // Owned copy of the entry's key, null until first used. Allocated with
  // std::malloc by the tree (grown, never shrunk); whoever frees the cursor
  // releases it with std::free.
  uint8_t* key;
  int16_t keyLength;
  int32_t data;
  int16_t keyCapacity;
  int32_t snapshot;    // file's seen change count when set or confirmed
};

struct IndexCursor {
  IndexCursor* next;   // engine's list of cursors (must stay first)
  IndexFile* file;
  CompareFn compare;
  IndexPosition position;
  IndexPosition second;
  int32_t readOnly;
};

// Entry descriptor handed to insertion and deletion.
struct IndexEntry {
  const uint8_t* key;
  int16_t keyLength;
  int32_t data;
  int16_t allowDuplicates;
  int32_t child;       // only for a separator going into an internal page
};

// ---------------------------------------------------------------------------
// Index file manager state, process-wide. Kept here because the tree reports
// its failures into it and walks the cursors; the manager owns its meaning.
// ---------------------------------------------------------------------------
extern PageCache* idxCache;          // null while the engine is not started
extern int32_t idxCachePageSize;     // 0 while not started
extern int32_t idxCachePageCount;    // 0 while not started
extern IndexFile* idxOpenFiles;
extern IndexCursor* idxCursors;
extern int32_t idxCurrentOperation;
extern int32_t idxErrorClass;
extern uint32_t idxErrorCode;

// Records class and code; returns -1 so failures read `return BtFail(...)`.
inline int32_t BtFail(int32_t errorClass, uint32_t errorCode) {
  idxErrorClass = errorClass;
  idxErrorCode = errorCode;
  return kFail;
}

// In-memory header fields of a cursor's file.
inline int32_t HdrGet16(const IndexFile* f, int32_t offset) { return LoadLe16(f->header + offset); }
inline int32_t HdrGet32(const IndexFile* f, int32_t offset) { return LoadLe32(f->header + offset); }
inline void HdrSet16(IndexFile* f, int32_t offset, int32_t v) { StoreLe16(f->header + offset, v); }
inline void HdrSet32(IndexFile* f, int32_t offset, int32_t v) { StoreLe32(f->header + offset, v); }
inline int32_t BtFilePageSize(const IndexCursor* c) { return HdrGet16(c->file, kHdrPageSize); }

// ---------------------------------------------------------------------------
// Page layout, accounting and page-local changes
// ---------------------------------------------------------------------------
int32_t BtUsedBytes(IndexCursor* c, const uint8_t* page);
int32_t BtRangeBytes(const uint8_t* page, int32_t first, int32_t last);
int32_t BtKeyEqualAt(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
int32_t BtEntryFits(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i,
                    int32_t first, int32_t last);
int32_t BtEntryNeedsRoom(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
void BtInitLeaf(uint8_t* page, int32_t prev, int32_t next, int32_t pageSize);
void BtInitInternal(uint8_t* page, int32_t leftmost, int32_t prev, int32_t next, int32_t pageSize);
int32_t BtPutEntry(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i);
void BtRemoveSlot(uint8_t* page, int32_t i);
int32_t BtLeftmostLeaf(IndexCursor* c, int32_t pageNumber, int32_t* leaf);
int32_t BtReadLeftmostChild(IndexCursor* c, int32_t pageNumber, int32_t* value);  // class 25
int32_t BtReadNextPage(IndexCursor* c, int32_t pageNumber, int32_t* value);       // class 40
int32_t BtReadSlotCount(IndexCursor* c, int32_t pageNumber, int32_t* value);      // class 42
int32_t BtSetNextPage(IndexCursor* c, int32_t pageNumber, int32_t value);         // class 33
int32_t BtSetPrevPage(IndexCursor* c, int32_t pageNumber, int32_t value);         // class 34
uint8_t* BtAllocPage(IndexCursor* c, int32_t* pageNumber);
int32_t BtFreePage(IndexCursor* c, int32_t pageNumber, uint8_t* page);

// ---------------------------------------------------------------------------
// Search, positions and cursor movement
// ---------------------------------------------------------------------------
int32_t BtDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB);
int32_t BtCompareEntry(IndexCursor* c, const uint8_t* keyA, int32_t lengthA, int32_t dataA,
                       const uint8_t* keyB, int32_t lengthB, int32_t dataB);
int32_t BtSearchPage(IndexCursor* c, const uint8_t* key, int32_t length, int32_t data,
                     const uint8_t* page, int32_t* index);
int32_t BtChildFor(IndexCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t* index);
int32_t BtSearch(IndexCursor* c, const uint8_t* key, int32_t length, int32_t data,
                 IndexPosition* position, int32_t load);
int32_t BtLoadEntry(const uint8_t* page, IndexPosition* position);
int32_t BtRevalidate(IndexCursor* c, IndexPosition* position);
int32_t BtFirst(IndexCursor* c);
int32_t BtLast(IndexCursor* c);
int32_t BtNext(IndexCursor* c);
int32_t BtPrev(IndexCursor* c);
int32_t BtStep(IndexCursor* c, IndexPosition* position);

// ---------------------------------------------------------------------------
// Insertion, redistribution and split
// ---------------------------------------------------------------------------
int32_t BtKeyLengthOk(int32_t keyLength);
int32_t BtInsertFirst(IndexCursor* c, const IndexEntry* e);
int32_t BtInsert(IndexCursor* c, const IndexEntry* e);
int32_t BtFindDuplicate(IndexCursor* c, const IndexEntry* e, const uint8_t* leaf, int32_t i);
int32_t BtInsertAt(IndexCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t parentPage,
                   int32_t parentIndex);
int32_t BtMakeRoom(IndexCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                   int32_t i, int32_t parentPage, int32_t parentIndex);
int32_t BtAddSeparators(IndexCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                        int32_t parentIndex);
int32_t BtAddSeparator(IndexCursor* c, int32_t pageNumber, uint8_t* page, int32_t child,
                       int32_t parentPage, int32_t parentIndex, int32_t* k);
int32_t BtGrowRoot(IndexCursor* c);
int32_t BtNewRoot(IndexCursor* c, int32_t oldRoot);
int32_t BtShiftRight(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                     int32_t parentPage, int32_t parentIndex);
int32_t BtShiftLeft(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                    int32_t parentPage, int32_t parentIndex);
int32_t BtSplit(IndexCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                int32_t i, int32_t parentPage, int32_t parentIndex);
int32_t BtAddSibling(IndexCursor* c, int32_t pageNumber, uint8_t* page);
int32_t BtMoveTail(IndexCursor* c, int32_t pageNumber, int32_t n);

// ---------------------------------------------------------------------------
// Deletion and rebalancing
// ---------------------------------------------------------------------------
// Moves the cursors of c's file that stand on (key, data) to the next entry.
int32_t BtFixCursors(IndexCursor* c, const uint8_t* key, int32_t length, int32_t data);
int32_t BtDelete(IndexCursor* c, const IndexEntry* e);
int32_t BtDeleteFromLeaf(IndexCursor* c, const IndexEntry* e, int32_t pageNumber,
                         int32_t parentPage, int32_t parentIndex);
int32_t BtRebalance(IndexCursor* c, int32_t parentPage, int32_t parentIndex);
int32_t BtTryMerge(IndexCursor* c, int32_t left, int32_t right);
int32_t BtMergedSize(IndexCursor* c, int32_t left, int32_t right);
int32_t BtMergeIntoLeft(IndexCursor* c, int32_t pageNumber);
int32_t BtDropFreedChildren(IndexCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                            int32_t parentIndex);
int32_t BtCollapseRoot(IndexCursor* c);
// Underflow threshold (3 * P - 48) / 4.
inline int32_t BtUnderflowThreshold(int32_t pageSize) { return (3 * pageSize - 48) / 4; }

#endif  // QMSTORE_BTREE_BTREE_H
