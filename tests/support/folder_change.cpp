// A folder's changes told by the platform: inotify natively, a change
// notification handle under Windows and Wine.
#include "test_support/folder_change.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#ifdef _WIN32
FolderChange::FolderChange(const std::string& folder)
    : handle_(FindFirstChangeNotificationA(
          folder.c_str(), FALSE,
          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
              FILE_NOTIFY_CHANGE_LAST_WRITE)) {}

FolderChange::~FolderChange() {
  if (Watching()) FindCloseChangeNotification(handle_);
}

bool FolderChange::Watching() const { return handle_ != INVALID_HANDLE_VALUE; }

bool FolderChange::Wait(int boundMs) {
  if (!Watching()) return false;
  const DWORD bound = boundMs == kForever ? INFINITE : static_cast<DWORD>(boundMs);
  if (WaitForSingleObject(handle_, bound) != WAIT_OBJECT_0) return false;
  FindNextChangeNotification(handle_);
  return true;
}
#else
FolderChange::FolderChange(const std::string& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
  constexpr uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), kChanges) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

FolderChange::~FolderChange() {
  if (Watching()) close(fd_);
}

bool FolderChange::Watching() const { return fd_ >= 0; }

bool FolderChange::Wait(int boundMs) {
  if (!Watching()) return false;
  pollfd ready = {fd_, POLLIN, 0};
  if (poll(&ready, 1, boundMs) != 1) return false;
  // Every change told so far is taken; the caller looks at the state again.
  alignas(inotify_event) char events[4096];
  return read(fd_, events, sizeof events) > 0;
}
#endif
