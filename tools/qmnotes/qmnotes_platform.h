// The platform side of qmnotes: reaching the notes library, the store's
// place, absolute paths, the watch loop and the reason a file cannot be used.
// One implementation per platform: qmnotes_win32.cpp loads QmStore.dll with
// LoadLibraryA, qmnotes_posix.cpp loads libqmstore.so with dlopen.
#ifndef QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H
#define QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H

#include <cstdint>
#include <string>

#include "notes/qmstore.h"

// The exports qmnotes uses, each with its parameters: one list, from which
// the pointers below and their lookup (FindNotesExports) are both made.
#define QM_NOTES_EXPORTS(EXPORT)                         \
  EXPORT(EditNote, (const char* path, const char* note)) \
  EXPORT(DelNote, (const char* path))                    \
  EXPORT(SetKey, (const char* path))                     \
  EXPORT(SetNote, ())                                    \
  EXPORT(GetKey, (char* buffer))                         \
  EXPORT(GetNote, (char* buffer))                        \
  EXPORT(GetNoteLength, ())                              \
  EXPORT(FindFirstKey, ())                               \
  EXPORT(FindNextKey, ())                                \
  EXPORT(SetHandle, (QmWindowHandle window))             \
  EXPORT(QuitApp, ())                                    \
  EXPORT(BackupNotes, (const char* folder))              \
  EXPORT(GetLastErrorCode, ())

// The exports, reached only through these pointers.
struct NotesApi {
#define QM_NOTES_POINTER(name, parameters) int32_t(QM_API* name) parameters = nullptr;
  QM_NOTES_EXPORTS(QM_NOTES_POINTER)
#undef QM_NOTES_POINTER
};

// Loads the library, which opens the store. False with the cause in words
// when it cannot be used at all (it did not load or lacks exports; on
// Windows also the text of the message box it showed, which is closed for
// the console user).
bool OpenNotesApi(NotesApi* api, std::string* cause);
// The address of an export of the loaded library; null when it has none or
// no library is loaded.
void* FindExport(const char* name);
// Fills every pointer of `api` through FindExport (one table for both
// platforms, in qmnotes.cpp). Returns the names not found, each after a
// space; empty when all were.
std::string FindNotesExports(NotesApi* api);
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
// when it can. With `cause`, also what that means (a QM_ERROR_ code,
// QM_ERROR_NONE when it can be opened, QM_ERROR_OTHER when it is no file).
std::string FileProblem(const std::string& path, int32_t* cause = nullptr);
// The cause FileProblem gives for a system error the library reads as
// `libraryCause` (the host link's reading): any failure it names no cause
// for is one of reading or writing (QM_ERROR_IO).
int32_t FileCause(int32_t libraryCause);
// True when a folder exists at the path.
bool FolderExists(const std::string& path);
// True when anything exists at the path (a symbolic link counts, even one
// that leads nowhere).
bool PathExists(const std::string& path);
// The path made absolute and canonical: where it exists, as realpath makes
// it (symbolic links resolved; with noDeref a last component that is a link
// is kept as it is, its folder resolved); where it does not, its folder
// resolved where that exists, else "." and ".." by name. Windows: the full
// path name. Empty when that is not possible.
std::string CanonicalPath(const std::string& path, bool noDeref);

// Puts standard input and output in binary mode where that matters.
void UseBinaryStreams();

// Links a window (Windows: a hidden one; POSIX: a pipe) with SetHandle and
// prints one line per change notification until interrupted or, when
// `count` > 0, until that many were printed. With `follow` (POSIX only) it
// also watches QMSTORE_WATCH's folders itself and moves the notes of what is
// renamed there (MoveNotes). Returns the exit status.
int WatchChanges(const NotesApi& api, long count, bool follow);

#endif  // QMSTORE_TOOLS_QMNOTES_QMNOTES_PLATFORM_H
