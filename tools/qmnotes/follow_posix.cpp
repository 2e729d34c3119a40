// watch --follow on Linux (see follow_posix.h).
#include "follow_posix.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "notes/posix/folder_tree_posix.h"
#include "qmnotes_commands.h"

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : std::string();
}

constexpr uint32_t kFollowMask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
// How long the second half of a rename is waited for once the first came.
constexpr int kPairWaitMs = 50;

void FollowTree(FollowState* state, const std::string& top) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    const int wd = ::inotify_add_watch(state->fd, folder.c_str(), kFollowMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC) {
        std::printf("not followed: the watch limit is reached at %s\n", folder.c_str());
        return;
      }
      continue;
    }
    state->folders[wd] = folder;
    PosixChildFolders(folder, &pending);
  }
}

void UnfollowTree(FollowState* state, const std::string& top) {
  for (auto it = state->folders.begin(); it != state->folders.end();) {
    if (PosixInTree(it->second, top)) {
      ::inotify_rm_watch(state->fd, it->first);
      it = state->folders.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> FollowRoots() {
  std::vector<std::string> roots;
  const char* listed = std::getenv("QMSTORE_WATCH");
  const std::string text = listed != nullptr && listed[0] != '\0' ? listed : HomeFolder();
  for (const std::string& root : PosixRootList(text)) roots.push_back(CanonicalPath(root, false));
  return roots;
}

}  // namespace

bool StartFollowing(FollowState* state) {
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    std::fprintf(stderr, "qmnotes: cannot follow renames: %s\n", std::strerror(errno));
    return false;
  }
  for (const std::string& root : FollowRoots()) FollowTree(state, root);
  return true;
}

namespace {

struct MoveHalf {
  uint32_t cookie;
  std::string path;
  bool folder;
};

// Reads what is queued; false when nothing was.
bool ReadFollowEvents(FollowState* state, std::vector<MoveHalf>* from,
                      std::vector<std::pair<MoveHalf, MoveHalf>>* pairs,
                      std::vector<MoveHalf>* arrived, bool* overflow) {
  const ssize_t got = ::read(state->fd, state->buffer.data(), state->buffer.size());
  if (got <= 0) return false;
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(state->buffer.data() + at);
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      *overflow = true;
      continue;
    }
    if ((event->mask & IN_IGNORED) != 0) {
      state->folders.erase(event->wd);
      continue;
    }
    const auto found = state->folders.find(event->wd);
    if (found == state->folders.end() || event->len == 0) continue;
    const MoveHalf half = {event->cookie, found->second + "/" + event->name,
                           (event->mask & IN_ISDIR) != 0};
    if ((event->mask & IN_CREATE) != 0) {
      if (half.folder) FollowTree(state, half.path);
    } else if ((event->mask & IN_MOVED_FROM) != 0) {
      from->push_back(half);
    } else if ((event->mask & IN_MOVED_TO) != 0) {
      bool paired = false;
      for (auto it = from->begin(); it != from->end(); ++it) {
        if (it->cookie == half.cookie) {
          pairs->emplace_back(*it, half);
          from->erase(it);
          paired = true;
          break;
        }
      }
      if (!paired) arrived->push_back(half);
    }
  }
  return true;
}

}  // namespace

long FollowEvents(const NotesApi& api, FollowState* state) {
  long lines = 0;
  std::vector<MoveHalf> from;
  std::vector<std::pair<MoveHalf, MoveHalf>> pairs;
  std::vector<MoveHalf> arrived;
  bool overflow = false;
  while (ReadFollowEvents(state, &from, &pairs, &arrived, &overflow)) {
  }
  // A rename's halves may come in two reads: the second is waited for.
  if (!from.empty()) {
    struct pollfd more = {state->fd, POLLIN, 0};
    if (::poll(&more, 1, kPairWaitMs) > 0) {
      while (ReadFollowEvents(state, &from, &pairs, &arrived, &overflow)) {
      }
    }
  }
  for (const auto& [oldHalf, newHalf] : pairs) {
    if (oldHalf.folder) {
      UnfollowTree(state, oldHalf.path);
      FollowTree(state, newHalf.path);
    }
    int moved = 0;
    if (MoveNotes(api, oldHalf.path, newHalf.path, false, &moved) == kExitRefused) {
      std::printf("not moved: %s has a note already (qmnotes mv --force %s %s)\n",
                  newHalf.path.c_str(), oldHalf.path.c_str(), newHalf.path.c_str());
      ++lines;
    }
    lines += moved;
  }
  for (const MoveHalf& half : from) {
    if (half.folder) UnfollowTree(state, half.path);
    std::printf("moved out of the watched folders: %s (its notes stay; see qmnotes orphans)\n",
                half.path.c_str());
    ++lines;
  }
  for (const MoveHalf& half : arrived) {
    if (half.folder) FollowTree(state, half.path);
    std::printf("moved in from elsewhere: %s\n", half.path.c_str());
    ++lines;
  }
  if (overflow) {
    std::printf(
        "events were lost (queue overflow): renames may have been missed; see "
        "qmnotes orphans\n");
    ++lines;
  }
  return lines;
}
