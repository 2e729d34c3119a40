// What a system error means to the store's user, as a QM_ERROR_ cause: the
// host link's reading of GetLastError values, which qmnotes shares for the
// store's files it looks at itself.
#ifndef QMSTORE_NOTES_WIN32_ERROR_CAUSE_WIN32_H
#define QMSTORE_NOTES_WIN32_ERROR_CAUSE_WIN32_H

#include <windows.h>

#include <cstdint>

#include "notes/qmstore.h"

// The cause of a system error code; QM_ERROR_NONE when it is none of those
// the causes name.
inline int32_t Win32ErrorCause(int32_t error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return QM_ERROR_DISK_FULL;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return QM_ERROR_ACCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return QM_ERROR_NOT_FOUND;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return QM_ERROR_BUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return QM_ERROR_NO_MEMORY;
    default:
      return QM_ERROR_NONE;
  }
}

#endif  // QMSTORE_NOTES_WIN32_ERROR_CAUSE_WIN32_H
