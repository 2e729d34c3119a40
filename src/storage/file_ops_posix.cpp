// POSIX primitives behind the default file operations, chosen so that the
// layers above see what they see on Windows: share modes through flock on the
// new descriptor, byte-range locks that conflict between any two handles of a
// file (open-file-description locks), and a delete that refuses an open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "storage/descriptor_posix.h"
#include "storage/file_ops_platform.h"

namespace {

// Byte ranges locked through each handle. Windows refuses a lock that overlaps
// one the same handle already holds and unlocks only a range exactly as it was
// locked; open-file-description locks do neither, so the ranges are kept here.
struct HeldRange {
  int fd;
  uint32_t offset;
  uint32_t length;
};
std::vector<HeldRange> heldRanges;

bool Overlaps(const HeldRange& range, uint32_t offset, uint32_t length) {
  const uint64_t aStart = range.offset, aEnd = aStart + range.length;
  const uint64_t bStart = offset, bEnd = bStart + length;
  return aStart < bEnd && bStart < aEnd;
}

void ForgetRanges(int fd) {
  for (size_t i = 0; i < heldRanges.size();) {
    if (heldRanges[i].fd == fd) {
      heldRanges[i] = heldRanges.back();
      heldRanges.pop_back();
    } else {
      ++i;
    }
  }
}

int32_t Fail(int error) { return FileOpsFail(error, error == ENOSPC || error == EDQUOT); }

// Takes the share-mode lock a Windows open would imply; closes the descriptor
// and fails when another handle's share mode conflicts.
FileHandle ApplyShareMode(int fd, int32_t shared) {
  if (flock(fd, (shared != 0 ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(error);
  }
  return fd;
}

// How each descriptor of ours was opened, remembered by `open` and `create`,
// so that a lock, an unlock or a flush need not ask the kernel every time.
// A descriptor that was not opened here (none of ours) is asked once per call.
constexpr uint8_t kModeKnown = 1;
constexpr uint8_t kModeReadOnly = 2;
constexpr uint8_t kModeDataSync = 4;  // every write reaches the device before it returns
std::vector<uint8_t> handleModes;  // by descriptor number

void RememberMode(int fd, int openFlags) {
  if (fd < 0) return;
  const size_t index = static_cast<size_t>(fd);
  if (index >= handleModes.size()) handleModes.resize(index + 1, 0);
  uint8_t mode = kModeKnown;
  if ((openFlags & O_ACCMODE) == O_RDONLY) mode |= kModeReadOnly;
  if ((openFlags & O_DSYNC) == O_DSYNC) mode |= kModeDataSync;
  handleModes[index] = mode;
}

void ForgetMode(int fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < handleModes.size()) {
    handleModes[static_cast<size_t>(fd)] = 0;
  }
}

// The descriptor's mode bits, or -1 (errno set) when it is no open descriptor.
int ModeOf(int fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < handleModes.size() &&
      handleModes[static_cast<size_t>(fd)] != 0) {
    return handleModes[static_cast<size_t>(fd)];
  }
  ++platformCallCounts.modeQueries;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  int mode = kModeKnown;
  if ((flags & O_ACCMODE) == O_RDONLY) mode |= kModeReadOnly;
  if ((flags & O_DSYNC) == O_DSYNC) mode |= kModeDataSync;
  return mode;
}

// An exclusive lock needs a descriptor open for writing, while LockFile works
// on any handle. A read-only handle therefore locks through a second, private
// read-write description of the same file, made on its first lock and closed
// with the handle. (Without write permission it falls back to a shared lock
// on the handle itself, which still keeps writers out.)
struct LockDescriptor {
  int fd;
  int lockFd;
};
std::vector<LockDescriptor> lockDescriptors;

int LockFdOf(int fd, short* type) {
  *type = F_WRLCK;
  const int mode = ModeOf(fd);
  if (mode < 0 || (mode & kModeReadOnly) == 0) return fd;
  for (const LockDescriptor& entry : lockDescriptors) {
    if (entry.fd == fd) return entry.lockFd;
  }
  char self[64];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  const int lockFd = StorageAboveStandard(::open(self, O_RDWR | O_CLOEXEC));
  if (lockFd < 0) {
    *type = F_RDLCK;
    return fd;
  }
  lockDescriptors.push_back(LockDescriptor{fd, lockFd});
  return lockFd;
}

void ForgetLockDescriptor(int fd) {
  for (size_t i = 0; i < lockDescriptors.size(); ++i) {
    if (lockDescriptors[i].fd != fd) continue;
    ::close(lockDescriptors[i].lockFd);
    lockDescriptors[i] = lockDescriptors.back();
    lockDescriptors.pop_back();
    return;
  }
}

int RangeLock(int fd, bool lock, uint32_t offset, uint32_t length) {
  short type = F_WRLCK;
  const int lockFd = LockFdOf(fd, &type);
  struct flock range = {};
  range.l_type = lock ? type : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = static_cast<off_t>(length);
  range.l_pid = 0;
  return fcntl(lockFd, F_OFD_SETLK, &range);
}

}  // namespace

const int32_t kOffsetRangeError = EINVAL;
const int32_t kPlatformDiskFullError = ENOSPC;

int32_t PlatformClose(FileHandle handle) {
  ForgetRanges(handle);
  ForgetLockDescriptor(handle);
  ForgetMode(handle);
  if (::close(handle) != 0) return Fail(errno);
  return kOpsCloseSuccess;
}

int32_t PlatformFlush(FileHandle handle) {
  // As FlushFileBuffers, which needs write access to the file.
  const int mode = ModeOf(handle);
  if (mode < 0) return Fail(errno);
  if ((mode & kModeReadOnly) != 0) return Fail(EBADF);
  // A descriptor opened with O_DSYNC (none of ours: our writes are made
  // durable by this flush, once per commit) has nothing left to flush.
  if ((mode & kModeDataSync) != 0) return kOpsSuccess;
  ++platformCallCounts.deviceFlushes;
  if (fdatasync(handle) != 0) return Fail(errno);
  return kOpsSuccess;
}

FileHandle PlatformCreate(const char* path) {
  if (path == nullptr) return Fail(EINVAL);
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  const int made = ::open(path, flags, 0666);
  if (made < 0) return Fail(errno);
  const int fd = StorageAboveStandard(made);
  if (fd < 0) {
    const int error = errno;
    ::unlink(path);  // made just now, by this call
    return Fail(error);
  }
  const FileHandle handle = ApplyShareMode(fd, 0);
  RememberMode(handle, flags);
  return handle;
}

int32_t PlatformSleep(int32_t milliseconds) {
  if (milliseconds <= 0) return kOpsSuccess;
  struct timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  return kOpsSuccess;
}

int32_t PlatformGetSize(FileHandle handle, uint32_t* size) {
  struct stat info;
  if (fstat(handle, &info) != 0) {
    if (size != nullptr) *size = 0xFFFFFFFFu;
    return Fail(errno);
  }
  if (size != nullptr) *size = static_cast<uint32_t>(info.st_size);  // low part only
  return kOpsSuccess;
}

FileHandle PlatformOpen(const char* path, int32_t accessMode, int32_t shared) {
  if (path == nullptr) return Fail(EINVAL);
  const int flags = (accessMode == kAccessReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  const int fd = StorageAboveStandard(::open(path, flags));
  if (fd < 0) return Fail(errno);
  const FileHandle handle = ApplyShareMode(fd, shared);
  RememberMode(handle, flags);
  return handle;
}

int32_t PlatformReadAt(FileHandle handle, uint32_t offset, uint32_t count, void* buffer) {
  if (offset > kMaxFileOffset) return Fail(kOffsetRangeError);
  const ssize_t done = pread(handle, buffer, count, static_cast<off_t>(offset));
  if (done < 0) return Fail(errno);
  if (static_cast<uint64_t>(done) < count) return Fail(kShortTransferError);
  return kOpsSuccess;
}

namespace {

// pwrite of the whole count, going on after a short write; 0, or the errno
// (kShortTransferError when the system wrote nothing and said no more).
int WriteWhole(int fd, uint32_t offset, uint32_t count, const uint8_t* bytes) {
  uint32_t written = 0;
  while (written < count) {
    const ssize_t done = pwrite(fd, bytes + written, count - written,
                                static_cast<off_t>(offset) + static_cast<off_t>(written));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    if (done == 0) return kShortTransferError;
    written += static_cast<uint32_t>(done);
  }
  return 0;
}

}  // namespace

int32_t PlatformWriteAt(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer) {
  if (offset > kMaxFileOffset) return Fail(kOffsetRangeError);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // A write that makes the file longer can stop part of the way, when the
  // disk fills up. Such a write is undone: the bytes it covered inside the
  // file are kept first and put back, and the file is cut to its old length
  // (both need no new room), so that a failed write leaves the file as it was.
  struct stat info;
  if (fstat(handle, &info) != 0) return Fail(errno);
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  const uint64_t oldSize = static_cast<uint64_t>(info.st_size);
  if (end <= oldSize) {
    const int error = WriteWhole(handle, offset, count, bytes);
    return error == 0 ? kOpsSuccess : Fail(error);
  }
  std::vector<uint8_t> kept;
  if (oldSize > offset) {
    kept.resize(static_cast<size_t>(oldSize - offset));
    const ssize_t got = pread(handle, kept.data(), kept.size(), static_cast<off_t>(offset));
    if (got < 0) return Fail(errno);
    kept.resize(static_cast<size_t>(got));
  }
  const int error = WriteWhole(handle, offset, count, bytes);
  if (error == 0) return kOpsSuccess;
  if (ftruncate(handle, static_cast<off_t>(oldSize)) == 0 && !kept.empty()) {
    WriteWhole(handle, offset, static_cast<uint32_t>(kept.size()), kept.data());
  }
  return Fail(error);
}

int32_t PlatformSetSize(FileHandle handle, uint32_t size) {
  if (ftruncate(handle, static_cast<off_t>(size)) != 0) return Fail(errno);
  return kOpsSuccess;
}

int32_t PlatformRemove(const char* path) {
  if (path == nullptr) return Fail(EINVAL);
  // A file some handle has open holds a share-mode flock; probe for it with an
  // exclusive one of our own, held across the unlink.
  const int probe = StorageAboveStandard(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (probe >= 0) {
    if (flock(probe, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(probe);
      return Fail(error);
    }
  }
  const int result = unlink(path);
  const int error = errno;
  if (probe >= 0) ::close(probe);
  if (result != 0) return Fail(error);
  return kOpsSuccess;
}

int32_t PlatformTryLock(FileHandle handle, uint32_t offset, uint32_t length) {
  if (length == 0) return kOpsFailure;
  for (const HeldRange& range : heldRanges) {
    if (range.fd == handle && Overlaps(range, offset, length)) return kOpsFailure;
  }
  if (RangeLock(handle, true, offset, length) != 0) return kOpsFailure;
  heldRanges.push_back(HeldRange{handle, offset, length});
  return kOpsSuccess;
}

int32_t PlatformUnlock(FileHandle handle, uint32_t offset, uint32_t length) {
  for (size_t i = 0; i < heldRanges.size(); ++i) {
    const HeldRange& range = heldRanges[i];
    if (range.fd != handle || range.offset != offset || range.length != length) continue;
    if (RangeLock(handle, false, offset, length) != 0) return Fail(errno);
    heldRanges[i] = heldRanges.back();
    heldRanges.pop_back();
    return kOpsSuccess;
  }
  return Fail(ENOLCK);  // as Windows: only a range locked exactly so can be unlocked
}

uint32_t PlatformClockMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}
