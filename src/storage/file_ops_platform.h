// Platform primitives behind the default `fileOps` slots. One implementation
// per platform (file_ops_posix.cpp, file_ops_win32.cpp); the generic table,
// the block transfers and the lock retry in file_ops.cpp sit on top of them.
#ifndef QMSTORE_STORAGE_FILE_OPS_PLATFORM_H
#define QMSTORE_STORAGE_FILE_OPS_PLATFORM_H

#include "storage/file_ops.h"

// Platform calls that no slot shows, counted so that tests can check that a
// lock, an unlock or a flush makes only the calls it needs.
struct PlatformCallCounts {
  int64_t modeQueries;    // a descriptor's access mode asked of the system
  int64_t deviceFlushes;  // fsync, FlushFileBuffers
};
extern PlatformCallCounts platformCallCounts;

// lastPlatformError for an offset at or above 2^31 (EINVAL, ERROR_NEGATIVE_SEEK).
extern const int32_t kOffsetRangeError;

int32_t PlatformClose(FileHandle handle);
int32_t PlatformFlush(FileHandle handle);
FileHandle PlatformCreate(const char* path);
int32_t PlatformSleep(int32_t milliseconds);
int32_t PlatformGetSize(FileHandle handle, uint32_t* size);
FileHandle PlatformOpen(const char* path, int32_t accessMode, int32_t shared);
int32_t PlatformReadAt(FileHandle handle, uint32_t offset, uint32_t count, void* buffer);
int32_t PlatformWriteAt(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer);
// Cuts a file back to `size` bytes (the undo of a growth that did not finish).
int32_t PlatformSetSize(FileHandle handle, uint32_t size);
int32_t PlatformRemove(const char* path);
int32_t PlatformUnlock(FileHandle handle, uint32_t offset, uint32_t length);

#endif  // QMSTORE_STORAGE_FILE_OPS_PLATFORM_H
