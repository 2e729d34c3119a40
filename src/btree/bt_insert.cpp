// Insertion of one entry: the key limits, the first entry of an empty tree,
// the descent that remembers each level's parent and separator index, the
// uniqueness checks against the neighbouring slots and leaves, and the put
// into a page that first makes room when the page is full.
#include "btree/bt_alloc.h"
#include "btree/bt_insert_steps.h"
#include "btree/bt_search.h"

namespace {

// Keys must fit one page of their own file beside a header and an internal
// slot. The manager checks the cache's limit before the tree is reached.
int32_t CheckKeyForFile(BtCursor* c, const IndexEntry* e) {
  if (e->keyLength < 0 || e->keyLength > BtFilePageSize(c) - kKeyLengthReserve) {
    return BtFail(kClsBtInsert, kErrKeyTooLong);
  }
  return kOk;
}

// Descends from an internal page to the leaf for e. `levels` counts the
// levels from this page down to the leaves by the header's height, so a tree
// deeper than its height (or looping) ends as damage.
int32_t Descend(BtCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t parentPage,
                int32_t parentIndex, int32_t levels) {
  int32_t i = 0;
  const int32_t child = BtChildFor(c, e, pageNumber, &i);
  if (child == kFail) return kFail;
  int32_t kind = 0;
  if (BtReadLeftmostChild(c, child, &kind) != kOk) return kFail;
  int32_t r;
  if (kind == kLeafMarker) {
    r = BtInsertAt(c, e, child, pageNumber, i);
  } else if (kind == kFreeMarker || levels <= 2) {
    return BtFail(kClsBtInsert, kErrDamaged);
  } else {
    r = Descend(c, e, child, pageNumber, i, levels - 1);
  }
  if (BtLevelReported(r)) return BtAddSeparators(c, pageNumber, i, parentPage, parentIndex);
  return r;
}

}  // namespace

bool BtPageHasChild(const uint8_t* page, int32_t child) {
  if (PgIsLeaf(page) || PgIsFree(page)) return false;
  const int32_t count = PgSlotCount(page);
  if (count == kNoChildSlotCount) return false;
  if (PgLeftmostChild(page) == child) return true;
  for (int32_t j = 0; j < count; ++j) {
    if (SlotChild(page, j) == child) return true;
  }
  return false;
}

int32_t BtInsertionIndex(BtCursor* c, const IndexEntry* e, const uint8_t* page,
                         int32_t* index) {
  int32_t i = 0;
  if (BtSearchPage(c, e->key, e->keyLength, e->data, page, &i) == 0) {
    *index = i;
    return kEntryOnPage;
  }
  if (!PgIsLeaf(page) && i == 0) {
    // Below separator 0: the entry's child goes before the leftmost child
    // when the entry is smaller than the first entry under that child.
    if (PgSlotCount(page) == kNoChildSlotCount) {
      i = -1;
    } else {
      uint8_t* leaf = BtGetFirstLeaf(c, PgLeftmostChild(page), kClsBtLeftmostLeaf);
      if (leaf == nullptr) return kFail;
      const int32_t r = BtCompareEntry(c, e->key, e->keyLength, e->data, SlotKey(leaf, 0),
                                       SlotKeyLength(leaf, 0), SlotData(leaf, 0));
      if (BtReleasePage(c, leaf, kClsBtLeftmostLeaf) != kOk) return kFail;
      if (r == 0) {
        *index = i;
        return kEntryOnPage;
      }
      if (r < 0) i = -1;
    }
  }
  *index = i;
  return kOk;
}

int32_t BtInsertFirst(BtCursor* c, const IndexEntry* e) {
  if (CheckKeyForFile(c, e) != kOk) return kFail;
  int32_t pageNumber = 0;
  uint8_t* page = BtAllocPage(c, &pageNumber);
  if (page == nullptr) {
    idxErrorClass = kClsBtInsertFirst;
    return kFail;
  }
  BtInitLeaf(page, 0, 0, BtFilePageSize(c));
  if (BtReleaseChanged(c, page, kClsBtInsertFirst) != kOk) return kFail;
  HdrSet32(c->file, kHdrRoot, pageNumber);
  HdrSet32(c->file, kHdrFirstLeaf, pageNumber);
  HdrSet32(c->file, kHdrLastLeaf, pageNumber);
  HdrSet16(c->file, kHdrHeight, 1);
  return BtInsertAt(c, e, pageNumber, 0, 0) == kOk ? kOk : kFail;
}

int32_t BtInsert(BtCursor* c, const IndexEntry* e) {
  if (CheckKeyForFile(c, e) != kOk) return kFail;
  const int32_t root = HdrGet32(c->file, kHdrRoot);
  int32_t kind = 0;
  if (BtReadLeftmostChild(c, root, &kind) != kOk) return kFail;
  int32_t r;
  if (kind == kLeafMarker) {
    r = BtInsertAt(c, e, root, 0, 0);
  } else if (kind == kFreeMarker) {
    return BtFail(kClsBtInsert, kErrDamaged);
  } else {
    const int32_t height = HdrGet16(c->file, kHdrHeight);
    if (height < 2 || height > kMaxTreeHeight) return BtFail(kClsBtInsert, kErrDamaged);
    r = Descend(c, e, root, 0, 0, height);
  }
  if (r == kFail) return kFail;
  if (BtLevelReported(r) && BtGrowRoot(c) != kOk) return kFail;
  return kOk;
}

int32_t BtInsertAt(BtCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t parentPage,
                   int32_t parentIndex) {
  uint8_t* page = BtGetPage(c, pageNumber, kClsBtInsert);
  if (page == nullptr) return kFail;
  int32_t i = 0;
  const int32_t where = BtInsertionIndex(c, e, page, &i);
  if (where != kOk) {
    BtGiveBack(c, page, kClsBtInsert, kFail);
    return where == kEntryOnPage ? BtFail(kClsBtInsert, kErrEntryPresent) : kFail;
  }
  if (PgIsLeaf(page)) {
    const int32_t duplicate = BtFindDuplicate(c, e, page, i);
    if (duplicate != 0) {
      BtGiveBack(c, page, kClsBtInsert, kFail);
      return duplicate == 1 ? BtFail(kClsBtInsert, kErrDuplicateKey) : kFail;
    }
  }
  const int32_t needsRoom = BtEntryNeedsRoom(c, e, page, i);
  if (needsRoom == kFail) return BtGiveBack(c, page, kClsBtInsert, kFail);
  const int32_t r = needsRoom == 0
                        ? BtPutEntry(c, e, page, i)
                        : BtMakeRoom(c, e, pageNumber, page, i, parentPage, parentIndex);
  return BtGiveBackChanged(c, page, kClsBtInsert, r);
}

int32_t BtFindDuplicate(BtCursor* c, const IndexEntry* e, const uint8_t* leaf, int32_t i) {
  if (e->allowDuplicates != 0) return 0;
  const int32_t count = PgSlotCount(leaf);
  if (i >= 0 && i < count && BtKeyEqualsSlot(c, e, leaf, i)) return 1;
  // Equal keys are neighbours in entry order: besides the slots around the
  // insertion point, only the end of the previous leaf (inserting at slot 0)
  // or the start of the next leaf (inserting after the last slot) can hold one.
  int32_t neighbour;
  bool lastSlot;
  if (i > 0 && i <= count) {
    if (BtKeyEqualsSlot(c, e, leaf, i - 1)) return 1;
    if (i < count) return 0;
    neighbour = PgNextPage(leaf);
    lastSlot = false;
  } else if (i == 0) {
    neighbour = PgPrevPage(leaf);
    lastSlot = true;
  } else {
    return 0;
  }
  if (neighbour == 0) return 0;
  // A failed read reports code 6 and leaves the class as it was.
  uint8_t* page = BtGetPage(c, neighbour, idxErrorClass);
  if (page == nullptr) return kFail;
  if (!PgIsLeaf(page)) {
    CacheReleasePage(c->file->cacheFile, page);
    return BtFail(idxErrorClass, kErrDamaged);
  }
  const int32_t slots = PgSlotCount(page);
  int32_t result = 0;
  if (slots > 0 && BtKeyEqualsSlot(c, e, page, lastSlot ? slots - 1 : 0)) result = 1;
  return BtGiveBack(c, page, idxErrorClass, result);
}

int32_t BtMakeRoom(BtCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                   int32_t i, int32_t parentPage, int32_t parentIndex) {
  const int32_t right = BtShiftRight(c, e, page, i, parentPage, parentIndex);
  if (right == kFail || right == kLevelShiftedPlaced) return right;
  const int32_t left = BtShiftLeft(c, e, page, i, parentPage, parentIndex);
  if (left == kFail || left == kLevelShiftedPlaced) return left;
  // Slots may have left the page's front; on an internal page the entry may
  // now belong before the (new) leftmost child, which the page search alone
  // cannot tell.
  const int32_t where = BtInsertionIndex(c, e, page, &i);
  if (where == kEntryOnPage) return BtFail(kClsBtInsert, kErrEntryPresent);
  if (where != kOk) return kFail;
  const int32_t needsRoom = BtEntryNeedsRoom(c, e, page, i);
  if (needsRoom == kFail) return kFail;
  if (needsRoom == 0) {
    if (BtPutEntry(c, e, page, i) != kOk) return kFail;
    return right == kLevelShifted || left == kLevelShifted ? kLevelShifted : kLevelDone;
  }
  return BtSplit(c, e, pageNumber, page, i, parentPage, parentIndex);
}
