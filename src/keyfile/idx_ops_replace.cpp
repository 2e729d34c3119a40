// Replacing one entry by another: in place when both belong in the same leaf
// and the new entry fits there, else by a deletion and an insertion. The
// whole replacement runs under one write lock and is committed once, so no
// other process sees the old entry gone and the new one not yet there.
#include "btree/btree.h"
#include "keyfile/idx_internal.h"
#include "keyfile/idx_ops_steps.h"

namespace {

// Inserts the new entry once the old one is out of the tree. If that fails,
// the old entry is put back (best effort) so a failed replacement does not
// lose it; the insertion's failure is what is reported.
int32_t InsertReplacing(IndexCursor* c, const IndexEntry& oldEntry, const IndexEntry& newEntry) {
  idxCurrentOperation = kOpInsert;
  int32_t r = IdxInsertEntry(c, newEntry.key, newEntry.keyLength, newEntry.data,
                             newEntry.allowDuplicates);
  if (r != kOk) {
    ErrorKeeper keep;
    IdxInsertEntry(c, oldEntry.key, oldEntry.keyLength, oldEntry.data, 1);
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
  // A replacement may remove before it inserts: room both ways.
  if (!IdxHeaderAllowsChange(f, kClsBtInsert, true) ||
      !IdxHeaderAllowsChange(f, kClsBtInsert, false)) {
    return IdxFailReleasing(f);
  }

  const IndexEntry oldEntry = IdxMakeEntry(oldKey, oldLength, oldData, 1);
  const IndexEntry newEntry = IdxMakeEntry(newKey, newLength, newData, allowDuplicates);
  int32_t changed = 0;
  const int32_t r = BtReplaceInLeaf(&cursor->tree, &oldEntry, &newEntry, &changed);
  if (r == kFail) return changed != 0 ? IdxEndChange(cursor, kFail) : IdxFailReleasing(f);
  if (r == kReplaceSame) {
    // Replaced by itself: nothing written, no change counted.
    IdxEndUnchanged(f);
    if (ReleaseOperationLocks(f) != kOk) return kFail;
    return kOk;
  }
  if (r == kReplaceOtherLeaf) {
    // Different leaves: the tree's own deletion and insertion do the work.
    idxCurrentOperation = kOpDelete;
    const int32_t deleted = IdxDeleteEntry(cursor, oldKey, oldLength, oldData);
    idxCurrentOperation = kOpReplace;
    if (deleted != kOk) return IdxEndChange(cursor, kFail);
    return IdxEndChange(cursor, InsertReplacing(cursor, oldEntry, newEntry));
  }
  if (r == kReplaceNoRoom) return IdxEndChange(cursor, InsertReplacing(cursor, oldEntry, newEntry));
  return IdxEndChange(cursor, r);
}
