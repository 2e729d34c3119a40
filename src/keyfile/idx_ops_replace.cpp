// Replacing one entry by another: in place when both belong in the same leaf
// and the new entry fits there, else by a deletion and an insertion. The
// whole replacement runs under one write lock and is committed once, so no
// other process sees the old entry gone and the new one not yet there.
#include "btree/bt_page.h"
#include "btree/btree.h"
#include "keyfile/idx_internal.h"
#include "keyfile/idx_ops_steps.h"

namespace {

// Outcomes of LocateEntry besides -1.
constexpr int32_t kEntryAbsent = 0;
constexpr int32_t kEntryPresent = 1;
constexpr int32_t kTreeEmpty = 2;

struct LeafSlot {
  int32_t page;
  int32_t slot;
};

// Descends from the root to the leaf where (key, data) is or would go, at
// most as many levels as the tree has. Gives the leaf and the slot of the
// entry (present) or of its insertion point (absent). Holds no page
// afterwards. -1 with class 21 when a page cannot be had or the descent does
// not reach a leaf.
int32_t LocateEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data,
                    LeafSlot* out) {
  int32_t page = HdrGet32(c->file, kHdrRoot);
  if (page == 0) return kTreeEmpty;
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  for (int32_t level = 0; level < height; ++level) {
    uint8_t* p = BtGetPage(c, page, kClsBtSearch);
    if (p == nullptr) return kFail;
    int32_t index = 0;
    const int32_t r = BtSearchPage(c, key, keyLength, data, p, &index);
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

// Inserts the new entry once the old one is out of the tree. If that fails,
// the old entry is put back (best effort) so a failed replacement does not
// lose it; the insertion's failure is what is reported.
int32_t InsertReplacing(IndexCursor* c, const IndexEntry& oldEntry, const IndexEntry& newEntry) {
  idxCurrentOperation = kOpInsert;
  int32_t r = IdxInsertEntry(c, newEntry.key, newEntry.keyLength, newEntry.data,
                             newEntry.allowDuplicates);
  if (r != kOk) {
    const int32_t errorClass = idxErrorClass;
    const uint32_t errorCode = idxErrorCode;
    IdxInsertEntry(c, oldEntry.key, oldEntry.keyLength, oldEntry.data, 1);
    idxErrorClass = errorClass;
    idxErrorCode = errorCode;
  }
  idxCurrentOperation = kOpReplace;
  return r;
}

}  // namespace

int32_t IdxReplace(IndexCursor* cursor, const uint8_t* oldKey, int32_t oldLength, int32_t oldData,
                   const uint8_t* newKey, int32_t newLength, int32_t newData,
                   int32_t allowDuplicates) {
  if (IdxCheckCursorFile(cursor, kOpReplace) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (!IdxStoreKeyOk(f, newKey, newLength)) return kFail;
  if (!IdxCursorMayChange(cursor)) return kFail;
  // An old key no entry can have is simply not there.
  if (oldKey == nullptr || oldLength < 1 || oldLength > INT16_MAX) {
    return BtFail(kClsBtSearch, kErrNotFound);
  }
  if (IdxBeginChange(f) != kOk) return kFail;

  const IndexEntry oldEntry = IdxMakeEntry(oldKey, oldLength, oldData, 1);
  const IndexEntry newEntry = IdxMakeEntry(newKey, newLength, newData, allowDuplicates);
  const bool sameKey = cursor->compare(oldKey, oldLength, newKey, newLength) == 0;

  // Replacing an entry by itself writes nothing and raises no change count;
  // only the cursors on it move on, as for any replacement.
  if (sameKey && oldData == newData) {
    LeafSlot at{};
    const int32_t where = LocateEntry(cursor, oldKey, oldLength, oldData, &at);
    if (where == kFail) return IdxFailReleasing(f);
    if (where != kEntryPresent) {
      BtFail(kClsBtSearch, kErrNotFound);
      return IdxFailReleasing(f);
    }
    const int32_t moved = BtFixCursors(cursor, oldKey, oldLength, oldData);
    if (moved != kOk) return IdxFailReleasing(f);
    if (ReleaseOperationLocks(f) != kOk) return kFail;
    return moved;
  }

  // Where the new entry goes; it must not be there yet.
  LeafSlot to{};
  const int32_t whereNew = LocateEntry(cursor, newKey, newLength, newData, &to);
  if (whereNew == kFail) return IdxFailReleasing(f);
  if (whereNew != kEntryAbsent) {
    BtFail(kClsReplaceDuplicate, kErrEntryPresent);
    return IdxFailReleasing(f);
  }
  uint8_t* leaf = BtGetPage(cursor, to.page, kClsBtSearch);
  if (leaf == nullptr) return IdxFailReleasing(f);

  // A new key may not join an equal key with other data when duplicates are
  // refused (the old entry's own key does not count).
  if (!sameKey) {
    const int32_t dup = BtFindDuplicate(cursor, &newEntry, leaf, to.slot);
    if (dup != 0) {
      const int32_t errorClass = dup == 1 ? kClsReplaceDuplicate : idxErrorClass;
      const uint32_t errorCode = dup == 1 ? kErrDuplicateKey : idxErrorCode;
      BtReleasePage(cursor, leaf, kClsBtSearch);
      BtFail(errorClass, errorCode);
      return IdxFailReleasing(f);
    }
  }

  LeafSlot from{};
  const int32_t whereOld = LocateEntry(cursor, oldKey, oldLength, oldData, &from);
  if (whereOld != kEntryPresent) {
    if (whereOld != kFail) BtFail(kClsBtSearch, kErrNotFound);
    const int32_t errorClass = idxErrorClass;
    const uint32_t errorCode = idxErrorCode;
    BtReleasePage(cursor, leaf, kClsBtSearch);
    BtFail(errorClass, errorCode);
    return IdxFailReleasing(f);
  }

  if (from.page != to.page) {
    // Different leaves: the tree's own deletion and insertion do the work.
    // The leaf is given back first, since both may restructure it.
    if (BtReleasePage(cursor, leaf, kClsBtSearch) != kOk) return IdxFailReleasing(f);
    idxCurrentOperation = kOpDelete;
    const int32_t deleted = IdxDeleteEntry(cursor, oldKey, oldLength, oldData);
    idxCurrentOperation = kOpReplace;
    if (deleted != kOk) return IdxEndChange(f, kFail);
    return IdxEndChange(f, InsertReplacing(cursor, oldEntry, newEntry));
  }

  // Same leaf: the cursors on the old entry move on, its slot goes.
  if (BtFixCursors(cursor, oldKey, oldLength, oldData) != kOk) {
    const int32_t errorClass = idxErrorClass;
    const uint32_t errorCode = idxErrorCode;
    BtReleasePage(cursor, leaf, kClsBtSearch);
    BtFail(errorClass, errorCode);
    return IdxEndChange(f, kFail);
  }
  BtRemoveSlot(leaf, from.slot);
  HdrSet32(f, kHdrKeyCount, HdrGet32(f, kHdrKeyCount) - 1);
  int32_t slot = to.slot;
  if (from.slot < slot) --slot;

  const int32_t last = PgSlotCount(leaf) - 1;
  if (BtEntryFits(cursor, &newEntry, leaf, slot, 0, last) == 1) {
    int32_t r = BtPutEntry(cursor, &newEntry, leaf, slot);
    if (r != kOk) {
      // The old entry goes back where it was (its bytes are free again), so
      // a failed replacement loses nothing; the put's failure is reported.
      const int32_t errorClass = idxErrorClass;
      const uint32_t errorCode = idxErrorCode;
      if (BtPutEntry(cursor, &oldEntry, leaf, from.slot) == kOk) {
        HdrSet32(f, kHdrKeyCount, HdrGet32(f, kHdrKeyCount) + 1);
      }
      BtFail(errorClass, errorCode);
    } else {
      HdrSet32(f, kHdrKeyCount, HdrGet32(f, kHdrKeyCount) + 1);
    }
    if (BtReleaseChanged(cursor, leaf, kClsBtSearch) != kOk) r = kFail;
    return IdxEndChange(f, r);
  }
  // No room in place: give the page back changed and let the insertion make
  // room (shift or split) as it would for any new entry.
  if (BtReleaseChanged(cursor, leaf, kClsBtSearch) != kOk) return IdxEndChange(f, kFail);
  return IdxEndChange(f, InsertReplacing(cursor, oldEntry, newEntry));
}
