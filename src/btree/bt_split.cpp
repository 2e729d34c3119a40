// Splitting a full page: a new page is linked after it on its level, a tail
// of slots moves there, and the new entry goes into the old or the new page.
// The split point is chosen by bytes: from the insertion point it moves
// towards the point that balances the two pages while each step brings them
// closer and the growing side still fits, with shared keys counted exactly.
#include <cstdlib>
#include <cstring>

#include "btree/bt_alloc.h"
#include "btree/bt_change_notes.h"
#include "btree/bt_insert_steps.h"

namespace {

// Byte sums of one page for the split choice.
struct SplitView {
  BtCursor* c;
  const IndexEntry* e;
  const uint8_t* page;
  int32_t count;

  int32_t Range(int32_t first, int32_t last) const {
    if (last >= count) last = count - 1;
    return BtRangeBytes(page, first, last);
  }
  bool EqualAt(int32_t j) const { return BtCanShareKey(c, e, page, j) == 1; }
  int32_t Length(int32_t j) const { return SlotKeyLength(page, j); }
  bool Shares(int32_t j, int32_t k) const {
    return j >= 0 && k >= 0 && j < count && k < count &&
           SlotKeyOffset(page, j) == SlotKeyOffset(page, k);
  }
};

// Split index when the entry goes to the new page: the old page keeps slots
// 0..n-1. Moves left from the insertion point while that balances the pages.
int32_t SplitForNewPage(const SplitView& v, bool leaf, int32_t i, int32_t limit) {
  const int32_t s = leaf ? kLeafSlotSize : kInternalSlotSize;
  int32_t n = i;
  int32_t f = v.Range(0, i - 1);
  int32_t g = v.Range(i, v.count - 1);
  if (leaf) g += (i < v.count && v.EqualAt(i)) ? s : v.e->keyLength + s;
  while (f > g && n > 1) {
    int32_t cost;
    if (leaf) {
      const bool shared = n == i ? v.EqualAt(n - 1) : v.Shares(n - 1, n);
      cost = shared ? s : v.Length(n - 1) + s;
    } else if (n == i) {
      cost = (n == v.count || !v.EqualAt(n)) ? v.e->keyLength + s : s;
    } else if (n == i - 1) {
      cost = v.EqualAt(n) ? s : v.Length(n) + s;
    } else {
      cost = v.Shares(n, n + 1) ? s : v.Length(n) + s;
    }
    if (g + cost >= limit) break;
    const int32_t d = f - g;
    if (std::abs(d - cost) >= std::abs(d)) break;
    --n;
    g += cost;
    f = v.Range(0, n - 1);
  }
  return n;
}

// Split index when the entry stays in the old page: moves right from the
// insertion point while that balances the pages. At least one slot (on an
// internal page, the child at the split index) always goes to the new page.
int32_t SplitForOldPage(const SplitView& v, bool leaf, int32_t i, int32_t limit) {
  const int32_t s = leaf ? kLeafSlotSize : kInternalSlotSize;
  // An internal page with nothing but its leftmost child, getting a child
  // before it: the old leftmost child moves on alone.
  if (!leaf && i < 0 && v.count == 0) return -1;
  int32_t n = i < 0 ? 0 : i;
  int32_t f = v.Range(0, i - 1) + s + ((i > 0 && v.EqualAt(i - 1)) ? 0 : v.e->keyLength);
  int32_t g = leaf ? v.Range(n, v.count - 1) : v.Range(n + 1, v.count - 1);
  while (f < g && n < v.count - 1) {
    const bool shared = n == i ? v.EqualAt(n) : v.Shares(n - 1, n);
    const int32_t cost = shared ? s : v.Length(n) + s;
    if (f + cost >= limit) break;
    const int32_t d = g - f;
    if (std::abs(d - cost) >= std::abs(d)) break;
    ++n;
    f += cost;
    g = leaf ? v.Range(n, v.count - 1) : v.Range(n + 1, v.count - 1);
  }
  return n;
}

}  // namespace

int32_t BtSplit(BtCursor* c, const IndexEntry* e, int32_t pageNumber, uint8_t* page,
                int32_t i, int32_t parentPage, int32_t parentIndex) {
  const bool leaf = PgIsLeaf(page);
  const int32_t count = PgSlotCount(page);
  // A full page always has slots (an internal one at least its leftmost child).
  if ((leaf ? count < 1 : count < 0) || i < (leaf ? 0 : -1) || i > count) {
    return BtFail(kClsBtInsert, kErrDamaged);
  }
  const int32_t s = leaf ? kLeafSlotSize : kInternalSlotSize;
  const int32_t limit = BtFilePageSize(c) - kPageHeaderSize;
  const SplitView v{c, e, page, count};

  const int32_t left = v.Range(0, i - 1);
  const int32_t right = leaf ? v.Range(i, count - 1) : v.Range(i + 1, count - 1);
  const int32_t leftWithEntry = left + s + ((i > 0 && v.EqualAt(i - 1)) ? 0 : e->keyLength);
  bool toNewPage = left > right || leftWithEntry >= limit;
  // After the last slot the entry can only go right; in front of every slot
  // (and of the leftmost child) it can only stay, or the old page would be
  // left without entries.
  if (i >= count) toNewPage = true;
  if (leaf ? i == 0 : i < 0) toNewPage = false;

  const int32_t n = toNewPage ? SplitForNewPage(v, leaf, i, limit)
                              : SplitForOldPage(v, leaf, i, limit);
  const int32_t moving = count - n;
  // Staying with nothing moved would split again the same way, forever.
  if (!toNewPage && moving <= 0) return BtFail(kClsBtInsert, kErrDamaged);

  if (BtAddSibling(c, pageNumber, page) != kOk) return kFail;
  const int32_t newPage = PgNextPage(page);
  if (BtMoveTail(c, pageNumber, moving) != kOk) return kFail;
  const int32_t target = toNewPage ? newPage : pageNumber;
  return BtInsertAt(c, e, target, parentPage, parentIndex) == kFail ? kFail : kLevelSplit;
}

int32_t BtAddSibling(BtCursor* c, int32_t pageNumber, uint8_t* page) {
  int32_t sibling = 0;
  uint8_t* fresh = BtAllocPage(c, &sibling);
  if (fresh == nullptr) return kFail;
  const bool leaf = PgIsLeaf(page);
  const int32_t next = PgNextPage(page);
  if (leaf) {
    BtInitLeaf(fresh, pageNumber, next, BtFilePageSize(c));
  } else {
    // The page's own leftmost child stands in until the tail arrives.
    BtInitInternal(fresh, PgLeftmostChild(page), pageNumber, next, BtFilePageSize(c));
  }
  if (BtReleaseChanged(c, fresh, kClsBtAlloc) != kOk) return kFail;
  if (next == 0) {
    if (leaf) HdrSet32(c->file, kHdrLastLeaf, sibling);
  } else if (BtSetPrevPage(c, next, sibling) != kOk) {
    return kFail;
  }
  PgSetNextPage(page, sibling);
  return kOk;
}

int32_t BtMoveTail(BtCursor* c, int32_t pageNumber, int32_t n) {
  constexpr int32_t cls = kClsBtMoveTail;
  if (n == 0) return kOk;
  uint8_t* page = BtGetPage(c, pageNumber, cls);
  if (page == nullptr) return kFail;
  uint8_t* sibling = BtGetPage(c, PgNextPage(page), cls);
  if (sibling == nullptr) return BtGiveBack(c, page, cls, kFail);

  const int32_t pageSize = BtFilePageSize(c);
  const bool leaf = PgIsLeaf(page);
  const int32_t count = PgSlotCount(page);
  const int32_t s = PgSlotSize(page);
  // On an internal page n may reach count + 1: the leftmost child moves too.
  const int32_t split = count - n;  // first slot leaving; -1 is the leftmost child
  const bool sound = PgIsLeaf(sibling) == leaf && PgSlotCount(sibling) <= 0 &&
                     PgKeyAreaStart(sibling) == pageSize && n > 0 &&
                     (leaf ? split >= 0 : split >= -1);
  if (!sound) {
    BtGiveBack(c, sibling, cls, kFail);
    BtGiveBack(c, page, cls, kFail);
    return BtFail(cls, kErrDamaged);
  }

  // The sibling: an internal page's child at the split index becomes its
  // leftmost child and that slot's key is dropped. The moved keys end at the
  // page end in both pages, so their offsets stay as they are.
  const int32_t firstMoved = leaf ? split : split + 1;
  const int32_t movedSlots = count - firstMoved;
  if (!leaf) PgSetLeftmostChild(sibling, PgChildAt(page, split));
  if (movedSlots > 0) {
    const int32_t from = SlotKeyOffset(page, firstMoved);
    std::memcpy(sibling + from, page + from, static_cast<size_t>(pageSize - from));
    std::memcpy(sibling + kPageHeaderSize, PgSlot(page, firstMoved),
                static_cast<size_t>(movedSlots * s));
    PgSetKeyAreaStart(sibling, from);
  }
  PgSetSlotCount(sibling, movedSlots);

  // The page keeps slots 0..kept-1; their keys move up to the page end.
  const int32_t kept = split < 0 ? 0 : split;
  const int32_t keyStart = PgKeyAreaStart(page);
  int32_t newKeyStart = pageSize;
  if (kept > 0) {
    const int32_t end = SlotKeyOffset(page, kept - 1) + SlotKeyLength(page, kept - 1);
    const int32_t shift = pageSize - end;
    std::memmove(page + keyStart + shift, page + keyStart, static_cast<size_t>(end - keyStart));
    std::memset(page + keyStart, 0, static_cast<size_t>(shift));
    for (int32_t j = 0; j < kept; ++j) SlotSetKeyOffset(page, j, SlotKeyOffset(page, j) + shift);
    newKeyStart = keyStart + shift;
  } else {
    std::memset(page + keyStart, 0, static_cast<size_t>(pageSize - keyStart));
  }
  std::memset(PgSlot(page, kept), 0, static_cast<size_t>((count - kept) * s));
  PgSetKeyAreaStart(page, newKeyStart);
  PgSetSlotCount(page, split < 0 ? kNoChildSlotCount : kept);

  if (BtReleaseChanged(c, sibling, cls) != kOk) {
    // The step fails; the page is written at once all the same.
    BtChangeNoteChanged(c->file, page, true);
    CacheReleaseChanged(c->file->cacheFile, page, 1);
    return BtFail(cls, kErrWrite);
  }
  return BtReleaseChanged(c, page, cls);
}
