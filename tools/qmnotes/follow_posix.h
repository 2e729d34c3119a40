// watch --follow on Linux: qmnotes' own inotify watches over the watched
// folders (QMSTORE_WATCH, else the home folder), pairing the two halves of a
// rename (same cookie) to move the notes of what was renamed (MoveNotes).
#ifndef QMSTORE_TOOLS_QMNOTES_FOLLOW_POSIX_H
#define QMSTORE_TOOLS_QMNOTES_FOLLOW_POSIX_H

#include <string>
#include <unordered_map>
#include <vector>

#include "qmnotes_platform.h"

struct FollowState {
  int fd = -1;
  std::unordered_map<int, std::string> folders;  // watch -> folder
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// Watches every folder below the roots; false (told) without inotify.
bool StartFollowing(FollowState* state);
// Handles one batch of events: paired renames move their notes; a move into
// or out of the folders and lost events are printed. The lines printed.
long FollowEvents(const NotesApi& api, FollowState* state);

#endif  // QMSTORE_TOOLS_QMNOTES_FOLLOW_POSIX_H
