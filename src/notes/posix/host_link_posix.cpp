// POSIX host link: the store place, file test, message line, notification
// records and local time; the profile and the watcher have files of their own.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "notes/posix/error_cause_posix.h"
#include "notes/posix/posix_host.h"

namespace {

// The notification record: WM_USER, 0, 0 as little-endian 32-bit values.
constexpr uint32_t kNotifyMessage = 0x400;
constexpr size_t kNotifyRecordSize = 12;
constexpr size_t kEventfdValueSize = 8;
constexpr size_t kMessageLineSize = 512;
constexpr int32_t kTmYearBase = 1900;

// A relative QMSTORE_DIR is taken from the folder that was current when the
// value was first seen (at load), so that every working folder does not get
// a store of its own and a later change of folder does not move the store.
// Kept in fixed buffers (constant-initialised, nothing to free at unload);
// a value too long for them is simply taken from the current folder.
constexpr size_t kSeenDirSize = 4096;
char seenValue[kSeenDirSize];
char seenAbsolute[kSeenDirSize];

std::string AbsoluteStoreDir(const char* chosen) {
  if (chosen[0] == '/') return chosen;
  if (std::strcmp(seenValue, chosen) == 0 && seenAbsolute[0] != '\0') return seenAbsolute;
  std::vector<char> folder(kSeenDirSize);
  if (::getcwd(folder.data(), folder.size()) == nullptr) return std::string();
  std::string relative = chosen;
  while (relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
  const std::string absolute =
      std::string(folder.data()) + (relative == "." ? "" : "/" + relative);
  if (std::strlen(chosen) < kSeenDirSize && absolute.size() < kSeenDirSize) {
    std::memcpy(seenValue, chosen, std::strlen(chosen) + 1);
    std::memcpy(seenAbsolute, absolute.c_str(), absolute.size() + 1);
  }
  return absolute;
}

std::string StorePlace() {
  const char* chosen = std::getenv(kEnvStoreDir);
  std::string path;
  if (chosen != nullptr && chosen[0] != '\0') {
    path = AbsoluteStoreDir(chosen);
    if (path.empty()) return path;
  } else {
    path = PosixXdgFolder(kEnvDataHome, kPosixDataHomeDefault);
    if (path.empty()) return path;
    path += '/';
    path += kPosixAppFolder;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

uint32_t PosixStoreDirectory(char* buffer, uint32_t size) {
  if (size > 0) buffer[0] = '\0';
  const std::string place = StorePlace();
  if (place.empty() || !PosixMakeFolders(place)) return 0;
  if (place.size() >= size) return static_cast<uint32_t>(place.size() + 1);
  std::memcpy(buffer, place.c_str(), place.size() + 1);
  return static_cast<uint32_t>(place.size());
}

int32_t PosixFileExists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0 ? 1 : 0;
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

int32_t PosixMessageBox(const char* text, const char* caption) {
  // One line in one write, so it is not torn apart by other output.
  char line[kMessageLineSize];
  const int length = std::snprintf(line, sizeof line, "%s: %s\n", caption, text);
  if (length <= 0) return 0;
  const size_t count = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                  : sizeof line - 1;
  WriteAll(STDERR_FILENO, line, count);
  return 1;
}

void PutLittleEndian32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// A pipe or a socket takes whole records; anything else (an eventfd) only
// counts, so it is told of changes alone.
bool TakesRecords(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

int32_t PosixNotifyWindow(QmWindowHandle window, uint32_t wParam, uint32_t lParam) {
  if (window < 0) return 0;
  if (wParam != kChangeNotice && !TakesRecords(window)) return 0;
  uint8_t record[kNotifyRecordSize] = {};
  PutLittleEndian32(kNotifyMessage, record);
  PutLittleEndian32(wParam, record + 4);
  PutLittleEndian32(lParam, record + 8);
  // Like SendMessageA this waits while the host is not reading, but a stop
  // (QuitApp, unload) ends the wait, so the unload never hangs on a host
  // that stopped reading.
  const int stopFd = PosixWatcherStopFd();
  if (stopFd >= 0) {
    for (;;) {
      struct pollfd waits[2] = {{window, POLLOUT, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (waits[1].revents & POLLIN) != 0) return 0;
      if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 0;
      if ((waits[0].revents & POLLOUT) != 0) break;
    }
  }
  // A pipe takes the whole record at once (it is below PIPE_BUF). An eventfd
  // adds the first 8 bytes to its counter (0x400 per notification); kernels
  // that take only exactly 8 bytes refuse the whole record, so those 8 go alone.
  size_t count = sizeof record;
  for (;;) {
    const ssize_t written = ::write(window, record, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EINVAL && count == sizeof record) {
      count = kEventfdValueSize;
      continue;
    }
    return written > 0 ? 1 : 0;
  }
}

int32_t PosixAddMenuItems(QmWindowHandle) { return 0; }

int32_t PosixLocalTime(HostTime* time) {
  const std::time_t now = std::time(nullptr);
  struct tm local;
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return -1;
  time->year = local.tm_year + kTmYearBase;
  time->month = local.tm_mon + 1;
  time->day = local.tm_mday;
  time->hour = local.tm_hour;
  time->minute = local.tm_min;
  time->second = local.tm_sec;
  time->weekday = local.tm_wday;
  return 1;
}

constexpr HostLink kPosixHostLink = {
    PosixStoreDirectory, PosixFileExists,   PosixWriteProfileString, PosixWriteProfileStruct,
    PosixMessageBox,     PosixNotifyWindow, PosixAddMenuItems,       PosixStartWatcher,
    PosixLinkWindow,     PosixStopWatcher,  PosixEndWatcher,         PosixLocalTime,
    PosixErrorCause,
};

}  // namespace

HostLink hostLink = kPosixHostLink;

const HostLink& HostLinkDefaults() { return kPosixHostLink; }

std::string PosixHomeFolder() {
  const char* home = std::getenv(kEnvHome);
  if (home != nullptr && home[0] == '/') return home;
  long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufferSize <= 0) bufferSize = 16384;
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::string();
  }
  return found->pw_dir;
}

std::string PosixXdgFolder(const char* variable, const char* fallback) {
  // Relative values are not valid for these variables and are ignored.
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  std::string home = PosixHomeFolder();
  if (home.empty()) return home;
  if (home.back() != '/') home += '/';
  return home + fallback;
}

bool PosixMakeFolders(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Each missing component in turn, from the top.
  for (size_t next = path.find('/', 1);; next = path.find('/', next + 1)) {
    const std::string part = next == std::string::npos ? path : path.substr(0, next);
    if (!part.empty() && ::mkdir(part.c_str(), kPosixFolderMode) != 0 && errno != EEXIST) {
      return false;
    }
    if (next == std::string::npos) break;
  }
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
