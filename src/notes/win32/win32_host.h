// The Win32 host link's own pieces, shared by the files of this folder only:
// the drive watcher behind the watcher slots, and the module handle the
// entry point records for it.
#ifndef QMSTORE_NOTES_WIN32_WIN32_HOST_H
#define QMSTORE_NOTES_WIN32_WIN32_HOST_H

#include <windows.h>

#include <cstdint>

#include "notes/host_link.h"

// Menu command of the "Backup Notes" system-menu item.
constexpr UINT kBackupNotesCommand = 1026;

// The watcher slots (watcher_win32.cpp).
int32_t Win32StartWatcher(HostChangeCallback onChange, HostWatchFailureCallback);
int32_t Win32StopWatcher();
void Win32EndWatcher();

#endif  // QMSTORE_NOTES_WIN32_WIN32_HOST_H
