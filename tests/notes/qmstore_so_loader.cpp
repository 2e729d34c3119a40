#include "qmstore_so_loader.h"

#include <dlfcn.h>

#include <fstream>
#include <utility>

namespace {

// F is deduced from the field passed in, so the symbol is cast to that field's own signature.
template <typename F>
bool Find(void* handle, const char* name, F* slot, std::string* error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    *error = std::string("missing export ") + name;
    return false;
  }
  *slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

bool QmStoreModule::Load(std::string* error) {
  handle = dlopen(QMSTORE_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  const bool ok = Find(handle, "InitDB", &InitDB, error) && Find(handle, "OpenDB", &OpenDB, error) &&
                  Find(handle, "CloseDB", &CloseDB, error) &&
                  Find(handle, "EditNote", &EditNote, error) &&
                  Find(handle, "DelNote", &DelNote, error) &&
                  Find(handle, "SetKey", &SetKey, error) &&
                  Find(handle, "SetNote", &SetNote, error) &&
                  Find(handle, "GetKey", &GetKey, error) &&
                  Find(handle, "GetNote", &GetNote, error) &&
                  Find(handle, "GetNoteLength", &GetNoteLength, error) &&
                  Find(handle, "FindFirstKey", &FindFirstKey, error) &&
                  Find(handle, "FindNextKey", &FindNextKey, error) &&
                  Find(handle, "SetHandle", &SetHandle, error) &&
                  Find(handle, "QuitApp", &QuitApp, error) &&
                  Find(handle, "BackupNotes", &BackupNotes, error) &&
                  Find(handle, "GetLastErrorCode", &GetLastErrorCode, error);
  if (!ok) Unload();
  return ok;
}

bool QmStoreModule::Unload() {
  if (handle != nullptr) dlclose(handle);
  *this = QmStoreModule();
  // dlclose only drops one reference, so the map decides the result.
  return !QmStoreMapped();
}

std::vector<std::pair<std::string, std::string>> QmStoreModule::List() const {
  std::vector<std::pair<std::string, std::string>> notes;
  // Any result but 1 ends the walk, so an error code yields the notes gathered so far.
  for (int32_t r = FindFirstKey(); r == 1; r = FindNextKey()) {
    if (SetNote() != 1) break;
    std::vector<char> path(260);
    // The extra byte holds the terminator; a length of 0 still gives a one-byte buffer.
    std::vector<char> note(static_cast<size_t>(GetNoteLength()) + 1);
    GetKey(path.data());
    GetNote(note.data());
    notes.emplace_back(path.data(), note.data());
  }
  return notes;
}

bool QmStoreModule::Read(const std::string& path, std::string* note) const {
  // On failure `note` keeps its old value.
  if (SetKey(path.c_str()) != 2 || SetNote() != 1) return false;
  std::vector<char> buffer(static_cast<size_t>(GetNoteLength()) + 1);
  GetNote(buffer.data());
  *note = buffer.data();
  return true;
}

bool QmStoreMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libqmstore.so") != std::string::npos) return true;
  }
  return false;
}
