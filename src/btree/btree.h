// B-tree of a keyed file: what the index file manager calls of the tree.
// The records, status codes and on-disk layout it works over come with the
// headers included here, which with this one make the tree's face; the
// tree's own steps are declared in the other headers of this folder, which
// nothing outside the tree (and its tests) includes.
#ifndef QMSTORE_BTREE_BTREE_H
#define QMSTORE_BTREE_BTREE_H

#include <cstdint>

#include "btree/bt_format.h"
#include "btree/bt_records.h"
#include "btree/bt_status.h"
#include "storage/storage.h"

// In-memory header fields of an open file.
inline int32_t HdrGet16(const BtFile* f, int32_t offset) { return LoadLe16(f->header + offset); }
inline int32_t HdrGet32(const BtFile* f, int32_t offset) { return LoadLe32(f->header + offset); }
inline void HdrSet32(BtFile* f, int32_t offset, int32_t v) { StoreLe32(f->header + offset, v); }

// ---------------------------------------------------------------------------
// Search and cursor movement
// ---------------------------------------------------------------------------
int32_t BtSearch(BtCursor* c, const uint8_t* key, int32_t length, int32_t data,
                 IndexPosition* position, int32_t load);
int32_t BtRevalidate(BtCursor* c, IndexPosition* position);
int32_t BtLast(BtCursor* c);
int32_t BtNext(BtCursor* c);
int32_t BtPrev(BtCursor* c);

// ---------------------------------------------------------------------------
// Insertion and deletion
// ---------------------------------------------------------------------------
int32_t BtInsertFirst(BtCursor* c, const IndexEntry* e);
int32_t BtInsert(BtCursor* c, const IndexEntry* e);
// Moves the cursors of c's file that stand on (key, data) to the next entry.
int32_t BtFixCursors(BtCursor* c, const uint8_t* key, int32_t length, int32_t data);
int32_t BtDelete(BtCursor* c, const IndexEntry* e);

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
int32_t BtReplaceInLeaf(BtCursor* c, const IndexEntry* oldEntry, const IndexEntry* newEntry,
                        int32_t* changed);

// ---------------------------------------------------------------------------
// The change in progress (bt_change.cpp)
// ---------------------------------------------------------------------------
// Starts recording the pages of f that the tree gets and marks changed, with
// a copy of each as the change first found it and whether its frame was then
// marked changed.
void BtChangeBegin(const BtFile* f);
// Stops recording (the copies' memory is kept for the next change).
void BtChangeEnd();
// Stops recording and gives the copies' memory back (at the engine's stop).
void BtChangeRelease();
// The highest page number when recording began.
int32_t BtChangeHighestAtBegin();
// True while recording f when the record knows every page the change got and
// changed (it did not run out of room), so that the change can be undone.
bool BtChangeUndoable(const BtFile* f);
// Gives every page the change got the bytes it found back. Those whose
// changed version reached the file (written out meanwhile to make room, or
// at once, and with commitTried every page it changed: a commit tried to
// write them all) are written back; pages appended by the change go back to
// zeros. Each frame still holding such a page takes the copy and the changed
// mark it had; a page whose write back failed is put in the cache marked
// changed instead, and *allInFile becomes false. *written counts the pages
// written. 1, or -1 when some page could be put back neither way.
int32_t BtChangeRestorePages(const BtFile* f, bool commitTried, int32_t* written,
                             bool* allInFile);
// Puts pages first..last, appended by a change that was undone (zero pages
// in the file, within the highest page), on the free chain. 1 or -1.
int32_t BtFreeAppendedPages(BtCursor* c, int32_t first, int32_t last);

#endif  // QMSTORE_BTREE_BTREE_H
