// Storage layer: the table of platform file operations, the page cache of
// keyed-file pages, and the list routines every layer keeps its registries with.
#ifndef QMSTORE_STORAGE_STORAGE_H
#define QMSTORE_STORAGE_STORAGE_H

#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// Little-endian field access. Every number in a file is little-endian and many
// fields are unaligned, so all access goes through these.
// ---------------------------------------------------------------------------
inline int16_t LoadLe16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline int32_t LoadLe32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline void StoreLe16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
inline void StoreLe32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u & 0xFF);
  p[1] = static_cast<uint8_t>((u >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>((u >> 16) & 0xFF);
  p[3] = static_cast<uint8_t>((u >> 24) & 0xFF);
}

// ---------------------------------------------------------------------------
// File operations table
// ---------------------------------------------------------------------------

// The platform file handle as the layers above carry it: an opaque 32-bit value.
using FileHandle = int32_t;
constexpr FileHandle kInvalidFileHandle = -1;

// Slot results: every slot returns -1 on failure.
constexpr int32_t kOpsFailure = -1;
constexpr int32_t kOpsSuccess = 1;
constexpr int32_t kOpsCloseSuccess = 0;  // `close` reports success with 0

// Access modes of `open`.
constexpr int32_t kAccessReadOnly = 0;
constexpr int32_t kAccessReadWrite = 2;

// `lastPlatformError` after a transfer that moved fewer bytes than asked.
constexpr int32_t kShortTransferError = 30;

// Offsets and lengths are 32-bit; an offset must stay below 2^31.
constexpr uint32_t kMaxFileOffset = 0x7FFFFFFFu;

// The lock retry values both engines use.
constexpr int32_t kLockAttempts = 25;
constexpr int32_t kLockDelayMs = 50;
constexpr int32_t kLockTimeoutMs = 10000;

using MessageSink = int32_t (*)(const char* text);

// Fifteen slots, in this order. Every byte the database reads or writes goes
// through them, which is also how tests inject faults.
struct FileOps {
  int32_t (*close)(FileHandle handle);
  int32_t (*flush)(FileHandle handle);
  FileHandle (*create)(const char* path);
  int32_t (*sleep)(int32_t milliseconds);
  int32_t (*getSize)(FileHandle handle, uint32_t* size);
  int32_t (*lock)(FileHandle handle, uint32_t offset, uint32_t length, int32_t attempts,
                  int32_t delayMs, int32_t timeLimitMs);
  FileHandle (*open)(const char* path, int32_t accessMode, int32_t shared);
  MessageSink message;
  int32_t (*readAt)(FileHandle handle, uint32_t offset, uint32_t count, void* buffer);
  int32_t (*readBlock)(FileHandle handle, uint32_t block, uint32_t blockSize, void* buffer);
  int32_t (*remove)(const char* path);
  int32_t (*writeAt)(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer);
  int32_t (*writeBlock)(FileHandle handle, uint32_t block, uint32_t blockSize,
                        const void* buffer);
  int32_t (*unlock)(FileHandle handle, uint32_t offset, uint32_t length);
  int32_t (*idle)();
};

// The live table, filled with the defaults at load.
extern FileOps fileOps;

// The platform's last error code of the last failing slot (30 after a short
// transfer). Never cleared on success.
extern int32_t lastPlatformError;

// The platform defaults, in slot order.
const FileOps& FileOpsDefaults();
// Writes the defaults into all fifteen slots of `fileOps`, in slot order.
void FileOpsInstallDefaults();

// The bounded lock retry behind the `lock` slot, over a single-try primitive
// (1 when the range was locked, else -1). One try; then up to attempts - 1
// more, each after `fileOps.sleep(delayMs)`; after a failed retry it gives up
// when the clock has moved on by more than timeLimitMs since the first try.
using TryLockFn = int32_t (*)(FileHandle handle, uint32_t offset, uint32_t length);
int32_t LockWithRetry(TryLockFn tryLock, FileHandle handle, uint32_t offset, uint32_t length,
                      int32_t attempts, int32_t delayMs, int32_t timeLimitMs);

// One platform lock attempt (LockFile, or an exclusive open-file-description
// lock). Records no error.
int32_t PlatformTryLock(FileHandle handle, uint32_t offset, uint32_t length);
// The platform's monotonic millisecond clock (timeGetTime, CLOCK_MONOTONIC).
uint32_t PlatformClockMs();
// The clock the lock retry reads; the platform clock unless a test replaces it.
// Not one of the fifteen slots, so installing the defaults leaves it alone.
extern uint32_t (*lockClock)();

// Writes the text unchanged to standard output; 1, or -1 when the write failed.
int32_t StdoutMessageSink(const char* text);
// Stores the sink in the `message` slot and returns the sink that was there.
// A null sink installs StdoutMessageSink instead, so the slot is always callable.
MessageSink SetMessageSink(MessageSink sink);

// ---------------------------------------------------------------------------
// Page cache
// ---------------------------------------------------------------------------

constexpr int32_t kCacheHashChains = 64;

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
  uint8_t* buffer;        // what callers hold
};

struct PageCache {
  PageCache* next;        // list of caches
  CachePage* firstFrame;  // least recently used
  CachePage* lastFrame;   // most recently used
  CachePage* chains[kCacheHashChains];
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
};

extern int32_t cacheError;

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
int32_t CacheWriteBack(CacheFile* file);
int32_t CacheHasDirty(CacheFile* file);
int32_t CacheDropFile(CacheFile* file);
int32_t CacheAddFrames(PageCache* cache, int32_t count);
int32_t CacheRemoveFrames(PageCache* cache, int32_t count);

// ---------------------------------------------------------------------------
// List routines for singly linked lists whose items begin with their next link.
// `head` is the address of the head variable (for example `&openFiles`).
// ---------------------------------------------------------------------------
void ListPush(void* head, void* item);
int32_t ListContains(void* head, const void* item);
int32_t ListRemove(void* head, void* item);

#endif  // QMSTORE_STORAGE_STORAGE_H
