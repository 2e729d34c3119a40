// Keyed files: the header and its checksum, the process-wide list of open
// files that all cursors of one path share, and creating, opening, flushing
// and closing files.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

namespace {

// An open file's record, allocated as one block with its path behind it.
struct FileRecord {
  IndexFile file;            // first, so an IndexFile* is the record's address
  int32_t platformReadOnly;  // the platform file was opened for reading only
};

FileRecord* RecordOf(const IndexFile* f) {
  return reinterpret_cast<FileRecord*>(const_cast<IndexFile*>(f));
}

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
    const int32_t r = fileOps.writeAt(h, kHeaderSize, static_cast<uint32_t>(count), zeros);
    std::free(zeros);
    return r == kOpsFailure ? kFail : kOk;
  }
  static const uint8_t kZeros[kZeroChunk] = {};
  for (int32_t done = 0; done < count; done += kZeroChunk) {
    const int32_t piece = count - done < kZeroChunk ? count - done : kZeroChunk;
    if (fileOps.writeAt(h, static_cast<uint32_t>(kHeaderSize + done), static_cast<uint32_t>(piece),
                        kZeros) == kOpsFailure) {
      return kFail;
    }
  }
  return kOk;
}

// Undoes a failed create's records; the error stays as the caller set it.
IndexCursor* AbandonCreate(IndexCursor* c, IndexFile* f) {
  const int32_t errorClass = idxErrorClass;
  const uint32_t errorCode = idxErrorCode;
  IdxFreeCursor(c);
  IdxForgetFile(f);
  idxErrorClass = errorClass;
  idxErrorCode = errorCode;
  return nullptr;
}

// Undoes a failed open's records: the cursor, and the file when it had no
// other cursor (detaching it first when attached here).
IndexCursor* AbandonOpen(IndexCursor* c, IndexFile* f, bool detach) {
  const int32_t errorClass = idxErrorClass;
  const uint32_t errorCode = idxErrorCode;
  ReleaseOperationLocks(f);
  if (detach && f->cacheFile != nullptr) {
    CacheDetach(f->cacheFile);
    f->cacheFile = nullptr;
  }
  IdxFreeCursor(c);
  if (f->openCount == 0) IdxForgetFile(f);
  idxErrorClass = errorClass;
  idxErrorCode = errorCode;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

uint16_t IdxHeaderChecksum(const uint8_t* header) {
  uint16_t x = 0;
  for (int32_t i = 0; i < kChecksumWords; ++i) {
    x = static_cast<uint16_t>(x ^ static_cast<uint16_t>(LoadLe16(header + 2 * i)));
  }
  return x;
}

bool IdxHeaderValid(const uint8_t* header) {
  uint16_t x = 0;
  for (int32_t i = 0; i < kValidatedWords; ++i) {
    x = static_cast<uint16_t>(x ^ static_cast<uint16_t>(LoadLe16(header + 2 * i)));
  }
  return x == 0;
}

bool IdxHeaderUsable(const uint8_t* header, const CacheFile* cf) {
  if (!IdxHeaderValid(header)) return false;
  const int32_t pageSize = LoadLe16(header + kHdrPageSize);
  return pageSize >= kMinFilePageSize && cf != nullptr && pageSize == cf->pageSize;
}

void IdxStampChecksum(uint8_t* header) {
  StoreLe16(header + kHdrChecksum, IdxHeaderChecksum(header));
}

void IdxFillNewHeader(uint8_t* header, int32_t pageSize) {
  std::memset(header, 0, kHeaderSize);
  StoreLe16(header + kHdrPageSize, pageSize);
  StoreLe16(header + kHdrMarker, kHeaderMarkerValue);
  IdxStampChecksum(header);
}

int32_t IdxWriteHeader(IndexFile* f) {
  if (!IdxFileIsOpen(f)) return BtFail(kClsWriteHeader, kErrFileNotOpen);
  if (f->cacheFile == nullptr) return BtFail(kClsWriteHeader, kErrWrite);
  IdxStampChecksum(f->header);
  if (fileOps.writeBlock(f->cacheFile->fileHandle, 0, kHeaderSize, f->header) == kOpsFailure) {
    return BtFail(kClsWriteHeader, kErrWrite);
  }
  return kOk;
}

int32_t IdxReadHeader(IndexFile* f) {
  bool tookLock = false;
  if (f->shared != 0 && (f->lockFlags & (kReadLockMask | kWriteLockMask)) == 0) {
    if (TakeReadLock(f) != kOk) {
      idxErrorClass = kClsReadHeader;
      return kFail;
    }
    tookLock = true;
  }
  uint8_t buffer[kHeaderSize];
  if (fileOps.readAt(f->cacheFile->fileHandle, 0, kHeaderSize, buffer) == kOpsFailure) {
    return BtFail(kClsReadHeader, kErrRead);
  }
  if (!IdxHeaderUsable(buffer, f->cacheFile)) return BtFail(kClsReadHeader, kErrChecksum);
  f->headerCurrent = 1;
  std::memcpy(f->header, buffer, kHeaderSize);
  f->seenChangeCount = HdrGet32(f, kHdrChangeCounter);
  if (tookLock && ReleaseOperationLocks(f) != kOk) {
    return BtFail(kClsReleaseHeaderLock, kErrNoPage);
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// The list of open files
// ---------------------------------------------------------------------------

IndexFile* IdxFindFile(const char* path) {
  if (path == nullptr) return nullptr;
  for (IndexFile* f = idxOpenFiles; f != nullptr; f = f->next) {
    if (std::strcmp(f->path, path) == 0) return f;
  }
  return nullptr;
}

bool IdxFileIsOpen(const IndexFile* f) {
  return f != nullptr && ListContains(&idxOpenFiles, f) != 0;
}

bool IdxFileOpenedReadOnly(const IndexFile* f) { return RecordOf(f)->platformReadOnly != 0; }

IndexFile* IdxMakeFile(const char* path, int32_t shared) {
  const size_t length = std::strlen(path);
  auto* record = static_cast<FileRecord*>(std::malloc(sizeof(FileRecord) + length + 1));
  if (record == nullptr) {
    BtFail(kClsAllocFile, kErrNoMemory);
    return nullptr;
  }
  IndexFile* f = &record->file;
  f->next = nullptr;
  IdxFillNewHeader(f->header, 0);
  f->openCount = 0;
  f->shared = shared;
  f->lockFlags = 0;
  f->cacheFile = nullptr;
  f->seenChangeCount = 0;
  f->lockSlot = kLockRegionStart;
  f->headerCurrent = 0;
  f->headerWritePending = 0;
  f->path = reinterpret_cast<char*>(record + 1);
  std::memcpy(f->path, path, length + 1);
  record->platformReadOnly = 0;
  ListPush(&idxOpenFiles, f);
  return f;
}

int32_t IdxForgetFile(IndexFile* f) {
  if (!IdxFileIsOpen(f)) return BtFail(kClsCheckOpen, kErrFileNotOpen);
  ListRemove(&idxOpenFiles, f);
  std::free(RecordOf(f));
  return kOk;
}

// ---------------------------------------------------------------------------
// Create, open, flush, close
// ---------------------------------------------------------------------------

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
    const uint32_t code = idxErrorCode;
    const int32_t errorClass = idxErrorClass;
    IdxForgetFile(f);
    BtFail(errorClass, code);
    return nullptr;
  }

  fileOps.remove(path);  // an existing file is replaced
  const FileHandle h = fileOps.create(path);
  if (h == kInvalidFileHandle) {
    BtFail(kClsCreate, kErrCreate);
    return AbandonCreate(c, f);
  }
  IdxFillNewHeader(f->header, pageSize);
  // A file whose first page could not be written whole is not left behind.
  if (fileOps.writeAt(h, 0, kHeaderSize, f->header) == kOpsFailure ||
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
  f->cacheFile = cf;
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
    const int32_t errorClass = idxErrorClass;
    const uint32_t errorCode = idxErrorCode;
    if (f->openCount == 0) IdxForgetFile(f);
    BtFail(errorClass, errorCode);
    return nullptr;
  }
  c->readOnly = readOnly;

  if (f->openCount == 0) {
    CacheFile* cf = CacheAttach(path, idxCache, shared, readOnly);
    if (cf == nullptr) {
      BtFail(kClsOpen, cacheError == kCacheErrPageTooLarge ? kErrPageSize : kErrOpenAttach);
      return AbandonOpen(c, f, false);
    }
    f->cacheFile = cf;
    RecordOf(f)->platformReadOnly = readOnly != 0 ? 1 : 0;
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
  CacheFile* cf = f->cacheFile;
  if (cf == nullptr || cf->modified == 0) return kOk;

  IdxFailureNote first;
  const bool heldWrite = (f->lockFlags & kWriteLockMask) == kWriteLockHeld;
  if (f->shared == 0 || heldWrite) {
    const int32_t r = f->headerWritePending != 0 ? CommitChange(f, 0, 0) : IdxWriteHeader(f);
    if (r != kOk) first.Remember();
  }
  if (f->shared != 0) {
    if (CacheHasDirty(cf) == 0) return first.ResultClearing();
    int32_t locked = kFail;
    for (int32_t i = 0; i < kFlushLockTries && locked != kOk; ++i) {
      locked = TakeWriteLock(f);
      if (locked != kOk) fileOps.sleep(kFlushLockSleepMs);
    }
    if (locked != kOk) return BtFail(kClsTakeLock, kErrLock);
  }
  const int32_t written = CacheWriteBack(cf);
  const int32_t flushed = fileOps.flush(cf->fileHandle);
  if (written != kOk || flushed == kOpsFailure) {
    BtFail(kClsFlush, kErrWriteBack);
    first.Remember();
  }
  if (ReleaseOperationLocks(f) != kOk) first.Remember();
  return first.ResultClearing();
}

int32_t IdxFlush(IndexCursor* cursor) {
  if (IdxCheckCursorFile(cursor, kOpFlush) != kOk) return kFail;
  return IdxFlushFile(cursor->file);
}

int32_t IdxClose(IndexCursor* cursor) {
  idxCurrentOperation = kOpClose;
  IdxClearError();
  if (IdxCheckCursorFile(cursor, kOpClose) != kOk) return kFail;

  IndexFile* f = cursor->file;
  IdxFailureNote first;
  if (IdxFlushFile(f) != kOk) first.Remember();
  if (IdxFreeCursor(cursor) != kOk) first.Remember();

  if (f->openCount > 1) {
    f->openCount -= 1;
    return first.ResultClearing();
  }
  ReleaseAllLocks(f);  // also writes a pending header; its result is not used
  if (CacheDetach(f->cacheFile) != kOk) {
    BtFail(kClsCloseDetach, kErrDetach);
    first.Remember();
  }
  f->cacheFile = nullptr;
  if (IdxForgetFile(f) != kOk) first.Remember();
  return first.ResultClearing();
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
    f->cacheFile = cf;
    if (IdxReadHeader(f) == kOk) {
      const int32_t pageSize = HdrGet16(f, kHdrPageSize);
      ReleaseOperationLocks(f);
      CacheDetach(cf);
      f->cacheFile = nullptr;
      IdxForgetFile(f);
      return pageSize;
    }
    ReleaseOperationLocks(f);
    CacheDetach(cf);
    f->cacheFile = nullptr;
    code = kErrRead;
  }
  IdxForgetFile(f);
  return BtFail(kClsReadHeader, code);
}
