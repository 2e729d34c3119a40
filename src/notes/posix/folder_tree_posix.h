// Walking the folder trees below the watched roots, shared by the library's
// watcher and qmnotes' own rename follower: the roots' list, the folders
// right below a folder, and whether a path lies in a tree.
#ifndef QMSTORE_NOTES_POSIX_FOLDER_TREE_POSIX_H
#define QMSTORE_NOTES_POSIX_FOLDER_TREE_POSIX_H

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// The roots of a colon-separated list (QMSTORE_WATCH), empty ones left out.
inline std::vector<std::string> PosixRootList(const std::string& text) {
  std::vector<std::string> roots;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) roots.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return roots;
}

// Appends the folders right below `folder` to `found`; symbolic links to
// folders are not taken. Nothing when the folder cannot be read.
inline void PosixChildFolders(const std::string& folder, std::vector<std::string>* found) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = folder == "/" ? "/" + name : folder + "/" + name;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isFolder = ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (isFolder) found->push_back(child);
  }
  ::closedir(dir);
}

// True when `path` is the folder `top` or lies below it.
inline bool PosixInTree(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
}

#endif  // QMSTORE_NOTES_POSIX_FOLDER_TREE_POSIX_H
