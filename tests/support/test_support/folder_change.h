// Waits for a change inside one folder (a file made, written, closed,
// renamed or removed directly in it), so that a test waits for another
// process's file by being told of it, not by looking again and again.
#ifndef QMSTORE_TESTS_SUPPORT_FOLDER_CHANGE_H
#define QMSTORE_TESTS_SUPPORT_FOLDER_CHANGE_H

#include <string>

class FolderChange {
 public:
  // Changes from here on are told; make it before looking at the state
  // waited for, so that no change between the look and the wait is missed.
  explicit FolderChange(const std::string& folder);
  ~FolderChange();
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;

  // False when the folder could not be watched.
  bool Watching() const;
  // Blocks until a change since the last Wait (or the start) is told; false
  // when none came within boundMs (kForever: no bound) or nothing is watched.
  static constexpr int kForever = -1;
  bool Wait(int boundMs);

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

#endif  // QMSTORE_TESTS_SUPPORT_FOLDER_CHANGE_H
