// Field access of tree pages, the helpers over one pinned page and the
// page-local changes (layout, accounting, putting and removing slots). The
// page get and release helpers are in bt_page_access.h.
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

// True when e's key and slot i's key are equal by c's compare function,
// whatever their stored lengths (data not compared).
bool BtKeyEqualsSlot(const BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
// True when the keys of two slots are equal by c's compare function and of
// equal length, that is, when one copy of the bytes can serve both slots.
bool BtSlotsCanShareKey(const BtCursor* c, const uint8_t* pageA, int32_t slotA,
                        const uint8_t* pageB, int32_t slotB);

// The file page size of a cursor's file.
inline int32_t BtFilePageSize(const BtCursor* c) { return HdrGet16(c->file, kHdrPageSize); }
// Sets a 16-bit header field (only the tree does: the height).
inline void HdrSet16(BtFile* f, int32_t offset, int32_t v) { StoreLe16(f->header + offset, v); }

// Page layout, accounting and page-local changes.
int32_t BtUsedBytes(BtCursor* c, const uint8_t* page);
int32_t BtRangeBytes(const uint8_t* page, int32_t first, int32_t last);
// 1 when e's key and slot i's key are equal by c's compare function and of
// equal length, so that one stored copy can serve both slots; else 0.
int32_t BtCanShareKey(const BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
int32_t BtEntryFits(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i,
                    int32_t first, int32_t last);
int32_t BtEntryNeedsRoom(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i);
void BtInitLeaf(uint8_t* page, int32_t prev, int32_t next, int32_t pageSize);
void BtInitInternal(uint8_t* page, int32_t leftmost, int32_t prev, int32_t next, int32_t pageSize);
int32_t BtPutEntry(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i);
void BtRemoveSlot(uint8_t* page, int32_t i);

#endif  // QMSTORE_BTREE_BT_PAGE_H
