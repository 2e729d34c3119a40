// What a system error means to the store's user, as a QM_ERROR_ cause: the
// host link's reading of errno values, which qmnotes shares for the store's
// files it looks at itself.
#ifndef QMSTORE_NOTES_POSIX_ERROR_CAUSE_POSIX_H
#define QMSTORE_NOTES_POSIX_ERROR_CAUSE_POSIX_H

#include <cerrno>
#include <cstdint>

#include "notes/qmstore.h"

// The cause of an errno value; QM_ERROR_NONE when it is none of those the
// causes name.
inline int32_t PosixErrorCause(int32_t error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return QM_ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return QM_ERROR_ACCESS;
    case ENOENT:
    case ENOTDIR:
      return QM_ERROR_NOT_FOUND;
    case EWOULDBLOCK:  // a share mode (flock) or a byte-range lock held elsewhere
    case EBUSY:
      return QM_ERROR_BUSY;
    case ENOMEM:
      return QM_ERROR_NO_MEMORY;
    default:
      return QM_ERROR_NONE;
  }
}

#endif  // QMSTORE_NOTES_POSIX_ERROR_CAUSE_POSIX_H
