// A hook ahead of the file operations: while an OpsHookGuard lives, every
// call of a slot that reaches a file (all but sleep, message and idle) first
// calls `before` with the slot's name and then runs the slot as it was. Tests
// stop a process at a chosen point of an operation with it: the n-th call.
//
//   int32_t calls = 0;
//   OpsHookGuard hook([&](OpsSlot) { if (++calls == 3) ...; });
//
// One guard at a time; it restores the table it found when it goes away.
#ifndef QMSTORE_TEST_SUPPORT_OPS_HOOK_H
#define QMSTORE_TEST_SUPPORT_OPS_HOOK_H

#include <functional>

#include "test_support/fault_ops.h"

class OpsHookGuard {
 public:
  explicit OpsHookGuard(std::function<void(OpsSlot)> before);
  ~OpsHookGuard();
  OpsHookGuard(const OpsHookGuard&) = delete;
  OpsHookGuard& operator=(const OpsHookGuard&) = delete;

 private:
  FileOps saved_;
};

#endif  // QMSTORE_TEST_SUPPORT_OPS_HOOK_H
