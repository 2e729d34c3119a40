// Merging a page into its left sibling after deletion: the size test, the
// move of all slots with their key bytes, and freeing the emptied page.
#include <cstring>

#include "btree/bt_alloc.h"
#include "btree/bt_delete_internal.h"
#include "btree/bt_page_access.h"

namespace {

// Bytes the slots of a page take with their keys.
int32_t Content(const uint8_t* page) {
  const int32_t n = PgSlotCount(page);
  return n > 0 ? BtRangeBytes(page, 0, n - 1) : 0;
}

// Merges `right` into its left sibling and frees it. With `expectedLeft`
// above 0, a right page whose level link does not lead back to it is damage.
int32_t MergeInto(BtCursor* c, int32_t expectedLeft, int32_t right) {
  uint8_t* page = BtGetPage(c, right, kClsBtMergeIntoLeft);
  if (page == nullptr) return kFail;
  if (expectedLeft > 0 && PgPrevPage(page) != expectedLeft) {
    BtFail(kClsBtMergeIntoLeft, kErrDamaged);
    return BtReleaseAfterFailure(c, page, false);
  }
  if (BtMoveAllIntoLeft(c, right, page) == kFail) {
    // The page is only emptied once everything moved, so it is unchanged.
    return BtReleaseAfterFailure(c, page, PgSlotCount(page) == 0);
  }
  // Its slots now live in the left page: keep the emptied page in any case.
  if (BtFreePage(c, right, page) == kFail) return BtReleaseAfterFailure(c, page, true);
  return BtReleaseChanged(c, page, kClsBtMergeIntoLeft) == kFail ? kFail : kOk;
}

}  // namespace

int32_t BtMergedSize(BtCursor* c, int32_t left, int32_t right) {
  uint8_t* l = BtGetPage(c, left, kClsBtMergedSize);
  if (l == nullptr) return kFail;
  uint8_t* r = BtGetPage(c, right, kClsBtMergedSize);
  if (r == nullptr) return BtReleaseAfterFailure(c, l, false);
  int32_t result = kFail;
  const int32_t nl = PgSlotCount(l);
  const int32_t nr = PgSlotCount(r);
  if (PgIsLeaf(l) != PgIsLeaf(r) || PgPrevPage(r) != left) {
    BtFail(kClsBtMergedSize, kErrDamaged);
  } else if (PgIsLeaf(l)) {
    // Right's first key shares left's last copy when they are equal.
    int32_t adjustment = 0;
    if (nl > 0 && nr > 0 && BtSlotsCanShareKey(c, l, nl - 1, r, 0)) {
      adjustment = -SlotKeyLength(r, 0);
    }
    result = Content(l) + Content(r) + adjustment + kPageHeaderSize;
  } else {
    // Right's leftmost child comes over with a separator x, which can share
    // left's last key and be shared by right's first key.
    uint8_t* leaf = BtGetFirstLeaf(c, PgLeftmostChild(r), kClsBtMergedSize);
    if (leaf != nullptr) {
      const int32_t xLength = SlotKeyLength(leaf, 0);
      const bool d = nl > 0 && BtSlotsCanShareKey(c, l, nl - 1, leaf, 0);
      const bool e = nr > 0 && BtSlotsCanShareKey(c, r, 0, leaf, 0);
      int32_t adjustment = kInternalSlotSize;
      if (!d && !e) adjustment += xLength;
      if (d && e) adjustment -= xLength;
      result = Content(l) + Content(r) + adjustment + kPageHeaderSize;
      if (BtReleasePage(c, leaf, kClsBtMergedSize) == kFail) result = kFail;
    }
  }
  if (result == kFail) {
    BtReleaseAfterFailure(c, r, false);
    return BtReleaseAfterFailure(c, l, false);
  }
  if (BtReleasePage(c, r, kClsBtMergedSize) == kFail) {
    return BtReleaseAfterFailure(c, l, false);
  }
  return BtReleasePage(c, l, kClsBtMergedSize) == kFail ? kFail : result;
}

int32_t BtTryMerge(BtCursor* c, int32_t left, int32_t right) {
  int32_t leftKind = 0;
  int32_t leftSlots = 0;
  if (BtReadLeftmostChild(c, left, &leftKind) == kFail) return kFail;
  if (BtReadSlotCount(c, left, &leftSlots) == kFail) return kFail;
  bool merge = false;
  if (leftKind > 0 && leftSlots == 0) {
    // Two internal pages with a single child each always merge.
    int32_t rightSlots = 0;
    if (BtReadSlotCount(c, right, &rightSlots) == kFail) return kFail;
    merge = rightSlots == 0;
  }
  if (!merge) {
    const int32_t size = BtMergedSize(c, left, right);
    if (size == kFail) return kFail;
    if (size >= BtUnderflowThreshold(BtFilePageSize(c))) return kLevelDone;
  }
  return MergeInto(c, left, right) == kFail ? kFail : kLevelFreed;
}

int32_t BtMergeIntoLeft(BtCursor* c, int32_t pageNumber) { return MergeInto(c, 0, pageNumber); }

int32_t BtMoveAllIntoLeft(BtCursor* c, int32_t right, uint8_t* r) {
  const int32_t pageSize = BtFilePageSize(c);
  const int32_t leftNumber = PgPrevPage(r);
  if (leftNumber == 0 || leftNumber == right) return BtFail(kClsBtMoveAll, kErrDamaged);
  uint8_t* l = BtGetPage(c, leftNumber, kClsBtMoveAll);
  if (l == nullptr) return kFail;
  const bool internal = !PgIsLeaf(l);
  const int32_t nl = PgSlotCount(l);
  const int32_t nr = PgSlotCount(r);
  if (PgIsLeaf(r) == internal || nl < 0 || nr < 0) {
    BtFail(kClsBtMoveAll, kErrDamaged);
    return BtReleaseAfterFailure(c, l, false);
  }
  const int32_t slotSize = PgSlotSize(l);

  // The separator for right's leftmost child goes first; it becomes the last
  // key that right's first key may share.
  uint8_t* leaf = nullptr;
  int32_t separatorBytes = 0;
  const uint8_t* lastPage = nl > 0 ? l : nullptr;
  int32_t lastSlot = nl - 1;
  if (internal) {
    leaf = BtGetFirstLeaf(c, PgLeftmostChild(r), kClsBtMoveAll);
    if (leaf == nullptr) return BtReleaseAfterFailure(c, l, false);
    const bool shares = nl > 0 && BtSlotsCanShareKey(c, l, nl - 1, leaf, 0);
    separatorBytes = slotSize + (shares ? 0 : SlotKeyLength(leaf, 0));
    lastPage = leaf;
    lastSlot = 0;
  }

  // Right's key area is [start, page end) in slot order; its first key is
  // left out when it can share the last key of the left page.
  const int32_t rightStart = PgKeyAreaStart(r);
  const bool skipFirst = nr > 0 && lastPage != nullptr &&
                         BtSlotsCanShareKey(c, lastPage, lastSlot, r, 0);
  const int32_t firstOffset = nr > 0 ? SlotKeyOffset(r, 0) : pageSize;
  const int32_t skipped = skipFirst ? SlotKeyLength(r, 0) : 0;
  bool sound = rightStart >= kPageHeaderSize + nr * slotSize && rightStart <= pageSize &&
               (nr == 0 || firstOffset == rightStart);
  for (int32_t j = 0; sound && j < nr; ++j) {
    const int32_t offset = SlotKeyOffset(r, j);
    const int32_t end = offset + SlotKeyLength(r, j);
    if (offset < rightStart || end > pageSize) sound = false;
    if (skipFirst && offset != firstOffset && offset < rightStart + skipped) sound = false;
  }
  const int32_t moved = pageSize - rightStart - skipped;
  if (sound) {
    const int32_t total = BtUsedBytes(c, l) + separatorBytes + nr * slotSize + moved;
    sound = moved >= 0 && total <= pageSize;
  }
  if (!sound) {
    BtFail(kClsBtMoveAll, kErrDamaged);
    if (leaf != nullptr) BtReleaseAfterFailure(c, leaf, false);
    return BtReleaseAfterFailure(c, l, false);
  }

  int32_t count = nl;
  if (internal) {
    IndexEntry separator{SlotKey(leaf, 0), static_cast<int16_t>(SlotKeyLength(leaf, 0)),
                         SlotData(leaf, 0), 1, PgLeftmostChild(r)};
    const int32_t put = BtPutEntry(c, &separator, l, count);
    if (put == kFail) {
      BtReleaseAfterFailure(c, leaf, false);
      return BtReleaseAfterFailure(c, l, true);
    }
    ++count;
    if (BtReleasePage(c, leaf, kClsBtMoveAll) == kFail) {
      return BtReleaseAfterFailure(c, l, true);
    }
  }

  if (nr > 0) {
    // Left's keys move down to make room at the page end; right's bytes then
    // land at the very offsets they had in the right page.
    const int32_t leftStart = PgKeyAreaStart(l);
    std::memmove(l + leftStart - moved, l + leftStart, static_cast<size_t>(pageSize - leftStart));
    for (int32_t j = 0; j < count; ++j) SlotSetKeyOffset(l, j, SlotKeyOffset(l, j) - moved);
    PgSetKeyAreaStart(l, leftStart - moved);
    const int32_t sharedOffset = count > 0 ? SlotKeyOffset(l, count - 1) : 0;
    std::memcpy(PgSlot(l, count), PgSlot(r, 0), static_cast<size_t>(nr * slotSize));
    if (skipFirst) {
      for (int32_t j = 0; j < nr; ++j) {
        if (SlotKeyOffset(r, j) == firstOffset) SlotSetKeyOffset(l, count + j, sharedOffset);
      }
    }
    std::memcpy(l + rightStart + skipped, r + rightStart + skipped, static_cast<size_t>(moved));
    PgSetSlotCount(l, count + nr);
  }
  std::memset(r + kPageHeaderSize, 0, static_cast<size_t>(pageSize - kPageHeaderSize));
  PgSetKeyAreaStart(r, pageSize);
  PgSetSlotCount(r, 0);
  return BtReleaseChanged(c, l, kClsBtMoveAll);
}
