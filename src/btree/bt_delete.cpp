// Deletion of one entry: the descent to its leaf, the removal from the leaf,
// and the collapse of a root that is left with a single child (or nothing).
#include <cstdlib>

#include "btree/bt_alloc.h"
#include "btree/bt_delete_internal.h"
#include "btree/bt_page_access.h"
#include "btree/bt_search.h"

namespace {

// Keeps the first failure's class and code when a later release fails too.
int32_t ReleaseChangedKeepingError(BtCursor* c, uint8_t* page, int32_t errorClass,
                                   int32_t result) {
  if (result == kFail) return BtReleaseAfterFailure(c, page, true);
  return BtReleaseChanged(c, page, errorClass) == kFail ? kFail : result;
}

// One internal page on the way down and the separator index it was left by.
struct PathStep {
  int32_t page;
  int32_t index;
};

// Descends from the internal root towards the entry's leaf, deletes it there,
// then lets each level on the way back drop the pages the level below freed.
// The walk is a loop over a path bounded by the tree's height and the file's
// page count, so a damaged file cannot make it run on or recurse deeply.
int32_t DescendAndDelete(BtCursor* c, const IndexEntry* e, int32_t root) {
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  const int32_t highest = HdrGet32(c->file, kHdrHighestPage);
  // Internal levels a sound tree can have: all but the leaf level.
  const int32_t maxSteps = (height < highest ? height : highest) - 1;
  if (maxSteps < 1) return BtFail(kClsBtDeleteLeaf, kErrDamaged);
  PathStep* path = static_cast<PathStep*>(std::malloc(sizeof(PathStep) * maxSteps));
  if (path == nullptr) return BtFail(kClsBtDelete, kErrNoMemory);
  int32_t steps = 0;
  int32_t page = root;
  int32_t r = kFail;
  for (;;) {
    int32_t index = 0;
    const int32_t child = BtChildFor(c, e, page, &index);
    if (child == kFail) break;
    path[steps++] = PathStep{page, index};
    int32_t kind = 0;
    if (BtReadKind(c, child, kClsBtDeleteLeaf, &kind) == kFail) break;
    if (kind == kLeafMarker) {
      r = BtDeleteFromLeaf(c, e, child, page, index);
      break;
    }
    // A free page, or an internal page where only a leaf may be.
    if (kind == kFreeMarker || steps >= maxSteps) {
      BtFail(kClsBtDeleteLeaf, kErrDamaged);
      break;
    }
    page = child;
  }
  for (int32_t k = steps - 1; k >= 0 && r == kLevelFreed; --k) {
    const int32_t parentPage = k > 0 ? path[k - 1].page : 0;
    const int32_t parentIndex = k > 0 ? path[k - 1].index : 0;
    r = BtDropFreedChildren(c, path[k].page, path[k].index, parentPage, parentIndex);
  }
  std::free(path);
  return r;
}

}  // namespace

int32_t BtDelete(BtCursor* c, const IndexEntry* e) {
  const int32_t root = HdrGet32(c->file, kHdrRoot);
  if (root == 0) return BtFail(kClsBtDeleteLeaf, kErrNotFound);
  int32_t kind = 0;
  if (BtReadKind(c, root, kClsBtReadLeftmost, &kind) == kFail) return kFail;
  int32_t r;
  if (kind == kLeafMarker) {
    r = BtDeleteFromLeaf(c, e, root, 0, 0);
  } else if (kind == kFreeMarker) {
    return BtFail(kClsBtDelete, kErrDamaged);
  } else {
    r = DescendAndDelete(c, e, root);
  }
  if (r == kLevelFreed) return BtCollapseRoot(c);
  return r;
}

int32_t BtDeleteFromLeaf(BtCursor* c, const IndexEntry* e, int32_t pageNumber,
                         int32_t parentPage, int32_t parentIndex) {
  uint8_t* page = BtGetPage(c, pageNumber, kClsBtDeleteLeaf);
  if (page == nullptr) return kFail;
  int32_t slot = 0;
  if (!PgIsLeaf(page)) {
    BtFail(kClsBtDeleteLeaf, kErrDamaged);
    return BtReleaseAfterFailure(c, page, false);
  }
  if (BtSearchPage(c, e->key, e->keyLength, e->data, page, &slot) != 0) {
    BtFail(kClsBtDeleteLeaf, kErrNotFound);
    return BtReleaseAfterFailure(c, page, false);
  }
  int32_t r = kLevelDone;
  if (PgSlotCount(page) == 1) {
    // The leaf's last entry: the leaf goes to the free chain.
    if (BtFreePage(c, pageNumber, page) == kFail) return BtReleaseAfterFailure(c, page, false);
    r = kLevelFreed;
  } else {
    BtRemoveSlot(page, slot);
    if (BtUsedBytes(c, page) < BtUnderflowThreshold(BtFilePageSize(c))) {
      const int32_t rb = BtRebalance(c, parentPage, parentIndex);
      if (rb == kFail) r = kFail;
      else if (rb == kLevelFreed) r = kLevelFreed;
    }
  }
  return ReleaseChangedKeepingError(c, page, kClsBtDeleteLeaf, r);
}

int32_t BtCollapseRoot(BtCursor* c) {
  const int32_t root = HdrGet32(c->file, kHdrRoot);
  uint8_t* page = BtGetPageOrFree(c, root, kClsBtCollapseRoot);
  if (page == nullptr) return kFail;
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  const int32_t lowerHeight = height > 0 ? height - 1 : 0;
  const int32_t kind = PgLeftmostChild(page);
  int32_t r = kOk;
  if (kind == kFreeMarker) {
    // The root was a leaf and has been freed with the last entry.
    HdrSet32(c->file, kHdrRoot, 0);
    HdrSet16(c->file, kHdrHeight, lowerHeight);
  } else if (kind != kLeafMarker && PgSlotCount(page) == 0) {
    // An internal root with a single child: the child becomes the root.
    HdrSet32(c->file, kHdrRoot, kind);
    HdrSet16(c->file, kHdrHeight, lowerHeight);
    r = BtFreePage(c, root, page);
  } else if (kind != kLeafMarker && PgSlotCount(page) < 0) {
    // An internal root that lost every child (only a damaged tree gets
    // here): the tree is empty, rather than rooted in a freed page.
    r = BtFreePage(c, root, page);
    HdrSet32(c->file, kHdrRoot, 0);
    HdrSet32(c->file, kHdrFirstLeaf, 0);
    HdrSet32(c->file, kHdrLastLeaf, 0);
    HdrSet16(c->file, kHdrHeight, 0);
  } else {
    // A live leaf root, or a root that still has several children: nothing
    // to collapse.
    BtReleasePage(c, page, kClsBtCollapseRoot);
    return kOk;
  }
  return ReleaseChangedKeepingError(c, page, kClsBtCollapseRoot, r);
}
