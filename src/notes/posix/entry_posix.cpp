// Load and unload of libqmstore.so: the constructor plays process attach and
// an exit handler registered right after it plays process detach. Being
// registered after the table engine's own unload hook (which the first open
// registers), detach runs before the engine shuts down, as on Windows.
//
// A child that the host forks inherits the exit handler; its exit must not
// publish 0, stop a watcher it does not have or close the parent's store, so
// detach runs only in the process that loaded the library.
#include <unistd.h>

#include <cstdlib>

#include "notes/host_link.h"

namespace {

pid_t loadingProcess = 0;

void UnloadNotes() {
  if (::getpid() == loadingProcess) NotesProcessDetach();
}

__attribute__((constructor)) void LoadNotes() {
  loadingProcess = ::getpid();
  // A shared library cannot refuse to load: a store that cannot be opened
  // leaves the library loaded with the store closed.
  NotesProcessAttach();
  std::atexit(UnloadNotes);
}

}  // namespace
