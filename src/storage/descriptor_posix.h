// Keeping the library's descriptors (its files, the notes profile and its
// lock, the watcher's) off the standard ones. A process started with standard
// input, output or error closed would get one of ours on that number, and
// whatever it then prints would go into it.
#ifndef QMSTORE_STORAGE_DESCRIPTOR_POSIX_H
#define QMSTORE_STORAGE_DESCRIPTOR_POSIX_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// The descriptor itself when it is above 2; otherwise a close-on-exec copy
// above 2, the original closed. -1 (errno kept) when no copy can be made.
inline int StorageAboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

#endif  // QMSTORE_STORAGE_DESCRIPTOR_POSIX_H
