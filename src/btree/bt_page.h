// Page field access and checked page get/release for the tree routines.
#ifndef QMSTORE_BTREE_BT_PAGE_H
#define QMSTORE_BTREE_BT_PAGE_H

#include <cstdint>

#include "btree/btree.h"

inline int32_t PgLeftmostChild(const uint8_t* p) { return LoadLe32(p + kPgLeftmostChild); }
inline int32_t PgPrevPage(const uint8_t* p) { return LoadLe32(p + kPgPrevPage); }
inline int32_t PgNextPage(const uint8_t* p) { return LoadLe32(p + kPgNextPage); }
inline int32_t PgSlotCount(const uint8_t* p) { return LoadLe16(p + kPgSlotCount); }
inline int32_t PgKeyAreaStart(const uint8_t* p) {
  return static_cast<uint16_t>(LoadLe16(p + kPgKeyAreaStart));
}
inline void PgSetLeftmostChild(uint8_t* p, int32_t v) { StoreLe32(p + kPgLeftmostChild, v); }
inline void PgSetPrevPage(uint8_t* p, int32_t v) { StoreLe32(p + kPgPrevPage, v); }
inline void PgSetNextPage(uint8_t* p, int32_t v) { StoreLe32(p + kPgNextPage, v); }
inline void PgSetSlotCount(uint8_t* p, int32_t v) { StoreLe16(p + kPgSlotCount, v); }
inline void PgSetKeyAreaStart(uint8_t* p, int32_t v) { StoreLe16(p + kPgKeyAreaStart, v); }

inline bool PgIsLeaf(const uint8_t* p) { return PgLeftmostChild(p) == kLeafMarker; }
inline bool PgIsFree(const uint8_t* p) { return PgLeftmostChild(p) == kFreeMarker; }
inline int32_t PgSlotSize(const uint8_t* p) {
  return PgIsLeaf(p) ? kLeafSlotSize : kInternalSlotSize;
}
inline uint8_t* PgSlot(uint8_t* p, int32_t i) { return p + kPageHeaderSize + i * PgSlotSize(p); }
inline const uint8_t* PgSlot(const uint8_t* p, int32_t i) {
  return p + kPageHeaderSize + i * PgSlotSize(p);
}
inline int32_t SlotKeyOffset(const uint8_t* p, int32_t i) {
  return static_cast<uint16_t>(LoadLe16(PgSlot(p, i) + kSlotKeyOffset));
}
inline int32_t SlotKeyLength(const uint8_t* p, int32_t i) {
  return LoadLe16(PgSlot(p, i) + kSlotKeyLength);
}
inline int32_t SlotData(const uint8_t* p, int32_t i) { return LoadLe32(PgSlot(p, i) + kSlotData); }
inline int32_t SlotChild(const uint8_t* p, int32_t i) {
  return LoadLe32(PgSlot(p, i) + kSlotChild);
}
inline const uint8_t* SlotKey(const uint8_t* p, int32_t i) { return p + SlotKeyOffset(p, i); }
inline void SlotSetKeyOffset(uint8_t* p, int32_t i, int32_t v) {
  StoreLe16(PgSlot(p, i) + kSlotKeyOffset, v);
}
inline void SlotSetKeyLength(uint8_t* p, int32_t i, int32_t v) {
  StoreLe16(PgSlot(p, i) + kSlotKeyLength, v);
}
inline void SlotSetData(uint8_t* p, int32_t i, int32_t v) { StoreLe32(PgSlot(p, i) + kSlotData, v); }
inline void SlotSetChild(uint8_t* p, int32_t i, int32_t v) {
  StoreLe32(PgSlot(p, i) + kSlotChild, v);
}
// Child reached through separator index i; -1 stands for `leftmostChild`.
inline int32_t PgChildAt(const uint8_t* p, int32_t i) {
  return i < 0 ? PgLeftmostChild(p) : SlotChild(p, i);
}

// Checks that a page read from a file can be walked safely: a valid kind
// (leaf, or internal with a child within 1..highest page), links within
// 0..highest page, the slot array inside the page, every slot's child within
// 1..highest page, and the key bytes packed from keyAreaStart to the page end
// in slot order (neighbours with the same offset and length share one copy).
// Returns true when sound. Does not check ordering (the checker does that).
// A free page is not sound here (see BtFreePageSound).
bool BtPageSound(const IndexCursor* c, const uint8_t* page);
// A free page that the free chain may hand out: `leftmostChild` 0 and its
// chain link within 0..highest page and not the page itself.
bool BtFreePageSound(const IndexCursor* c, const uint8_t* page, int32_t pageNumber);

// What BtGetPageAs accepts.
constexpr int32_t kAcceptTreePage = 1;
constexpr int32_t kAcceptFreePage = 2;
// Gets a page like BtGetPage, accepting the kinds in `accept` (flags above).
// Besides the soundness checks, a page linking to itself is damage.
uint8_t* BtGetPageAs(IndexCursor* c, int32_t pageNumber, int32_t errorClass, int32_t accept);

// Gets page `pageNumber` of c's file. A number outside 1..highest allocated,
// or a page that is not sound, gives code 25 (damaged); a failed read code 6.
// The class is the caller's step. Null on failure (nothing stays pinned).
uint8_t* BtGetPage(IndexCursor* c, int32_t pageNumber, int32_t errorClass);
// Gives a page back unchanged; code 9 with the class on failure.
int32_t BtReleasePage(IndexCursor* c, uint8_t* page, int32_t errorClass);
// Gives a page back changed (marked dirty); code 8 with the class on failure.
int32_t BtReleaseChanged(IndexCursor* c, uint8_t* page, int32_t errorClass);

#endif  // QMSTORE_BTREE_BT_PAGE_H
