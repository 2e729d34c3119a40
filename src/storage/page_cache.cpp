// The page cache: a fixed set of page frames kept in order of use, found by
// (file handle, page number) through hash chains sized to the cache, pinned
// while held and written back before reuse when dirty. Each attached file
// keeps its dirty frames on a list of their own, in the frame list's order, so
// that a write-back looks at those alone.
#include <cstdlib>
#include <cstring>

#include "storage/cache_internal.h"
#include "storage/store_change.h"
#include "storage/list.h"

PageCache* cacheList = nullptr;

namespace {

// A frame list threaded through one pair of each frame's links: the cache's
// frame list (next, previous) or a file's dirty list (dirtyNext,
// dirtyPrevious).
using FrameLink = CachePage* CachePage::*;

void UnlinkFrom(CachePage* frame, FrameLink next, FrameLink previous, CachePage** first,
                CachePage** last) {
  if (frame->*previous != nullptr) {
    (frame->*previous)->*next = frame->*next;
  } else {
    *first = frame->*next;
  }
  if (frame->*next != nullptr) {
    (frame->*next)->*previous = frame->*previous;
  } else {
    *last = frame->*previous;
  }
  frame->*next = nullptr;
  frame->*previous = nullptr;
}

// Puts the frame after the list's last one.
void AppendTo(CachePage* frame, FrameLink next, FrameLink previous, CachePage** first,
              CachePage** last) {
  frame->*next = nullptr;
  frame->*previous = *last;
  if (*last != nullptr) {
    (*last)->*next = frame;
  } else {
    *first = frame;
  }
  *last = frame;
}

void Unlink(PageCache* cache, CachePage* frame) {
  UnlinkFrom(frame, &CachePage::next, &CachePage::previous, &cache->firstFrame,
             &cache->lastFrame);
}

void UnlinkDirty(CachePage* frame) {
  CacheFile* owner = frame->dirtyOwner;
  if (owner == nullptr) return;
  UnlinkFrom(frame, &CachePage::dirtyNext, &CachePage::dirtyPrevious, &owner->firstDirty,
             &owner->lastDirty);
  frame->dirtyOwner = nullptr;
}

void AppendDirty(CacheFile* owner, CachePage* frame) {
  frame->dirtyOwner = owner;
  AppendTo(frame, &CachePage::dirtyNext, &CachePage::dirtyPrevious, &owner->firstDirty,
           &owner->lastDirty);
}

// The attached file whose handle is `handle`, or null.
CacheFile* AttachedFileOf(FileHandle handle) {
  for (CacheFile* file = attachedFiles; file != nullptr; file = file->next) {
    if (file->fileHandle == handle) return file;
  }
  return nullptr;
}

// A frame that becomes the most recently used also becomes the last of its
// file's dirty frames, which keeps the dirty list in frame-list order.
void MoveToMostRecent(PageCache* cache, CachePage* frame) {
  if (cache->lastFrame == frame) return;
  Unlink(cache, frame);
  AppendTo(frame, &CachePage::next, &CachePage::previous, &cache->firstFrame, &cache->lastFrame);
  if (frame->dirtyOwner != nullptr && frame->dirtyOwner->lastDirty != frame) {
    CacheFile* owner = frame->dirtyOwner;
    UnlinkDirty(frame);
    AppendDirty(owner, frame);
  }
}

void Chain(PageCache* cache, CachePage* frame) {
  const int32_t chain = CacheChainOf(cache, frame->fileHandle, frame->pageNumber);
  frame->hashNext = cache->chains[chain];
  cache->chains[chain] = frame;
}

CachePage* Lookup(PageCache* cache, FileHandle handle, int32_t pageNumber) {
  for (CachePage* frame = cache->chains[CacheChainOf(cache, handle, pageNumber)]; frame != nullptr;
       frame = frame->hashNext) {
    if (frame->fileHandle == handle && frame->pageNumber == pageNumber) return frame;
  }
  return nullptr;
}

// The least recently used unpinned frame, made free; a dirty one is written
// first and skipped (left dirty, cacheError 4) when that write fails.
CachePage* TakeFrame(PageCache* cache) {
  for (CachePage* frame = cache->firstFrame; frame != nullptr; frame = frame->next) {
    if (frame->pinCount != 0) continue;
    if (frame->dirty != 0 &&
        StoreWriteBlock(frame->fileHandle, static_cast<uint32_t>(frame->pageNumber),
                           static_cast<uint32_t>(frame->transferSize),
                           frame->buffer) == kOpsFailure) {
      cacheError = kCacheErrIo;
      continue;
    }
    CacheMakeFree(cache, frame);
    return frame;
  }
  cacheError = kCacheErrNoFrame;
  return nullptr;
}

// Gives the frame its page, pinned once, at the most recent end of the list.
void Occupy(PageCache* cache, CachePage* frame, CacheFile* file, int32_t pageNumber) {
  frame->fileHandle = file->fileHandle;
  frame->pageNumber = pageNumber;
  frame->pinCount = 1;
  frame->transferSize = file->pageSize;
  frame->dirty = 0;
  Chain(cache, frame);
  MoveToMostRecent(cache, frame);
}

void Unpin(CachePage* frame) {
  if (frame->pinCount > 0) --frame->pinCount;
}

}  // namespace

void CacheUnchain(PageCache* cache, CachePage* frame) {
  if (frame->fileHandle == kInvalidFileHandle) return;
  for (CachePage** link = &cache->chains[CacheChainOf(cache, frame->fileHandle, frame->pageNumber)];
       *link != nullptr; link = &(*link)->hashNext) {
    if (*link == frame) {
      *link = frame->hashNext;
      break;
    }
  }
  frame->hashNext = nullptr;
}

void CacheMakeFree(PageCache* cache, CachePage* frame) {
  CacheUnchain(cache, frame);
  CacheMarkClean(frame);
  frame->pinCount = 0;
  frame->fileHandle = kInvalidFileHandle;
  frame->pageNumber = -1;
}

void CacheMarkDirty(CacheFile* file, CachePage* frame) {
  if (frame->dirty != 0 && frame->dirtyOwner != nullptr) return;
  frame->dirty = 1;
  CacheFile* owner =
      file->fileHandle == frame->fileHandle ? file : AttachedFileOf(frame->fileHandle);
  AppendDirty(owner != nullptr ? owner : file, frame);
}

void CacheMarkClean(CachePage* frame) {
  UnlinkDirty(frame);
  frame->dirty = 0;
}

PageCache* CacheCreate(int32_t pageSize, int32_t frameCount) {
  cacheError = kCacheErrNone;
  if (pageSize <= 0) {
    cacheError = kCacheErrNoMemory;  // no frame of that size can be made
    return nullptr;
  }
  const int32_t wanted = frameCount > 0 ? frameCount : 0;
  // The chain heads live right behind the cache record, in the same block.
  const int32_t chainCount = CacheChainCountFor(wanted);
  PageCache* cache = static_cast<PageCache*>(std::calloc(
      1, sizeof(PageCache) + static_cast<size_t>(chainCount) * sizeof(CachePage*)));
  if (cache == nullptr) {
    cacheError = kCacheErrNoMemory;
    return nullptr;
  }
  ListPush(&cacheList, cache);
  cache->chains = reinterpret_cast<CachePage**>(cache + 1);
  cache->chainCount = chainCount;
  cache->pageSize = pageSize;
  const int32_t added = CacheAddFrames(cache, wanted);
  if (added < wanted) {
    CacheRemoveFrames(cache, added);
    ListRemove(&cacheList, cache);
    std::free(cache);
    cacheError = kCacheErrNoMemory;
    return nullptr;
  }
  return cache;
}

int32_t CacheAddFrames(PageCache* cache, int32_t count) {
  if (cache == nullptr) return 0;
  int32_t added = 0;
  for (; added < count; ++added) {
    CachePage* frame = static_cast<CachePage*>(
        std::calloc(1, sizeof(CachePage) + static_cast<size_t>(cache->pageSize)));
    if (frame == nullptr) {
      cacheError = kCacheErrNoMemory;
      break;
    }
    frame->buffer = reinterpret_cast<uint8_t*>(frame + 1);
    frame->fileHandle = kInvalidFileHandle;
    frame->pageNumber = -1;
    // New frames go to the least recently used end: appended with the
    // links' roles swapped.
    AppendTo(frame, &CachePage::previous, &CachePage::next, &cache->lastFrame,
             &cache->firstFrame);
  }
  return added;
}

int32_t CacheRemoveFrames(PageCache* cache, int32_t count) {
  if (cache == nullptr) return 0;
  int32_t removed = 0;
  for (; removed < count; ++removed) {
    CachePage* frame = TakeFrame(cache);
    if (frame == nullptr) break;
    Unlink(cache, frame);
    std::free(frame);
  }
  return removed;
}

int32_t CacheFree(PageCache* cache) {
  if (cache == nullptr || ListContains(&cacheList, cache) == 0) {
    cacheError = kCacheErrUnknownCache;
    return kOpsFailure;
  }
  cacheError = kCacheErrNone;
  CachePage* frame = cache->firstFrame;
  while (frame != nullptr) {
    CachePage* next = frame->next;
    if (frame->dirty != 0 &&
        StoreWriteBlock(frame->fileHandle, static_cast<uint32_t>(frame->pageNumber),
                           static_cast<uint32_t>(frame->transferSize),
                           frame->buffer) == kOpsFailure) {
      cacheError = kCacheErrIo;
    }
    std::free(frame);
    frame = next;
  }
  // Files still attached lose their cache rather than keep a pointer to freed
  // memory: their pages are gone, and a later detach only closes them.
  for (CacheFile* file = attachedFiles; file != nullptr; file = file->next) {
    if (file->cache != cache) continue;
    file->cache = nullptr;
    file->firstDirty = nullptr;
    file->lastDirty = nullptr;
  }
  ListRemove(&cacheList, cache);
  std::free(cache);
  return cacheError != kCacheErrNone ? kOpsFailure : kOpsSuccess;
}

uint8_t* CacheGetPage(CacheFile* file, int32_t pageNumber) {
  cacheError = kCacheErrNone;
  if (!CacheFileUsable(file)) return nullptr;
  if (pageNumber < 0) {
    cacheError = kCacheErrIo;
    return nullptr;
  }
  PageCache* cache = file->cache;
  CachePage* frame = Lookup(cache, file->fileHandle, pageNumber);
  if (frame != nullptr) {
    ++frame->pinCount;
    MoveToMostRecent(cache, frame);
    return frame->buffer;
  }
  frame = TakeFrame(cache);
  if (frame == nullptr) return nullptr;
  if (StoreReadBlock(file->fileHandle, static_cast<uint32_t>(pageNumber),
                        static_cast<uint32_t>(file->pageSize), frame->buffer) == kOpsFailure) {
    cacheError = kCacheErrIo;
    return nullptr;
  }
  Occupy(cache, frame, file, pageNumber);
  return frame->buffer;
}

uint8_t* CacheNewPage(CacheFile* file, int32_t pageNumber) {
  cacheError = kCacheErrNone;
  if (!CacheFileUsable(file)) return nullptr;
  if (pageNumber < 0) {
    cacheError = kCacheErrIo;  // such a page could never be written
    return nullptr;
  }
  PageCache* cache = file->cache;
  // The page lies past the end of the file, so a frame still holding that
  // number is a stale copy (one whose write failed, say). It is reused: two
  // frames of one page would let the stale one be found or written later. One
  // that is still held cannot be replaced under its holder.
  CachePage* frame = Lookup(cache, file->fileHandle, pageNumber);
  if (frame != nullptr) {
    if (frame->pinCount != 0) {
      cacheError = kCacheErrNoFrame;
      return nullptr;
    }
    CacheMakeFree(cache, frame);
  } else {
    frame = TakeFrame(cache);
    if (frame == nullptr) return nullptr;
  }
  std::memset(frame->buffer, 0, static_cast<size_t>(cache->pageSize));
  Occupy(cache, frame, file, pageNumber);
  return frame->buffer;
}

int32_t CacheReleaseChanged(CacheFile* file, uint8_t* page, int32_t writeNow) {
  if (!CacheFileUsable(file) || page == nullptr) {
    cacheError = kCacheErrUnknownCache;
    return kOpsFailure;
  }
  CachePage* frame = CacheFrameOf(page);
  Unpin(frame);
  // A page dropped while it was held has no file any more: its change is lost
  // (the drop reported it), and marking the free frame dirty would leave a
  // frame that could never be written or reused.
  if (frame->fileHandle == kInvalidFileHandle) {
    cacheError = kCacheErrIo;
    return kOpsFailure;
  }
  if (writeNow != 0) {
    if (StoreWriteBlock(frame->fileHandle, static_cast<uint32_t>(frame->pageNumber),
                           static_cast<uint32_t>(file->pageSize), frame->buffer) == kOpsFailure) {
      cacheError = kCacheErrIo;
      return kOpsFailure;
    }
    CacheMarkClean(frame);
  } else {
    CacheMarkDirty(file, frame);
  }
  file->modified = kCacheFileModified;
  MoveToMostRecent(file->cache, frame);
  cacheError = kCacheErrNone;
  return kOpsSuccess;
}

int32_t CacheReleasePage(CacheFile* file, uint8_t* page) {
  if (file != nullptr && file->cache != nullptr && page != nullptr) {
    CachePage* frame = CacheFrameOf(page);
    Unpin(frame);
    MoveToMostRecent(file->cache, frame);
  }
  cacheError = kCacheErrNone;
  return kOpsSuccess;
}

int32_t CachePageIsDirty(const uint8_t* page) {
  if (page == nullptr) return 0;
  return CacheFrameOf(const_cast<uint8_t*>(page))->dirty != 0 ? 1 : 0;
}

int32_t CacheRestorePage(CacheFile* file, int32_t pageNumber, const uint8_t* bytes, int32_t dirty,
                         int32_t evenIfAbsent) {
  cacheError = kCacheErrNone;
  if (!CacheFileUsable(file)) return kOpsFailure;
  PageCache* cache = file->cache;
  CachePage* frame = Lookup(cache, file->fileHandle, pageNumber);
  if (frame == nullptr) {
    if (evenIfAbsent == 0) return kOpsSuccess;
    frame = TakeFrame(cache);
    if (frame == nullptr) return kOpsFailure;
    Occupy(cache, frame, file, pageNumber);
    frame->pinCount = 0;
  } else if (frame->pinCount != 0) {
    cacheError = kCacheErrNoFrame;
    return kOpsFailure;
  }
  if (bytes != nullptr) {
    std::memcpy(frame->buffer, bytes, static_cast<size_t>(file->pageSize));
  } else {
    std::memset(frame->buffer, 0, static_cast<size_t>(cache->pageSize));
  }
  if (dirty != 0) {
    CacheMarkDirty(file, frame);
    file->modified = kCacheFileModified;
    // A frame newly dirty goes last on its file's dirty list; so it goes last
    // on the frame list too, keeping the two in the same order.
    MoveToMostRecent(cache, frame);
  } else {
    CacheMarkClean(frame);
  }
  return kOpsSuccess;
}
