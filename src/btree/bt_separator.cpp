// Separators above a level that changed: after a split or a move into a
// sibling, the pages of the level that lack a separator in their parent get
// one, made from the first entry under each; a top level of several pages
// gets new roots until one page holds it.
#include "btree/bt_alloc.h"
#include "btree/bt_insert_steps.h"
#include "btree/bt_search.h"

namespace {

// Pages a walk along one level may visit before it must have looped. The
// count grows while splits allocate, so it is read afresh.
bool WalkTooLong(BtCursor* c, int32_t steps) {
  return steps > HdrGet32(c->file, kHdrHighestPage);
}

}  // namespace

int32_t BtPageHolding(BtCursor* c, int32_t pageNumber, int32_t child, int32_t* holder) {
  *holder = 0;
  for (int32_t seen = 0; pageNumber != 0 && seen < kHolderSearchPages; ++seen) {
    uint8_t* page = BtGetPage(c, pageNumber, kClsBtAddSeparators);
    if (page == nullptr) return kFail;
    const bool has = BtPageHasChild(page, child);
    const int32_t next = PgNextPage(page);
    if (BtReleasePage(c, page, kClsBtAddSeparators) != kOk) return kFail;
    if (has) {
      *holder = pageNumber;
      return kOk;
    }
    pageNumber = next;
  }
  return kOk;
}

int32_t BtAddSeparator(BtCursor* c, int32_t pageNumber, uint8_t* page, int32_t child,
                       int32_t parentPage, int32_t parentIndex, int32_t* k) {
  uint8_t* leaf = BtGetFirstLeaf(c, child, kClsBtAddSeparators);
  if (leaf == nullptr) return kFail;
  // The separator is the first entry under the child; its key stays in the
  // pinned leaf until the insertion is done.
  IndexEntry separator = BtSlotEntry(leaf, 0, 1);
  separator.child = child;
  const int32_t r = BtInsertAt(c, &separator, pageNumber, parentPage, parentIndex);
  BtSearchPage(c, separator.key, separator.keyLength, separator.data, page, k);
  return BtGiveBack(c, leaf, kClsBtAddSeparators, r);
}

int32_t BtAddSeparators(BtCursor* c, int32_t pageNumber, int32_t i, int32_t parentPage,
                        int32_t parentIndex) {
  uint8_t* page = BtGetPage(c, pageNumber, kClsBtAddSeparators);
  if (page == nullptr) return kFail;
  const int32_t count = PgSlotCount(page);
  if (PgIsLeaf(page) || count == kNoChildSlotCount) {
    BtGiveBack(c, page, kClsBtAddSeparators, kFail);
    return BtFail(kClsBtAddSeparators, kErrDamaged);
  }

  // The first page without a separator: start at the child before the one
  // that reported (its own separator may be the one a move removed), and
  // skip the reporting child when it still has its separator.
  int32_t j = i - 1 < -1 ? -1 : i - 1;
  if (j >= count) j = count - 1;
  int32_t cur = 0;
  if (BtReadNextPage(c, PgChildAt(page, j), &cur) != kOk) {
    return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
  }
  ++j;
  if (j < count && cur == SlotChild(page, j)) {
    if (BtReadNextPage(c, cur, &cur) != kOk) return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
    ++j;
  }
  // The first page after them that has a separator (here or in the next page).
  int32_t stop = 0;
  if (j < count) {
    stop = SlotChild(page, j);
  } else if (PgNextPage(page) != 0 &&
             BtReadLeftmostChild(c, PgNextPage(page), &stop) != kOk) {
    return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
  }

  int32_t result = kLevelDone;
  for (int32_t steps = 1; cur != stop; ++steps) {
    if (cur == 0 || WalkTooLong(c, steps)) {
      BtGiveBack(c, page, kClsBtAddSeparators, kFail);
      return BtFail(kClsBtAddSeparators, kErrDamaged);
    }
    int32_t k = 0;
    const int32_t r = BtAddSeparator(c, pageNumber, page, cur, parentPage, parentIndex, &k);
    if (r == kFail) return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
    if (BtLevelReported(r)) {
      result = r;
      // Slots moved or the page split: the next separators belong beside
      // this one, in whichever page of the level now holds its child.
      if (!BtPageHasChild(page, cur)) {
        int32_t holder = 0;
        if (BtPageHolding(c, PgNextPage(page), cur, &holder) != kOk) {
          return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
        }
        if (holder != 0) {
          if (BtReleasePage(c, page, kClsBtAddSeparators) != kOk) return kFail;
          pageNumber = holder;
          page = BtGetPage(c, pageNumber, kClsBtAddSeparators);
          if (page == nullptr) return kFail;
        }
      }
    }
    if (BtReadNextPage(c, cur, &cur) != kOk) return BtGiveBack(c, page, kClsBtAddSeparators, kFail);
  }
  return BtGiveBack(c, page, kClsBtAddSeparators, result);
}

int32_t BtNewRoot(BtCursor* c, int32_t oldRoot) {
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  if (height >= kMaxTreeHeight) return BtFail(kClsBtGrowRoot, kErrDamaged);
  int32_t pageNumber = 0;
  uint8_t* page = BtAllocPage(c, &pageNumber);
  if (page == nullptr) {
    idxErrorClass = kClsBtGrowRoot;
    return kFail;
  }
  BtInitInternal(page, oldRoot, 0, 0, BtFilePageSize(c));
  PgSetSlotCount(page, 0);
  if (BtReleaseChanged(c, page, kClsBtGrowRoot) != kOk) return kFail;
  HdrSet16(c->file, kHdrHeight, height + 1);
  HdrSet32(c->file, kHdrRoot, pageNumber);
  return kOk;
}

int32_t BtGrowRoot(BtCursor* c) {
  // Each round puts one root above the top level; a root that split while
  // taking the level's separators leaves a top level of several pages again.
  for (int32_t round = 0; round < kMaxTreeHeight; ++round) {
    const int32_t old = HdrGet32(c->file, kHdrRoot);
    if (BtNewRoot(c, old) != kOk) return kFail;
    const int32_t root = HdrGet32(c->file, kHdrRoot);
    int32_t cur = 0;
    if (BtReadNextPage(c, old, &cur) != kOk) {
      idxErrorClass = kClsBtGrowRoot;
      return kFail;
    }
    uint8_t* rootPage = BtGetPage(c, root, kClsBtGrowRoot);
    if (rootPage == nullptr) return kFail;
    int32_t top = root;
    for (int32_t steps = 1; cur != 0; ++steps) {
      if (WalkTooLong(c, steps)) {
        BtGiveBack(c, rootPage, kClsBtGrowRoot, kFail);
        return BtFail(kClsBtGrowRoot, kErrDamaged);
      }
      int32_t k = 0;
      const int32_t r = BtAddSeparator(c, top, rootPage, cur, 0, 0, &k);
      if (r == kFail) {
        idxErrorClass = kClsBtGrowRoot;
        return BtGiveBack(c, rootPage, kClsBtGrowRoot, kFail);
      }
      if (r == kLevelSplit) {
        // The top page split: go on in the page that now holds this child
        // (the page after it, or further when the split went on there).
        int32_t holder = 0;
        if (BtPageHolding(c, top, cur, &holder) != kOk) {
          idxErrorClass = kClsBtGrowRoot;
          return BtGiveBack(c, rootPage, kClsBtGrowRoot, kFail);
        }
        if (holder != 0) {
          top = holder;
        } else if (BtReadNextPage(c, top, &top) != kOk) {
          idxErrorClass = kClsBtGrowRoot;
          return BtGiveBack(c, rootPage, kClsBtGrowRoot, kFail);
        }
      }
      if (BtReadNextPage(c, cur, &cur) != kOk) {
        idxErrorClass = kClsBtGrowRoot;
        return BtGiveBack(c, rootPage, kClsBtGrowRoot, kFail);
      }
    }
    const bool rootSplit = PgNextPage(rootPage) != 0;
    if (BtReleasePage(c, rootPage, kClsBtGrowRoot) != kOk) return kFail;
    if (!rootSplit) return kOk;
  }
  return BtFail(kClsBtGrowRoot, kErrDamaged);
}
