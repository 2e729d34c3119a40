// The tree's search steps below BtSearch: entry order, the search of one
// page, the child to descend into, positions loaded from a leaf, and steps
// from a position.
#ifndef QMSTORE_BTREE_BT_SEARCH_H
#define QMSTORE_BTREE_BT_SEARCH_H

#include <cstdint>

#include "btree/btree.h"

constexpr int32_t kKeyBufferSlack = 16;    // key buffers grow with this slack

int32_t BtCompareEntry(BtCursor* c, const uint8_t* keyA, int32_t lengthA, int32_t dataA,
                       const uint8_t* keyB, int32_t lengthB, int32_t dataB);
int32_t BtSearchPage(BtCursor* c, const uint8_t* key, int32_t length, int32_t data,
                     const uint8_t* page, int32_t* index);
int32_t BtChildFor(BtCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t* index);
int32_t BtLoadEntry(const uint8_t* page, IndexPosition* position);
int32_t BtFirst(BtCursor* c);
int32_t BtStep(BtCursor* c, IndexPosition* position);

#endif  // QMSTORE_BTREE_BT_SEARCH_H
