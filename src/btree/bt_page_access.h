// Page access of the tree routines: every page the tree reads from a file is
// got here and checked before any routine walks it, and given back here, so
// a damaged file is reported as damage (code 25) instead of sending a routine
// outside its page or around a loop. Also the readers and writers of single
// page fields by page number and the walks to the first leaf under a page.
#ifndef QMSTORE_BTREE_BT_PAGE_ACCESS_H
#define QMSTORE_BTREE_BT_PAGE_ACCESS_H

#include <cstdint>

#include "btree/bt_page.h"
#include "btree/btree.h"

// Checks that a page read from a file can be walked safely: a valid kind
// (leaf, or internal with a child within 1..highest page), links within
// 0..highest page, the slot array inside the page, every slot's child within
// 1..highest page, and the key bytes packed from keyAreaStart to the page end
// in slot order (neighbours with the same offset and length share one copy).
// Returns true when sound. Does not check ordering (the checker does that).
// A free page is not sound here (see BtFreePageSound).
bool BtPageSound(const BtCursor* c, const uint8_t* page);
// A free page that the free chain may hand out: `leftmostChild` 0 and its
// chain link within 0..highest page and not the page itself.
bool BtFreePageSound(const BtCursor* c, const uint8_t* page, int32_t pageNumber);

// What BtGetPageAs accepts.
constexpr int32_t kAcceptTreePage = 1;
constexpr int32_t kAcceptFreePage = 2;
// Gets a page like BtGetPage, accepting the kinds in `accept` (flags above).
// Besides the soundness checks, a page linking to itself is damage.
uint8_t* BtGetPageAs(BtCursor* c, int32_t pageNumber, int32_t errorClass, int32_t accept);

// Gets page `pageNumber` of c's file. A number outside 1..highest allocated,
// or a page that is not sound, gives code 25 (damaged); a failed read code 6.
// The class is the caller's step. Null on failure (nothing stays pinned).
uint8_t* BtGetPage(BtCursor* c, int32_t pageNumber, int32_t errorClass);
// Gives a page back unchanged; code 9 with the class on failure.
int32_t BtReleasePage(BtCursor* c, uint8_t* page, int32_t errorClass);
// Gives a page back changed (marked dirty); code 8 with the class on failure.
int32_t BtReleaseChanged(BtCursor* c, uint8_t* page, int32_t errorClass);

// Gets page `pageNumber`, which may be a live tree page or a free page. A
// number outside 1..highest allocated, or a live page that is not sound,
// gives code 25; a failed read code 6; the class is the caller's. Null on
// failure (nothing stays pinned).
uint8_t* BtGetPageOrFree(BtCursor* c, int32_t pageNumber, int32_t errorClass);

// Reads the `leftmostChild` of a page that may have been freed: -1 leaf,
// 0 free, above 0 internal. 1 or -1 (codes as BtGetPageOrFree).
int32_t BtReadKind(BtCursor* c, int32_t pageNumber, int32_t errorClass, int32_t* kind);

// Gives a page back after a failure without losing the failure's class and
// code (changed: marked dirty). Returns -1.
int32_t BtReleaseAfterFailure(BtCursor* c, uint8_t* page, bool changed);
// Give a page back and keep the step's result: an earlier failure keeps its
// own class and code; a failed release after success makes the result -1.
int32_t BtGiveBack(BtCursor* c, uint8_t* page, int32_t errorClass, int32_t result);
int32_t BtGiveBackChanged(BtCursor* c, uint8_t* page, int32_t errorClass, int32_t result);

// The leftmost leaf under a page, pinned, holding at least one entry (its
// slot 0 is the first entry under the page). Null on failure: the walk's own
// codes, code 25 with errorClass when it runs out of levels or meets a leaf
// without entries, code 6 with errorClass when the leaf cannot be read.
uint8_t* BtGetFirstLeaf(BtCursor* c, int32_t pageNumber, int32_t errorClass);

// The leftmost leaf under a page by its number, and single page fields by
// page number (classes as noted).
int32_t BtLeftmostLeaf(BtCursor* c, int32_t pageNumber, int32_t* leaf);
int32_t BtReadLeftmostChild(BtCursor* c, int32_t pageNumber, int32_t* value);  // class 25
int32_t BtReadNextPage(BtCursor* c, int32_t pageNumber, int32_t* value);       // class 40
int32_t BtReadSlotCount(BtCursor* c, int32_t pageNumber, int32_t* value);      // class 42
int32_t BtSetNextPage(BtCursor* c, int32_t pageNumber, int32_t value);         // class 33
int32_t BtSetPrevPage(BtCursor* c, int32_t pageNumber, int32_t value);         // class 34

#endif  // QMSTORE_BTREE_BT_PAGE_ACCESS_H
