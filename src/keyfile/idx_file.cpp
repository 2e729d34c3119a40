// Keyed files: creating, opening, flushing and closing them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

namespace {

// A flush takes its write lock in this many tries, this far apart.
constexpr int32_t kFlushLockTries = 3;
constexpr int32_t kFlushLockSleepMs = 1;

// Zero bytes written behind a new header when no page-sized buffer is had.
constexpr int32_t kZeroChunk = 32;

// Writes pageSize - 36 zero bytes behind the header of a new file.
int32_t WriteZeroTail(FileHandle h, int32_t pageSize) {
  const int32_t count = pageSize - kHeaderSize;
  if (count <= 0) return kOk;
  void* zeros = std::calloc(static_cast<size_t>(count), 1);
  if (zeros != nullptr) {
    const int32_t r = StoreWriteAt(h, kHeaderSize, static_cast<uint32_t>(count), zeros);
    std::free(zeros);
    return r == kOpsFailure ? kFail : kOk;
  }
  static const uint8_t kZeros[kZeroChunk] = {};
  for (int32_t done = 0; done < count; done += kZeroChunk) {
    const int32_t piece = count - done < kZeroChunk ? count - done : kZeroChunk;
    if (StoreWriteAt(h, static_cast<uint32_t>(kHeaderSize + done), static_cast<uint32_t>(piece),
                        kZeros) == kOpsFailure) {
      return kFail;
    }
  }
  return kOk;
}

// Undoes a failed create's records; the error stays as the caller set it.
IndexCursor* AbandonCreate(IndexCursor* c, IndexFile* f) {
  ErrorKeeper keep;
  IdxFreeCursor(c);
  IdxForgetFile(f);
  return nullptr;
}

// Undoes a failed open's records: the cursor, and the file when it had no
// other cursor (detaching it first when attached here).
IndexCursor* AbandonOpen(IndexCursor* c, IndexFile* f, bool detach) {
  ErrorKeeper keep;
  ReleaseOperationLocks(f);
  if (detach && f->tree.cacheFile != nullptr) {
    CacheDetach(f->tree.cacheFile);
    f->tree.cacheFile = nullptr;
  }
  IdxFreeCursor(c);
  if (f->openCount == 0) IdxForgetFile(f);
  return nullptr;
}

// Whether the page-size field of the file at `path` holds a page size at all
// (above 0). An all-zero first page checks out, yet it is no keyed file's; a
// zero or negative page size is not a size a cache can refuse as too large.
// Asked only after the cache refused the file, so a sound open reads nothing
// more. A field that cannot be read counts as usable (the refusal stands).
bool PageSizeFieldUsable(const char* path) {
  const FileHandle h = fileOps.open(path, kAccessReadOnly, 1);
  if (h == kInvalidFileHandle) return true;
  uint8_t field[2] = {0, 0};
  const bool read = StoreReadAt(h, kHdrPageSize, sizeof field, field) != kOpsFailure;
  fileOps.close(h);
  return !read || LoadLe16(field) > 0;
}

}  // namespace

IndexCursor* IdxCreate(const char* path, CompareFn compare, int32_t pageSize) {
  idxCurrentOperation = kOpCreate;
  IdxClearError();

  if (pageSize == 0) pageSize = kDefaultPageSize;
  if (pageSize < kMinFilePageSize) pageSize = kMinFilePageSize;
  // The cache page size is asked through the public query, so a create that
  // fails this check leaves that query's id behind; 4 is stored again at the end.
  const int32_t cachePageSize = IdxPageSize();
  if (!IdxStarted()) {
    BtFail(kClsCreatePageSize, kErrNotStarted);
    return nullptr;
  }
  if (pageSize > cachePageSize || pageSize > kMaxFilePageSize) {
    BtFail(kClsCreatePageSize, kErrPageSize);
    return nullptr;
  }
  if (path == nullptr || IdxFindFile(path) != nullptr) {
    BtFail(kClsCreate, kErrCreate);
    return nullptr;
  }

  IndexFile* f = IdxMakeFile(path, 0);
  if (f == nullptr) return nullptr;
  IndexCursor* c = IdxMakeCursor(f, compare);
  if (c == nullptr) {
    ErrorKeeper keep;
    IdxForgetFile(f);
    return nullptr;
  }

  fileOps.remove(path);  // an existing file is replaced
  const FileHandle h = fileOps.create(path);
  if (h == kInvalidFileHandle) {
    BtFail(kClsCreate, kErrCreate);
    return AbandonCreate(c, f);
  }
  IdxFillNewHeader(f->tree.header, pageSize);
  // A file whose first page could not be written whole is not left behind.
  if (StoreWriteAt(h, 0, kHeaderSize, f->tree.header) == kOpsFailure ||
      WriteZeroTail(h, pageSize) != kOk) {
    fileOps.close(h);
    fileOps.remove(path);
    BtFail(kClsCreate, kErrWrite);
    return AbandonCreate(c, f);
  }
  fileOps.close(h);

  CacheFile* cf = CacheAttach(path, idxCache, 0, 0);
  if (cf == nullptr) {
    fileOps.remove(path);
    BtFail(kClsOpen, kErrOpenAttach);
    return AbandonCreate(c, f);
  }
  f->tree.cacheFile = cf;
  f->openCount += 1;
  idxCurrentOperation = kOpCreate;
  return c;
}

IndexCursor* IdxOpen(const char* path, CompareFn compare, int32_t shared, int32_t readOnly) {
  idxCurrentOperation = kOpOpen;
  IdxClearError();
  if (!IdxStarted()) {
    BtFail(kClsOpen, kErrNotStarted);
    return nullptr;
  }
  if (path == nullptr) {
    BtFail(kClsOpen, kErrOpenAttach);
    return nullptr;
  }

  IndexFile* f = IdxFindFile(path);
  if (f == nullptr) {
    f = IdxMakeFile(path, shared);
    if (f == nullptr) return nullptr;
  }
  if (f->openCount > 0 && f->shared != shared) {
    BtFail(kClsOpen, kErrSharingMode);
    return nullptr;
  }

  IndexCursor* c = IdxMakeCursor(f, compare);
  if (c == nullptr) {
    ErrorKeeper keep;
    if (f->openCount == 0) IdxForgetFile(f);
    return nullptr;
  }
  c->readOnly = readOnly;

  if (f->openCount == 0) {
    CacheFile* cf = CacheAttach(path, idxCache, shared, readOnly);
    if (cf == nullptr) {
      if (cacheError != kCacheErrPageTooLarge) {
        BtFail(kClsOpen, kErrOpenAttach);
      } else if (PageSizeFieldUsable(path)) {
        BtFail(kClsOpen, kErrPageSize);
      } else {
        BtFail(kClsReadHeader, kErrChecksum);
      }
      return AbandonOpen(c, f, false);
    }
    f->tree.cacheFile = cf;
    IdxSetOpenedReadOnly(f, readOnly != 0);
    if (IdxReadHeader(f) != kOk) return AbandonOpen(c, f, true);
  } else {
    if (ReloadHeader(f) != kOk) return AbandonOpen(c, f, false);
  }
  // Writes through a file opened for reading only cannot succeed; such a
  // file's later cursors are read-only whatever they asked for.
  if (IdxFileOpenedReadOnly(f)) c->readOnly = 1;

  ReleaseOperationLocks(f);
  f->openCount += 1;
  return c;
}

int32_t IdxFlushFile(IndexFile* f) {
  IdxClearError();
  CacheFile* cf = f->tree.cacheFile;
  if (cf == nullptr || cf->modified == 0) return kOk;

  FailureNote first;
  if (f->shared == 0) {
    // Only this process writes an exclusive file: its header is the file's.
    if (IdxWriteHeader(f) != kOk) first.Remember();
  } else if (f->headerWritePending != 0) {
    // A change deferred inside a write lock taken with IdxLock: its header
    // was read or written under that lock, so it is the file's own.
    if (CommitChange(f, 0, 0) != kOk) first.Remember();
  }
  // Any other header of a shared file was written by the change that made
  // it; writing it again could put a copy read before another process's
  // changes over theirs.
  if (f->shared != 0) {
    if (CacheHasDirty(cf) == 0 && !IdxFileOutOfStep(f)) return IdxNoteResult(first);
    int32_t locked = kFail;
    for (int32_t i = 0; i < kFlushLockTries && locked != kOk; ++i) {
      locked = TakeWriteLock(f);
      if (locked != kOk) fileOps.sleep(kFlushLockSleepMs);
    }
    if (locked != kOk) return BtFail(kClsTakeLock, kErrLock);
    if (IdxFileOutOfStep(f)) {
      // A header that did not reach the file goes now with its pages, if the
      // file is still as this process left it (else they are dropped).
      if (ReloadHeader(f) != kOk) {
        first.Remember();
      } else if (IdxFileOutOfStep(f)) {
        if (CommitChange(f, 0, 0) != kOk) first.Remember();
        ReleaseOperationLocks(f);
        return IdxNoteResult(first);
      }
    }
  }
  // The write-back ends with the file's one flush.
  if (CacheWriteBack(cf) != kOk) {
    BtFail(kClsFlush, kErrWriteBack);
    first.Remember();
  }
  if (ReleaseOperationLocks(f) != kOk) first.Remember();
  return IdxNoteResult(first);
}

int32_t IdxFlush(IndexCursor* cursor) {
  if (IdxCheckCursorFile(cursor, kOpFlush) != kOk) return kFail;
  return IdxFlushFile(cursor->file);
}

int32_t IdxKeyCount(IndexCursor* cursor, int32_t* count) {
  idxCurrentOperation = kOpKeyCount;
  IdxClearError();
  if (IdxCheckCursorFile(cursor, kOpKeyCount) != kOk) return kFail;
  *count = HdrGet32(cursor->file, kHdrKeyCount);
  return kOk;
}

int32_t IdxClose(IndexCursor* cursor) {
  idxCurrentOperation = kOpClose;
  IdxClearError();
  if (IdxCheckCursorFile(cursor, kOpClose) != kOk) return kFail;

  IndexFile* f = cursor->file;
  FailureNote first;
  if (IdxFlushFile(f) != kOk) first.Remember();
  if (IdxFreeCursor(cursor) != kOk) first.Remember();

  if (f->openCount > 1) {
    f->openCount -= 1;
    return IdxNoteResult(first);
  }
  ReleaseAllLocks(f);  // also writes a pending header; its result is not used
  if (CacheDetach(f->tree.cacheFile) != kOk) {
    BtFail(kClsCloseDetach, kErrDetach);
    first.Remember();
  }
  f->tree.cacheFile = nullptr;
  if (IdxForgetFile(f) != kOk) first.Remember();
  return IdxNoteResult(first);
}

int32_t IdxFilePageSize(const char* path) {
  idxCurrentOperation = kOpFilePageSize;
  if (!IdxStarted()) return BtFail(kClsReadHeader, kErrNotStarted);
  if (path == nullptr) return BtFail(kClsReadHeader, kErrOpenAttach);

  if (IndexFile* open = IdxFindFile(path)) return HdrGet16(open, kHdrPageSize);

  IndexFile* f = IdxMakeFile(path, 1);
  if (f == nullptr) return kFail;
  CacheFile* cf = CacheAttach(path, idxCache, 1, 1);
  if (cf == nullptr) {
    // Read without locks when only an unshared open is possible.
    f->shared = 0;
    cf = CacheAttach(path, idxCache, 0, 1);
  }
  uint32_t code = kErrOpenAttach;
  if (cf != nullptr) {
    f->tree.cacheFile = cf;
    if (IdxReadHeader(f) == kOk) {
      const int32_t pageSize = HdrGet16(f, kHdrPageSize);
      ReleaseOperationLocks(f);
      CacheDetach(cf);
      f->tree.cacheFile = nullptr;
      IdxForgetFile(f);
      return pageSize;
    }
    ReleaseOperationLocks(f);
    CacheDetach(cf);
    f->tree.cacheFile = nullptr;
    code = kErrRead;
  }
  IdxForgetFile(f);
  return BtFail(kClsReadHeader, code);
}
