// Tree page layout: the byte accounting that tells whether an entry fits,
// page set-up, and the page-local changes that put and remove slots. Keys are
// packed at the page end in slot order; equal neighbouring keys share one
// copy; the gap between the slot array and the keys is always zero.
#include <cstring>

#include "btree/bt_page.h"

namespace {

int32_t Slots(const uint8_t* page) {
  const int32_t count = PgSlotCount(page);
  return count < 0 ? 0 : count;
}

// A new key may share slot i's copy only when the compare function finds the
// keys equal and the stored copy has the same length: a shorter copy could
// not hold the new key's bytes.
bool SharesWith(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  return BtKeyEqualAt(c, e, page, i) == 1;
}

// Leftmost leaf under `pageNumber`, with a damage report when the walk runs
// out of levels (BtLeftmostLeaf itself stays quiet then).
int32_t LeftmostLeafOrDamage(IndexCursor* c, int32_t pageNumber, int32_t errorClass,
                             int32_t* leaf) {
  idxErrorCode = kErrNone;
  if (BtLeftmostLeaf(c, pageNumber, leaf) == kOk) return kOk;
  if (idxErrorCode == kErrNone) return BtFail(errorClass, kErrDamaged);
  return kFail;
}

// Gets the leftmost leaf under `pageNumber` for its first entry, which becomes
// a separator. A leaf without entries cannot give one: damage.
uint8_t* FirstLeafWithEntry(IndexCursor* c, int32_t pageNumber, int32_t errorClass) {
  int32_t leaf = 0;
  if (LeftmostLeafOrDamage(c, pageNumber, errorClass, &leaf) != kOk) return nullptr;
  uint8_t* page = BtGetPage(c, leaf, errorClass);
  if (page == nullptr) return nullptr;
  if (!PgIsLeaf(page) || PgSlotCount(page) < 1) {
    BtReleasePage(c, page, errorClass);
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  return page;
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

int32_t BtUsedBytes(IndexCursor* c, const uint8_t* page) {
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

int32_t BtKeyEqualAt(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  if (i < 0 || i >= PgSlotCount(page)) return 0;
  // Equal keys of different lengths (possible with a caller's compare
  // function) are kept apart, so a shared copy always covers its slots.
  if (SlotKeyLength(page, i) != e->keyLength) return 0;
  CompareFn compare = c->compare != nullptr ? c->compare : BtDefaultCompare;
  return compare(e->key, e->keyLength, SlotKey(page, i), SlotKeyLength(page, i)) == 0 ? 1 : 0;
}

int32_t BtEntryFits(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i,
                    int32_t first, int32_t last) {
  const int32_t freeBytes = BtFilePageSize(c) - BtRangeBytes(page, first, last) - kPageHeaderSize;
  const int32_t slotSize = PgSlotSize(page);
  bool shared = false;
  if (first <= last && first <= i && i <= last + 1) {
    shared = (i > first && BtKeyEqualAt(c, e, page, i - 1) == 1) ||
             (i <= last && BtKeyEqualAt(c, e, page, i) == 1);
  }
  const int32_t need = shared ? slotSize : slotSize + e->keyLength;
  return freeBytes >= need ? 1 : 0;
}

int32_t BtEntryNeedsRoom(IndexCursor* c, const IndexEntry* e, const uint8_t* page, int32_t i) {
  const int32_t count = PgSlotCount(page);
  if (PgIsLeaf(page) ? count == 0 : count == kNoChildSlotCount) return 0;
  if (!PgIsLeaf(page) && i < 0) {
    // The entry's child becomes the leftmost child; the old leftmost child
    // needs a separator at slot 0 instead.
    uint8_t* leaf = FirstLeafWithEntry(c, PgLeftmostChild(page), kClsBtInsert);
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

int32_t BtPutEntry(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i) {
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
    leaf = FirstLeafWithEntry(c, PgLeftmostChild(page), kClsBtInsert);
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
