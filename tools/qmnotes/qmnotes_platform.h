// The platform side of qmnotes: reaching the notes library, the store's
// place, absolute paths, the watch loop and the reason a file cannot be used.
// One implementation per platform: qmnotes_win32.cpp loads QmStore.dll with
// LoadLibraryA, qmnotes_posix.cpp loads libqmstore.so with dlopen.
#ifndef QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H
#define QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H

#include <cstdint>
#include <string>

#include "notes/qmstore.h"

// The exports qmnotes uses, reached only through these pointers.
struct NotesApi {
  int32_t(QM_API* EditNote)(const char* path, const char* note) = nullptr;
  int32_t(QM_API* DelNote)(const char* path) = nullptr;
  int32_t(QM_API* SetKey)(const char* path) = nullptr;
  int32_t(QM_API* SetNote)() = nullptr;
  int32_t(QM_API* GetKey)(char* buffer) = nullptr;
  int32_t(QM_API* GetNote)(char* buffer) = nullptr;
  int32_t(QM_API* GetNoteLength)() = nullptr;
  int32_t(QM_API* FindFirstKey)() = nullptr;
  int32_t(QM_API* FindNextKey)() = nullptr;
  int32_t(QM_API* SetHandle)(QmWindowHandle window) = nullptr;
  int32_t(QM_API* QuitApp)() = nullptr;
  int32_t(QM_API* BackupNotes)(const char* folder) = nullptr;
};

// Loads the library, which opens the store. False with the cause in words
// when it cannot be used at all (it did not load or lacks exports; on
// Windows also the text of the message box it showed, which is closed for
// the console user).
bool OpenNotesApi(NotesApi* api, std::string* cause);
// QuitApp, then unload (natively the library stays loaded until exit).
void CloseNotesApi(NotesApi* api);

// The folder that holds qm.db and qm.idx (as the library finds it); empty
// when it cannot be told.
std::string StoreFolder();
// The platform's path separator.
char PathSeparator();
// `path` as an absolute path with "." and ".." resolved (the file need not
// exist); empty when that is not possible.
std::string AbsolutePath(const std::string& path);
// Why the file cannot be opened for reading and writing, in words; empty
// when it can.
std::string FileProblem(const std::string& path);
// True when a folder exists at the path.
bool FolderExists(const std::string& path);
// Room below which a disk counts as full: less than a few pages of the store.
constexpr uint64_t kDiskFullRoomBytes = 64 * 1024;
// True when the disk that holds the folder has (next to) no room left.
bool FolderDiskFull(const std::string& folder);

// Puts standard input and output in binary mode where that matters.
void UseBinaryStreams();

// Links a window (Windows: a hidden one; POSIX: a pipe) with SetHandle and
// prints one line per change notification until interrupted or, when
// `count` > 0, until that many were printed. Returns the exit status.
int WatchChanges(NotesApi* api, long count);

#endif  // QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H
