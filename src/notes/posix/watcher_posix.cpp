// The watcher on POSIX: a thread that watches every folder below the roots
// (QMSTORE_WATCH, colon-separated, else the home folder) with inotify and
// calls back once per batch of creations, deletions and renames of files and
// folders. Folders created or moved in get watches; folders that go lose
// them. It starts when the host links its first window, so a host that never
// asks to be told costs no watches. A root that cannot be watched and the
// system's watch limit are told to the host (the failure callback). An
// eventfd stops it; the module's unload stops and joins it.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "notes/posix/folder_tree_posix.h"
#include "notes/posix/posix_host.h"
#include "storage/descriptor_posix.h"

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatchMask = kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How long to wait for the second half of a rename whose first half came alone.
constexpr int kRenamePairWaitMs = 20;
constexpr int kRenamePairRounds = 3;
// How often a long walk looks whether it was told to stop (in folders).
constexpr int kStopCheckInterval = 256;
constexpr size_t kEventBufferSize = 64 * 1024;

struct WatcherState {
  pthread_t thread;
  int stopFd = -1;
  int inotifyFd = -1;
  int initError = 0;  // errno of a failed inotify_init1
  HostChangeCallback onChange = nullptr;
  HostWatchFailureCallback onFailure = nullptr;
  std::vector<std::string> roots;
  std::unordered_map<int, std::string> folders;  // watch -> folder
  std::unordered_set<int> rootWatches;
  bool limitReached = false;
  bool limitTold = false;
  int walked = 0;
  std::vector<char> events = std::vector<char>(kEventBufferSize);
};

// Made by the start, gone after the end; constant-initialised, so it needs no
// static construction before the load code runs.
WatcherState* watcher = nullptr;
bool forkHandlerRegistered = false;
// Kept at load; the thread starts at the first linked window, unless QuitApp
// came first.
HostChangeCallback pendingCallback = nullptr;
HostWatchFailureCallback pendingFailureCallback = nullptr;
bool quitBeforeStart = false;

bool StopRequested(WatcherState* state) {
  struct pollfd probe = {state->stopFd, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

// Watches the folder and every folder below it. False when told to stop.
bool WatchTree(WatcherState* state, const std::string& top, bool isRoot) {
  std::vector<std::string> pending{top};
  bool first = true;
  while (!pending.empty()) {
    if (state->limitReached) return true;
    const std::string folder = pending.back();
    pending.pop_back();
    if (++state->walked % kStopCheckInterval == 0 && StopRequested(state)) return false;
    // A root may be a symbolic link to a folder; links below it are not followed.
    const uint32_t mask = kWatchMask | (first && isRoot ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW));
    const int wd = ::inotify_add_watch(state->inotifyFd, folder.c_str(), mask);
    const bool wasRoot = first && isRoot;
    first = false;
    if (wd < 0) {
      const int error = errno;
      if (error == ENOSPC) {
        state->limitReached = true;  // keep what is watched
        if (!state->limitTold && state->onFailure != nullptr) state->onFailure(error);
        state->limitTold = true;
      } else if (wasRoot) {
        if (state->onFailure != nullptr) state->onFailure(error);  // a missing root
      }
      continue;
    }
    state->folders[wd] = folder;
    if (wasRoot) state->rootWatches.insert(wd);
    PosixChildFolders(folder, &pending);
  }
  return true;
}

// Drops the watches of the folder and of every folder below it.
void UnwatchTree(WatcherState* state, const std::string& top) {
  for (auto it = state->folders.begin(); it != state->folders.end();) {
    if (PosixInTree(it->second, top)) {
      ::inotify_rm_watch(state->inotifyFd, it->first);
      state->rootWatches.erase(it->first);
      it = state->folders.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads what is queued and brings the watches up to date. Sets *changed when
// a file or folder was created, deleted or renamed; collects the cookies of
// rename halves still waiting for their partner. False when told to stop.
bool ReadEvents(WatcherState* state, bool* changed, std::unordered_set<uint32_t>* openRenames) {
  // Heap memory from new is aligned for any event record.
  char* buffer = state->events.data();
  for (;;) {
    const ssize_t got = ::read(state->inotifyFd, buffer, state->events.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // EAGAIN: all read
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        *changed = true;
        continue;
      }
      if ((event->mask & IN_IGNORED) != 0) {
        state->folders.erase(event->wd);
        state->rootWatches.erase(event->wd);
        continue;
      }
      const bool isRootWatch = state->rootWatches.count(event->wd) != 0;
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // A folder's own going is reported by its parent, except for a root.
        if (isRootWatch) *changed = true;
        if ((event->mask & IN_MOVE_SELF) != 0 && isRootWatch) {
          auto found = state->folders.find(event->wd);
          if (found != state->folders.end()) UnwatchTree(state, found->second);
        }
        continue;
      }
      if ((event->mask & kNameEvents) == 0) continue;
      *changed = true;
      if ((event->mask & IN_MOVED_FROM) != 0) openRenames->insert(event->cookie);
      if ((event->mask & IN_MOVED_TO) != 0) openRenames->erase(event->cookie);
      if ((event->mask & IN_ISDIR) == 0 || event->len == 0) continue;
      auto found = state->folders.find(event->wd);
      if (found == state->folders.end()) continue;
      const std::string path = found->second + "/" + event->name;
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        if (!WatchTree(state, path, false)) return false;
      } else if ((event->mask & IN_MOVED_FROM) != 0) {
        UnwatchTree(state, path);
      }
    }
  }
}

void* WatchLoop(void* argument) {
  WatcherState* state = static_cast<WatcherState*>(argument);
  if (state->inotifyFd < 0 && state->onFailure != nullptr) state->onFailure(state->initError);
  if (state->inotifyFd >= 0) {
    for (const std::string& root : state->roots) {
      if (!WatchTree(state, root, true)) return nullptr;
    }
  }
  for (;;) {
    struct pollfd waits[2] = {{state->stopFd, POLLIN, 0}, {state->inotifyFd, POLLIN, 0}};
    const nfds_t count = state->inotifyFd >= 0 ? 2 : 1;
    const int ready = ::poll(waits, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[0].revents & POLLIN) != 0) break;
    if (count < 2 || (waits[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    bool changed = false;
    std::unordered_set<uint32_t> openRenames;
    if (!ReadEvents(state, &changed, &openRenames)) break;
    // A rename is two events; report it once even if its halves arrive apart.
    for (int round = 0; round < kRenamePairRounds && !openRenames.empty(); ++round) {
      struct pollfd more = {state->inotifyFd, POLLIN, 0};
      if (::poll(&more, 1, kRenamePairWaitMs) <= 0) break;
      if (!ReadEvents(state, &changed, &openRenames)) return nullptr;
    }
    if (changed && state->onChange != nullptr) state->onChange();
  }
  return nullptr;
}

std::vector<std::string> WatchRoots() {
  std::vector<std::string> roots;
  const char* listed = std::getenv(kEnvWatchRoots);
  if (listed != nullptr && listed[0] != '\0') {
    for (std::string root : PosixRootList(listed)) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      roots.push_back(root);
    }
  } else {
    const std::string home = PosixHomeFolder();
    if (!home.empty()) roots.push_back(home);
  }
  return roots;
}

void CloseState(WatcherState* state) {
  if (state->inotifyFd >= 0) ::close(state->inotifyFd);
  if (state->stopFd >= 0) ::close(state->stopFd);
  delete state;
}

// A forked child has no watcher thread: forget it there rather than join a
// thread that does not exist. The state is left to the child's exit.
void ForgetWatcherInChild() {
  if (watcher == nullptr) return;
  if (watcher->inotifyFd >= 0) ::close(watcher->inotifyFd);
  if (watcher->stopFd >= 0) ::close(watcher->stopFd);
  watcher = nullptr;
}

}  // namespace

int32_t PosixStartWatcher(HostChangeCallback onChange, HostWatchFailureCallback onFailure) {
  if (watcher != nullptr || pendingCallback != nullptr) return -1;  // once per load
  pendingCallback = onChange;
  pendingFailureCallback = onFailure;
  quitBeforeStart = false;
  return 1;
}

void PosixLinkWindow(QmWindowHandle) {
  if (watcher != nullptr || pendingCallback == nullptr || quitBeforeStart) return;
  const HostChangeCallback onChange = pendingCallback;
  WatcherState* state = new WatcherState;
  state->onChange = onChange;
  state->onFailure = pendingFailureCallback;
  state->stopFd = StorageAboveStandard(::eventfd(0, EFD_CLOEXEC));
  if (state->stopFd < 0) {
    CloseState(state);
    return;
  }
  // Without inotify the thread only waits to be stopped.
  state->inotifyFd = StorageAboveStandard(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotifyFd < 0) state->initError = errno;
  state->roots = WatchRoots();

  if (!forkHandlerRegistered) {
    if (::pthread_atfork(nullptr, nullptr, ForgetWatcherInChild) == 0) forkHandlerRegistered = true;
  }
  // The thread takes no signals: the host's handlers run on the host's
  // threads, and a notification to a closed pipe fails with EPIPE instead of
  // raising SIGPIPE.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Published before the thread starts, which then sees it (PosixWatcherStopFd).
  watcher = state;
  const int created = ::pthread_create(&state->thread, nullptr, WatchLoop, state);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    watcher = nullptr;
    CloseState(state);
  }
}

int PosixWatcherStopFd() { return watcher != nullptr ? watcher->stopFd : -1; }

int32_t PosixStopWatcher() {
  if (watcher == nullptr) {
    // Not started yet: it never will be.
    if (pendingCallback == nullptr) return 0;
    quitBeforeStart = true;
    return 1;
  }
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(watcher->stopFd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(sizeof one) ? 1 : 0;
}

void PosixEndWatcher() {
  pendingCallback = nullptr;
  if (watcher == nullptr) return;
  PosixStopWatcher();
  ::pthread_join(watcher->thread, nullptr);
  CloseState(watcher);
  watcher = nullptr;
}
