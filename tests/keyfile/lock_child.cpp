// The other process of the cross-process locking tests. It opens one keyed
// file shared and does one thing with it, stepping with its parent through
// flag files in a folder:
//
//   lock_child hold-read  <file> <folder>   IdxLock 1, touch "ready", wait for "release"
//   lock_child hold-write <file> <folder>   the same with IdxLock 2
//   lock_child commit     <file> <folder> <keyCount> <fill>
//       one committed change: key count set, page 1 filled with the byte
//
// Exit code 0 when everything worked; otherwise the number of the failed step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"
#include "test_support/child_process.h"

namespace {

enum ChildFailure {
  kBadArguments = 2,
  kInitFailed,
  kOpenFailed,
  kLockFailed,
  kNoReleaseFlag,
  kUnlockFailed,
  kChangeFailed,
  kCommitFailed,
  kCloseFailed,
  kShutdownFailed,
};

int HoldLock(IndexCursor* c, int32_t kind, const std::string& folder) {
  if (IdxLock(c, kind) != 1) return kLockFailed;
  if (!TouchFile(folder + "/ready")) return kLockFailed;
  if (!WaitForFile(folder + "/release", kChildTimeoutMs)) return kNoReleaseFlag;
  if (IdxUnlock(c, kind) != 1) return kUnlockFailed;
  return 0;
}

// One change as a changing operation makes it: the write lock for the
// operation, the header brought up to date, the change, the commit.
int CommitOneChange(IndexCursor* c, int32_t keyCount, uint8_t fill) {
  IndexFile* f = c->file;
  if (TakeWriteLock(f) != 1) return kChangeFailed;
  if (ReloadHeader(f) != 1) return kChangeFailed;
  uint8_t* page = CacheGetPage(f->tree.cacheFile, 1);
  if (page == nullptr) return kChangeFailed;
  std::memset(page, fill, static_cast<size_t>(f->tree.cacheFile->pageSize));
  if (CacheReleaseChanged(f->tree.cacheFile, page, 0) != 1) return kChangeFailed;
  HdrSet32(f, kHdrKeyCount, keyCount);
  if (CommitChange(f, 1, 1) != 1) return kCommitFailed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return kBadArguments;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  const std::string folder = argv[3];

  if (IdxInit(16, 512) != 1) return kInitFailed;
  IndexCursor* c = IdxOpen(file.c_str(), nullptr, 1, 0);
  if (c == nullptr) return kOpenFailed;

  int result = kBadArguments;
  if (mode == "hold-read") {
    result = HoldLock(c, kLockRead, folder);
  } else if (mode == "hold-write") {
    result = HoldLock(c, kLockWrite, folder);
  } else if (mode == "commit" && argc >= 6) {
    result = CommitOneChange(c, std::atoi(argv[4]), static_cast<uint8_t>(std::atoi(argv[5])));
  }

  if (IdxClose(c) != 1 && result == 0) result = kCloseFailed;
  if (IdxShutdown() != 1 && result == 0) result = kShutdownFailed;
  return result;
}
