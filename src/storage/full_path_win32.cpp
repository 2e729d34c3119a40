// Full paths on Windows: GetFullPathNameA.
#include <windows.h>

#include "storage/full_path.h"

int32_t PlatformFullPath(const char* path, char* out, int32_t outSize) {
  if (out == nullptr || outSize <= 0) return -1;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return -1;
  const DWORD length = GetFullPathNameA(path, static_cast<DWORD>(outSize), out, nullptr);
  // 0 is a failure; a value not below the buffer's size is the size it needed.
  if (length < static_cast<DWORD>(kFullPathMinLength) ||
      length > static_cast<DWORD>(kFullPathMaxLength) || length >= static_cast<DWORD>(outSize)) {
    out[0] = '\0';
    return -1;
  }
  return static_cast<int32_t>(length);
}
