// The notes store's module as the load and bad-input suites use it on either
// platform: libqmstore.so through dlopen natively, QmStore.dll through
// LoadLibraryA under Windows. Both loaders fill a QmStoreModule whose members
// carry the exports' names, so the code above them is written once.
#ifndef QMSTORE_TESTS_NOTES_LOAD_STORE_MODULE_H
#define QMSTORE_TESTS_NOTES_LOAD_STORE_MODULE_H

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include "qmstore_module.h"
#else
#include "qmstore_so_loader.h"
#endif
#include "test_support/temp_dir.h"

#ifdef _WIN32
// A root every test path hangs under.
constexpr const char* kNoteRoot = "C:\\Users\\load";
#else
constexpr const char* kNoteRoot = "/home/load";
#endif

// A buffer for GetKey: every stored path and its terminator fit.
constexpr size_t kPathBufferSize = 260;

inline bool LoadStoreModule(QmStoreModule* module, std::string* problem) {
#ifdef _WIN32
  return LoadQmStore(module, problem);
#else
  return module->Load(problem);
#endif
}

inline void UnloadStoreModule(QmStoreModule* module) {
#ifdef _WIN32
  UnloadQmStore(module);
#else
  if (module->Loaded()) {
    module->QuitApp();
    module->Unload();
  }
#endif
}

// One note as the listing protocol gives it.
struct ListedNote {
  std::string path;
  std::string note;
};

// Every note through FindFirstKey / SetNote / GetKey / GetNoteLength /
// GetNote / FindNextKey. `result` gets the first result that ended the walk
// other than -3 after the last note (0 when the walk ended normally).
inline std::vector<ListedNote> ListStore(const QmStoreModule& module, int32_t* result) {
  std::vector<ListedNote> notes;
  *result = 0;
  int32_t r = module.FindFirstKey();
  while (r == 1) {
    const int32_t read = module.SetNote();
    if (read != 1) {
      *result = read;
      return notes;
    }
    char path[kPathBufferSize] = {0};
    module.GetKey(path);
    const int32_t length = module.GetNoteLength();
    std::vector<char> text(static_cast<size_t>(length < 0 ? 0 : length) + 1, '\0');
    module.GetNote(text.data());
    notes.push_back({path, text.data()});
    r = module.FindNextKey();
  }
  if (r != -3) *result = r;
  return notes;
}

// Paths compare as a store made on this platform compares them: on Windows
// A-Z folded to lower case, elsewhere exactly.
inline std::string FoldCase(const std::string& text) {
  std::string folded = text;
#ifdef _WIN32
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif
  return folded;
}
// Whether the store takes two spellings of a path as one.
#ifdef _WIN32
constexpr bool kPathsIgnoreCase = true;
#else
constexpr bool kPathsIgnoreCase = false;
#endif

#endif  // QMSTORE_TESTS_NOTES_LOAD_STORE_MODULE_H
