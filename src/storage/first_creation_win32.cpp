// First creation on Windows: a blocking LockFileEx on the lock file, and
// MoveFileExA without MOVEFILE_REPLACE_EXISTING, which refuses an existing
// name.
#include <windows.h>

#include <cstdint>

#include "storage/first_creation.h"

namespace {

HANDLE ToHandle(FileHandle handle) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

// The byte the lock covers; any one does, every creator locks the same.
constexpr DWORD kLockLength = 1;

}  // namespace

FileHandle PlatformHoldLockFile(const char* path) {
  const HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    lastPlatformError = static_cast<int32_t>(GetLastError());
    return kInvalidFileHandle;
  }
  OVERLAPPED at = {};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, kLockLength, 0, &at) != TRUE) {
    lastPlatformError = static_cast<int32_t>(GetLastError());
    CloseHandle(file);
    return kInvalidFileHandle;
  }
  return static_cast<FileHandle>(reinterpret_cast<intptr_t>(file));
}

void PlatformReleaseLockFile(FileHandle lock) {
  if (lock == kInvalidFileHandle) return;
  OVERLAPPED at = {};
  UnlockFileEx(ToHandle(lock), 0, kLockLength, 0, &at);
  CloseHandle(ToHandle(lock));
}

int32_t PlatformPlaceFile(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != TRUE) {
    lastPlatformError = static_cast<int32_t>(GetLastError());
    return kOpsFailure;
  }
  return kOpsSuccess;
}

uint32_t PlatformProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }
