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

// What the change in progress found: the in-memory header, the header the
// file had, and the file's state of writing, kept while the change can still
// be undone.
struct ChangeStart {
  const IndexFile* file = nullptr;
  uint8_t header[kHeaderSize] = {};
  uint8_t fileHeader[kHeaderSize] = {};
  int32_t headerWritePending = 0;
  bool outOfStep = false;
};

ChangeStart changeStart;

void ForgetChangeStart() {
  changeStart.file = nullptr;
  BtChangeEnd();
}

FileHandle HandleOf(const IndexFile* f) {
  return f->tree.cacheFile != nullptr ? f->tree.cacheFile->fileHandle : kInvalidFileHandle;
}

// What of a failed change may have reached the file, and must be put back.
struct ChangeWrites {
  bool header;  // a commit tried to write its header
  bool pages;   // a commit tried to write its pages
};

// Writes the header the file had when the change began back over the file's.
bool PutBackFileHeader(IndexFile* f) {
  uint8_t bytes[kHeaderSize];
  std::memcpy(bytes, changeStart.fileHeader, kHeaderSize);
  if (StoreWriteBlock(HandleOf(f), 0, kHeaderSize, bytes) == kOpsFailure) return false;
  IdxNoteFileHeader(f, bytes);
  return true;
}

// True when no other process can look at the file before this process
// writes it again: opened exclusive, or under a write lock taken with
// IdxLock. A page of such a file may wait in the cache, marked changed, for
// that write.
bool FileKeptFromOthers(const IndexFile* f) {
  return f->shared == 0 || (f->lockFlags & kWriteLockMask) == kWriteLockHeld;
}

// Undoes a failed change: every page the change got has the bytes the change
// found again, in its frame with the frame's changed mark as it was (an
// earlier change's unwritten bytes stay marked changed) and in the file where
// a changed version reached it (see BtChangeRestorePages); the header the
// file had goes back over the file's when a commit tried to write one; the
// in-memory header, the pending header write and the out-of-step mark are
// what the change found. So the file and the cache are as they were and no
// other process sees anything. Pages the change appended to the file (as
// zeros) stay and go on the free chain, which is then committed. The
// operation's locks are released. Class and code are left as they were.
//
// 1 when all is as it was. -1 when putting a page back failed (in the file
// where other processes may look, or in both the file and the cache), or a
// write of the header or the flush did: each page the change touched then
// holds either the bytes the change found or the ones it wrote, and the
// file's header is the one the file had or the one the commit wrote. A shared
// file is then marked so that its next operation takes the header from the
// file and reads every page again.
int32_t UndoChange(IndexCursor* c, ChangeWrites tried) {
  IndexFile* f = c->file;
  ErrorKeeper keep;
  const int32_t appendedTo = HdrGet32(f, kHdrHighestPage);
  const int32_t highestBefore = BtChangeHighestAtBegin();

  int32_t written = 0;
  bool allInFile = true;
  bool restored = BtChangeRestorePages(&f->tree, tried.pages, &written, &allInFile) == kOk;
  ForgetChangeStart();
  std::memcpy(f->tree.header, changeStart.header, kHeaderSize);
  if (tried.header || tried.pages) {
    // A failed header write may have reached the file in part.
    if (PutBackFileHeader(f)) {
      ++written;
    } else {
      restored = false;
    }
  }
  if (written > 0 && StoreFlush(HandleOf(f)) == kOpsFailure) allInFile = false;
  f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
  f->headerWritePending = changeStart.headerWritePending;
  IdxSetOutOfStep(f, changeStart.outOfStep);
  IdxRevalidateCursors(f);
  if (!restored || (!allInFile && !FileKeptFromOthers(f))) {
    if (f->shared != 0) {
      IdxSetMustReload(f, true);
      f->headerCurrent = 0;
    }
    ReleaseOperationLocks(f);
    return kFail;
  }
  if (appendedTo <= highestBefore) {
    ReleaseOperationLocks(f);
    return kOk;
  }
  // Only pages that reached the file can go on the free chain: an append
  // whose write failed ended the change.
  uint32_t size = 0;
  if (StoreGetSize(HandleOf(f), &size) == kOpsFailure) size = 0;
  const int32_t pageSize = HdrGet16(f, kHdrPageSize);
  const int32_t lastInFile =
      pageSize > 0 ? static_cast<int32_t>(size / static_cast<uint32_t>(pageSize)) - 1 : 0;
  const int32_t freeTo = appendedTo < lastInFile ? appendedTo : lastInFile;
  // Frames of appended pages past what can go on the chain are forgotten:
  // those numbers lie past the highest page again.
  for (int32_t n = (freeTo > highestBefore ? freeTo : highestBefore) + 1; n <= appendedTo; ++n) {
    CacheRestorePage(f->tree.cacheFile, n, nullptr, 0, 0);
  }
  if (freeTo <= highestBefore) {
    ReleaseOperationLocks(f);
    return kOk;
  }
  HdrSet32(f, kHdrHighestPage, freeTo);
  if (BtFreeAppendedPages(&c->tree, highestBefore + 1, freeTo) != kOk) {
    // The appended pages stay behind the file's last page, as the zeros they
    // are in the file; no entry is lost.
    for (int32_t n = highestBefore + 1; n <= freeTo; ++n) {
      CacheRestorePage(f->tree.cacheFile, n, nullptr, 0, 0);
    }
    std::memcpy(f->tree.header, changeStart.header, kHeaderSize);
    ReleaseOperationLocks(f);
    return kOk;
  }
  if (CommitChange(f, 1, 1) != kOk) ReleaseOperationLocks(f);
  return kOk;
}

}  // namespace

void IdxEndUnchanged(IndexFile* f) {
  if (changeStart.file == f) ForgetChangeStart();
}

int32_t IdxFailReleasing(IndexFile* f) {
  ErrorKeeper keep;
  if (changeStart.file == f) ForgetChangeStart();
  ReleaseOperationLocks(f);
  return kFail;
}

int32_t IdxBeginChange(IndexFile* f) {
  if (TakeWriteLock(f) != kOk) return kFail;
  if (ReloadHeader(f) != kOk) return IdxFailReleasing(f);
  // Every change is recorded, so that a failed one can be undone in the
  // cache and the file alike.
  ForgetChangeStart();
  if (f->tree.cacheFile != nullptr) {
    changeStart.file = f;
    std::memcpy(changeStart.header, f->tree.header, kHeaderSize);
    IdxCopyFileHeader(f, changeStart.fileHeader);
    changeStart.headerWritePending = f->headerWritePending;
    changeStart.outOfStep = IdxFileOutOfStep(f);
    BtChangeBegin(&f->tree);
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

namespace {

// The end of a commit that kept its locks: releases them (twice if need be,
// never leaving a lock behind) unless the change was deferred. A failed
// unlock does not make a written change fail.
void EndCommit(IndexFile* f, int32_t stage) {
  if (stage == kCommitDeferred) return;
  f->headerWritePending = 0;
  if (ReleaseOperationLocks(f) != kOk) ReleaseOperationLocks(f);
}

}  // namespace

int32_t IdxEndChange(IndexCursor* c, int32_t result) {
  IndexFile* f = c->file;
  const bool undoable = changeStart.file == f && BtChangeUndoable(&f->tree);
  if (result != kOk && undoable) {
    UndoChange(c, ChangeWrites{false, false});
    return result;
  }
  int32_t stage = kCommitWritten;
  if (undoable) {
    // A commit that fails is undone like a failed change: a change reported
    // as failed must neither reach the file nor stay behind in the cache to
    // go with a later commit.
    if (CommitChangeKeepingLocks(f, 1, 1, &stage) == kOk) {
      ForgetChangeStart();
      EndCommit(f, stage);
      return kOk;
    }
    UndoChange(c, ChangeWrites{true, stage == kCommitPagesFailed});
    return BtFail(kClsCommit, kErrWriteBack);
  }
  ForgetChangeStart();
  // A failed change keeps its own failure even if the commit fails too.
  ErrorKeeper keep(result != kOk);
  const bool written = CommitChangeKeepingLocks(f, 1, 1, &stage) == kOk;
  EndCommit(f, stage);
  if (result != kOk) return result;
  // A change whose commit failed is not reported as done.
  if (!written) return BtFail(kClsCommit, kErrWriteBack);
  return kOk;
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
  const int32_t r = HdrGet32(c->file, kHdrRoot) == 0 ? BtInsertFirst(&c->tree, &entry)
                                                     : BtInsert(&c->tree, &entry);
  if (r != kOk) return kFail;
  AddKeyCount(c->file, 1);
  return kOk;
}

int32_t IdxDeleteEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data) {
  // Cursors standing on the entry move on before it goes. When that fails the
  // entry is left in place, so the failure changes nothing.
  if (BtFixCursors(&c->tree, key, keyLength, data) != kOk) return kFail;
  if (HdrGet32(c->file, kHdrRoot) == 0) return BtFail(kClsDeleteEmpty, kErrEmptyFile);
  const IndexEntry entry = IdxMakeEntry(key, keyLength, data, 1);
  if (BtDelete(&c->tree, &entry) != kOk) return kFail;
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
