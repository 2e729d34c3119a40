// Helpers shared by the deletion routines (deletion, rebalancing, merging).
#ifndef QMSTORE_BTREE_BT_DELETE_INTERNAL_H
#define QMSTORE_BTREE_BT_DELETE_INTERNAL_H

#include <cstdint>

#include "btree/bt_levels.h"
#include "btree/bt_page_access.h"
#include "btree/btree.h"

// Moves every slot of page `right` (pinned by the caller as `rightPage`) to
// the end of its left sibling on the level, leaving `right` without slots.
// For internal pages the right page's leftmost child first gets a separator
// in the left page. Refuses (code 25) pages of different kinds or a result
// that would not fit. Class 36. 1 or -1.
int32_t BtMoveAllIntoLeft(BtCursor* c, int32_t right, uint8_t* rightPage);

// The deletion's levels: removal from a leaf, rebalancing, merging, and the
// root's collapse.
int32_t BtDeleteFromLeaf(BtCursor* c, const IndexEntry* e, int32_t pageNumber,
                         int32_t parentPage, int32_t parentIndex);
int32_t BtRebalance(BtCursor* c, int32_t parentPage, int32_t parentIndex);
int32_t BtTryMerge(BtCursor* c, int32_t left, int32_t right);
int32_t BtMergedSize(BtCursor* c, int32_t left, int32_t right);
int32_t BtMergeIntoLeft(BtCursor* c, int32_t pageNumber);
int32_t BtDropFreedChildren(BtCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                            int32_t parentIndex);
int32_t BtCollapseRoot(BtCursor* c);
// Underflow threshold (3 * P - 48) / 4.
inline int32_t BtUnderflowThreshold(int32_t pageSize) { return (3 * pageSize - 48) / 4; }

#endif  // QMSTORE_BTREE_BT_DELETE_INTERNAL_H
