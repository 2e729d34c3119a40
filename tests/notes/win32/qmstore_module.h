// QmStore.dll as a host sees it: loaded with LoadLibraryA from the folder of
// the running program, every export found with GetProcAddress by its
// undecorated name, and the paths of the store in the system directory.
#ifndef QMSTORE_TESTS_NOTES_WIN32_QMSTORE_MODULE_H
#define QMSTORE_TESTS_NOTES_WIN32_QMSTORE_MODULE_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// name, result, parameter list
#define QM_STORE_EXPORTS(X)                              \
  X(InitDB, (void))                                      \
  X(OpenDB, (void))                                      \
  X(CloseDB, (void))                                     \
  X(EditNote, (const char* path, const char* note))      \
  X(DelNote, (const char* path))                         \
  X(SetKey, (const char* path))                          \
  X(SetNote, (void))                                     \
  X(GetKey, (char* buffer))                              \
  X(GetNote, (char* buffer))                             \
  X(GetNoteLength, (void))                               \
  X(FindFirstKey, (void))                                \
  X(FindNextKey, (void))                                 \
  X(SetHandle, (HWND window))                            \
  X(QuitApp, (void))                                     \
  X(BackupNotes, (const char* folder))                  \
  X(GetLastErrorCode, (void))

constexpr char kQmStoreDllName[] = "QmStore.dll";
// A path buffer large enough for every stored path, as the header says.
constexpr size_t kHostPathBuffer = 260;

struct QmStoreModule {
  HMODULE module = nullptr;
#define QM_STORE_POINTER(name, params) int32_t(__stdcall* name) params = nullptr;
  QM_STORE_EXPORTS(QM_STORE_POINTER)
#undef QM_STORE_POINTER
};

// Loads QmStore.dll from the program's folder and finds every export. On
// failure the module is unloaded again and `problem` says why (with the
// loader's error code).
bool LoadQmStore(QmStoreModule* store, std::string* problem);
// QuitApp (when `quit`), then FreeLibrary; the pointers are cleared.
void UnloadQmStore(QmStoreModule* store, bool quit = true);

// The system directory and the store's files in it.
std::string SystemDirectory();
std::string StoreFile(const char* name);  // "qm.db", "qm.idx"
// Removes the store's files (and a folder standing in for one); true when
// nothing is left.
bool RemoveStoreFiles();

// Every note in index order, read with the host's listing protocol; -3 from
// FindFirstKey gives an empty list. `result` gets the first result that was
// not part of a normal listing (0 when none).
struct StoredNote {
  std::string path;
  std::string note;
  bool operator==(const StoredNote& other) const {
    return path == other.path && note == other.note;
  }
};
std::vector<StoredNote> ListNotes(const QmStoreModule& store, int32_t* result = nullptr);
// The read-one protocol: SetKey's result, and the note when it was 2.
int32_t ReadNote(const QmStoreModule& store, const char* path, std::string* note);

#endif  // QMSTORE_TESTS_NOTES_WIN32_QMSTORE_MODULE_H
