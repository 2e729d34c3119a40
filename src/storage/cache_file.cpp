// Keyed files attached to the page cache: attach and detach, writing a file's
// dirty pages back, and forgetting its pages.
#include <cstdlib>

#include "storage/cache_internal.h"
#include "storage/store_change.h"
#include "storage/list.h"
#include "storage/little_endian.h"

CacheFile* attachedFiles = nullptr;

namespace {

// The first two bytes of every keyed file give its page size.
constexpr uint32_t kPageSizeFieldLength = 2;

}  // namespace

CacheFile* CacheAttach(const char* path, PageCache* cache, int32_t shared, int32_t readOnly) {
  if (cache == nullptr) {
    cacheError = kCacheErrUnknownCache;
    return nullptr;
  }
  CacheFile* file = static_cast<CacheFile*>(std::calloc(1, sizeof(CacheFile)));
  if (file == nullptr) {
    cacheError = kCacheErrNoMemory;
    return nullptr;
  }
  file->modified = 0;
  const FileHandle handle =
      fileOps.open(path, readOnly != 0 ? kAccessReadOnly : kAccessReadWrite, shared);
  if (handle == kInvalidFileHandle) {
    std::free(file);
    cacheError = kCacheErrIo;
    return nullptr;
  }
  uint8_t field[kPageSizeFieldLength] = {0, 0};
  if (StoreReadBlock(handle, 0, kPageSizeFieldLength, field) == kOpsFailure) {
    fileOps.close(handle);
    std::free(file);
    cacheError = kCacheErrIo;
    return nullptr;
  }
  const int32_t pageSize = LoadLe16(field);
  // A page size the frames cannot hold is refused; so is one below 1, which
  // would turn into a huge unsigned transfer size.
  if (pageSize > cache->pageSize || pageSize < 1) {
    fileOps.close(handle);
    std::free(file);
    cacheError = kCacheErrPageTooLarge;
    return nullptr;
  }
  file->fileHandle = handle;
  file->cache = cache;
  file->pageSize = pageSize;
  file->readOnly = readOnly != 0 ? 1 : 0;
  ListPush(&attachedFiles, file);
  cacheError = kCacheErrNone;
  return file;
}

int32_t CacheDetach(CacheFile* file) {
  if (file == nullptr) {
    cacheError = kCacheErrUnknownCache;
    return kOpsFailure;
  }
  cacheError = kCacheErrNone;
  int32_t result = kOpsSuccess;
  if (file->cache != nullptr) {
    if (CacheWriteBack(file) != kOpsSuccess) result = kOpsFailure;
    if (CacheDropFile(file) != kOpsSuccess) result = kOpsFailure;
  }
  fileOps.close(file->fileHandle);
  ListRemove(&attachedFiles, file);
  std::free(file);
  return result;
}

int32_t CacheWriteBack(CacheFile* file) {
  cacheError = kCacheErrNone;
  if (!CacheFileUsable(file)) return kOpsFailure;
  bool failed = false;
  // The dirty list is in frame-list order: least recently used first.
  CachePage* next = nullptr;
  for (CachePage* frame = file->firstDirty; frame != nullptr; frame = next) {
    next = frame->dirtyNext;
    if (frame->fileHandle != file->fileHandle) continue;
    if (StoreWriteBlock(file->fileHandle, static_cast<uint32_t>(frame->pageNumber),
                           static_cast<uint32_t>(file->pageSize), frame->buffer) == kOpsFailure) {
      cacheError = kCacheErrIo;
      failed = true;
    } else {
      CacheMarkClean(frame);
    }
  }
  // A read-only handle cannot be flushed on Windows (FlushFileBuffers needs
  // write access) and has nothing to flush anyway.
  if (file->readOnly == 0 && StoreFlush(file->fileHandle) == kOpsFailure) {
    if (!failed) cacheError = kCacheErrIo;
    failed = true;
  }
  return failed ? kOpsFailure : kOpsSuccess;
}

int32_t CacheHasDirty(CacheFile* file) {
  if (file == nullptr || file->cache == nullptr) return 0;
  for (const CachePage* frame = file->firstDirty; frame != nullptr; frame = frame->dirtyNext) {
    if (frame->fileHandle == file->fileHandle) return 1;
  }
  return 0;
}

int32_t CacheDropFile(CacheFile* file) {
  cacheError = kCacheErrNone;
  if (!CacheFileUsable(file)) return kOpsFailure;
  bool failed = false;
  for (CachePage* frame = file->cache->firstFrame; frame != nullptr; frame = frame->next) {
    if (frame->fileHandle != file->fileHandle) continue;
    if (frame->dirty != 0) {
      cacheError = kCacheErrDroppedDirty;
      failed = true;
    }
    if (frame->pinCount != 0) {
      cacheError = kCacheErrDroppedPinned;
      failed = true;
    }
    CacheMakeFree(file->cache, frame);
  }
  return failed ? kOpsFailure : kOpsSuccess;
}
