// Helpers shared by the deletion routines (deletion, rebalancing, merging).
// Deletion frees pages and later looks at them again to learn whether they
// were freed, so it needs a page get that also accepts a free page.
#ifndef QMSTORE_BTREE_BT_DELETE_INTERNAL_H
#define QMSTORE_BTREE_BT_DELETE_INTERNAL_H

#include <cstdint>

#include "btree/btree.h"

// Gets page `pageNumber`, which may be a live tree page or a free page. A
// number outside 1..highest allocated, or a live page that is not sound,
// gives code 25; a failed read code 6; the class is the caller's. Null on
// failure (nothing stays pinned).
uint8_t* BtGetPageOrFree(IndexCursor* c, int32_t pageNumber, int32_t errorClass);

// Reads the `leftmostChild` of a page that may have been freed: -1 leaf,
// 0 free, above 0 internal. 1 or -1 (codes as BtGetPageOrFree).
int32_t BtReadKind(IndexCursor* c, int32_t pageNumber, int32_t errorClass, int32_t* kind);

// Moves every slot of page `right` (pinned by the caller as `rightPage`) to
// the end of its left sibling on the level, leaving `right` without slots.
// For internal pages the right page's leftmost child first gets a separator
// in the left page. Refuses (code 25) pages of different kinds or a result
// that would not fit. Class 36. 1 or -1.
int32_t BtMoveAllIntoLeft(IndexCursor* c, int32_t right, uint8_t* rightPage);

// Gives a page back after a failure without losing the failure's class and
// code (changed: marked dirty). Returns -1.
int32_t BtReleaseAfterFailure(IndexCursor* c, uint8_t* page, bool changed);

// True when the keys of two slots are equal by c's compare function and of
// equal length, that is, when one copy of the bytes can serve both slots.
bool BtSlotKeysEqual(const IndexCursor* c, const uint8_t* pageA, int32_t slotA,
                     const uint8_t* pageB, int32_t slotB);

#endif  // QMSTORE_BTREE_BT_DELETE_INTERNAL_H
