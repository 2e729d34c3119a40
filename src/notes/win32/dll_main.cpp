// QmStore.dll's entry point: process attach opens the store (and refuses to
// load when it cannot) and starts the watcher; process detach unlinks the
// host window and closes the store.
#include <windows.h>

#include "notes/host_link.h"

namespace {

// Only a module that went on loading is detached; the runtime's entry code
// may report a detach after a refused attach too.
bool attached = false;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      attached = NotesProcessAttach();
      return attached ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      if (attached) {
        attached = false;
        NotesProcessDetach();
      }
      return TRUE;
    default:
      return TRUE;
  }
}
