/*
 * Stands between the engine and its file operations so that one chosen call can be made to fail.
 * Install saves the table `fileOps` in `real` and puts the wrappers in its slots; each wrapper
 * asks Hit whether this is the call to fault and otherwise passes it on to `real`. Arm, Hit and
 * Fired share the plain file-level counters, so one fault at a time can be armed.
 */
#include "io_faults.h"

#include "storage/storage.h"

namespace {

// lastPlatformError after an injected failure (the fault seam's value).
constexpr int32_t kInjectedError = 1117;

FileOps real;
bool installed = false;
IoFaultKind armedKind = IoFaultKind::fail;
int64_t armedAt = 0;  // 0: disarmed
int64_t calls = 0;
bool fired = false;
// Arm does not reset this, so it belongs to the current arming only while `fired` is true.
const char* firedSlot = "";

// True when this call is the one to fault; counts it when it is of the
// armed kind (transfers only for short transfers).
bool Hit(bool transfer, const char* slot) {
  // Other operations are not even counted here, so for short transfers n numbers the reads and
  // writes alone.
  if (armedKind == IoFaultKind::shortTransfer && !transfer) return false;
  ++calls;
  // Equality makes the fault come once: with armedAt 3, calls 1 and 2 pass, 3 fails, and 4 onward
  // pass again.
  if (armedAt == 0 || calls != armedAt) return false;
  fired = true;
  firedSlot = slot;
  lastPlatformError = armedKind == IoFaultKind::fail ? kInjectedError : kShortTransferError;
  return true;
}

int32_t Close(FileHandle h) {
  if (Hit(false, "close")) {
    real.close(h);
    return kOpsFailure;
  }
  return real.close(h);
}
int32_t Flush(FileHandle h) { return Hit(false, "flush") ? kOpsFailure : real.flush(h); }
FileHandle Create(const char* path) { return Hit(false, "flush") ? kInvalidFileHandle : real.create(path); }
int32_t GetSize(FileHandle h, uint32_t* size) {
  return Hit(false, "flush") ? kOpsFailure : real.getSize(h, size);
}
int32_t Lock(FileHandle h, uint32_t offset, uint32_t length, int32_t attempts, int32_t delayMs,
             int32_t limitMs) {
  return Hit(false, "lock") ? kOpsFailure : real.lock(h, offset, length, attempts, delayMs, limitMs);
}
FileHandle Open(const char* path, int32_t access, int32_t shared) {
  return Hit(false, "open") ? kInvalidFileHandle : real.open(path, access, shared);
}
int32_t Remove(const char* path) { return Hit(false, "remove") ? kOpsFailure : real.remove(path); }
int32_t Unlock(FileHandle h, uint32_t offset, uint32_t length) {
  return Hit(false, "remove") ? kOpsFailure : real.unlock(h, offset, length);
}
int32_t ReadAt(FileHandle h, uint32_t offset, uint32_t count, void* buffer) {
  if (!Hit(true, "readAt")) return real.readAt(h, offset, count, buffer);
  // Half is rounded down: 9 bytes move 4, and a 1-byte read moves none. Going through `real` keeps
  // the half from being counted.
  if (armedKind == IoFaultKind::shortTransfer && count / 2 > 0) {
    real.readAt(h, offset, count / 2, buffer);
  }
  // Set again after Hit, as the real half transfer may have changed it.
  lastPlatformError = armedKind == IoFaultKind::fail ? kInjectedError : kShortTransferError;
  return kOpsFailure;
}
int32_t WriteAt(FileHandle h, uint32_t offset, uint32_t count, const void* buffer) {
  if (!Hit(true, "writeAt")) return real.writeAt(h, offset, count, buffer);
  if (armedKind == IoFaultKind::shortTransfer && count / 2 > 0) {
    real.writeAt(h, offset, count / 2, buffer);
  }
  lastPlatformError = armedKind == IoFaultKind::fail ? kInjectedError : kShortTransferError;
  return kOpsFailure;
}
int32_t ReadBlock(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
  if (!Hit(true, "readBlock")) return real.readBlock(h, block, size, buffer);
  if (armedKind == IoFaultKind::shortTransfer && size / 2 > 0) {
    // The half block is addressed in bytes: block 3 of size 1024 reads 512 bytes at offset 3072.
    real.readAt(h, block * size, size / 2, buffer);
  }
  lastPlatformError = armedKind == IoFaultKind::fail ? kInjectedError : kShortTransferError;
  return kOpsFailure;
}
int32_t WriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  if (!Hit(true, "writeBlock")) return real.writeBlock(h, block, size, buffer);
  if (armedKind == IoFaultKind::shortTransfer && size / 2 > 0) {
    real.writeAt(h, block * size, size / 2, buffer);
  }
  lastPlatformError = armedKind == IoFaultKind::fail ? kInjectedError : kShortTransferError;
  return kOpsFailure;
}

}  // namespace

namespace IoFaults {

void Install() {
  // Saving the table while the wrappers are in it would make `real` point at them, and every call
  // would recurse without end.
  if (installed && fileOps.open == Open) return;
  real = fileOps;
  fileOps.close = Close;
  fileOps.flush = Flush;
  fileOps.create = Create;
  fileOps.getSize = GetSize;
  fileOps.lock = Lock;
  fileOps.open = Open;
  fileOps.readAt = ReadAt;
  fileOps.readBlock = ReadBlock;
  fileOps.remove = Remove;
  fileOps.writeAt = WriteAt;
  fileOps.writeBlock = WriteBlock;
  fileOps.unlock = Unlock;
  installed = true;
}

void Uninstall() {
  if (!installed) return;
  // Slots that no longer hold the wrappers are left as they are.
  if (fileOps.open == Open) fileOps = real;
  installed = false;
}

void Arm(IoFaultKind kind, int64_t n) {
  armedKind = kind;
  armedAt = n;
  calls = 0;
  fired = false;
}

// `fired` and `firedSlot` stay, so the outcome can still be read afterwards.
void Disarm() { armedAt = 0; }
bool Fired() { return fired; }
const char* FiredSlot() { return firedSlot; }
int64_t Calls() { return calls; }

}  // namespace IoFaults
