// One short-lived host process, for timing start-up from outside (farm-bench
// or hyperfine): load the store, read one note, exit.
//
//   qm_notes_start qmstore <store folder> <path>
//     libqmstore.so loaded with dlopen on the store in the folder (its load
//     code opens the store), SetKey, SetNote, GetNoteLength, GetNote of the
//     path, QuitApp and unload.
//   qm_notes_start sqlite <database file> <path>
//     the same four calls over SQLite (sqlite_notes.h, rollback journal).
//
// Exits 0 when the note was read, 1 otherwise. notes_start.sh makes the
// stores (qm_notes_bench --keep) and times both sides.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qmstore_so_loader.h"
#include "sqlite_notes.h"

namespace {

constexpr size_t kNoteBuffer = 32768;

template <typename Api>
bool ReadOne(Api& api, const char* path) {
  std::vector<char> note(kNoteBuffer);
  if (api.SetKey(path) != 2 || api.SetNote() != 1) return false;
  if (api.GetNoteLength() < 0) return false;
  return api.GetNote(note.data()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_notes_start qmstore|sqlite <store folder|database> <path>\n");
    return 2;
  }
  const std::string where = argv[2];
  if (std::strcmp(argv[1], "qmstore") == 0) {
    // As the notes benchmark loads it: the store's folder named, the watcher
    // on an empty folder, the profile beside the store.
    setenv("QMSTORE_DIR", where.c_str(), 1);
    setenv("QMSTORE_WATCH", (where + "/../watch").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (where + "/../config").c_str(), 1);
    QmStoreModule module;
    std::string problem;
    if (!module.Load(&problem)) {
      std::fprintf(stderr, "qm_notes_start: %s\n", problem.c_str());
      return 1;
    }
    const bool ok = ReadOne(module, argv[3]);
    module.QuitApp();
    module.Unload();
    return ok ? 0 : 1;
  }
  if (std::strcmp(argv[1], "sqlite") == 0) {
    SqliteNotes db(where, SqliteJournal::kRollbackFull);
    if (db.OpenDB() != 1) return 1;
    const bool ok = ReadOne(db, argv[3]);
    db.CloseDB();
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "qm_notes_start: unknown engine %s\n", argv[1]);
  return 2;
}
