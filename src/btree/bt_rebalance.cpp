// After a deletion a page that became small is offered for merging with its
// siblings under the same parent, and a parent drops its references to the
// children that were freed below it.
#include "btree/bt_alloc.h"
#include "btree/bt_delete_internal.h"
#include "btree/bt_page_access.h"

namespace {

// Nothing was tried: the page looked at had been freed already.
constexpr int32_t kNotTried = 0;

// Offers `right` for merging into `left` unless page `probe` (one of the
// two) is free by now. BtTryMerge's result, or kNotTried; on failure the
// parent is given back and -1 returned.
int32_t MergeUnlessFreed(BtCursor* c, uint8_t* parent, int32_t probe, int32_t left,
                         int32_t right) {
  int32_t kind = 0;
  if (BtReadKind(c, probe, kClsBtRebalance, &kind) == kFail) {
    return BtReleaseAfterFailure(c, parent, false);
  }
  if (kind == kFreeMarker) return kNotTried;
  const int32_t r = BtTryMerge(c, left, right);
  return r == kFail ? BtReleaseAfterFailure(c, parent, false) : r;
}

// Gets internal page `pageNumber` for a use of its child at `index`; a leaf,
// or an index outside -1..slotCount-1, is damage (code 25). Null on failure
// (nothing stays pinned).
uint8_t* GetInternalAt(BtCursor* c, int32_t pageNumber, int32_t index) {
  uint8_t* page = BtGetPage(c, pageNumber, kClsBtRebalance);
  if (page == nullptr) return nullptr;
  if (PgIsLeaf(page) || index < -1 || index >= PgSlotCount(page)) {
    BtFail(kClsBtRebalance, kErrDamaged);
    BtReleaseAfterFailure(c, page, false);
    return nullptr;
  }
  return page;
}

}  // namespace

int32_t BtRebalance(BtCursor* c, int32_t parentPage, int32_t parentIndex) {
  if (parentPage == 0) return kLevelDone;  // the root has no siblings
  uint8_t* parent = GetInternalAt(c, parentPage, parentIndex);
  if (parent == nullptr) return kFail;
  const int32_t slots = PgSlotCount(parent);
  int32_t r1 = kNotTried;
  int32_t r2 = kNotTried;
  int32_t base = 0;
  if (parentIndex > -1) {
    // The page merges into its left sibling first (unless it is gone).
    const int32_t left = PgChildAt(parent, parentIndex - 1);
    const int32_t cur = PgChildAt(parent, parentIndex);
    r1 = MergeUnlessFreed(c, parent, cur, left, cur);
    if (r1 == kFail) return kFail;
    if (r1 == kLevelDone) {
      // Not merged with the left sibling: the right one is not tried.
      return BtReleasePage(c, parent, kClsBtRebalance) == kFail ? kFail : kLevelDone;
    }
    base = left;
  } else {
    base = PgLeftmostChild(parent);
  }
  if (parentIndex < slots - 1) {
    r2 = MergeUnlessFreed(c, parent, base, base, PgChildAt(parent, parentIndex + 1));
    if (r2 == kFail) return kFail;
  }
  if (BtReleasePage(c, parent, kClsBtRebalance) == kFail) return kFail;
  return (r1 == kLevelFreed || r2 == kLevelFreed) ? kLevelFreed : kLevelDone;
}

int32_t BtDropFreedChildren(BtCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                            int32_t parentIndex) {
  uint8_t* page = GetInternalAt(c, pageNumber, i);
  if (page == nullptr) return kFail;
  const int32_t slots = PgSlotCount(page);
  // Only the child that reported and its two neighbours can have been freed
  // (the child itself, or a sibling merged into its left neighbour). Each is
  // looked at and its reference removed when its page is free.
  int32_t j = i - 1 < -1 ? -1 : i - 1;
  const int32_t last = i + 1 < slots ? i + 1 : slots - 1;
  bool changed = false;
  for (int32_t candidates = last - j + 1; candidates > 0; --candidates) {
    if (j >= PgSlotCount(page)) break;  // no child left at or after j
    int32_t kind = 0;
    if (BtReadKind(c, PgChildAt(page, j), kClsBtRebalance, &kind) == kFail) {
      return BtReleaseAfterFailure(c, page, changed);
    }
    if (kind == kFreeMarker) {
      BtRemoveSlot(page, j);  // for -1: slot 0's child becomes the leftmost
      changed = true;
    } else {
      ++j;
    }
  }
  int32_t result = kLevelDone;
  if (parentPage == 0) {
    // At the root a single child (or none) is collapsed by the caller.
    if (PgSlotCount(page) <= 0) result = kLevelFreed;
  } else if (PgSlotCount(page) < 0) {
    if (BtFreePage(c, pageNumber, page) == kFail) return BtReleaseAfterFailure(c, page, true);
    result = kLevelFreed;
    changed = true;
  }
  if (changed) {
    if (BtReleaseChanged(c, page, kClsBtRebalance) == kFail) return kFail;
  } else if (BtReleasePage(c, page, kClsBtRebalance) == kFail) {
    return kFail;
  }
  // An internal page is offered for merging after every loss of a child,
  // whatever its size.
  if (parentPage != 0 && result == kLevelDone) return BtRebalance(c, parentPage, parentIndex);
  return result;
}
