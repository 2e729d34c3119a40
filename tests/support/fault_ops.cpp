// Counting and fault-injecting wrappers for every `fileOps` slot. The slots
// are plain function pointers, so the wrappers keep their state here.
#include "test_support/fault_ops.h"

namespace {

// Puts a counting layer between callers of `fileOps` and the functions it held before. A call goes
// to its slot's wrapper, which counts it and then normally either forwards to the function saved
// in `downstream` or reports an injected failure. Counters, armed faults and the virtual clock are
// shared by the whole program, so two guards at once would overwrite each other's state. Faults
// must be armed after the guard is constructed, because its constructor clears them; its
// destructor puts the saved table and clock back.
constexpr int kSlotCount = static_cast<int>(OpsSlot::count);

enum class FaultKind { fail, shortRead };

struct ArmedFault {
  // Stored as the count at arming plus n: with 5 calls already counted, arming the 2nd call stores
  // 7.
  int32_t target = 0;  // absolute call number that fails; 0 when disarmed
  bool fromThenOn = false;
  FaultKind kind = FaultKind::fail;
};

FileOps downstream;  // what each wrapper forwards to
int32_t calls[kSlotCount];
ArmedFault faults[kSlotCount];
bool virtualTime = false;
bool diskFull = false;
bool diskFilled = false;

// A file system gives files room a block at a time; on a full disk a write
// into the room a file has goes through, one that needs another block fails.
constexpr uint64_t kDiskBlock = 4096;
bool GrowsOnAFullDisk(FileHandle h, uint64_t end) {
  if (!diskFilled) return false;
  uint32_t size = 0;
  if (downstream.getSize(h, &size) != kOpsSuccess) return false;
  const uint64_t room = (size + kDiskBlock - 1) / kDiskBlock * kDiskBlock;
  return end > room;
}
uint32_t virtualClock = 0;
int64_t virtualSlept = 0;

int Index(OpsSlot slot) { return static_cast<int>(slot); }

// Counts the call; true when an armed fault of `kind` hits it.
bool Hit(OpsSlot slot, FaultKind kind = FaultKind::fail) {
  const int i = Index(slot);
  // Counted before the fault is looked at, so forwarded calls count too. A wrapper must get here
  // once per call, or the call numbers drift.
  const int32_t number = ++calls[i];
  const ArmedFault& fault = faults[i];
  if (fault.target <= 0 || fault.kind != kind) return false;
  return number == fault.target || (fault.fromThenOn && number > fault.target);
}

int32_t Injected() {
  if (diskFull) return FileOpsFail(kPlatformDiskFullError, true);
  lastPlatformError = kInjectedFaultError;
  return kOpsFailure;
}

int32_t WrapClose(FileHandle h) {
  return Hit(OpsSlot::close) ? Injected() : downstream.close(h);
}
int32_t WrapFlush(FileHandle h) {
  return Hit(OpsSlot::flush) ? Injected() : downstream.flush(h);
}
FileHandle WrapCreate(const char* path) {
  return Hit(OpsSlot::create) ? Injected() : downstream.create(path);
}
int32_t WrapSleep(int32_t ms) {
  ++calls[Index(OpsSlot::sleep)];
  if (!virtualTime) return downstream.sleep(ms);
  if (ms > 0) {
    virtualSlept += ms;
    virtualClock += static_cast<uint32_t>(ms);
  }
  return kOpsSuccess;
}
int32_t WrapGetSize(FileHandle h, uint32_t* size) {
  return Hit(OpsSlot::getSize) ? Injected() : downstream.getSize(h, size);
}
int32_t WrapLock(FileHandle h, uint32_t offset, uint32_t length, int32_t attempts,
                 int32_t delayMs, int32_t limitMs) {
  if (Hit(OpsSlot::lock)) return kOpsFailure;  // a refused lock records no error
  return downstream.lock(h, offset, length, attempts, delayMs, limitMs);
}
FileHandle WrapOpen(const char* path, int32_t access, int32_t shared) {
  return Hit(OpsSlot::open) ? Injected() : downstream.open(path, access, shared);
}
int32_t WrapMessage(const char* text) {
  return Hit(OpsSlot::message) ? kOpsFailure : downstream.message(text);
}
int32_t WrapReadAt(FileHandle h, uint32_t offset, uint32_t count, void* buffer) {
  const int i = Index(OpsSlot::readAt);
  const ArmedFault& fault = faults[i];
  if (fault.kind == FaultKind::shortRead) {
    if (Hit(OpsSlot::readAt, FaultKind::shortRead)) {
      downstream.readAt(h, offset, count / 2, buffer);
      lastPlatformError = kShortTransferError;
      return kOpsFailure;
    }
    return downstream.readAt(h, offset, count, buffer);
  }
  return Hit(OpsSlot::readAt) ? Injected() : downstream.readAt(h, offset, count, buffer);
}
int32_t WrapReadBlock(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
  return Hit(OpsSlot::readBlock) ? Injected() : downstream.readBlock(h, block, size, buffer);
}
int32_t WrapRemove(const char* path) {
  return Hit(OpsSlot::remove) ? Injected() : downstream.remove(path);
}
int32_t WrapWriteAt(FileHandle h, uint32_t offset, uint32_t count, const void* buffer) {
  if (Hit(OpsSlot::writeAt)) return Injected();
  if (GrowsOnAFullDisk(h, static_cast<uint64_t>(offset) + count)) {
    return FileOpsFail(kPlatformDiskFullError, true);
  }
  return downstream.writeAt(h, offset, count, buffer);
}
int32_t WrapWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  if (Hit(OpsSlot::writeBlock)) return Injected();
  if (GrowsOnAFullDisk(h, (static_cast<uint64_t>(block) + 1) * size)) {
    return FileOpsFail(kPlatformDiskFullError, true);
  }
  return downstream.writeBlock(h, block, size, buffer);
}
int32_t WrapUnlock(FileHandle h, uint32_t offset, uint32_t length) {
  return Hit(OpsSlot::unlock) ? Injected() : downstream.unlock(h, offset, length);
}
int32_t WrapIdle() { return Hit(OpsSlot::idle) ? kOpsFailure : downstream.idle(); }

uint32_t VirtualClock() { return virtualClock; }

// Forwards to `current` unless it already is the wrapper.
template <typename Fn>
void Wrap(Fn* slot, Fn* forward, Fn wrapper) {
  // Saving the wrapper as its own target would make it call itself without end, so a slot that
  // already holds it keeps its earlier target.
  if (*slot != wrapper) *forward = *slot;
  *slot = wrapper;
}

}  // namespace

void FaultOpsReinstall() {
  Wrap(&fileOps.close, &downstream.close, WrapClose);
  Wrap(&fileOps.flush, &downstream.flush, WrapFlush);
  Wrap(&fileOps.create, &downstream.create, WrapCreate);
  Wrap(&fileOps.sleep, &downstream.sleep, WrapSleep);
  Wrap(&fileOps.getSize, &downstream.getSize, WrapGetSize);
  Wrap(&fileOps.lock, &downstream.lock, WrapLock);
  Wrap(&fileOps.open, &downstream.open, WrapOpen);
  Wrap(&fileOps.message, &downstream.message, WrapMessage);
  Wrap(&fileOps.readAt, &downstream.readAt, WrapReadAt);
  Wrap(&fileOps.readBlock, &downstream.readBlock, WrapReadBlock);
  Wrap(&fileOps.remove, &downstream.remove, WrapRemove);
  Wrap(&fileOps.writeAt, &downstream.writeAt, WrapWriteAt);
  Wrap(&fileOps.writeBlock, &downstream.writeBlock, WrapWriteBlock);
  Wrap(&fileOps.unlock, &downstream.unlock, WrapUnlock);
  Wrap(&fileOps.idle, &downstream.idle, WrapIdle);
  // Keeps virtual time in force when `lockClock` was replaced along with the slots.
  if (virtualTime) lockClock = VirtualClock;
}

FaultOpsGuard::FaultOpsGuard() : savedOps_(fileOps), savedClock_(lockClock) {
  ResetCallCounts();
  for (ArmedFault& fault : faults) fault = ArmedFault();
  virtualTime = false;
  diskFull = false;
  diskFilled = false;
  virtualClock = 0;
  virtualSlept = 0;
  FaultOpsReinstall();
}

FaultOpsGuard::~FaultOpsGuard() {
  fileOps = savedOps_;
  lockClock = savedClock_;
  for (ArmedFault& fault : faults) fault = ArmedFault();
  virtualTime = false;
  diskFull = false;
  diskFilled = false;
}

int32_t CallCount(OpsSlot slot) { return calls[Index(slot)]; }

void ResetCallCounts() {
  for (int32_t& count : calls) count = 0;
  // Targets are absolute, so they cannot outlive the counters: a target of 7 armed at count 5
  // would hit the 7th call after the reset, not the 2nd.
  for (ArmedFault& fault : faults) fault = ArmedFault();
}

void FailNthCall(OpsSlot slot, int32_t n, bool fromThenOn) {
  ArmedFault& fault = faults[Index(slot)];
  // A slot holds one fault, so arming replaces the earlier one, and n < 1 stops here with the slot
  // disarmed.
  fault = ArmedFault();
  if (n < 1) return;
  fault.target = calls[Index(slot)] + n;
  fault.fromThenOn = fromThenOn;
}

void InjectAsDiskFull(bool on) { diskFull = on; }

void FillTheDisk(bool full) { diskFilled = full; }

void ShortNthReadAt(int32_t n) {
  FailNthCall(OpsSlot::readAt, n, false);
  // Must follow FailNthCall, which resets the kind to a plain failure.
  faults[Index(OpsSlot::readAt)].kind = FaultKind::shortRead;
}

void UseVirtualTime() {
  virtualTime = true;
  lockClock = VirtualClock;
}

int64_t VirtualSleptMs() { return virtualSlept; }

void AdvanceVirtualClock(uint32_t ms) { virtualClock += ms; }
