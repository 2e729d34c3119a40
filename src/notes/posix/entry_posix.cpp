// Load and unload of libqmstore.so: the constructor plays process attach and
// an exit handler registered right after it plays process detach. Being
// registered after the table engine's own unload hook (which the first open
// registers), detach runs before the engine shuts down, as on Windows.
#include <cstdlib>

#include "notes/host_link.h"

namespace {

void UnloadNotes() { NotesProcessDetach(); }

__attribute__((constructor)) void LoadNotes() {
  // A shared library cannot refuse to load: a store that cannot be opened
  // leaves the library loaded with the store closed.
  NotesProcessAttach();
  std::atexit(UnloadNotes);
}

}  // namespace
