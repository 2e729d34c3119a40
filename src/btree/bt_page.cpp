// Tree page layout, pure arithmetic over one page: the byte accounting that
// tells whether an entry fits, key comparison between slots, page set-up and
// the removal of a slot. Keys are
// packed at the page end in slot order; equal neighbouring keys share one
// copy; the gap between the slot array and the keys is always zero.
#include <cstring>

#include "btree/bt_page.h"

namespace {

int32_t Slots(const uint8_t* page) {
  const int32_t count = PgSlotCount(page);
  return count < 0 ? 0 : count;
}

}  // namespace

int32_t BtUsedBytes(BtCursor* c, const uint8_t* page) {
  // An internal page without a child (slotCount -1) has no slots.
  return kPageHeaderSize + Slots(page) * PgSlotSize(page) +
         (BtFilePageSize(c) - PgKeyAreaStart(page));
}

int32_t BtRangeBytes(const uint8_t* page, int32_t first, int32_t last) {
  if (first < 0) first = 0;
  if (last < first) return 0;
  return SlotKeyOffset(page, last) + SlotKeyLength(page, last) - SlotKeyOffset(page, first) +
         (last - first + 1) * PgSlotSize(page);
}

int32_t BtCanShareKey(const BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  if (i < 0 || i >= PgSlotCount(page)) return 0;
  // Equal keys of different lengths (possible with a caller's compare
  // function) are kept apart, so a shared copy always covers its slots.
  if (SlotKeyLength(page, i) != e->keyLength) return 0;
  return BtKeyEqualsSlot(c, e, page, i) ? 1 : 0;
}

bool BtKeyEqualsSlot(const BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  return BtCompareOf(c)(e->key, e->keyLength, SlotKey(page, i), SlotKeyLength(page, i)) == 0;
}

bool BtSlotsCanShareKey(const BtCursor* c, const uint8_t* pageA, int32_t slotA,
                        const uint8_t* pageB, int32_t slotB) {
  if (SlotKeyLength(pageA, slotA) != SlotKeyLength(pageB, slotB)) return false;
  return BtCompareOf(c)(SlotKey(pageA, slotA), SlotKeyLength(pageA, slotA), SlotKey(pageB, slotB),
                        SlotKeyLength(pageB, slotB)) == 0;
}

int32_t BtEntryFits(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i,
                    int32_t first, int32_t last) {
  const int32_t freeBytes = BtFilePageSize(c) - BtRangeBytes(page, first, last) - kPageHeaderSize;
  const int32_t slotSize = PgSlotSize(page);
  bool shared = false;
  if (first <= last && first <= i && i <= last + 1) {
    shared = (i > first && BtCanShareKey(c, e, page, i - 1) == 1) ||
             (i <= last && BtCanShareKey(c, e, page, i) == 1);
  }
  const int32_t need = shared ? slotSize : slotSize + e->keyLength;
  return freeBytes >= need ? 1 : 0;
}

void BtInitLeaf(uint8_t* page, int32_t prev, int32_t next, int32_t pageSize) {
  // Whatever the page held before goes, so the free gap starts zero.
  std::memset(page + kPageHeaderSize, 0, static_cast<size_t>(pageSize - kPageHeaderSize));
  PgSetLeftmostChild(page, kLeafMarker);
  PgSetPrevPage(page, prev);
  PgSetNextPage(page, next);
  PgSetSlotCount(page, 0);
  PgSetKeyAreaStart(page, pageSize);
}

void BtInitInternal(uint8_t* page, int32_t leftmost, int32_t prev, int32_t next,
                    int32_t pageSize) {
  std::memset(page + kPageHeaderSize, 0, static_cast<size_t>(pageSize - kPageHeaderSize));
  PgSetLeftmostChild(page, leftmost);
  PgSetPrevPage(page, prev);
  PgSetNextPage(page, next);
  PgSetSlotCount(page, kNoChildSlotCount);
  PgSetKeyAreaStart(page, pageSize);
}

void BtRemoveSlot(uint8_t* page, int32_t i) {
  int32_t count = PgSlotCount(page);
  if (!PgIsLeaf(page) && i < 0) {
    if (count == 0) {
      PgSetSlotCount(page, kNoChildSlotCount);
      return;
    }
    if (count < 0) return;
    PgSetLeftmostChild(page, SlotChild(page, 0));
    i = 0;
  }
  if (count < 1 || i < 0 || i >= count) return;

  const int32_t slotSize = PgSlotSize(page);
  const int32_t offset = SlotKeyOffset(page, i);
  const int32_t length = SlotKeyLength(page, i);
  const bool shared =
      (i > 0 && SlotKeyOffset(page, i - 1) == offset && SlotKeyLength(page, i - 1) == length) ||
      (i + 1 < count && SlotKeyOffset(page, i + 1) == offset &&
       SlotKeyLength(page, i + 1) == length);

  uint8_t* at = PgSlot(page, i);
  std::memmove(at, at + slotSize, static_cast<size_t>((count - i - 1) * slotSize));
  std::memset(PgSlot(page, count - 1), 0, static_cast<size_t>(slotSize));
  PgSetSlotCount(page, --count);

  const int32_t keyStart = PgKeyAreaStart(page);
  if (!shared && length > 0 && offset >= keyStart) {
    std::memmove(page + keyStart + length, page + keyStart,
                 static_cast<size_t>(offset - keyStart));
    std::memset(page + keyStart, 0, static_cast<size_t>(length));
    PgSetKeyAreaStart(page, keyStart + length);
    for (int32_t k = 0; k < i; ++k) SlotSetKeyOffset(page, k, SlotKeyOffset(page, k) + length);
  }
}
