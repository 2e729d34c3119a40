// Loading QmStore.dll and the host's reading protocols (see qmstore_module.h).
#include "qmstore_module.h"

#include <cstdio>

#include "test_support/child_process.h"

// Binds the exports of QmStore.dll at run time and drives them as a host would. A successful load
// fills a QmStoreModule whose pointers the listing and reading functions call; a failed one leaves
// it cleared, so loading must succeed before either is used. Both readers first position the store
// on an entry, then call SetNote, then copy the text out. The file helpers work on paths in the
// system directory and need no loaded module.
bool LoadQmStore(QmStoreModule* store, std::string* problem) {
  *store = QmStoreModule{};
  const std::string path = SelfDir() + "\\" + kQmStoreDllName;
  store->module = LoadLibraryA(path.c_str());
  if (store->module == nullptr) {
    if (problem != nullptr) {
      *problem = "LoadLibraryA(" + path + ") failed, error " + std::to_string(GetLastError());
    }
    return false;
  }
  std::string missing;
// Missing names are gathered rather than stopping at the first, so one failed load reports them
// all.
#define QM_STORE_FIND(name, params)                                                        \
  store->name = reinterpret_cast<int32_t(__stdcall*) params>(                              \
      reinterpret_cast<void*>(GetProcAddress(store->module, #name)));                      \
  if (store->name == nullptr) missing += " " #name;
  QM_STORE_EXPORTS(QM_STORE_FIND)
#undef QM_STORE_FIND
  if (!missing.empty()) {
    if (problem != nullptr) *problem = "exports not found:" + missing;
    FreeLibrary(store->module);
    *store = QmStoreModule{};
    return false;
  }
  return true;
}

void UnloadQmStore(QmStoreModule* store, bool quit) {
  if (store->module == nullptr) return;
  // QuitApp is code inside the DLL, so it has to run before FreeLibrary unmaps it.
  if (quit) store->QuitApp();
  FreeLibrary(store->module);
  *store = QmStoreModule{};
}

std::string SystemDirectory() {
  char folder[MAX_PATH + 1] = {0};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so a large length means no
  // path was copied.
  if (length == 0 || length >= MAX_PATH) return std::string();
  return std::string(folder, length);
}

std::string StoreFile(const char* name) { return SystemDirectory() + "\\" + name; }

bool RemoveStoreFiles() {
  bool gone = true;
  for (const char* name : {"qm.db", "qm.idx"}) {
    const std::string path = StoreFile(name);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? RemoveDirectoryA(path.c_str())
                             : DeleteFileA(path.c_str());
    if (!removed) gone = false;
  }
  return gone;
}

std::vector<StoredNote> ListNotes(const QmStoreModule& store, int32_t* result) {
  std::vector<StoredNote> notes;
  if (result != nullptr) *result = 0;
  int32_t r = store.FindFirstKey();
  while (r == 1) {
    StoredNote entry;
    const int32_t read = store.SetNote();
    if (read != 1) {
      if (result != nullptr) *result = read;
      break;
    }
    char path[kHostPathBuffer] = {0};
    store.GetKey(path);
    entry.path = path;
    // The length leaves out the terminator: a 5-byte note needs 6 bytes.
    std::vector<char> text(static_cast<size_t>(store.GetNoteLength()) + 1, '\0');
    store.GetNote(text.data());
    entry.note = text.data();
    notes.push_back(entry);
    r = store.FindNextKey();
  }
  // A walk ends normally with -3; after a failed SetNote r is still 1, so the code stored there
  // stays.
  if (r != 1 && r != -3 && result != nullptr && *result == 0) *result = r;
  return notes;
}

int32_t ReadNote(const QmStoreModule& store, const char* path, std::string* note) {
  const int32_t found = store.SetKey(path);
  // Any result but 2 leaves `note` untouched.
  if (found != 2) return found;
  if (store.SetNote() != 1) return -1;
  std::vector<char> text(static_cast<size_t>(store.GetNoteLength()) + 1, '\0');
  store.GetNote(text.data());
  *note = text.data();
  return found;
}
