// Page allocation of the tree: new pages from the free chain or the end of
// the file, and freed pages back onto the chain.
#ifndef QMSTORE_BTREE_BT_ALLOC_H
#define QMSTORE_BTREE_BT_ALLOC_H

#include <cstdint>

#include "btree/btree.h"

uint8_t* BtAllocPage(BtCursor* c, int32_t* pageNumber);
int32_t BtFreePage(BtCursor* c, int32_t pageNumber, uint8_t* page);

#endif  // QMSTORE_BTREE_BT_ALLOC_H
