// Key order, search from the root to a leaf, and the moves of a position:
// first, last, next, previous, and back onto its entry after the file changed.
// Every walk is bounded by the number of pages in the file, so a damaged tree
// that links in a loop ends with code 25 instead of running forever.
#include <cstdlib>
#include <cstring>

#include "btree/bt_page_access.h"
#include "btree/bt_search.h"

namespace {

int32_t Sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

uint8_t FoldCase(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

// Pages a walk may visit before it must have looped.
int32_t WalkLimit(const BtCursor* c) { return HdrGet32(c->file, kHdrHighestPage); }

void SetNowhere(IndexPosition* p, int32_t state) {
  p->page = -1;
  p->state = state;
  p->slot = -1;
}

// Gets a leaf for a move; any other page kind is damage.
uint8_t* GetLeaf(BtCursor* c, int32_t pageNumber, int32_t errorClass) {
  uint8_t* page = BtGetPage(c, pageNumber, errorClass);
  if (page != nullptr && !PgIsLeaf(page)) {
    BtReleasePage(c, page, errorClass);
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  return page;
}

// Puts p on the first entry of `leaf` or, when that leaf holds none, of the
// leaves after it (forward), or on the last entry of `leaf` or of the leaves
// before it (backward). 1 on an entry; -3 forward, -2 backward when there is
// none (p untouched); -1.
//
// `from` is the leaf the step leaves (0 when the walk starts at an end of the
// chain): every leaf reached must link back to the leaf before it. With
// `beyondP` (a step from p's entry) the entry reached must also lie beyond
// p's in the walk's direction. Either broken is damage (code 25): a chain that loops would
// otherwise hand out its entries for ever, one call at a time.
int32_t EntryFrom(BtCursor* c, int32_t leaf, IndexPosition* p, int32_t errorClass,
                  bool forward, int32_t from, bool beyondP) {
  const bool afterEntry = beyondP && p->state == kOnEntry && p->key != nullptr;
  for (int32_t visited = 0; leaf != 0; ++visited) {
    if (visited > WalkLimit(c)) return BtFail(errorClass, kErrDamaged);
    uint8_t* page = GetLeaf(c, leaf, errorClass);
    if (page == nullptr) return kFail;
    const int32_t backLink = forward ? PgPrevPage(page) : PgNextPage(page);
    if (from != 0 && backLink != from) {
      BtFail(errorClass, kErrDamaged);
      return BtReleaseAfterFailure(c, page, false);
    }
    const int32_t count = PgSlotCount(page);
    if (count > 0) {
      const int32_t slot = forward ? 0 : count - 1;
      if (afterEntry) {
        const int32_t order = BtCompareEntry(c, SlotKey(page, slot), SlotKeyLength(page, slot),
                                             SlotData(page, slot), p->key, p->keyLength, p->data);
        if (forward ? order <= 0 : order >= 0) {
          BtFail(errorClass, kErrDamaged);
          return BtReleaseAfterFailure(c, page, false);
        }
      }
      p->page = leaf;
      p->state = kOnEntry;
      p->slot = slot;
      const int32_t loaded = BtLoadEntry(page, p);
      if (BtReleasePage(c, page, errorClass) != kOk) return kFail;
      if (loaded != kOk) return BtFail(errorClass, idxErrorCode);
      return kOk;
    }
    const int32_t link = forward ? PgNextPage(page) : PgPrevPage(page);
    if (BtReleasePage(c, page, errorClass) != kOk) return kFail;
    from = leaf;
    leaf = link;
  }
  return forward ? kAfterLast : kBeforeFirst;
}

// From the start of the chain (from 0) or the leaf after `from`.
int32_t FirstEntryFrom(BtCursor* c, int32_t leaf, IndexPosition* p, int32_t errorClass,
                       int32_t from) {
  return EntryFrom(c, leaf, p, errorClass, true, from, false);
}

}  // namespace

int32_t BtDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB) {
  if (lengthA <= 0) return lengthB <= 0 ? 0 : -1;
  if (lengthB <= 0) return 1;
  const int32_t n = lengthA < lengthB ? lengthA : lengthB;
  for (int32_t k = 0; k < n; ++k) {
    if (a[k] == b[k]) continue;
    const uint8_t x = FoldCase(a[k]);
    const uint8_t y = FoldCase(b[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

int32_t BtCompareEntry(BtCursor* c, const uint8_t* keyA, int32_t lengthA, int32_t dataA,
                       const uint8_t* keyB, int32_t lengthB, int32_t dataB) {
  const CompareFn compare = BtCompareOf(c);
  // Any sign is taken as its -1 / 0 / 1, so the page search stays exact.
  const int32_t r = Sign(compare(keyA, lengthA, keyB, lengthB));
  if (r != 0) return r;
  if (dataA == dataB) return 0;
  return dataA < dataB ? -1 : 1;
}

int32_t BtSearchPage(BtCursor* c, const uint8_t* key, int32_t length, int32_t data,
                     const uint8_t* page, int32_t* index) {
  *index = 0;
  const int32_t count = PgSlotCount(page);
  if (count <= 0) return 1;
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t mid = 0;
  int32_t r = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    r = BtCompareEntry(c, key, length, data, SlotKey(page, mid), SlotKeyLength(page, mid),
                       SlotData(page, mid));
    if (r == 0) {
      *index = mid;
      return 0;
    }
    if (r < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  const int32_t j = r > 0 ? mid + 1 : mid;
  *index = j;
  if (j >= count) return 1;
  r = BtCompareEntry(c, key, length, data, SlotKey(page, j), SlotKeyLength(page, j),
                     SlotData(page, j));
  // A compare function that is not a consistent order could say "greater"
  // here; the index still names the first slot not known to be smaller.
  return r == 0 ? 0 : -1;
}

int32_t BtChildFor(BtCursor* c, const IndexEntry* e, int32_t pageNumber, int32_t* index) {
  uint8_t* page = BtGetPage(c, pageNumber, kClsBtChildFor);
  if (page == nullptr) return kFail;
  if (PgIsLeaf(page)) {
    BtReleasePage(c, page, kClsBtChildFor);
    return BtFail(kClsBtChildFor, kErrDamaged);
  }
  int32_t i = 0;
  if (BtSearchPage(c, e->key, e->keyLength, e->data, page, &i) != 0) --i;
  const int32_t child = PgChildAt(page, i);
  *index = i;
  if (BtReleasePage(c, page, kClsBtChildFor) != kOk) return kFail;
  return child;
}

int32_t BtLoadEntry(const uint8_t* page, IndexPosition* position) {
  const int32_t slot = position->slot;
  if (slot < 0 || slot >= PgSlotCount(page)) {
    idxErrorCode = kErrDamaged;
    return kFail;
  }
  const int32_t length = SlotKeyLength(page, slot);
  if (position->key == nullptr || length > position->keyCapacity) {
    std::free(position->key);
    const size_t bytes = static_cast<size_t>(length + kKeyBufferSlack);
    position->key = static_cast<uint8_t*>(std::malloc(bytes));
    if (position->key == nullptr) {
      position->keyCapacity = 0;
      idxErrorCode = kErrNoMemory;
      return kFail;
    }
    position->keyCapacity = static_cast<int16_t>(length + kKeyBufferSlack);
  }
  std::memcpy(position->key, SlotKey(page, slot), static_cast<size_t>(length));
  position->keyLength = static_cast<int16_t>(length);
  position->data = SlotData(page, slot);
  return kOk;
}

int32_t BtSearch(BtCursor* c, const uint8_t* key, int32_t length, int32_t data,
                 IndexPosition* position, int32_t load) {
  position->snapshot = c->file->seenChangeCount;
  int32_t pageNumber = HdrGet32(c->file, kHdrRoot);
  if (pageNumber == 0) {
    SetNowhere(position, kAfterLast);
    return kAfterLast;
  }
  // One page per level: a descent that has not reached a leaf after the
  // tree's height (a cycle of internal pages in a damaged file) is damage.
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  const int32_t levels = height < WalkLimit(c) ? height : WalkLimit(c);
  for (int32_t visited = 0;; ++visited) {
    if (visited >= levels) return BtFail(kClsBtSearch, kErrDamaged);
    uint8_t* page = BtGetPage(c, pageNumber, kClsBtSearch);
    if (page == nullptr) return kFail;
    int32_t i = 0;
    const int32_t r = BtSearchPage(c, key, length, data, page, &i);
    if (!PgIsLeaf(page)) {
      // An exact separator match goes right: its entry lies under its child.
      const int32_t child = r == 0 ? SlotChild(page, i) : PgChildAt(page, i - 1);
      if (BtReleasePage(c, page, kClsBtSearch) != kOk) return kFail;
      pageNumber = child;
      continue;
    }
    if (r == 1) {
      // Every entry of this leaf is smaller: the answer is the next leaf's first.
      const int32_t next = PgNextPage(page);
      if (BtReleasePage(c, page, kClsBtSearch) != kOk) return kFail;
      const int32_t moved = FirstEntryFrom(c, next, position, kClsBtSearch, pageNumber);
      if (moved == kAfterLast) {
        SetNowhere(position, kAfterLast);
        return kAfterLast;
      }
      return moved == kOk ? kNotFound : kFail;
    }
    position->page = pageNumber;
    position->state = kOnEntry;
    position->slot = i;
    if (load == 1 && BtLoadEntry(page, position) != kOk) {
      {
        ErrorKeeper keep;
        BtReleasePage(c, page, kClsBtSearch);
      }
      return BtFail(kClsBtSearch, idxErrorCode);
    }
    if (BtReleasePage(c, page, kClsBtSearch) != kOk) return kFail;
    return r == 0 ? kFound : kNotFound;
  }
}

int32_t BtRevalidate(BtCursor* c, IndexPosition* position) {
  if (position->snapshot == c->file->seenChangeCount) return kOk;
  if (position->state != kOnEntry) return kOk;
  const int32_t seen = c->file->seenChangeCount;
  const int32_t snapshot = position->snapshot;
  // The remembered page may be gone or reused: a page that cannot be had is
  // no failure here and leaves no error behind; the entry is searched for.
  const int32_t pageNumber = position->page;
  uint8_t* page = nullptr;
  if (pageNumber >= 1 && pageNumber <= HdrGet32(c->file, kHdrHighestPage)) {
    ErrorKeeper keep;
    page = BtGetPage(c, pageNumber, kClsBtSearch);
    if (page != nullptr) keep.Forget();
  }
  position->snapshot = seen;
  // A position whose key copy was lost (a failed load) cannot be confirmed.
  const int32_t keyLength = position->key != nullptr ? position->keyLength : 0;
  if (page != nullptr) {
    const int32_t slot = position->slot;
    bool same = position->key != nullptr && PgIsLeaf(page) && slot >= 0 &&
                slot < PgSlotCount(page) && SlotData(page, slot) == position->data;
    if (same) {
      const CompareFn compare = BtCompareOf(c);
      same = compare(SlotKey(page, slot), SlotKeyLength(page, slot), position->key,
                     keyLength) == 0;
    }
    if (BtReleasePage(c, page, kClsBtSearch) != kOk) {
      position->snapshot = snapshot;
      return kFail;
    }
    if (same) return kOk;
  }
  // The search compares with the position's own key copy; it loads the found
  // entry into the position only after its last comparison.
  const int32_t r = BtSearch(c, position->key, keyLength, position->data, position, 1);
  // A failed search confirms nothing: the next use must check again.
  if (r == kFail) position->snapshot = snapshot;
  return r == kFound ? kOk : r;
}

namespace {

// The first (forward) or last entry of the tree; an empty tree, or one whose
// leaves hold nothing, leaves the cursor after the last (before the first).
int32_t EndEntry(BtCursor* c, bool forward) {
  IndexPosition* p = &c->position;
  const int32_t beyond = forward ? kAfterLast : kBeforeFirst;
  if (HdrGet32(c->file, kHdrRoot) == 0) {
    SetNowhere(p, beyond);
    return beyond;
  }
  const int32_t r = EntryFrom(c, HdrGet32(c->file, forward ? kHdrFirstLeaf : kHdrLastLeaf), p,
                              forward ? kClsBtFirst : kClsBtLast, forward, 0, false);
  if (r == beyond) SetNowhere(p, beyond);
  return r;
}

}  // namespace

int32_t BtFirst(BtCursor* c) { return EndEntry(c, true); }

int32_t BtLast(BtCursor* c) { return EndEntry(c, false); }

namespace {

// One entry on (forward) or back from the position: within its leaf, or on
// to the first entry of the next leaf (the last of the previous). At the end
// the position is after the last (before the first); a failure leaves it
// where it was.
int32_t StepFrom(BtCursor* c, IndexPosition* p, bool forward) {
  const int32_t cls = forward ? kClsBtNext : kClsBtPrev;
  const int32_t beyond = forward ? kAfterLast : kBeforeFirst;
  const int32_t page0 = p->page;
  const int32_t slot0 = p->slot;
  uint8_t* page = GetLeaf(c, page0, cls);
  if (page == nullptr) return kFail;
  const int32_t count = PgSlotCount(page);
  int32_t r;
  if (forward ? slot0 + 1 < count : slot0 > 0) {
    // Back: never beyond the leaf's last slot, even from a stale slot number.
    p->slot = forward ? slot0 + 1 : (slot0 > count ? count : slot0) - 1;
    r = BtLoadEntry(page, p);
    if (r != kOk) BtFail(cls, idxErrorCode);
    if (BtReleasePage(c, page, cls) != kOk) r = kFail;
  } else {
    const int32_t link = forward ? PgNextPage(page) : PgPrevPage(page);
    if (BtReleasePage(c, page, cls) != kOk) return kFail;
    r = EntryFrom(c, link, p, cls, forward, page0, true);
    if (r == beyond) {
      SetNowhere(p, beyond);
      return beyond;
    }
  }
  if (r != kOk) {
    p->page = page0;
    p->slot = slot0;
    return kFail;
  }
  return kOk;
}

}  // namespace

int32_t BtStep(BtCursor* c, IndexPosition* position) { return StepFrom(c, position, true); }

int32_t BtNext(BtCursor* c) {
  IndexPosition* p = &c->position;
  if (p->state == kAfterLast) return kAfterLast;
  if (p->state != kOnEntry) return BtFirst(c);
  return BtStep(c, p);
}

int32_t BtPrev(BtCursor* c) {
  IndexPosition* p = &c->position;
  if (p->state == kAfterLast) return BtLast(c);
  if (p->state != kOnEntry) return kBeforeFirst;
  return StepFrom(c, p, false);
}
