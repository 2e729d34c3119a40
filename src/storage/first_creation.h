// What a file's first creation by one of several processes needs: an
// exclusive lock held on a lock file while the creator checks and builds,
// a name of its own for the new file (from the process id), and putting the
// finished file in place only where no file of that name exists yet.
#ifndef QMSTORE_STORAGE_FIRST_CREATION_H
#define QMSTORE_STORAGE_FIRST_CREATION_H

#include <cstdint>

#include "storage/file_ops.h"

// Opens the lock file (creating it when missing) and takes an exclusive lock
// on it, waiting while another process holds one. The handle, or -1 with
// lastPlatformError set. The lock ends with PlatformReleaseLockFile, or with
// the process.
FileHandle PlatformHoldLockFile(const char* path);
void PlatformReleaseLockFile(FileHandle lock);

// Gives `from` the name `to` when no file has that name; -1 with
// lastPlatformError set (the file-exists code when one has it) and both
// names as they were otherwise. The new name is made durable where the
// platform allows it.
int32_t PlatformPlaceFile(const char* from, const char* to);

// The id of the running process.
uint32_t PlatformProcessId();

#endif  // QMSTORE_STORAGE_FIRST_CREATION_H
