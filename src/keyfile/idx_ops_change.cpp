// Changing key operations: insertion and deletion of one entry, and the steps
// they share with replacement.
#include <climits>
#include <cstring>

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

namespace {

// The header as the change in progress found it, kept while its pages can
// still be dropped to undo it.
struct ChangeStart {
  const IndexFile* file = nullptr;
  uint8_t header[kHeaderSize] = {};
};

ChangeStart changeStart;

void ForgetChangeStart() {
  changeStart.file = nullptr;
  BtChangeEnd();
}

// Makes every position on f look again at its entry at its next use: the
// pages it was confirmed against may be gone.
void RevalidateLater(const IndexFile* f) {
  const int32_t stale = static_cast<int32_t>(static_cast<uint32_t>(f->seenChangeCount) - 1u);
  for (IndexCursor* k = idxCursors; k != nullptr; k = k->next) {
    if (k->file != f) continue;
    k->position.snapshot = stale;
    k->second.snapshot = stale;
  }
}

FileHandle HandleOf(const IndexFile* f) {
  return f->cacheFile != nullptr ? f->cacheFile->fileHandle : kInvalidFileHandle;
}

// Undoes a failed change whose changed pages are all still in the cache:
// they are dropped and the header goes back to what the change found, so
// the file is as it was. Pages the change appended to the file (as zeros)
// stay and go on the free chain, which is then committed. The change's own
// failure stays the one reported.
void UndoChange(IndexCursor* c) {
  IndexFile* f = c->file;
  IdxErrorKeeper keep;
  const int32_t appendedTo = HdrGet32(f, kHdrHighestPage);
  const int32_t highestBefore = BtChangeHighestAtBegin();
  ForgetChangeStart();
  // Its changed pages go with the rest; that is the point.
  CacheDropFile(f->cacheFile);
  std::memcpy(f->header, changeStart.header, kHeaderSize);
  RevalidateLater(f);
  if (appendedTo <= highestBefore) {
    ReleaseOperationLocks(f);
    return;
  }
  // Only pages that reached the file can go on the free chain: an append
  // whose write failed ended the change.
  uint32_t size = 0;
  if (fileOps.getSize(HandleOf(f), &size) == kOpsFailure) size = 0;
  const int32_t pageSize = HdrGet16(f, kHdrPageSize);
  const int32_t lastInFile =
      pageSize > 0 ? static_cast<int32_t>(size / static_cast<uint32_t>(pageSize)) - 1 : 0;
  const int32_t freeTo = appendedTo < lastInFile ? appendedTo : lastInFile;
  if (freeTo <= highestBefore) {
    ReleaseOperationLocks(f);
    return;
  }
  HdrSet32(f, kHdrHighestPage, freeTo);
  if (BtFreeAppendedPages(c, highestBefore + 1, freeTo) != kOk) {
    // The appended pages stay behind the file's last page; no entry is lost.
    CacheDropFile(f->cacheFile);
    std::memcpy(f->header, changeStart.header, kHeaderSize);
    ReleaseOperationLocks(f);
    return;
  }
  if (CommitChange(f, 1, 1) != kOk) ReleaseOperationLocks(f);
}

}  // namespace

void IdxEndUnchanged(IndexFile* f) {
  if (changeStart.file == f) ForgetChangeStart();
}

int32_t IdxFailReleasing(IndexFile* f) {
  IdxErrorKeeper keep;
  if (changeStart.file == f) ForgetChangeStart();
  ReleaseOperationLocks(f);
  return kFail;
}

int32_t IdxBeginChange(IndexFile* f) {
  if (TakeWriteLock(f) != kOk) return kFail;
  if (ReloadHeader(f) != kOk) return IdxFailReleasing(f);
  // With no changed page of the file in the cache, the file holds all there
  // is; a change that fails before any of its pages reaches the file can
  // then be undone.
  ForgetChangeStart();
  if (f->cacheFile != nullptr && CacheHasDirty(f->cacheFile) == 0) {
    changeStart.file = f;
    std::memcpy(changeStart.header, f->header, kHeaderSize);
    BtChangeBegin(f);
  }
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

int32_t IdxEndChange(IndexCursor* c, int32_t result) {
  IndexFile* f = c->file;
  if (result != kOk && changeStart.file == f && BtChangeStayedInCache(f)) {
    UndoChange(c);
    return result;
  }
  ForgetChangeStart();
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
  return IdxEndChange(cursor, r);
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
  return IdxEndChange(cursor, r);
}
