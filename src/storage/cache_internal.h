// Frame-list and hash-chain helpers shared by the page cache's two files.
#ifndef QMSTORE_STORAGE_CACHE_INTERNAL_H
#define QMSTORE_STORAGE_CACHE_INTERNAL_H

#include "storage/page_cache.h"

// Process-wide lists of caches and of attached files.
extern PageCache* cacheList;
extern CacheFile* attachedFiles;

// The chain a page of a file lives on: (handle + page number) modulo the
// cache's chain count, the handle taken as an unsigned 32-bit number.
inline int32_t CacheChainOf(const PageCache* cache, FileHandle handle, int32_t pageNumber) {
  return static_cast<int32_t>((static_cast<uint32_t>(handle) + static_cast<uint32_t>(pageNumber)) %
                              static_cast<uint32_t>(cache->chainCount));
}

// The number of hash chains for a cache of `frameCount` frames.
inline int32_t CacheChainCountFor(int32_t frameCount) {
  int32_t count = kCacheHashChains;
  while (count < frameCount && count < kCacheMaxHashChains) count *= 2;
  return count;
}

// The frame a page pointer handed out by the cache belongs to.
inline CachePage* CacheFrameOf(uint8_t* page) {
  return reinterpret_cast<CachePage*>(page - sizeof(CachePage));
}

// True when the attached file can be served; else cacheError 1 and false.
inline bool CacheFileUsable(CacheFile* file) {
  if (file == nullptr || file->cache == nullptr) {
    cacheError = kCacheErrUnknownCache;
    return false;
  }
  return true;
}

// Takes the frame off its hash chain (nothing if it is on none).
void CacheUnchain(PageCache* cache, CachePage* frame);
// Makes the frame free: off its chain and its dirty list, file -1, page -1,
// pin 0, dirty 0.
void CacheMakeFree(PageCache* cache, CachePage* frame);
// Marks the frame dirty, putting it at the end of its owner's dirty list (the
// owner is the attached file of the frame's handle, else `file`); nothing if
// it is dirty already.
void CacheMarkDirty(CacheFile* file, CachePage* frame);
// Marks the frame clean and takes it off its dirty list.
void CacheMarkClean(CachePage* frame);

#endif  // QMSTORE_STORAGE_CACHE_INTERNAL_H
