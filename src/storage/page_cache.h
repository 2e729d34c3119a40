// The page cache of keyed-file pages: frames kept in order of use, found by
// file handle and page number, pinned while held, written back when dirty.
#ifndef QMSTORE_STORAGE_PAGE_CACHE_H
#define QMSTORE_STORAGE_PAGE_CACHE_H

#include <cstdint>

#include "storage/file_ops.h"

// The page hash has at least this many chains, and more for a larger cache:
// the smallest power of two not below the frame count, up to kCacheMaxHashChains.
constexpr int32_t kCacheHashChains = 64;
constexpr int32_t kCacheMaxHashChains = 1 << 20;

// `cacheError` values.
constexpr int32_t kCacheErrNone = 0;
constexpr int32_t kCacheErrUnknownCache = 1;  // also: a null cache or attached file
constexpr int32_t kCacheErrNoMemory = 2;
constexpr int32_t kCacheErrNoFrame = 3;
constexpr int32_t kCacheErrIo = 4;
constexpr int32_t kCacheErrDroppedPinned = 6;
constexpr int32_t kCacheErrPageTooLarge = 7;  // also: a file page size below 1
constexpr int32_t kCacheErrDroppedDirty = 9;

// `CacheFile::modified` once a changed page of the file has been released.
constexpr uint8_t kCacheFileModified = 2;

struct PageCache;
struct CacheFile;

// One frame: header and buffer in one allocation, the buffer right behind it.
struct CachePage {
  CachePage* next;      // toward the most recently used end
  CachePage* previous;  // toward the least recently used end
  CachePage* hashNext;
  int32_t pinCount;
  FileHandle fileHandle;  // -1 when free
  int32_t pageNumber;     // -1 when free
  int32_t transferSize;   // page size of the file the page came from
  int32_t dirty;
  // While dirty: the frame's place on its file's list of dirty frames, kept in
  // the same order as the frame list, and the file whose list it is on.
  CachePage* dirtyNext;
  CachePage* dirtyPrevious;
  CacheFile* dirtyOwner;
  uint8_t* buffer;        // what callers hold
};

struct PageCache {
  PageCache* next;        // list of caches
  CachePage* firstFrame;  // least recently used
  CachePage* lastFrame;   // most recently used
  CachePage** chains;     // chainCount heads, allocated with the cache
  int32_t chainCount;
  int32_t pageSize;
};

// A keyed file attached to the cache.
struct CacheFile {
  CacheFile* next;  // list of attached files
  FileHandle fileHandle;
  PageCache* cache;
  int32_t pageSize;  // the file's own page size, read at attach
  uint8_t modified;  // 0, or kCacheFileModified
  uint8_t readOnly;  // 1 when attached read-only: nothing is written, so nothing is flushed
  // The file's dirty frames, least recently used first: what a write-back
  // writes, in the order it writes them.
  CachePage* firstDirty;
  CachePage* lastDirty;
};

// The cache's register (error_registers.h): kCacheErr* of the last call.
inline int32_t& cacheError = errorRegisters.storage.cacheError;

PageCache* CacheCreate(int32_t pageSize, int32_t frameCount);
// Files still attached to the cache are left without one (their `cache` set
// to null): they serve no pages and their detach only closes them.
int32_t CacheFree(PageCache* cache);
CacheFile* CacheAttach(const char* path, PageCache* cache, int32_t shared, int32_t readOnly);
int32_t CacheDetach(CacheFile* file);
uint8_t* CacheGetPage(CacheFile* file, int32_t pageNumber);
// A frame still holding that page number (a page that never reached the file)
// is reused rather than doubled; null with cacheError 3 while it is held.
uint8_t* CacheNewPage(CacheFile* file, int32_t pageNumber);
// -1 with cacheError 4 for a page dropped while it was held: no change is kept.
int32_t CacheReleaseChanged(CacheFile* file, uint8_t* page, int32_t writeNow);
int32_t CacheReleasePage(CacheFile* file, uint8_t* page);
// 1 when the frame of a page pointer handed out by the cache is marked dirty.
int32_t CachePageIsDirty(const uint8_t* page);
// Gives page `pageNumber` of the file back the bytes `bytes` (zeros when
// null), as undoing a failed change needs: the frame holding the page takes
// them and is marked dirty or clean as `dirty` says; when no frame holds the
// page, one is taken for it only with `evenIfAbsent` (else nothing is done).
// 1, or -1 with cacheError 3 when the page's frame is held or no frame can
// be had.
int32_t CacheRestorePage(CacheFile* file, int32_t pageNumber, const uint8_t* bytes, int32_t dirty,
                         int32_t evenIfAbsent);
int32_t CacheWriteBack(CacheFile* file);
int32_t CacheHasDirty(CacheFile* file);
int32_t CacheDropFile(CacheFile* file);
int32_t CacheAddFrames(PageCache* cache, int32_t count);
int32_t CacheRemoveFrames(PageCache* cache, int32_t count);

#endif  // QMSTORE_STORAGE_PAGE_CACHE_H
