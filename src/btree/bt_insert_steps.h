// Steps shared by the insertion routines (descent and put, moves into
// siblings, splits, separators above): small helpers over pinned pages.
#ifndef QMSTORE_BTREE_BT_INSERT_STEPS_H
#define QMSTORE_BTREE_BT_INSERT_STEPS_H

#include <cstdint>

#include "btree/bt_levels.h"
#include "btree/bt_page_access.h"
#include "btree/btree.h"

// Deepest tree the insertion descends or grows; a header claiming more is
// damage. Far above any real file: every level at least doubles the pages.
constexpr int32_t kMaxTreeHeight = 32;

// Pages after a page on its level that are looked at for the page that now
// holds a child after a separator insertion moved slots or split pages.
constexpr int32_t kHolderSearchPages = 4;

// Result of BtInsertionIndex when the entry is already on the page.
constexpr int32_t kEntryOnPage = 2;

// A level result that asks the level above for separators.
inline bool BtLevelReported(int32_t r) {
  return r == kLevelSplit || r == kLevelShifted || r == kLevelShiftedPlaced;
}

// Slot j of a page as an entry descriptor (with its child on an internal
// page). The key points into the page, which must stay pinned while it is used.
inline IndexEntry BtSlotEntry(const uint8_t* page, int32_t j, int16_t allowDuplicates) {
  IndexEntry t;
  t.key = SlotKey(page, j);
  t.keyLength = static_cast<int16_t>(SlotKeyLength(page, j));
  t.data = SlotData(page, j);
  t.allowDuplicates = allowDuplicates;
  t.child = PgIsLeaf(page) ? 0 : SlotChild(page, j);
  return t;
}

// True when `child` is one of the children of an internal page.
bool BtPageHasChild(const uint8_t* page, int32_t child);

// Where insertion puts e on a page: the page search, and on an internal page
// whether e's child comes before the leftmost child (index -1). 1 with the
// index, kEntryOnPage when the entry is already there, -1 on failure.
int32_t BtInsertionIndex(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t* index);

// The page among `pageNumber` and the few pages after it on its level whose
// children include `child`; 0 when none of them does. 1 or -1.
int32_t BtPageHolding(BtCursor* c, int32_t pageNumber, int32_t child, int32_t* holder);

// The insertion's levels: descent and put, moves into siblings, splits and
// the separators they give the level above.
int32_t BtFindDuplicate(BtCursor* c, const IndexEntry* e, const uint8_t* leaf, int32_t i);
int32_t BtInsertAt(BtCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t parentPage,
                   int32_t parentIndex);
int32_t BtMakeRoom(BtCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                   int32_t i, int32_t parentPage, int32_t parentIndex);
int32_t BtAddSeparators(BtCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                        int32_t parentIndex);
int32_t BtAddSeparator(BtCursor* c, int32_t pageNumber, uint8_t* page, int32_t child,
                       int32_t parentPage, int32_t parentIndex, int32_t* k);
int32_t BtGrowRoot(BtCursor* c);
int32_t BtNewRoot(BtCursor* c, int32_t oldRoot);
int32_t BtShiftRight(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                     int32_t parentPage, int32_t parentIndex);
int32_t BtShiftLeft(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                    int32_t parentPage, int32_t parentIndex);
int32_t BtSplit(BtCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                int32_t i, int32_t parentPage, int32_t parentIndex);
int32_t BtAddSibling(BtCursor* c, int32_t pageNumber, uint8_t* page);
int32_t BtMoveTail(BtCursor* c, int32_t pageNumber, int32_t n);

#endif  // QMSTORE_BTREE_BT_INSERT_STEPS_H
