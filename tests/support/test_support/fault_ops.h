// Fault injection and call counting through the `fileOps` slots.
//
// A FaultOpsGuard saves the whole `fileOps` table and `lockClock`, puts a
// counting wrapper in every slot (each forwards to the slot that was there),
// and restores everything when it goes away. While it lives, the helpers
// below arm faults; "the n-th call" counts from 1, from the moment of arming.
//
//   FaultOpsGuard faults;              // after IdxInit: the engine's start
//   FailNthWriteBlock(2);              // rewrites every slot with the defaults
//   ... run the operation ...
//   EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);
//
// One guard at a time. An injected failure returns -1 and leaves
// kInjectedFaultError in `lastPlatformError`. If something rewrites the
// slots while a guard lives (the index engine's start does), call
// FaultOpsReinstall() to put the wrappers back.
#ifndef QMSTORE_TEST_SUPPORT_FAULT_OPS_H
#define QMSTORE_TEST_SUPPORT_FAULT_OPS_H

#include <cstdint>

#include "storage/storage.h"

// The slots, in table order.
enum class OpsSlot {
  close, flush, create, sleep, getSize, lock, open, message,
  readAt, readBlock, remove, writeAt, writeBlock, unlock, idle,
  count
};

// `lastPlatformError` after an injected failure.
constexpr int32_t kInjectedFaultError = 1117;

class FaultOpsGuard {
 public:
  FaultOpsGuard();
  ~FaultOpsGuard();
  FaultOpsGuard(const FaultOpsGuard&) = delete;
  FaultOpsGuard& operator=(const FaultOpsGuard&) = delete;

 private:
  FileOps savedOps_;
  uint32_t (*savedClock_)();
};

// Puts the counting wrappers back over whatever the slots hold now (they
// become the slots forwarded to). Counters and armed faults are kept.
void FaultOpsReinstall();

// Calls of a slot since the guard was made (or counters were reset).
int32_t CallCount(OpsSlot slot);
// Zeroes every counter and disarms every armed fault.
void ResetCallCounts();

// Fail the n-th call of the slot from now; with `fromThenOn` also every call
// after it. A failing call does not reach the slot underneath. n < 1 disarms.
void FailNthCall(OpsSlot slot, int32_t n, bool fromThenOn = false);
inline void FailNthWriteBlock(int32_t n, bool fromThenOn = false) {
  FailNthCall(OpsSlot::writeBlock, n, fromThenOn);
}
inline void FailNthWriteAt(int32_t n, bool fromThenOn = false) {
  FailNthCall(OpsSlot::writeAt, n, fromThenOn);
}
inline void FailNthReadBlock(int32_t n, bool fromThenOn = false) {
  FailNthCall(OpsSlot::readBlock, n, fromThenOn);
}
inline void FailNthReadAt(int32_t n, bool fromThenOn = false) {
  FailNthCall(OpsSlot::readAt, n, fromThenOn);
}
// The lock slot refuses (returns -1 at once, no retries, no sleeping).
inline void RefuseNthLock(int32_t n) { FailNthCall(OpsSlot::lock, n, false); }
inline void RefuseLocks() { FailNthCall(OpsSlot::lock, 1, true); }

// While on, an injected failure is one of a full disk, as the platform
// reports it: -1, kPlatformDiskFullError in `lastPlatformError`, counted in
// `diskFullFailures`. Off again with the guard.
void InjectAsDiskFull(bool on);
// While on, the disk is full: a writeAt or writeBlock that needs room past
// the 4096-byte blocks its file has fails as a full disk does (nothing
// written, as the platform's write promises); one within them goes through,
// even where it makes the file longer. Off again with the guard.
void FillTheDisk(bool full);

// The n-th readAt from now transfers only half the bytes asked for (rounded
// down) and then fails as a short read does: -1, lastPlatformError 30.
void ShortNthReadAt(int32_t n);

// `sleep` no longer sleeps: it counts, adds the time to a virtual clock, and
// `lockClock` reads that clock, so the lock retry runs at once with its time
// limit measured in virtual milliseconds.
void UseVirtualTime();
// Total milliseconds passed to `sleep` under virtual time.
int64_t VirtualSleptMs();
// Moves the virtual clock on by ms (without a sleep call).
void AdvanceVirtualClock(uint32_t ms);

#endif  // QMSTORE_TEST_SUPPORT_FAULT_OPS_H
