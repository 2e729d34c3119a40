// qmnotes on Linux: loads libqmstore.so.1 from its own folder (else by its
// run path, which leads an installed qmnotes to the installed library, or
// the library path) with dlopen when a command needs the store, as
// qmnotes.exe loads QmStore.dll; the library's constructor opens the store (or says on
// standard error that it could not). `check` and `repair` work on the files
// before, so the library's own open changes nothing under them.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "follow_posix.h"
#include "notes/posix/error_cause_posix.h"
#include "qm_version.h"
#include "qmnotes_platform.h"

namespace {

// One change notification on the descriptor: three little-endian 32-bit
// values (WM_USER, 0, 0).
constexpr size_t kRecordSize = 12;
constexpr uint32_t kChangeMessage = 0x400;
// Its second value: 0 a change, 1 a watch that could not be set up (the
// third is then the system's error code).
constexpr uint32_t kWatchFailedNotice = 1;

// The library by its soname, as installed.
constexpr const char* kModuleName = kQmSoname;

int stopPipe[2] = {-1, -1};
void* module = nullptr;

std::string ProgramFolder() {
  std::vector<char> path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return std::string();
  const std::string full(path.data(), static_cast<size_t>(length));
  const size_t slash = full.find_last_of('/');
  return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

void OnStopSignal(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  (void)ignored;
}

uint32_t LittleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Says which watch could not be set up, as far as can be told from here.
void ReportWatchFailure(int error) {
  std::fprintf(stderr, "qmnotes: a watch could not be set up: %s\n", std::strerror(error));
  if (error == ENOSPC) {
    std::fprintf(stderr, "qmnotes: the system's limit of inotify watches is reached "
                 "(fs.inotify.max_user_watches); changes in the folders not watched "
                 "are not reported\n");
  }
  const char* roots = std::getenv("QMSTORE_WATCH");
  if (roots == nullptr || roots[0] == '\0') return;
  const std::string text = roots;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    const std::string root = text.substr(start, end - start);
    struct stat info;
    if (!root.empty() && (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
      std::fprintf(stderr, "qmnotes: not watched: %s (no such folder)\n", root.c_str());
    }
    start = end + 1;
  }
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : std::string();
}

}  // namespace

void* FindExport(const char* name) { return module == nullptr ? nullptr : ::dlsym(module, name); }

bool OpenNotesApi(NotesApi* api, std::string* cause) {
  if (module == nullptr) {
    const std::string folder = ProgramFolder();
    const std::string beside = folder.empty() ? std::string() : folder + "/" + kModuleName;
    struct stat info;
    const bool there = !beside.empty() && ::stat(beside.c_str(), &info) == 0;
    const std::string path = there ? beside : std::string(kModuleName);
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = ::dlerror();
      *cause = path + " did not load: " + (error != nullptr ? error : "unknown error");
      return false;
    }
  }
  const std::string missing = FindNotesExports(api);
  if (!missing.empty()) {
    *cause = std::string(kModuleName) + " lacks the exports" + missing;
    *api = NotesApi{};
    return false;
  }
  return true;
}

// The library stays loaded until the process ends, so its unload runs at
// exit as it does for a linked library.
void CloseNotesApi(NotesApi* api) {
  if (api->QuitApp != nullptr) api->QuitApp();
  *api = NotesApi{};
}

std::string StoreFolder() {
  // The library's rule: QMSTORE_DIR, else $XDG_DATA_HOME/qmstore, else
  // ~/.local/share/qmstore.
  std::string folder;
  const char* chosen = std::getenv("QMSTORE_DIR");
  if (chosen != nullptr && chosen[0] != '\0') {
    // A relative folder is taken from the current folder, as the library
    // takes it when it loads.
    folder = chosen[0] == '/' ? std::string(chosen) : AbsolutePath(chosen);
  } else {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
      folder = dataHome;
    } else {
      const std::string home = HomeFolder();
      if (home.empty()) return std::string();
      folder = home + "/.local/share";
    }
    folder += "/qmstore";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

char PathSeparator() { return '/'; }

std::string AbsolutePath(const std::string& path) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    std::vector<char> folder(4096);
    if (::getcwd(folder.data(), folder.size()) == nullptr) return std::string();
    full = std::string(folder.data()) + "/" + path;
  }
  // "." and ".." are resolved by name; symbolic links are left as they are,
  // since the file need not exist.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

namespace {

std::string Problem(int error, int32_t* cause) {
  if (cause != nullptr) *cause = FileCause(PosixErrorCause(error));
  return std::strerror(error);
}

}  // namespace

std::string FileProblem(const std::string& path, int32_t* cause) {
  if (cause != nullptr) *cause = QM_ERROR_NONE;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Problem(errno, cause);
  if (!S_ISREG(info.st_mode)) {
    if (cause != nullptr) *cause = QM_ERROR_OTHER;
    return "not a regular file";
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Problem(errno, cause);
  ::close(fd);
  return std::string();
}

bool FolderExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

namespace {

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result = resolved;
  std::free(resolved);
  return result;
}

// The folder part resolved as the system resolves it (".." after a link
// goes up from where the link leads), the last component kept; "." and ".."
// by name where that cannot be done.
std::string WithRealFolder(std::string absolute) {
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const size_t slash = absolute.find_last_of('/');
  const std::string last = slash == std::string::npos ? absolute : absolute.substr(slash + 1);
  if (slash == std::string::npos || last == "." || last == ".." || last.empty()) {
    return AbsolutePath(absolute);
  }
  const std::string folder = slash == 0 ? std::string("/") : absolute.substr(0, slash);
  const std::string real = RealPath(folder);
  if (real.empty()) return AbsolutePath(absolute);
  return (real == "/" ? std::string() : real) + absolute.substr(slash);
}

}  // namespace

std::string CanonicalPath(const std::string& path, bool noDeref) {
  // Without a folder of its own, a path is taken from the current folder.
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    std::vector<char> folder(4096);
    if (::getcwd(folder.data(), folder.size()) == nullptr) return std::string();
    absolute = std::string(folder.data()) + "/" + path;
  }
  if (PathExists(absolute)) {
    struct stat info;
    const bool link = ::lstat(absolute.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    if (noDeref && link) return WithRealFolder(absolute);
    const std::string real = RealPath(absolute);
    if (!real.empty()) return real;
  }
  return WithRealFolder(absolute);
}

void UseBinaryStreams() {}

int WatchChanges(const NotesApi& api, long count, bool follow) {
  FollowState followState;
  if (follow && !StartFollowing(&followState)) return 3;
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "qmnotes: cannot make a pipe: %s\n", std::strerror(errno));
    return 3;
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);

  api.SetHandle(channel[1]);
  std::fprintf(stderr, "qmnotes: watching for created, deleted and renamed files "
               "(interrupt to stop)\n");
  long printed = 0;
  unsigned char record[kRecordSize];
  size_t filled = 0;
  int status = 0;
  while (count == 0 || printed < count) {
    struct pollfd waits[3] = {{channel[0], POLLIN, 0}, {stopPipe[0], POLLIN, 0},
                              {followState.fd, POLLIN, 0}};
    if (::poll(waits, followState.fd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = 3;
      break;
    }
    if ((waits[1].revents & POLLIN) != 0) break;
    if (followState.fd >= 0 && (waits[2].revents & POLLIN) != 0) {
      printed += FollowEvents(api, &followState);
      std::fflush(stdout);
      continue;
    }
    if ((waits[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t got = ::read(channel[0], record + filled, kRecordSize - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      status = 3;
      break;
    }
    filled += static_cast<size_t>(got);
    if (filled < kRecordSize) continue;
    filled = 0;
    if (LittleEndian32(record) != kChangeMessage) continue;
    if (LittleEndian32(record + 4) == kWatchFailedNotice) {
      ReportWatchFailure(static_cast<int>(LittleEndian32(record + 8)));
      continue;
    }
    std::printf("change\n");
    std::fflush(stdout);
    ++printed;
  }
  // The watcher is told to stop; the write end stays open until exit so that
  // its number is never reused while the library may still write to it, and
  // with the read end closed a late write fails instead of blocking.
  api.QuitApp();
  ::close(channel[0]);
  if (followState.fd >= 0) ::close(followState.fd);
  return status;
}
