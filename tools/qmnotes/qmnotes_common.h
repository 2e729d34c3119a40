// What the parts of qmnotes share: exit statuses, the parsed command line,
// a note as read through the exports, and the steps every command uses
// (paths made canonical, the read-one and listing protocols, failures told
// with their cause).
#ifndef QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMON_H
#define QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qmnotes_platform.h"

constexpr int kExitDone = 0;
constexpr int kExitNoNote = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStoreFailed = 3;
constexpr int kExitBusy = 4;
constexpr int kExitDiskFull = 5;
constexpr int kExitAccess = 6;
constexpr int kExitNotFound = 7;
constexpr int kExitDamaged = 8;
constexpr int kExitRefused = 9;  // mv: the new path has a note already

// What the library takes: a full path of at most 259 bytes, and a record of
// path and note with their terminators in at most 32767 bytes.
constexpr size_t kMaxPathLength = 259;
constexpr size_t kMaxRecordLength = 32767;

// The command line after the command's name.
struct Options {
  bool json = false;     // list --json
  bool replace = false;  // import --replace
  bool force = false;    // mv --force
  bool noDeref = false;  // set, get, del, mv --no-deref
  bool dryRun = false;   // prune --dry-run
  bool follow = false;   // watch --follow
  long count = 0;        // watch --count N
  std::vector<std::string> operands;
};

// A note as the listing protocol reads it.
struct Note {
  std::string path;
  std::string text;
};

// The path argument made absolute and canonical (symbolic links resolved
// unless noDeref), within the library's limit; false with the reason told.
bool NotePath(const std::string& argument, bool noDeref, std::string* path);
// A path's length within the library's limit; false with the reason told.
bool FitsPathLimit(const std::string& path);
// All of a stream (up to just past the record limit).
bool ReadAll(std::FILE* stream, std::string* text);

// The read-one protocol: kExitDone with the note, kExitNoNote (told unless
// quiet), or a failure told.
int FindNote(const NotesApi& api, const std::string& path, Note* note, bool quiet = false);
// Every note in path order; kExitDone, or a failure told.
int ListAll(const NotesApi& api, std::vector<Note>* notes);
// The delete protocol (read, then delete); kExitDone, kExitNoNote, or a
// failure told.
int DeleteNote(const NotesApi& api, const std::string& path);

// A failed export told with its cause (GetLastErrorCode); the exit status.
int StoreFailed(const NotesApi& api, const char* operation, int32_t result);
// The library that did not load told with the cause read from the files.
int LibraryFailed(const std::string& why);

// The store's base path (folder and "qm"); empty when it cannot be told.
std::string StoreBase();
// True when the store compares paths exactly (its path field is "Path,C").
bool StoreComparesExactly();
// Two paths as the store compares them: equal, and `path` at or below `top`.
bool SamePath(const std::string& a, const std::string& b, bool exact);
bool AtOrBelow(const std::string& path, const std::string& top, bool exact);

#endif  // QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMON_H
