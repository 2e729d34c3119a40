// Changing key operations: insertion and deletion of one entry, and the steps
// they share with replacement.
#include <climits>

#include "btree/btree.h"
#include "keyfile/idx_internal.h"
#include "keyfile/idx_ops_steps.h"

int32_t IdxKeyLimit(const IndexFile* f) {
  int32_t pageSize = idxCachePageSize;
  const int32_t filePageSize = HdrGet16(f, kHdrPageSize);
  if (filePageSize > 0 && filePageSize < pageSize) pageSize = filePageSize;
  const int32_t limit = pageSize - kKeyLengthReserve;
  // Key lengths are 16-bit in the pages and in the entry descriptor.
  return limit < INT16_MAX ? limit : INT16_MAX;
}

bool IdxSearchKeyOk(const uint8_t* key, int32_t keyLength, int32_t errorClass) {
  if (keyLength < 0 || keyLength > INT16_MAX || (key == nullptr && keyLength > 0)) {
    BtFail(errorClass, kErrKeyTooLong);
    return false;
  }
  return true;
}

bool IdxStoreKeyOk(const IndexFile* f, const uint8_t* key, int32_t keyLength) {
  if (key == nullptr || keyLength < 1 || keyLength > IdxKeyLimit(f)) {
    BtFail(kClsBtInsert, kErrKeyTooLong);
    return false;
  }
  return true;
}

bool IdxCursorMayChange(const IndexCursor* c) {
  if (c->readOnly != 0) {
    BtFail(kClsCheckOpen, kErrReadOnly);
    return false;
  }
  return true;
}

int32_t IdxFailReleasing(IndexFile* f) {
  IdxErrorKeeper keep;
  ReleaseOperationLocks(f);
  return kFail;
}

int32_t IdxBeginChange(IndexFile* f) {
  if (TakeWriteLock(f) != kOk) return kFail;
  if (ReloadHeader(f) != kOk) return IdxFailReleasing(f);
  return kOk;
}

bool IdxHeaderAllowsChange(const IndexFile* f, int32_t errorClass, bool adds) {
  // A count or a page number at the end of its range can only come from a
  // damaged or hand-made header; going on would overflow it.
  const int32_t keyCount = HdrGet32(f, kHdrKeyCount);
  const bool countOk = adds ? keyCount < INT32_MAX : keyCount > INT32_MIN;
  if (!countOk || HdrGet32(f, kHdrHighestPage) == INT32_MAX) {
    BtFail(errorClass, kErrDamaged);
    return false;
  }
  return true;
}

int32_t IdxEndChange(IndexFile* f, int32_t result) {
  // A failed change keeps its own class and code even if the commit fails too.
  const int32_t errorClass = idxErrorClass;
  const uint32_t errorCode = idxErrorCode;
  if (CommitChange(f, 1, 1) != kOk) {
    // The commit may have stopped before releasing; never leave a lock behind.
    ReleaseOperationLocks(f);
  }
  if (result != kOk) {
    idxErrorClass = errorClass;
    idxErrorCode = errorCode;
  }
  return result;
}

IndexEntry IdxMakeEntry(const uint8_t* key, int32_t keyLength, int32_t data,
                        int32_t allowDuplicates) {
  IndexEntry e{};
  e.key = key;
  e.keyLength = static_cast<int16_t>(keyLength);
  e.data = data;
  e.allowDuplicates = static_cast<int16_t>(allowDuplicates != 0 ? 1 : 0);
  e.child = 0;
  return e;
}

static void AddKeyCount(IndexFile* f, int32_t delta) {
  HdrSet32(f, kHdrKeyCount, HdrGet32(f, kHdrKeyCount) + delta);
}

int32_t IdxInsertEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data,
                       int32_t allowDuplicates) {
  const IndexEntry entry = IdxMakeEntry(key, keyLength, data, allowDuplicates);
  const int32_t r = HdrGet32(c->file, kHdrRoot) == 0 ? BtInsertFirst(c, &entry)
                                                     : BtInsert(c, &entry);
  if (r != kOk) return kFail;
  AddKeyCount(c->file, 1);
  return kOk;
}

int32_t IdxDeleteEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data) {
  // Cursors standing on the entry move on before it goes. When that fails the
  // entry is left in place, so the failure changes nothing.
  if (BtFixCursors(c, key, keyLength, data) != kOk) return kFail;
  if (HdrGet32(c->file, kHdrRoot) == 0) return BtFail(kClsDeleteEmpty, kErrEmptyFile);
  const IndexEntry entry = IdxMakeEntry(key, keyLength, data, 1);
  if (BtDelete(c, &entry) != kOk) return kFail;
  AddKeyCount(c->file, -1);
  return kOk;
}

int32_t IdxInsert(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t data,
                  int32_t allowDuplicates) {
  if (IdxCheckCursorFile(cursor, kOpInsert) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (!IdxStoreKeyOk(f, key, keyLength)) return kFail;
  if (!IdxCursorMayChange(cursor)) return kFail;
  if (IdxBeginChange(f) != kOk) return kFail;
  if (!IdxHeaderAllowsChange(f, kClsBtInsert, true)) return IdxFailReleasing(f);
  const int32_t r = IdxInsertEntry(cursor, key, keyLength, data, allowDuplicates);
  return IdxEndChange(f, r);
}

int32_t IdxDelete(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t data) {
  if (IdxCheckCursorFile(cursor, kOpDelete) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (!IdxCursorMayChange(cursor)) return kFail;
  // A key no entry can have is simply not there.
  if (key == nullptr || keyLength < 1 || keyLength > INT16_MAX) {
    return BtFail(kClsBtDeleteLeaf, kErrNotFound);
  }
  if (IdxBeginChange(f) != kOk) return kFail;
  if (!IdxHeaderAllowsChange(f, kClsBtDelete, false)) return IdxFailReleasing(f);
  const int32_t r = IdxDeleteEntry(cursor, key, keyLength, data);
  return IdxEndChange(f, r);
}
