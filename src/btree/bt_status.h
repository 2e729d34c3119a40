// Results, error codes and error classes of the keyed-file layers, and the
// module-wide error registers both the tree and the index file manager
// report into.
#ifndef QMSTORE_BTREE_BT_STATUS_H
#define QMSTORE_BTREE_BT_STATUS_H

#include <cstdint>

#include "storage/error_registers.h"
#include "storage/results.h"

// ---------------------------------------------------------------------------
// Positions (besides the results kOk ... kLockConflict)
// ---------------------------------------------------------------------------
constexpr int32_t kNeverPositioned = -1;  // second position's initial state
constexpr int32_t kOnEntry = 1;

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
// Error registers, module-wide: the class and code of the last failure, the
// keyed-file group of the registers (error_registers.h)
// ---------------------------------------------------------------------------
inline int32_t& idxErrorClass = errorRegisters.index.errorClass;
inline uint32_t& idxErrorCode = errorRegisters.index.errorCode;

// Records class and code; returns -1 so failures read `return BtFail(...)`.
inline int32_t BtFail(int32_t errorClass, uint32_t errorCode) {
  idxErrorClass = errorClass;
  idxErrorCode = errorCode;
  return kFail;
}

#endif  // QMSTORE_BTREE_BT_STATUS_H
