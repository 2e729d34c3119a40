// Replacing one entry by another within one leaf: the descent to the leaves
// of both entries, the checks that the old one is there and the new one is
// not, and the slot removal and put when both belong in the same leaf.
#include "btree/bt_insert_steps.h"
#include "btree/bt_search.h"

namespace {

// Outcomes of LocateEntry besides -1.
constexpr int32_t kEntryAbsent = 0;
constexpr int32_t kEntryPresent = 1;
constexpr int32_t kTreeEmpty = 2;

struct LeafSlot {
  int32_t page;
  int32_t slot;
};

// Descends from the root to the leaf where e is or would go, at most as many
// levels as the tree has. Gives the leaf and the slot of the entry (present)
// or of its insertion point (absent). Holds no page afterwards. -1 with class
// 21 when a page cannot be had or the descent does not reach a leaf.
int32_t LocateEntry(BtCursor* c, const IndexEntry* e, LeafSlot* out) {
  int32_t page = HdrGet32(c->file, kHdrRoot);
  if (page == 0) return kTreeEmpty;
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  for (int32_t level = 0; level < height; ++level) {
    uint8_t* p = BtGetPage(c, page, kClsBtSearch);
    if (p == nullptr) return kFail;
    int32_t index = 0;
    const int32_t r = BtSearchPage(c, e->key, e->keyLength, e->data, p, &index);
    if (PgIsLeaf(p)) {
      if (BtReleasePage(c, p, kClsBtSearch) != kOk) return kFail;
      out->page = page;
      out->slot = index;
      return r == 0 ? kEntryPresent : kEntryAbsent;
    }
    // An exact separator match goes right, as in the search.
    const int32_t child = r == 0 ? SlotChild(p, index) : PgChildAt(p, index - 1);
    if (BtReleasePage(c, p, kClsBtSearch) != kOk) return kFail;
    page = child;
  }
  return BtFail(kClsBtSearch, kErrDamaged);
}

void AddKeyCount(BtFile* f, int32_t delta) {
  HdrSet32(f, kHdrKeyCount, HdrGet32(f, kHdrKeyCount) + delta);
}

// Removes the old entry's slot from the pinned leaf and puts the new entry
// in, or reports that it does not fit (old removed, the page changed).
int32_t ReplaceOnPage(BtCursor* c, const IndexEntry* oldEntry, const IndexEntry* newEntry,
                      uint8_t* leaf, int32_t fromSlot, int32_t toSlot) {
  BtFile* f = c->file;
  BtRemoveSlot(leaf, fromSlot);
  AddKeyCount(f, -1);
  int32_t slot = toSlot;
  if (fromSlot < slot) --slot;

  const int32_t last = PgSlotCount(leaf) - 1;
  if (BtEntryFits(c, newEntry, leaf, slot, 0, last) != 1) {
    // No room in place: the page goes back changed and the insertion makes
    // room (shift or split) as it would for any new entry.
    if (BtReleaseChanged(c, leaf, kClsBtSearch) != kOk) return kFail;
    return kReplaceNoRoom;
  }
  int32_t r = BtPutEntry(c, newEntry, leaf, slot);
  if (r != kOk) {
    // The old entry goes back where it was (its bytes are free again), so a
    // failed replacement loses nothing; the put's failure is reported.
    ErrorKeeper keep;
    if (BtPutEntry(c, oldEntry, leaf, fromSlot) == kOk) AddKeyCount(f, 1);
  } else {
    AddKeyCount(f, 1);
  }
  if (BtReleaseChanged(c, leaf, kClsBtSearch) != kOk) r = kFail;
  return r;
}

}  // namespace

int32_t BtReplaceInLeaf(BtCursor* c, const IndexEntry* oldEntry, const IndexEntry* newEntry,
                        int32_t* changed) {
  *changed = 0;
  const bool sameKey = BtCompareOf(c)(oldEntry->key, oldEntry->keyLength, newEntry->key,
                                      newEntry->keyLength) == 0;

  // Replacing an entry by itself writes nothing; only the cursors on it move
  // on, as for any replacement.
  if (sameKey && oldEntry->data == newEntry->data) {
    LeafSlot at{};
    const int32_t where = LocateEntry(c, oldEntry, &at);
    if (where == kFail) return kFail;
    if (where != kEntryPresent) return BtFail(kClsBtSearch, kErrNotFound);
    if (BtFixCursors(c, oldEntry->key, oldEntry->keyLength, oldEntry->data) != kOk) return kFail;
    return kReplaceSame;
  }

  // Where the new entry goes; it must not be there yet.
  LeafSlot to{};
  const int32_t whereNew = LocateEntry(c, newEntry, &to);
  if (whereNew == kFail) return kFail;
  if (whereNew != kEntryAbsent) return BtFail(kClsReplaceDuplicate, kErrEntryPresent);
  uint8_t* leaf = BtGetPage(c, to.page, kClsBtSearch);
  if (leaf == nullptr) return kFail;

  // A new key may not join an equal key with other data when duplicates are
  // refused (the old entry's own key does not count).
  if (!sameKey) {
    const int32_t dup = BtFindDuplicate(c, newEntry, leaf, to.slot);
    if (dup != 0) {
      if (dup == 1) BtFail(kClsReplaceDuplicate, kErrDuplicateKey);
      return BtReleaseAfterFailure(c, leaf, false);
    }
  }

  LeafSlot from{};
  const int32_t whereOld = LocateEntry(c, oldEntry, &from);
  if (whereOld != kEntryPresent) {
    if (whereOld != kFail) BtFail(kClsBtSearch, kErrNotFound);
    return BtReleaseAfterFailure(c, leaf, false);
  }
  if (from.page != to.page) {
    // Different leaves: the caller deletes and inserts. The leaf is given
    // back first, since both may restructure it.
    if (BtReleasePage(c, leaf, kClsBtSearch) != kOk) return kFail;
    return kReplaceOtherLeaf;
  }

  // Same leaf: the cursors on the old entry move on, its slot goes.
  *changed = 1;
  if (BtFixCursors(c, oldEntry->key, oldEntry->keyLength, oldEntry->data) != kOk) {
    return BtReleaseAfterFailure(c, leaf, false);
  }
  return ReplaceOnPage(c, oldEntry, newEntry, leaf, from.slot, to.slot);
}
