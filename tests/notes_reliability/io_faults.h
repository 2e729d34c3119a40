// File-operation faults for the reliability tests: every slot of `fileOps`
// that reaches a file is wrapped, calls are counted from the moment of
// arming, and the n-th one fails (or, for reads and writes, moves only half
// its bytes and then fails as a short transfer does). A failed close still
// closes the handle, as a platform close that reports an error does.
//
//   IoFaults::Install();            // after the engine has started
//   IoFaults::Arm(IoFaultKind::fail, 17);
//   ... run exports; IoFaults::Fired() tells whether call 17 came ...
//   IoFaults::Uninstall();
#ifndef QMSTORE_TESTS_NOTES_RELIABILITY_IO_FAULTS_H
#define QMSTORE_TESTS_NOTES_RELIABILITY_IO_FAULTS_H

#include <cstdint>

enum class IoFaultKind {
  fail,           // any file operation returns -1 without reaching the file
  shortTransfer,  // a read or write moves half its bytes, then returns -1
};

namespace IoFaults {
// Puts the wrappers over the slots as they are now (idempotent).
void Install();
// Puts the wrapped slots back.
void Uninstall();
// Counting starts again; the n-th counted call of that kind is faulted.
void Arm(IoFaultKind kind, int64_t n);
// No fault any more (counting goes on).
void Disarm();
// True once the armed call has come.
bool Fired();
// The slot of the faulted call ("writeAt", ...), once it has come.
const char* FiredSlot();
// Counted calls since the last Arm.
int64_t Calls();
}  // namespace IoFaults

#endif  // QMSTORE_TESTS_NOTES_RELIABILITY_IO_FAULTS_H
