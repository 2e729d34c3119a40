// Locking between processes that share a keyed file, and keeping the
// in-memory header in step with the file. The lock region is page 0 behind
// the header, bytes no one reads or writes: a reader locks one byte of it, a
// writer all of it. Every committed change rewrites the header with a raised
// change counter; the others notice it at their next operation and forget
// their cached pages of the file.
#include <cstdint>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

namespace {

constexpr uint8_t kAnyLock = kReadLockMask | kWriteLockMask;

// One past the last byte of the lock region. Before a file's header has been
// read the in-memory page size is 0; the page size the cache found in the file
// stands in then. The region is never empty, so every sweep ends.
int32_t RegionEnd(const IndexFile* f) {
  int32_t end = HdrGet16(f, kHdrPageSize);
  if (end < kMinFilePageSize && f->tree.cacheFile != nullptr) end = f->tree.cacheFile->pageSize;
  if (end <= kLockRegionStart) end = kLockRegionStart + 1;
  return end;
}

FileHandle HandleOf(const IndexFile* f) {
  return f->tree.cacheFile != nullptr ? f->tree.cacheFile->fileHandle : kInvalidFileHandle;
}

bool LockRange(const IndexFile* f, int32_t offset, int32_t length) {
  return fileOps.lock(HandleOf(f), static_cast<uint32_t>(offset), static_cast<uint32_t>(length),
                      kLockAttempts, kLockDelayMs, kLockTimeoutMs) != kOpsFailure;
}

bool UnlockRange(const IndexFile* f, int32_t offset, int32_t length) {
  return fileOps.unlock(HandleOf(f), static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(length)) != kOpsFailure;
}

// Sweeps the region for a byte no other process holds, starting at lockSlot;
// each try is a single attempt, and a sweep that found none is followed by a
// sleep. On success lockSlot is the byte locked.
int32_t LockReadByte(IndexFile* f) {
  const int32_t end = RegionEnd(f);
  int32_t start = f->lockSlot;
  if (start < kLockRegionStart || start >= end) start = kLockRegionStart;
  for (int32_t sweep = 0; sweep < kLockAttempts; ++sweep) {
    int32_t slot = start;
    do {
      if (fileOps.lock(HandleOf(f), static_cast<uint32_t>(slot), 1, 1, kLockDelayMs,
                       2 * kLockDelayMs) != kOpsFailure) {
        f->lockSlot = slot;
        return kOk;
      }
      slot = slot + 1 >= end ? kLockRegionStart : slot + 1;
    } while (slot != start);
    fileOps.sleep(kLockDelayMs);
  }
  return kFail;
}

// The parts of the region before and after the own read byte.
int32_t BeforeLength(const IndexFile* f) { return f->lockSlot - kLockRegionStart; }
int32_t AfterLength(const IndexFile* f) { return RegionEnd(f) - f->lockSlot - 1; }

// Unlocks the write region in the parts it was locked in. True when all went.
bool UnlockWriteRegion(IndexFile* f) {
  if ((f->lockFlags & kWriteLockSplit) == 0) {
    return UnlockRange(f, kLockRegionStart, RegionEnd(f) - kLockRegionStart);
  }
  bool ok = true;
  if (BeforeLength(f) > 0) ok = UnlockRange(f, kLockRegionStart, BeforeLength(f)) && ok;
  if (AfterLength(f) > 0) ok = UnlockRange(f, f->lockSlot + 1, AfterLength(f)) && ok;
  // A read lock given up meanwhile left its byte to the write lock.
  if ((f->lockFlags & kReadLockMask) == 0) ok = UnlockRange(f, f->lockSlot, 1) && ok;
  return ok;
}

// Gives up the read lock. True when it went.
bool ReleaseReadLock(IndexFile* f) {
  const uint8_t flags = f->lockFlags;
  const bool ownByte = (flags & kReadLockNoByte) == 0;
  // While the write lock is held around it, the byte stays locked: it is
  // part of the region the write lock keeps from other processes.
  const bool byteKeptForWrite = (flags & kWriteLockMask) != 0 && (flags & kWriteLockSplit) != 0;
  if (ownByte && !byteKeptForWrite && !UnlockRange(f, f->lockSlot, 1)) return false;
  f->lockFlags = static_cast<uint8_t>(flags & ~(kReadLockMask | kReadLockNoByte));
  return true;
}

void ClearWriteFlags(IndexFile* f) {
  f->lockFlags = static_cast<uint8_t>(f->lockFlags & ~(kWriteLockMask | kWriteLockSplit));
}

}  // namespace

int32_t TakeReadLock(IndexFile* f) {
  if (f->shared == 0 || (f->lockFlags & kAnyLock) != 0) return kOk;
  if (LockReadByte(f) != kOk) return BtFail(kClsTakeLock, kErrLock);
  f->lockFlags = static_cast<uint8_t>((f->lockFlags & ~(kReadLockMask | kReadLockNoByte)) |
                                      kReadLockOperation);
  return kOk;
}

int32_t TakeWriteLock(IndexFile* f) {
  if (f->shared == 0 || (f->lockFlags & kWriteLockOperation) != 0) return kOk;
  const bool holdsReadByte =
      (f->lockFlags & kReadLockOperation) != 0 && (f->lockFlags & kReadLockNoByte) == 0;
  if (holdsReadByte) {
    constexpr int32_t kUpgradePasses = 5;
    const int32_t before = BeforeLength(f);
    const int32_t after = AfterLength(f);
    for (int32_t pass = 0; pass < kUpgradePasses; ++pass) {
      if (before > 0 && !LockRange(f, kLockRegionStart, before)) continue;
      if (after > 0 && !LockRange(f, f->lockSlot + 1, after)) {
        if (before > 0) UnlockRange(f, kLockRegionStart, before);
        continue;
      }
      f->lockFlags = static_cast<uint8_t>(f->lockFlags | kWriteLockOperation | kWriteLockSplit);
      return kOk;
    }
    return BtFail(kClsTakeLock, kErrLock);
  }
  if (!LockRange(f, kLockRegionStart, RegionEnd(f) - kLockRegionStart)) {
    return BtFail(kClsTakeLock, kErrLock);
  }
  f->lockFlags = static_cast<uint8_t>((f->lockFlags & ~kWriteLockSplit) | kWriteLockOperation);
  return kOk;
}

int32_t ReleaseOperationLocks(IndexFile* f) {
  const int32_t wasCurrent = f->headerCurrent;
  f->headerCurrent = 0;
  bool unlockFailed = false;
  bool readLockLost = false;
  bool mayBeStale = false;

  if ((f->lockFlags & kWriteLockMask) == kWriteLockOperation) {
    if (UnlockWriteRegion(f)) {
      const bool heldReadWithoutByte = (f->lockFlags & kReadLockMask) == kReadLockHeld &&
                                       (f->lockFlags & kReadLockNoByte) != 0;
      ClearWriteFlags(f);
      if (heldReadWithoutByte) {
        // The read lock held with IdxLock had no byte while the whole region
        // was locked; it needs one of its own now. Another process may have
        // slipped in between, so the header is read again next time.
        mayBeStale = true;
        if (LockReadByte(f) == kOk) {
          f->lockFlags = static_cast<uint8_t>(f->lockFlags & ~kReadLockNoByte);
        } else {
          f->lockFlags = static_cast<uint8_t>(f->lockFlags & ~(kReadLockMask | kReadLockNoByte));
          readLockLost = true;
        }
      }
    } else {
      unlockFailed = true;
    }
  }
  if ((f->lockFlags & kReadLockMask) == kReadLockOperation && !ReleaseReadLock(f)) {
    unlockFailed = true;
  }
  if (unlockFailed) return BtFail(kClsCommit, kErrUnlock);
  if (readLockLost) return BtFail(kClsCommit, kErrLock);

  // While a lock taken with IdxLock is held no other process can change the
  // file, so a header known to match stays known to match.
  const bool heldLock = (f->lockFlags & kReadLockMask) == kReadLockHeld ||
                        (f->lockFlags & kWriteLockMask) == kWriteLockHeld;
  if (heldLock && wasCurrent != 0 && !mayBeStale) f->headerCurrent = 1;
  return kOk;
}

int32_t ReleaseAllLocks(IndexFile* f) {
  f->headerCurrent = 0;
  bool ok = true;
  if ((f->lockFlags & kWriteLockMask) != 0) {
    if (f->headerWritePending != 0) CommitChange(f, 0, 0);
    if ((f->lockFlags & kWriteLockMask) != 0) {
      if (UnlockWriteRegion(f)) {
        ClearWriteFlags(f);
      } else {
        ok = false;
      }
    }
  }
  if ((f->lockFlags & kReadLockMask) != 0 && !ReleaseReadLock(f)) ok = false;
  f->headerCurrent = 0;
  if (!ok) return BtFail(kClsCommit, kErrUnlock);
  return kOk;
}

int32_t ReloadHeader(IndexFile* f) {
  if (f->shared == 0) return kOk;
  if ((f->lockFlags & kAnyLock) == 0) {
    if (TakeReadLock(f) != kOk) {
      idxErrorClass = kClsReload;
      return kFail;
    }
  } else if (f->headerCurrent != 0 && !IdxFileMustReload(f)) {
    return kOk;
  }

  uint8_t buffer[kHeaderSize];
  if (StoreReadAt(HandleOf(f), 0, kHeaderSize, buffer) == kOpsFailure) {
    return BtFail(kClsReload, kErrRead);
  }
  if (IdxFileMustReload(f)) {
    // Undoing a failed change could not put all of the file back: neither
    // this process's header nor its cached pages can be trusted, whatever
    // the change counter says. The file's own state is taken as it is.
    if (!IdxHeaderUsable(buffer, f->tree.cacheFile)) return BtFail(kClsReload, kErrChecksum);
    std::memcpy(f->tree.header, buffer, kHeaderSize);
    IdxNoteFileHeader(f, buffer);
    f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
    IdxSetOutOfStep(f, false);
    IdxSetMustReload(f, false);
    IdxRevalidateCursors(f);
    if (CacheDropFile(f->tree.cacheFile) != kOk && cacheError != kCacheErrDroppedDirty) {
      return BtFail(kClsReload, kErrDropPages);
    }
  } else if (IdxFileOutOfStep(f)) {
    // This process's last header never reached the file. While the file is
    // as this process last saw it, its header and kept-back pages are still
    // the file's next state and go with the next commit. Otherwise another
    // process committed meanwhile: its state holds, and the kept-back pages
    // (never written) go.
    if (IdxFileHeaderUnchanged(f, buffer)) {
      f->headerCurrent = 1;
      return kOk;
    }
    if (!IdxHeaderUsable(buffer, f->tree.cacheFile)) return BtFail(kClsReload, kErrChecksum);
    std::memcpy(f->tree.header, buffer, kHeaderSize);
    IdxNoteFileHeader(f, buffer);
    f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
    IdxSetOutOfStep(f, false);
    if (CacheDropFile(f->tree.cacheFile) != kOk && cacheError != kCacheErrDroppedDirty) {
      return BtFail(kClsReload, kErrDropPages);
    }
  } else if (LoadLe32(buffer + kHdrChangeCounter) != HdrGet32(f, kHdrChangeCounter)) {
    // Another process committed a change. A header that does not check out,
    // or claims another page size, is damage and is not taken.
    if (!IdxHeaderUsable(buffer, f->tree.cacheFile)) return BtFail(kClsReload, kErrChecksum);
    std::memcpy(f->tree.header, buffer, kHeaderSize);
    IdxNoteFileHeader(f, buffer);
    f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
    if (CacheDropFile(f->tree.cacheFile) != kOk) return BtFail(kClsReload, kErrDropPages);
  }
  f->headerCurrent = 1;
  return kOk;
}

int32_t CommitChangeKeepingLocks(IndexFile* f, int32_t countChange, int32_t mayDefer,
                                 int32_t* stage) {
  *stage = kCommitWritten;
  if (countChange != 0) {
    const uint32_t counter = static_cast<uint32_t>(HdrGet32(f, kHdrChangeCounter));
    HdrSet32(f, kHdrChangeCounter, static_cast<int32_t>(counter + 1u));
  }
  f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
  if (f->shared == 0) return kOk;

  if (mayDefer != 0 && kDeferHeaderWrites &&
      (f->lockFlags & kWriteLockMask) == kWriteLockHeld && f->headerCurrent != 0) {
    f->headerWritePending = 1;
    *stage = kCommitDeferred;
    return kOk;
  }

  // The header goes first, then the pages. Pages whose header did not reach
  // the file are kept back: written under the older header they would not
  // match it.
  if (IdxWriteHeader(f) != kOk) {
    IdxSetOutOfStep(f, true);
    *stage = kCommitHeaderFailed;
    return kFail;
  }
  IdxSetOutOfStep(f, false);
  // The write-back ends with the file's one flush.
  if (CacheWriteBack(f->tree.cacheFile) != kOk) {
    *stage = kCommitPagesFailed;
    return BtFail(kClsCommit, kErrWriteBack);
  }
  return kOk;
}

int32_t CommitChange(IndexFile* f, int32_t countChange, int32_t mayDefer) {
  int32_t stage = kCommitWritten;
  FailureNote note;
  if (CommitChangeKeepingLocks(f, countChange, mayDefer, &stage) != kOk) note.Remember();
  if (stage == kCommitDeferred) return kOk;
  if (f->shared == 0) return note.Result();
  if (ReleaseOperationLocks(f) != kOk) note.Remember();
  f->headerWritePending = 0;
  return note.Result();
}

int32_t IdxLock(IndexCursor* cursor, int32_t kind) {
  if (IdxCheckCursorFile(cursor, kOpLock) != kOk) return kFail;
  if (kind != kLockRead && kind != kLockWrite) return kFail;
  IndexFile* f = cursor->file;
  // A file opened exclusive is no other process's to touch: nothing to lock.
  if (f->shared == 0) return kOk;

  if (kind == kLockRead) {
    const uint8_t before = f->lockFlags;
    if (TakeReadLock(f) != kOk) return idxErrorCode == kErrLock ? kLockConflict : kFail;
    uint8_t flags = static_cast<uint8_t>(f->lockFlags & ~kReadLockMask);
    // Granted under a lock already held: a byte of its own only when the
    // write lock keeps the one at lockSlot.
    if ((before & kAnyLock) != 0 && (before & kReadLockMask) == 0 &&
        (before & kWriteLockSplit) == 0) {
      flags = static_cast<uint8_t>(flags | kReadLockNoByte);
    }
    f->lockFlags = static_cast<uint8_t>(flags | kReadLockHeld);
    return kOk;
  }
  if (TakeWriteLock(f) != kOk) return idxErrorCode == kErrLock ? kLockConflict : kFail;
  f->lockFlags = static_cast<uint8_t>((f->lockFlags & ~kWriteLockMask) | kWriteLockHeld);
  return kOk;
}

int32_t IdxUnlock(IndexCursor* cursor, int32_t kind) {
  if (IdxCheckCursorFile(cursor, kOpUnlock) != kOk) return kFail;
  if (kind != kLockRead && kind != kLockWrite) return kFail;
  IndexFile* f = cursor->file;
  if (f->shared == 0) return kOk;

  if (kind == kLockRead) {
    if ((f->lockFlags & kReadLockMask) != kReadLockHeld) return kOk;
    f->lockFlags = static_cast<uint8_t>((f->lockFlags & ~kReadLockMask) | kReadLockOperation);
    return ReleaseOperationLocks(f);
  }
  if ((f->lockFlags & kWriteLockMask) != kWriteLockHeld) return kOk;
  // The changes committed in memory meanwhile reach the file now, while the
  // write lock still keeps the others out. A failure here is reported.
  FailureNote note;
  if (f->headerWritePending != 0 && CommitChange(f, 0, 0) != kOk) note.Remember();
  f->lockFlags = static_cast<uint8_t>((f->lockFlags & ~kWriteLockMask) | kWriteLockOperation);
  if (ReleaseOperationLocks(f) != kOk) note.Remember();
  return note.Result();
}

int32_t IdxFileHandle(IndexCursor* cursor) {
  if (IdxCheckCursorFile(cursor, kOpLock) != kOk) return kInvalidFileHandle;
  return HandleOf(cursor->file);
}

int32_t IdxForgetChanges(IndexCursor* cursor) {
  if (IdxCheckCursorFile(cursor, kOpLock) != kOk) return kFail;
  IndexFile* f = cursor->file;
  f->headerWritePending = 0;
  f->headerCurrent = 0;
  IdxSetMustReload(f, true);
  return kOk;
}
