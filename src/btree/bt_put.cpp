// Putting an entry into a page: the room check and the put. Both may look at
// the first leaf under an internal page's leftmost child, whose first entry
// becomes a separator when a new leftmost child comes in.
#include <cstring>

#include "btree/bt_page_access.h"

namespace {

int32_t Slots(const uint8_t* page) {
  const int32_t count = PgSlotCount(page);
  return count < 0 ? 0 : count;
}

// A new key may share slot i's copy only when the compare function finds the
// keys equal and the stored copy has the same length: a shorter copy could
// not hold the new key's bytes.
bool SharesWith(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  return BtCanShareKey(c, e, page, i) == 1;
}

// Opens a gap for one slot at index i and writes it.
void InsertSlot(uint8_t* page, int32_t i, int32_t keyOffset, const IndexEntry* e) {
  const int32_t size = PgSlotSize(page);
  const int32_t count = Slots(page);
  uint8_t* at = PgSlot(page, i);
  std::memmove(at + size, at, static_cast<size_t>((count - i) * size));
  PgSetSlotCount(page, count + 1);
  SlotSetKeyOffset(page, i, keyOffset);
  SlotSetKeyLength(page, i, e->keyLength);
  SlotSetData(page, i, e->data);
  if (!PgIsLeaf(page)) SlotSetChild(page, i, e->child);
}

}  // namespace

int32_t BtEntryNeedsRoom(BtCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  const int32_t count = PgSlotCount(page);
  if (PgIsLeaf(page) ? count == 0 : count == kNoChildSlotCount) return 0;
  if (!PgIsLeaf(page) && i < 0) {
    // The entry's child becomes the leftmost child; the old leftmost child
    // needs a separator at slot 0 instead.
    uint8_t* leaf = BtGetFirstLeaf(c, PgLeftmostChild(page), kClsBtInsert);
    if (leaf == nullptr) return kFail;
    IndexEntry separator = *e;
    separator.key = SlotKey(leaf, 0);
    separator.keyLength = static_cast<int16_t>(SlotKeyLength(leaf, 0));
    separator.data = SlotData(leaf, 0);
    const int32_t fits = BtEntryFits(c, &separator, page, 0, 0, count - 1);
    if (BtReleasePage(c, leaf, kClsBtInsert) != kOk) return kFail;
    return fits == 1 ? 0 : 1;
  }
  return BtEntryFits(c, e, page, i, 0, count - 1) == 1 ? 0 : 1;
}

int32_t BtPutEntry(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i) {
  const int32_t pageSize = BtFilePageSize(c);
  uint8_t* leaf = nullptr;
  IndexEntry separator;
  int32_t newLeftmost = 0;  // set when the entry's child replaces the leftmost child
  if (!PgIsLeaf(page) && i < 0) {
    if (PgSlotCount(page) == kNoChildSlotCount) {
      PgSetSlotCount(page, 0);
      PgSetLeftmostChild(page, e->child);
      return kOk;
    }
    // The old leftmost child gets a separator made from the first entry
    // under it; its key bytes are used in place while the leaf stays pinned.
    leaf = BtGetFirstLeaf(c, PgLeftmostChild(page), kClsBtInsert);
    if (leaf == nullptr) return kFail;
    separator.key = SlotKey(leaf, 0);
    separator.keyLength = static_cast<int16_t>(SlotKeyLength(leaf, 0));
    separator.data = SlotData(leaf, 0);
    separator.allowDuplicates = e->allowDuplicates;
    separator.child = PgLeftmostChild(page);
    newLeftmost = e->child;
    e = &separator;
    i = 0;
  }

  int32_t result = kOk;
  const int32_t count = Slots(page);
  const int32_t slotSize = PgSlotSize(page);
  const int32_t keyStart = PgKeyAreaStart(page);
  const int32_t slotEnd = kPageHeaderSize + (count + 1) * slotSize;
  if (i < 0 || i > count || e->keyLength < 0) {
    result = BtFail(kClsBtInsert, kErrDamaged);
  } else if (SharesWith(c, e, page, i) || (i > 0 && SharesWith(c, e, page, i - 1))) {
    // The key is already on the page next to the new slot: only a slot is added.
    const int32_t keyOffset = SlotKeyOffset(page, SharesWith(c, e, page, i) ? i : i - 1);
    if (slotEnd > keyStart) {
      result = BtFail(kClsBtInsert, kErrDamaged);
    } else {
      InsertSlot(page, i, keyOffset, e);
    }
  } else {
    const int32_t length = e->keyLength;
    // The new key goes directly below the key of the slot that will follow it.
    const int32_t below = i == count ? pageSize : SlotKeyOffset(page, i);
    const int32_t keyOffset = below - length;
    // Slots before i must not share the copy that now follows the new key
    // (only possible when equal keys differ in length); and the page must
    // have room. Either failing means the caller's room check was wrong.
    const bool splitsSharedRun = i > 0 && i < count && SlotKeyOffset(page, i - 1) == below;
    if (splitsSharedRun || slotEnd > keyStart - length) {
      result = BtFail(kClsBtInsert, kErrDamaged);
    } else {
      InsertSlot(page, i, keyOffset, e);
      std::memmove(page + keyStart - length, page + keyStart,
                   static_cast<size_t>(below - keyStart));
      std::memcpy(page + keyOffset, e->key, static_cast<size_t>(length));
      PgSetKeyAreaStart(page, keyStart - length);
      for (int32_t k = 0; k < i; ++k) SlotSetKeyOffset(page, k, SlotKeyOffset(page, k) - length);
    }
  }
  if (leaf != nullptr) {
    if (result == kOk) PgSetLeftmostChild(page, newLeftmost);
    if (BtReleasePage(c, leaf, kClsBtInsert) != kOk) result = kFail;
  }
  return result;
}

