// Replacing a file on Windows: MoveFileExA replacing the target, written
// through before it returns.
#include <windows.h>

#include "storage/replace_file.h"
#include "storage/storage.h"

int32_t PlatformReplaceFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    lastPlatformError = ERROR_INVALID_PARAMETER;
    return kOpsFailure;
  }
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    lastPlatformError = static_cast<int32_t>(GetLastError());
    return kOpsFailure;
  }
  return kOpsSuccess;
}
