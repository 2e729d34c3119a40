// The file operations table: its defaults, the block transfers, the lock slot
// with bounded retry, and the message sink hook.
#include <cstdio>
#include <cstring>

#include "storage/file_ops.h"
#include "storage/file_ops_platform.h"

uint32_t diskFullFailures = 0;

int32_t FileOpsFail(int32_t platformError, bool diskFull) {
  if (diskFull) ++diskFullFailures;
  lastPlatformError = platformError;
  return kOpsFailure;
}
PlatformCallCounts platformCallCounts = {0, 0};

namespace {

// The byte offset of a block. Offsets are 32-bit and below 2^31; a block
// whose offset would not fit is refused rather than wrapped round onto the
// start of the file (EINVAL / ERROR_NEGATIVE_SEEK in lastPlatformError).
bool BlockOffset(uint32_t block, uint32_t blockSize, uint32_t* offset) {
  const uint64_t wide = static_cast<uint64_t>(block) * blockSize;
  if (wide > kMaxFileOffset) {
    lastPlatformError = kOffsetRangeError;
    return false;
  }
  *offset = static_cast<uint32_t>(wide);
  return true;
}

// Block transfers go straight to the positioned primitives rather than through
// the `readAt`/`writeAt` slots, so a test that counts or fails one kind of
// call does not see the other.
int32_t DefaultReadBlock(FileHandle handle, uint32_t block, uint32_t blockSize, void* buffer) {
  uint32_t offset = 0;
  if (!BlockOffset(block, blockSize, &offset)) return kOpsFailure;
  return PlatformReadAt(handle, offset, blockSize, buffer);
}

int32_t DefaultWriteBlock(FileHandle handle, uint32_t block, uint32_t blockSize,
                          const void* buffer) {
  uint32_t offset = 0;
  if (!BlockOffset(block, blockSize, &offset)) return kOpsFailure;
  return PlatformWriteAt(handle, offset, blockSize, buffer);
}

int32_t DefaultLock(FileHandle handle, uint32_t offset, uint32_t length, int32_t attempts,
                    int32_t delayMs, int32_t timeLimitMs) {
  return LockWithRetry(PlatformTryLock, handle, offset, length, attempts, delayMs, timeLimitMs);
}

int32_t DefaultIdle() { return kOpsSuccess; }

// Constant-initialised, so the slots hold the defaults before any code of the
// process runs, whatever the order of static construction.
constexpr FileOps kDefaultOps = {
    PlatformClose,     PlatformFlush,   PlatformCreate, PlatformSleep,     PlatformGetSize,
    DefaultLock,       PlatformOpen,    StdoutMessageSink, PlatformReadAt, DefaultReadBlock,
    PlatformRemove,    PlatformWriteAt, DefaultWriteBlock, PlatformUnlock, DefaultIdle,
};

}  // namespace

FileOps fileOps = kDefaultOps;
uint32_t (*lockClock)() = PlatformClockMs;

const FileOps& FileOpsDefaults() { return kDefaultOps; }

void FileOpsInstallDefaults() {
  fileOps.close = kDefaultOps.close;
  fileOps.flush = kDefaultOps.flush;
  fileOps.create = kDefaultOps.create;
  fileOps.sleep = kDefaultOps.sleep;
  fileOps.getSize = kDefaultOps.getSize;
  fileOps.lock = kDefaultOps.lock;
  fileOps.open = kDefaultOps.open;
  fileOps.message = kDefaultOps.message;
  fileOps.readAt = kDefaultOps.readAt;
  fileOps.readBlock = kDefaultOps.readBlock;
  fileOps.remove = kDefaultOps.remove;
  fileOps.writeAt = kDefaultOps.writeAt;
  fileOps.writeBlock = kDefaultOps.writeBlock;
  fileOps.unlock = kDefaultOps.unlock;
  fileOps.idle = kDefaultOps.idle;
}

int32_t LockWithRetry(TryLockFn tryLock, FileHandle handle, uint32_t offset, uint32_t length,
                      int32_t attempts, int32_t delayMs, int32_t timeLimitMs) {
  if (tryLock(handle, offset, length) == kOpsSuccess) return kOpsSuccess;
  if (attempts <= 1) return kOpsFailure;  // also keeps attempts - 1 from overflowing
  const uint32_t start = lockClock();
  for (int32_t remaining = attempts - 1; remaining > 0; --remaining) {
    fileOps.sleep(delayMs);
    if (tryLock(handle, offset, length) == kOpsSuccess) return kOpsSuccess;
    const int32_t elapsed = static_cast<int32_t>(lockClock() - start);
    if (elapsed > timeLimitMs) return kOpsFailure;
  }
  return kOpsFailure;
}

int32_t StdoutMessageSink(const char* text) {
  if (text == nullptr) return kOpsFailure;
  const size_t length = std::strlen(text);
  if (std::fwrite(text, 1, length, stdout) != length) return kOpsFailure;
  return kOpsSuccess;
}

MessageSink SetMessageSink(MessageSink sink) {
  const MessageSink previous = fileOps.message;
  fileOps.message = sink != nullptr ? sink : StdoutMessageSink;
  return previous;
}
