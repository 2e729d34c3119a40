// The file operations table: the fifteen slots through which every byte the
// database reads or writes reaches the platform, the bounded lock retry behind
// the `lock` slot, and the message sink hook.
#ifndef QMSTORE_STORAGE_FILE_OPS_H
#define QMSTORE_STORAGE_FILE_OPS_H

#include <cstdint>

#include "storage/error_registers.h"

// The platform file handle as the layers above carry it: an opaque 32-bit value.
using FileHandle = int32_t;
constexpr FileHandle kInvalidFileHandle = -1;

// Slot results: every slot returns -1 on failure.
constexpr int32_t kOpsFailure = -1;
constexpr int32_t kOpsSuccess = 1;
constexpr int32_t kOpsCloseSuccess = 0;  // `close` reports success with 0

// Access modes of `open`.
constexpr int32_t kAccessReadOnly = 0;
constexpr int32_t kAccessReadWrite = 2;

// `lastPlatformError` after a transfer that moved fewer bytes than asked.
constexpr int32_t kShortTransferError = 30;

// Offsets and lengths are 32-bit; an offset must stay below 2^31.
constexpr uint32_t kMaxFileOffset = 0x7FFFFFFFu;

// The lock retry values of every lock the layers above take (index file and
// data file alike); fixed at build time.
constexpr int32_t kLockAttempts = 25;
constexpr int32_t kLockDelayMs = 50;
constexpr int32_t kLockTimeoutMs = 10000;

using MessageSink = int32_t (*)(const char* text);

// Fifteen slots, in this order. Every byte the database reads or writes goes
// through them, which is also how tests inject faults.
struct FileOps {
  int32_t (*close)(FileHandle handle);
  int32_t (*flush)(FileHandle handle);
  FileHandle (*create)(const char* path);
  int32_t (*sleep)(int32_t milliseconds);
  int32_t (*getSize)(FileHandle handle, uint32_t* size);
  int32_t (*lock)(FileHandle handle, uint32_t offset, uint32_t length, int32_t attempts,
                  int32_t delayMs, int32_t timeLimitMs);
  FileHandle (*open)(const char* path, int32_t accessMode, int32_t shared);
  MessageSink message;
  int32_t (*readAt)(FileHandle handle, uint32_t offset, uint32_t count, void* buffer);
  int32_t (*readBlock)(FileHandle handle, uint32_t block, uint32_t blockSize, void* buffer);
  int32_t (*remove)(const char* path);
  int32_t (*writeAt)(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer);
  int32_t (*writeBlock)(FileHandle handle, uint32_t block, uint32_t blockSize,
                        const void* buffer);
  int32_t (*unlock)(FileHandle handle, uint32_t offset, uint32_t length);
  int32_t (*idle)();
};

// The live table, filled with the defaults at load.
extern FileOps fileOps;

// The platform's last error code of the last failing slot (30 after a short
// transfer). Never cleared on success. A register (error_registers.h).
inline int32_t& lastPlatformError = errorRegisters.storage.platformError;

// Forgets the last failing slot's code, so that what a caller reads after
// its own calls is theirs alone.
inline void FileOpsClearError() { lastPlatformError = 0; }

// How many slot failures found the disk (or the user's quota on it) full
// since the process started: ENOSPC, EDQUOT, ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL. The layers above compare it before and after an
// operation to tell a full disk from other failures, whatever else then
// wrote `lastPlatformError`.
extern uint32_t diskFullFailures;
// The platform's code for a full disk (ENOSPC, ERROR_DISK_FULL).
extern const int32_t kPlatformDiskFullError;
// Records a failing slot's platform code in `lastPlatformError`, counts it
// in `diskFullFailures` when it tells of a full disk, and returns -1.
int32_t FileOpsFail(int32_t platformError, bool diskFull);

// The platform defaults, in slot order.
const FileOps& FileOpsDefaults();
// Writes the defaults into all fifteen slots of `fileOps`, in slot order.
void FileOpsInstallDefaults();

// The bounded lock retry behind the `lock` slot, over a single-try primitive
// (1 when the range was locked, else -1). One try; then up to attempts - 1
// more, each after `fileOps.sleep(delayMs)`; after a failed retry it gives up
// when the clock has moved on by more than timeLimitMs since the first try.
using TryLockFn = int32_t (*)(FileHandle handle, uint32_t offset, uint32_t length);
int32_t LockWithRetry(TryLockFn tryLock, FileHandle handle, uint32_t offset, uint32_t length,
                      int32_t attempts, int32_t delayMs, int32_t timeLimitMs);

// One platform lock attempt (LockFile, or an exclusive open-file-description
// lock). Records no error.
int32_t PlatformTryLock(FileHandle handle, uint32_t offset, uint32_t length);
// The platform's monotonic millisecond clock (timeGetTime, CLOCK_MONOTONIC).
uint32_t PlatformClockMs();
// The clock the lock retry reads; the platform clock unless a test replaces it.
// Not one of the fifteen slots, so installing the defaults leaves it alone.
extern uint32_t (*lockClock)();

// Writes the text unchanged to standard output; 1, or -1 when the write failed.
int32_t StdoutMessageSink(const char* text);
// Stores the sink in the `message` slot and returns the sink that was there.
// A null sink installs StdoutMessageSink instead, so the slot is always callable.
MessageSink SetMessageSink(MessageSink sink);

#endif  // QMSTORE_STORAGE_FILE_OPS_H
