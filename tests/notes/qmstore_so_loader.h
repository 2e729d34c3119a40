// libqmstore.so loaded with dlopen and its sixteen exports found by name, as
// a host that does not link the library finds them.
#ifndef QMSTORE_TESTS_NOTES_QMSTORE_SO_LOADER_H
#define QMSTORE_TESTS_NOTES_QMSTORE_SO_LOADER_H

#include <cstdint>
#include <string>
#include <vector>

#include "notes/qmstore.h"

struct QmStoreModule {
  void* handle = nullptr;
  int32_t (*InitDB)() = nullptr;
  int32_t (*OpenDB)() = nullptr;
  int32_t (*CloseDB)() = nullptr;
  int32_t (*EditNote)(const char*, const char*) = nullptr;
  int32_t (*DelNote)(const char*) = nullptr;
  int32_t (*SetKey)(const char*) = nullptr;
  int32_t (*SetNote)() = nullptr;
  int32_t (*GetKey)(char*) = nullptr;
  int32_t (*GetNote)(char*) = nullptr;
  int32_t (*GetNoteLength)() = nullptr;
  int32_t (*FindFirstKey)() = nullptr;
  int32_t (*FindNextKey)() = nullptr;
  int32_t (*SetHandle)(int) = nullptr;
  int32_t (*QuitApp)() = nullptr;
  int32_t (*BackupNotes)(const char*) = nullptr;
  int32_t (*GetLastErrorCode)() = nullptr;

  // Loads the library (running its load code) and finds every export; on
  // failure `error` says why and nothing stays loaded.
  bool Load(std::string* error);
  // Unloads it (running its unload code); true when it is gone from the process.
  bool Unload();
  bool Loaded() const { return handle != nullptr; }

  // Protocols over the exports.
  std::vector<std::pair<std::string, std::string>> List() const;
  bool Read(const std::string& path, std::string* note) const;
};

// True when the library is mapped into this process.
bool QmStoreMapped();

#endif  // QMSTORE_TESTS_NOTES_QMSTORE_SO_LOADER_H
