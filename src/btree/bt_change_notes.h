// What page access tells the record of the change in progress (bt_change.cpp).
#ifndef QMSTORE_BTREE_BT_CHANGE_NOTES_H
#define QMSTORE_BTREE_BT_CHANGE_NOTES_H

#include <cstdint>

#include "btree/btree.h"

// Page access reports each page it hands out and each page given back
// changed (writtenNow: written to the file at once).
void BtChangeNoteHeld(const BtFile* f, const uint8_t* page, int32_t number);
void BtChangeNoteChanged(const BtFile* f, const uint8_t* page, bool writtenNow);

#endif  // QMSTORE_BTREE_BT_CHANGE_NOTES_H
