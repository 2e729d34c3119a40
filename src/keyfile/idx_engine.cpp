// Start and stop of the index file manager, the cache page size query and the
// getters of the error detail the layers above read after a failure.
#include <cstdint>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

int32_t IdxInit(int32_t cachePageCount, int32_t cachePageSize) {
  idxCurrentOperation = kOpInit;
  if (IdxStarted()) return BtFail(kClsInit, kErrStartStop);

  if (cachePageCount == 0) cachePageCount = kDefaultCachePageCount;
  if (cachePageSize == 0) cachePageSize = kDefaultCachePageSize;
  if (cachePageCount < kMinCachePageCount) cachePageCount = kMinCachePageCount;
  if (static_cast<uint32_t>(cachePageSize) < kMinCachePageSize) {
    cachePageSize = kDefaultCachePageSize;
  }
  // A negative size passes the unsigned test above but can make no cache.
  if (cachePageSize < 0) return BtFail(kClsInit, kErrNoMemory);

  PageCache* cache = CacheCreate(cachePageSize, cachePageCount);
  if (cache == nullptr) return BtFail(kClsInit, kErrNoMemory);

  idxCache = cache;
  idxCachePageSize = cachePageSize;
  idxCachePageCount = cachePageCount;
  // Only a successful start touches the slots.
  FileOpsInstallDefaults();
  return kOk;
}

int32_t IdxShutdown() {
  idxCurrentOperation = kOpShutdown;
  IdxClearError();
  if (!IdxStarted()) return BtFail(kClsShutdownNotStarted, kErrNotStarted);

  // A failed close leaves the engine started so shutdown can be tried again.
  // IdxClose frees its cursor even when it fails, so this loop always ends.
  while (idxCursors != nullptr) {
    if (IdxClose(idxCursors) != kOk) return kFail;
  }

  BtChangeRelease();
  const int32_t freed = CacheFree(idxCache);
  idxCache = nullptr;
  idxCachePageSize = 0;
  idxCachePageCount = 0;
  if (freed != kOk) return BtFail(kClsShutdownFree, kErrStartStop);
  return kOk;
}

int32_t IdxPageSize() {
  idxCurrentOperation = kOpPageSize;
  return idxCachePageSize;
}

int32_t IdxErrorClass() { return idxErrorClass; }

uint32_t IdxErrorCode() { return idxErrorCode; }

int32_t IdxLastOperation() { return idxCurrentOperation; }

void IdxReportLockConflict() { idxErrorCode = kErrLock; }

bool IdxTakeMovedWarning() {
  if (idxErrorCode != kWarnEntryMoved) return false;
  idxErrorCode = kErrNone;
  return true;
}
