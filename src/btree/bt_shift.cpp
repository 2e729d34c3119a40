// Making room in a full page by moving slots into a sibling under the same
// parent: the slots after the insertion point go to the front of the right
// sibling, those before it to the end of the left sibling, one at a time
// until the new entry fits. The parent's separator for the page whose first
// entry changed is removed; the level above makes it again.
#include "btree/bt_insert_steps.h"

namespace {

// Gets the sibling a move goes to; it must be a page of the same kind.
uint8_t* GetSibling(IndexCursor* c, int32_t pageNumber, bool leaf, int32_t errorClass) {
  uint8_t* sibling = BtGetPage(c, pageNumber, errorClass);
  if (sibling != nullptr && PgIsLeaf(sibling) != leaf) {
    CacheReleasePage(c->file->cacheFile, sibling);
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  return sibling;
}

// Puts e at index i of page when it fits there: 1 put, 0 no room, -1.
int32_t PutIfFits(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i) {
  const int32_t needsRoom = BtEntryNeedsRoom(c, e, page, i);
  if (needsRoom != 0) return needsRoom == 1 ? 0 : kFail;
  return BtPutEntry(c, e, page, i) == kOk ? 1 : kFail;
}

// Removes separator `index` from the parent after a move.
int32_t DropParentSeparator(IndexCursor* c, int32_t parentPage, int32_t index,
                            int32_t errorClass) {
  uint8_t* parent = BtGetPage(c, parentPage, errorClass);
  if (parent == nullptr) return kFail;
  BtRemoveSlot(parent, index);
  return BtReleaseChanged(c, parent, errorClass);
}

// Gives the sibling back, changed only when something was put into it.
int32_t ReleaseSibling(IndexCursor* c, uint8_t* sibling, bool changed, int32_t errorClass,
                       int32_t result) {
  return changed ? BtGiveBackChanged(c, sibling, errorClass, result)
                 : BtGiveBack(c, sibling, errorClass, result);
}

}  // namespace

int32_t BtShiftRight(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                     int32_t parentPage, int32_t parentIndex) {
  constexpr int32_t cls = kClsBtShiftRight;
  if (parentPage == 0) return kLevelDone;
  uint8_t* parent = BtGetPage(c, parentPage, cls);
  if (parent == nullptr) return kFail;
  const int32_t parentCount = PgSlotCount(parent);
  if (BtReleasePage(c, parent, cls) != kOk) return kFail;
  // The parent's last child has no right sibling of its own parent.
  if (parentIndex >= parentCount - 1 || PgNextPage(page) == 0) return kLevelDone;

  const bool leaf = PgIsLeaf(page);
  uint8_t* sibling = GetSibling(c, PgNextPage(page), leaf, cls);
  if (sibling == nullptr) return kFail;
  // A leaf slot goes to the sibling's slot 0; an internal slot's child
  // becomes the sibling's leftmost child (the old one gets a separator).
  const int32_t front = leaf ? 0 : -1;
  int32_t result = kLevelDone;
  bool changed = false;
  const int32_t lowest = i < 0 ? 0 : i;
  for (int32_t j = PgSlotCount(page) - 1; j >= lowest; --j) {
    const IndexEntry t = BtSlotEntry(page, j, e->allowDuplicates);
    const int32_t moved = PutIfFits(c, &t, sibling, front);
    if (moved == kFail) {
      result = kFail;
      break;
    }
    if (moved == 0) break;
    changed = true;
    BtRemoveSlot(page, j);
    result = kLevelShifted;
    const int32_t placed = PutIfFits(c, e, page, i);
    if (placed != 0) {
      result = placed == kFail ? kFail : kLevelShiftedPlaced;
      break;
    }
  }
  // Everything from the insertion point on has gone (or the entry belonged
  // after the last slot): the entry itself may go to the sibling's front.
  if (result != kFail && result != kLevelShiftedPlaced && i == PgSlotCount(page)) {
    const int32_t placed = PutIfFits(c, e, sibling, front);
    if (placed == kFail) {
      result = kFail;
    } else if (placed == 1) {
      changed = true;
      result = kLevelShiftedPlaced;
    }
  }
  // The sibling's first entry changed: its separator is made again above.
  if ((result == kLevelShifted || result == kLevelShiftedPlaced) &&
      DropParentSeparator(c, parentPage, parentIndex + 1, cls) != kOk) {
    result = kFail;
  }
  return ReleaseSibling(c, sibling, changed, cls, result);
}

int32_t BtShiftLeft(IndexCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                    int32_t parentPage, int32_t parentIndex) {
  constexpr int32_t cls = kClsBtShiftLeft;
  // The parent's leftmost child has no left sibling of its own parent.
  if (parentPage == 0 || parentIndex <= -1 || PgPrevPage(page) == 0) return kLevelDone;

  const bool leaf = PgIsLeaf(page);
  uint8_t* sibling = GetSibling(c, PgPrevPage(page), leaf, cls);
  if (sibling == nullptr) return kFail;
  int32_t result = kLevelDone;
  bool changed = false;
  // Slots before the insertion point go to the sibling's end, first one first.
  const int32_t lowest = leaf ? 0 : -1;
  while (i > lowest) {
    int32_t moved;
    if (leaf) {
      const IndexEntry t = BtSlotEntry(page, 0, 1);
      moved = PutIfFits(c, &t, sibling, PgSlotCount(sibling));
    } else {
      // The leftmost child travels with a separator made from the first
      // entry under it, whose key stays in the pinned leaf meanwhile.
      uint8_t* first = BtGetFirstLeaf(c, PgLeftmostChild(page), cls);
      if (first == nullptr) {
        result = kFail;
        break;
      }
      IndexEntry t = BtSlotEntry(first, 0, e->allowDuplicates);
      t.child = PgLeftmostChild(page);
      moved = PutIfFits(c, &t, sibling, PgSlotCount(sibling));
      if (BtGiveBack(c, first, cls, moved) == kFail) moved = kFail;
    }
    if (moved == kFail) {
      result = kFail;
      break;
    }
    if (moved == 0) break;
    changed = true;
    // On an internal page slot 0's child becomes the leftmost child and
    // slot 0's key leaves the page.
    BtRemoveSlot(page, leaf ? 0 : -1);
    --i;
    result = kLevelShifted;
    const int32_t placed = PutIfFits(c, e, page, i);
    if (placed != 0) {
      result = placed == kFail ? kFail : kLevelShiftedPlaced;
      break;
    }
  }
  // Nothing is left before the insertion point: the entry itself may go to
  // the sibling's end.
  if (result != kFail && result != kLevelShiftedPlaced && i == lowest) {
    const int32_t placed = PutIfFits(c, e, sibling, PgSlotCount(sibling));
    if (placed == kFail) {
      result = kFail;
    } else if (placed == 1) {
      changed = true;
      result = kLevelShiftedPlaced;
    }
  }
  // The page's first entry changed: its own separator is made again above.
  if ((result == kLevelShifted || result == kLevelShiftedPlaced) &&
      DropParentSeparator(c, parentPage, parentIndex, cls) != kOk) {
    result = kFail;
  }
  return ReleaseSibling(c, sibling, changed, cls, result);
}
