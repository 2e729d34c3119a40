// Win32 primitives behind the default file operations. A HANDLE travels in
// the layers above as its 32-bit value.
#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <vector>

#include "storage/file_ops_platform.h"

namespace {

HANDLE ToHandle(FileHandle handle) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

FileHandle FromHandle(HANDLE handle) {
  return static_cast<FileHandle>(reinterpret_cast<intptr_t>(handle));
}

int32_t FailLastError() {
  const DWORD error = GetLastError();
  return FileOpsFail(static_cast<int32_t>(error),
                     error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL);
}

// Positions the file for one transfer. An offset at or above 2^31 would be a
// negative distance for SetFilePointer without a high part; it is refused
// here, because 0xFFFFFFFF would otherwise look like a successful move.
bool Seek(HANDLE file, uint32_t offset) {
  if (offset > kMaxFileOffset) {
    lastPlatformError = kOffsetRangeError;
    return false;
  }
  const DWORD moved = SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
  if (moved != offset) {
    FailLastError();
    return false;
  }
  return true;
}

constexpr DWORD kFileFlags = FILE_FLAG_RANDOM_ACCESS;

// A ReadFile's or WriteFile's outcome: 1 when the whole count moved; -1 with
// the system's error, or with 30 after a short transfer.
int32_t Transferred(BOOL ok, DWORD done, uint32_t count) {
  if (ok != TRUE) return FailLastError();
  if (done < count) {
    lastPlatformError = kShortTransferError;
    return kOpsFailure;
  }
  return kOpsSuccess;
}

}  // namespace

const int32_t kOffsetRangeError = ERROR_NEGATIVE_SEEK;
const int32_t kPlatformDiskFullError = ERROR_DISK_FULL;

int32_t PlatformClose(FileHandle handle) {
  if (CloseHandle(ToHandle(handle)) != TRUE) return FailLastError();
  return kOpsCloseSuccess;
}

int32_t PlatformFlush(FileHandle handle) {
  // Writes are cached; the flush makes them durable (once per commit).
  ++platformCallCounts.deviceFlushes;
  if (FlushFileBuffers(ToHandle(handle)) != TRUE) return FailLastError();
  return kOpsSuccess;
}

FileHandle PlatformCreate(const char* path) {
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  kFileFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailLastError();
  return FromHandle(file);
}

int32_t PlatformSleep(int32_t milliseconds) {
  // A negative delay would be an endless Sleep once taken as a DWORD.
  Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
  return kOpsSuccess;
}

int32_t PlatformGetSize(FileHandle handle, uint32_t* size) {
  // Cleared first so that a real size of 0xFFFFFFFF is told from a failure.
  SetLastError(NO_ERROR);
  const DWORD low = GetFileSize(ToHandle(handle), nullptr);
  if (size != nullptr) *size = low;
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return FailLastError();
  return kOpsSuccess;
}

FileHandle PlatformOpen(const char* path, int32_t accessMode, int32_t shared) {
  const DWORD access =
      accessMode == kAccessReadOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
  const DWORD share = shared != 0 ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0;
  const HANDLE file =
      CreateFileA(path, access, share, nullptr, OPEN_EXISTING, kFileFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailLastError();
  return FromHandle(file);
}

int32_t PlatformReadAt(FileHandle handle, uint32_t offset, uint32_t count, void* buffer) {
  const HANDLE file = ToHandle(handle);
  if (!Seek(file, offset)) return kOpsFailure;
  DWORD done = 0;
  const BOOL ok = ReadFile(file, buffer, count, &done, nullptr);
  return Transferred(ok, done, count);
}

namespace {

// One positioned WriteFile of the whole count; 1, or -1 with the error kept.
int32_t WriteWhole(HANDLE file, uint32_t offset, uint32_t count, const void* buffer) {
  if (!Seek(file, offset)) return kOpsFailure;
  DWORD done = 0;
  const BOOL ok = WriteFile(file, buffer, count, &done, nullptr);
  return Transferred(ok, done, count);
}

}  // namespace

int32_t PlatformWriteAt(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer) {
  const HANDLE file = ToHandle(handle);
  // A write that makes the file longer and cannot finish (a full disk) is
  // undone: the bytes it covered inside the file are kept first and put
  // back, and the file is cut to its old length, so that a failed write
  // leaves the file as it was.
  const DWORD oldSize = GetFileSize(file, nullptr);
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (oldSize == INVALID_FILE_SIZE || end <= oldSize) {
    return WriteWhole(file, offset, count, buffer);
  }
  std::vector<uint8_t> kept;
  if (oldSize > offset) {
    kept.resize(oldSize - offset);
    DWORD got = 0;
    if (!Seek(file, offset) ||
        ReadFile(file, kept.data(), static_cast<DWORD>(kept.size()), &got, nullptr) != TRUE) {
      return FailLastError();
    }
    kept.resize(got);
  }
  if (WriteWhole(file, offset, count, buffer) == kOpsSuccess) return kOpsSuccess;
  ErrorKeeper keep;
  if (Seek(file, oldSize) && SetEndOfFile(file) == TRUE && !kept.empty()) {
    WriteWhole(file, offset, static_cast<uint32_t>(kept.size()), kept.data());
  }
  return kOpsFailure;
}

int32_t PlatformSetSize(FileHandle handle, uint32_t size) {
  const HANDLE file = ToHandle(handle);
  if (!Seek(file, size) || SetEndOfFile(file) != TRUE) return FailLastError();
  return kOpsSuccess;
}

int32_t PlatformRemove(const char* path) {
  if (DeleteFileA(path) != TRUE) return FailLastError();
  return kOpsSuccess;
}

int32_t PlatformTryLock(FileHandle handle, uint32_t offset, uint32_t length) {
  return LockFile(ToHandle(handle), offset, 0, length, 0) == TRUE ? kOpsSuccess : kOpsFailure;
}

int32_t PlatformUnlock(FileHandle handle, uint32_t offset, uint32_t length) {
  if (UnlockFile(ToHandle(handle), offset, 0, length, 0) != TRUE) return FailLastError();
  return kOpsSuccess;
}

uint32_t PlatformClockMs() { return static_cast<uint32_t>(timeGetTime()); }
