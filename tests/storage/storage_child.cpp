// Helper process of the storage cross-process tests. Commands:
//   lock <file> <offset> <length> <flags-dir>
//       open shared, lock the range once, make <flags-dir>/locked (or
//       <flags-dir>/refused and exit 1), wait for <flags-dir>/release, unlock.
//   lock-and-exit <file> <offset> <length> <flags-dir>
//       as lock, but end without unlocking or closing once released.
//   try-lock <file> <offset> <length>
//       open shared, lock once: exit 0 when it locked (and unlock), 1 if not.
//   hold-open <file> <shared 0|1> <flags-dir>
//       open read-write with that share mode, make <flags-dir>/open (or
//       <flags-dir>/refused and exit 1), wait for <flags-dir>/release, close.
// Exit 2 for bad usage or an unexpected failure.
#include <cstdlib>
#include <string>

#include "storage/storage.h"
#include "test_support/child_process.h"

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kBroken = 2;

std::string Flag(const std::string& dir, const char* name) {
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

int Lock(const std::string& file, uint32_t offset, uint32_t length, const std::string& flags,
         bool unlockAtEnd) {
  const FileHandle handle = fileOps.open(file.c_str(), kAccessReadWrite, 1);
  if (handle == kInvalidFileHandle) return kBroken;
  if (fileOps.lock(handle, offset, length, 1, 0, 0) != kOpsSuccess) {
    TouchFile(Flag(flags, "refused"));
    return kRefused;
  }
  if (!TouchFile(Flag(flags, "locked"))) return kBroken;
  if (!WaitForFile(Flag(flags, "release"), kChildTimeoutMs)) return kBroken;
  if (!unlockAtEnd) std::_Exit(kOk);  // the system must drop the lock
  if (fileOps.unlock(handle, offset, length) != kOpsSuccess) return kBroken;
  return fileOps.close(handle) == kOpsCloseSuccess ? kOk : kBroken;
}

int TryLock(const std::string& file, uint32_t offset, uint32_t length) {
  const FileHandle handle = fileOps.open(file.c_str(), kAccessReadWrite, 1);
  if (handle == kInvalidFileHandle) return kBroken;
  int result = kRefused;
  if (fileOps.lock(handle, offset, length, 1, 0, 0) == kOpsSuccess) {
    result = fileOps.unlock(handle, offset, length) == kOpsSuccess ? kOk : kBroken;
  }
  fileOps.close(handle);
  return result;
}

int HoldOpen(const std::string& file, int32_t shared, const std::string& flags) {
  const FileHandle handle = fileOps.open(file.c_str(), kAccessReadWrite, shared);
  if (handle == kInvalidFileHandle) {
    TouchFile(Flag(flags, "refused"));
    return kRefused;
  }
  if (!TouchFile(Flag(flags, "open"))) return kBroken;
  if (!WaitForFile(Flag(flags, "release"), kChildTimeoutMs)) return kBroken;
  return fileOps.close(handle) == kOpsCloseSuccess ? kOk : kBroken;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kBroken;
  const std::string command = argv[1];
  if ((command == "lock" || command == "lock-and-exit") && argc == 6) {
    return Lock(argv[2], Number(argv[3]), Number(argv[4]), argv[5], command == "lock");
  }
  if (command == "try-lock" && argc == 5) return TryLock(argv[2], Number(argv[3]), Number(argv[4]));
  if (command == "hold-open" && argc == 5) {
    return HoldOpen(argv[2], static_cast<int32_t>(Number(argv[3])), argv[4]);
  }
  return kBroken;
}
