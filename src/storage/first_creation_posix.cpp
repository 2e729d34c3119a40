// First creation on POSIX: flock on the lock file, and a rename that refuses
// to replace (renameat2 with RENAME_NOREPLACE, or a hard link where the file
// system lacks it).
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "storage/descriptor_posix.h"
#include "storage/first_creation.h"
#include "storage/replace_file.h"

namespace {

constexpr unsigned kLockFileMode = 0666;

// Renames without replacing: 0, or -1 with errno set.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

FileHandle PlatformHoldLockFile(const char* path) {
  if (path == nullptr) {
    lastPlatformError = EINVAL;
    return kInvalidFileHandle;
  }
  const int fd =
      StorageAboveStandard(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode));
  if (fd < 0) {
    lastPlatformError = errno;
    return kInvalidFileHandle;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    lastPlatformError = errno;
    ::close(fd);
    return kInvalidFileHandle;
  }
  return fd;
}

void PlatformReleaseLockFile(FileHandle lock) {
  if (lock == kInvalidFileHandle) return;
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

int32_t PlatformPlaceFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    lastPlatformError = EINVAL;
    return kOpsFailure;
  }
  if (RenameNoReplace(from, to) != 0) {
    lastPlatformError = errno;
    return kOpsFailure;
  }
  PlatformSyncFolderOf(to);
  return kOpsSuccess;
}

uint32_t PlatformProcessId() { return static_cast<uint32_t>(::getpid()); }
