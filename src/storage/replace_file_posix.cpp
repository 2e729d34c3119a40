// Replacing a file on POSIX: rename(2), which swaps the name atomically, then
// an fsync of the folder so that the new name survives a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/descriptor_posix.h"
#include "storage/replace_file.h"
#include "storage/storage.h"

// Syncs the folder holding `path` (best effort: some file systems refuse).
void PlatformSyncFolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char folder[4096];
  if (slash == nullptr) {
    std::snprintf(folder, sizeof(folder), ".");
  } else {
    const size_t length = static_cast<size_t>(slash - path);
    if (length + 1 > sizeof(folder)) return;
    if (length == 0) {
      std::snprintf(folder, sizeof(folder), "/");
    } else {
      std::memcpy(folder, path, length);
      folder[length] = '\0';
    }
  }
  const int fd = StorageAboveStandard(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

int32_t PlatformReplaceFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    lastPlatformError = EINVAL;
    return kOpsFailure;
  }
  if (std::rename(from, to) != 0) {
    lastPlatformError = errno;
    return kOpsFailure;
  }
  PlatformSyncFolderOf(to);
  return kOpsSuccess;
}
