// Helpers shared by the deletion routines (deletion, rebalancing, merging).
#ifndef QMSTORE_BTREE_BT_DELETE_INTERNAL_H
#define QMSTORE_BTREE_BT_DELETE_INTERNAL_H

#include <cstdint>

#include "btree/bt_page_access.h"
#include "btree/btree.h"

// Moves every slot of page `right` (pinned by the caller as `rightPage`) to
// the end of its left sibling on the level, leaving `right` without slots.
// For internal pages the right page's leftmost child first gets a separator
// in the left page. Refuses (code 25) pages of different kinds or a result
// that would not fit. Class 36. 1 or -1.
int32_t BtMoveAllIntoLeft(IndexCursor* c, int32_t right, uint8_t* rightPage);

#endif  // QMSTORE_BTREE_BT_DELETE_INTERNAL_H
