// B-tree of a keyed file: the tree routines the index file manager calls,
// over the records, results and layout of the headers included here.
#ifndef QMSTORE_BTREE_BTREE_H
#define QMSTORE_BTREE_BTREE_H

#include <cstdint>

#include "btree/bt_format.h"
#include "btree/bt_records.h"
#include "btree/bt_status.h"
#include "storage/storage.h"

constexpr int32_t kKeyBufferSlack = 16;    // key buffers grow with this slack

// Level results of insertion and deletion.
constexpr int32_t kLevelDone = 1;
constexpr int32_t kLevelSplit = 3;
constexpr int32_t kLevelFreed = 4;
constexpr int32_t kLevelShifted = 5;
constexpr int32_t kLevelShiftedPlaced = 6;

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
// 1 when e's key and slot i's key are equal by c's compare function and of
// equal length, so that one stored copy can serve both slots; else 0.
int32_t BtCanShareKey(const IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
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

// ---------------------------------------------------------------------------
// Replacement within one leaf
// ---------------------------------------------------------------------------
// Outcomes of BtReplaceInLeaf besides 1 (replaced in place) and -1.
constexpr int32_t kReplaceSame = 2;       // replaced by itself: cursors moved, nothing written
constexpr int32_t kReplaceOtherLeaf = 3;  // the two belong in different leaves; nothing done
constexpr int32_t kReplaceNoRoom = 4;     // old entry removed, the new one left to insertion
// Replaces entry old by entry new where both belong in one leaf: checks that
// old is there (26, class 21) and new is not (23, class 22) and that new
// breaks no duplicate rule (22, class 22), moves the cursors off old, removes
// it and puts new in its place, adjusting the key count. A put that fails
// puts old back. *changed tells whether anything (a cursor, a page, the key
// count) was changed, so the caller knows whether there is a change to
// commit.
int32_t BtReplaceInLeaf(IndexCursor* c, const IndexEntry* oldEntry, const IndexEntry* newEntry,
                        int32_t* changed);

// ---------------------------------------------------------------------------
// The change in progress (bt_change.cpp)
// ---------------------------------------------------------------------------
// Starts recording the pages of f that the tree gets and marks changed, with
// a copy of each as the change first found it and whether its frame was then
// marked changed.
void BtChangeBegin(const IndexFile* f);
// Stops recording (the copies' memory is kept for the next change).
void BtChangeEnd();
// Stops recording and gives the copies' memory back (at the engine's stop).
void BtChangeRelease();
// The highest page number when recording began.
int32_t BtChangeHighestAtBegin();
// Page access reports each page it hands out and each page given back
// changed (writtenNow: written to the file at once).
void BtChangeNoteHeld(const IndexFile* f, const uint8_t* page, int32_t number);
void BtChangeNoteChanged(const IndexFile* f, const uint8_t* page, bool writtenNow);
// True while recording f when the record knows every page the change got and
// changed (it did not run out of room), so that the change can be undone.
bool BtChangeUndoable(const IndexFile* f);
// Gives every page the change got the bytes it found back. Those whose
// changed version reached the file (written out meanwhile to make room, or
// at once, and with commitTried every page it changed: a commit tried to
// write them all) are written back; pages appended by the change go back to
// zeros. Each frame still holding such a page takes the copy and the changed
// mark it had; a page whose write back failed is put in the cache marked
// changed instead, and *allInFile becomes false. *written counts the pages
// written. 1, or -1 when some page could be put back neither way.
int32_t BtChangeRestorePages(const IndexFile* f, bool commitTried, int32_t* written,
                             bool* allInFile);
// Puts pages first..last, appended by a change that was undone (zero pages
// in the file, within the highest page), on the free chain. 1 or -1.
int32_t BtFreeAppendedPages(IndexCursor* c, int32_t first, int32_t last);

#endif  // QMSTORE_BTREE_BTREE_H
