// Making room in a full page by moving slots into a sibling under the same
// parent: the slots after the insertion point go to the front of the right
// sibling, those before it to the end of the left sibling, one at a time
// until the new entry fits. The parent's separator for the page whose first
// entry changed is removed; the level above makes it again.
#include "btree/bt_insert_steps.h"

namespace {

// Gets the sibling a move goes to; it must be a page of the same kind.
uint8_t* GetSibling(BtCursor* c, int32_t pageNumber, bool leaf, int32_t errorClass) {
  uint8_t* sibling = BtGetPage(c, pageNumber, errorClass);
  if (sibling != nullptr && PgIsLeaf(sibling) != leaf) {
    CacheReleasePage(c->file->cacheFile, sibling);
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  return sibling;
}

// Puts e at index i of page when it fits there: 1 put, 0 no room, -1.
int32_t PutIfFits(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i) {
  const int32_t needsRoom = BtEntryNeedsRoom(c, e, page, i);
  if (needsRoom != 0) return needsRoom == 1 ? 0 : kFail;
  return BtPutEntry(c, e, page, i) == kOk ? 1 : kFail;
}

// Where a page hangs in a parent: the index of the separator whose child it
// is, -1 for the leftmost child, kNotAChild when the parent names it nowhere
// (a page made by a split, or one whose separator a move removed, both still
// waiting for their separator from the level above).
constexpr int32_t kNotAChild = -2;

int32_t ChildIndex(const uint8_t* parent, int32_t child) {
  if (PgIsLeaf(parent) || PgSlotCount(parent) < 0) return kNotAChild;
  if (PgLeftmostChild(parent) == child) return -1;
  for (int32_t j = 0; j < PgSlotCount(parent); ++j) {
    if (SlotChild(parent, j) == child) return j;
  }
  return kNotAChild;
}

// Reads the parent for ChildIndex, and its slot count.
int32_t ReadChildIndex(BtCursor* c, int32_t parentPage, int32_t child, int32_t errorClass,
                       int32_t* index, int32_t* count) {
  uint8_t* parent = BtGetPage(c, parentPage, errorClass);
  if (parent == nullptr) return kFail;
  *index = ChildIndex(parent, child);
  *count = PgSlotCount(parent);
  return BtReleasePage(c, parent, errorClass);
}

// Removes the parent's separator for `child` after a move changed the
// child's first entry; nothing when the parent holds none for it. The
// separator is found by its child, not by index: earlier moves of the same
// insertion may already have removed separators before it.
int32_t DropParentSeparator(BtCursor* c, int32_t parentPage, int32_t child,
                            int32_t errorClass) {
  uint8_t* parent = BtGetPage(c, parentPage, errorClass);
  if (parent == nullptr) return kFail;
  const int32_t index = ChildIndex(parent, child);
  if (index < 0) return BtReleasePage(c, parent, errorClass);
  BtRemoveSlot(parent, index);
  return BtReleaseChanged(c, parent, errorClass);
}

// The sibling a move may go to: the page's right (or left) neighbour on its
// level, when it hangs under the same parent. On the right it must hold a
// separator there (the parent's last child has none after it); on the left
// it must be a child of the parent other than its last one (after the last
// child comes the next parent's leftmost child). The recorded parent index
// is not relied on: earlier moves of this insertion may have shifted it.
// 1 with the sibling got, 0 when there is none, -1.
int32_t GetSiblingUnderParent(BtCursor* c, const uint8_t* page, int32_t parentPage, bool right,
                              int32_t errorClass, uint8_t** sibling) {
  *sibling = nullptr;
  const int32_t siblingNumber = right ? PgNextPage(page) : PgPrevPage(page);
  if (parentPage == 0 || siblingNumber == 0) return 0;
  int32_t at = kNotAChild;
  int32_t count = 0;
  if (ReadChildIndex(c, parentPage, siblingNumber, errorClass, &at, &count) != kOk) return kFail;
  const bool sameParent = right ? at >= 0 : at != kNotAChild && at < count - 1;
  if (!sameParent) return 0;
  *sibling = GetSibling(c, siblingNumber, PgIsLeaf(page), errorClass);
  return *sibling == nullptr ? kFail : 1;
}

// One slot went to the sibling: it leaves the page at `slot`, and the
// entry goes in at i when it now fits. kLevelShifted, kLevelShiftedPlaced
// or -1.
int32_t RemoveMovedSlot(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t slot,
                        int32_t i) {
  BtRemoveSlot(page, slot);
  const int32_t placed = PutIfFits(c, e, page, i);
  if (placed == kFail) return kFail;
  return placed == 1 ? kLevelShiftedPlaced : kLevelShifted;
}

// Ends a move. When `placeEntry` (nothing is left on the far side of the
// insertion point) the entry itself goes to index `at` of the sibling if it
// fits there. After any move the parent's separator for `changedChild`, the
// page whose first entry changed, goes; the level above makes it again. The
// sibling is given back, changed only when something was put into it.
int32_t FinishMove(BtCursor* c, const IndexEntry* e, uint8_t* sibling, int32_t at,
                   bool placeEntry, int32_t parentPage, int32_t changedChild, int32_t errorClass,
                   bool changed, int32_t result) {
  if (result != kFail && result != kLevelShiftedPlaced && placeEntry) {
    const int32_t placed = PutIfFits(c, e, sibling, at);
    if (placed == kFail) {
      result = kFail;
    } else if (placed == 1) {
      changed = true;
      result = kLevelShiftedPlaced;
    }
  }
  if ((result == kLevelShifted || result == kLevelShiftedPlaced) &&
      DropParentSeparator(c, parentPage, changedChild, errorClass) != kOk) {
    result = kFail;
  }
  return changed ? BtGiveBackChanged(c, sibling, errorClass, result)
                 : BtGiveBack(c, sibling, errorClass, result);
}

}  // namespace

int32_t BtShiftRight(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                     int32_t parentPage, int32_t parentIndex) {
  constexpr int32_t cls = kClsBtShiftRight;
  (void)parentIndex;  // see GetSiblingUnderParent
  uint8_t* sibling = nullptr;
  const int32_t found = GetSiblingUnderParent(c, page, parentPage, true, cls, &sibling);
  if (found != 1) return found == 0 ? kLevelDone : kFail;
  const int32_t siblingNumber = PgNextPage(page);
  const bool leaf = PgIsLeaf(page);
  // A leaf slot goes to the sibling's slot 0; an internal slot's child
  // becomes the sibling's leftmost child (the old one gets a separator).
  const int32_t front = leaf ? 0 : -1;
  int32_t result = kLevelDone;
  bool changed = false;
  const int32_t lowest = i < 0 ? 0 : i;
  for (int32_t j = PgSlotCount(page) - 1; j >= lowest; --j) {
    const IndexEntry t = BtSlotEntry(page, j, e->allowDuplicates);
    const int32_t moved = PutIfFits(c, &t, sibling, front);
    if (moved != 1) {
      if (moved == kFail) result = kFail;
      break;
    }
    changed = true;
    result = RemoveMovedSlot(c, e, page, j, i);
    if (result != kLevelShifted) break;
  }
  // Everything from the insertion point on has gone (or the entry belonged
  // after the last slot): the entry itself may go to the sibling's front.
  // The sibling's first entry changed: its separator is made again above.
  return FinishMove(c, e, sibling, front, i == PgSlotCount(page), parentPage, siblingNumber, cls,
                    changed, result);
}

int32_t BtShiftLeft(BtCursor* c, const IndexEntry* e, uint8_t* page, int32_t i,
                    int32_t parentPage, int32_t parentIndex) {
  constexpr int32_t cls = kClsBtShiftLeft;
  (void)parentIndex;  // see GetSiblingUnderParent
  uint8_t* sibling = nullptr;
  const int32_t found = GetSiblingUnderParent(c, page, parentPage, false, cls, &sibling);
  if (found != 1) return found == 0 ? kLevelDone : kFail;
  const bool leaf = PgIsLeaf(page);
  const int32_t pageNumber = PgNextPage(sibling);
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
    if (moved != 1) {
      if (moved == kFail) result = kFail;
      break;
    }
    changed = true;
    // On an internal page slot 0's child becomes the leftmost child and
    // slot 0's key leaves the page.
    result = RemoveMovedSlot(c, e, page, leaf ? 0 : -1, --i);
    if (result != kLevelShifted) break;
  }
  // Nothing is left before the insertion point: the entry itself may go to
  // the sibling's end. The page's first entry changed: its own separator is
  // made again above.
  return FinishMove(c, e, sibling, PgSlotCount(sibling), i == lowest, parentPage, pageNumber, cls,
                    changed, result);
}
