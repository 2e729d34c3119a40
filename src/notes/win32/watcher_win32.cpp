// The drive watcher: one thread that waits on a change notification per
// logical drive (creation, deletion and renaming of files and folders in the
// whole drive) and on a stop event, and reports each change through the
// notes layer's callback.
//
// Unloading: the thread holds a reference on this module from before it
// starts until its last instruction, which gives the reference up with
// FreeLibraryAndExitThread. So the module cannot go away under a running
// watcher, and nothing ever waits for the thread while the loader lock is
// held. QuitApp sets the stop event and waits (bounded, handling messages
// sent to the caller's windows meanwhile) until the thread is gone, so that
// the host's FreeLibrary that follows really unloads the module.
//
// The stop event is made before the thread starts, so QuitApp stops the
// watcher however soon after load it is called.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "notes/win32/win32_host.h"

namespace {

// GetLogicalDriveStringsA's list: at most 26 roots of four characters ("C:\"
// and its zero) and the closing zero.
constexpr DWORD kDriveListSize = 105;
constexpr DWORD kMaxDrives = 26;
constexpr DWORD kDriveRootLength = 4;
// The stop event and one notification per drive.
constexpr DWORD kWatchHandleSlots = 28;
constexpr DWORD kStopSlot = 0;
constexpr BOOL kWatchSubtree = TRUE;
constexpr DWORD kNameChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
// How long QuitApp waits for the watcher to end.
constexpr DWORD kQuitWaitMs = 10000;

char* driveList = nullptr;
DWORD driveCount = 0;
HANDLE stopEvent = nullptr;
HANDLE watcherThread = nullptr;
DWORD watcherThreadId = 0;
HMODULE watcherModule = nullptr;
HostChangeCallback changeCallback = nullptr;

// Counts the roots of a list GetLogicalDriveStringsA filled.
DWORD CountRoots(const char* list, DWORD length) {
  DWORD count = 0;
  DWORD at = 0;
  while (at < length && list[at] != '\0' && count < kMaxDrives) {
    const size_t rootLength = strnlen(list + at, length - at);
    ++count;
    at += static_cast<DWORD>(rootLength) + 1;
  }
  return count;
}

DWORD WINAPI WatchDrives(LPVOID) {
  // The stop event first: a wait for any object reports the lowest signalled
  // one, so a busy drive can never hide a stop request.
  HANDLE watchHandles[kWatchHandleSlots];
  watchHandles[kStopSlot] = stopEvent;
  DWORD handleCount = 1;
  const char* root = driveList;
  for (DWORD i = 0; i < driveCount; ++i, root += std::strlen(root) + 1) {
    const HANDLE notification = FindFirstChangeNotificationA(root, kWatchSubtree, kNameChanges);
    // A drive that cannot be watched (no medium, for example) is left out;
    // the others are still watched.
    if (notification != INVALID_HANDLE_VALUE) watchHandles[handleCount++] = notification;
  }

  for (;;) {
    const DWORD r = WaitForMultipleObjects(handleCount, watchHandles, FALSE, INFINITE);
    if (r <= WAIT_OBJECT_0 + kStopSlot || r >= WAIT_OBJECT_0 + handleCount) break;
    const DWORD slot = r - WAIT_OBJECT_0;
    if (changeCallback != nullptr) changeCallback();
    if (!FindNextChangeNotification(watchHandles[slot])) {
      // The drive went away: stop watching it rather than spin on it.
      FindCloseChangeNotification(watchHandles[slot]);
      watchHandles[slot] = watchHandles[--handleCount];
    }
  }

  for (DWORD slot = kStopSlot + 1; slot < handleCount; ++slot) {
    FindCloseChangeNotification(watchHandles[slot]);
  }
  FreeLibraryAndExitThread(watcherModule, 0);
}

}  // namespace

int32_t Win32StartWatcher(HostChangeCallback onChange, HostWatchFailureCallback) {
  if (watcherThread != nullptr || stopEvent != nullptr) return -1;  // once per process

  driveList = static_cast<char*>(std::calloc(kDriveListSize, 1));
  if (driveList == nullptr) return -1;
  // The whole buffer, so that even 26 drives and the closing zero fit; a
  // longer list (which cannot happen) would leave it unfilled: no drives.
  const DWORD length = GetLogicalDriveStringsA(kDriveListSize, driveList);
  if (length == 0 || length >= kDriveListSize) {
    std::memset(driveList, 0, kDriveListSize);
    driveCount = 0;
  } else {
    driveCount = CountRoots(driveList, length);
  }
  static_assert(kMaxDrives * kDriveRootLength + 1 == kDriveListSize, "drive list size");

  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) return -1;

  // The thread's reference on this module (see above).
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&WatchDrives), &watcherModule)) {
    watcherModule = nullptr;
    return -1;
  }
  changeCallback = onChange;
  watcherThread = CreateThread(nullptr, 0, WatchDrives, nullptr, 0, &watcherThreadId);
  if (watcherThread == nullptr) {
    // Only gives back the reference just taken; the loader's own keeps the
    // module loaded.
    FreeLibrary(watcherModule);
    watcherModule = nullptr;
    return -1;
  }
  return 1;
}

int32_t Win32StopWatcher() {
  if (stopEvent == nullptr) return 0;
  const BOOL stopped = SetEvent(stopEvent);
  if (watcherThread == nullptr || GetCurrentThreadId() == watcherThreadId) {
    return stopped ? 1 : 0;
  }
  // Called from a window procedure handling the watcher's own message: let
  // the watcher go on at once, or it could not see the stop event.
  if (InSendMessage()) ReplyMessage(0);
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kQuitWaitMs) break;
    const DWORD w =
        MsgWaitForMultipleObjects(1, &watcherThread, FALSE, kQuitWaitMs - elapsed, QS_SENDMESSAGE);
    if (w != WAIT_OBJECT_0 + 1) break;
    // A message the watcher is sending to one of this thread's windows:
    // handle it, so that the watcher can reach its wait.
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  return stopped ? 1 : 0;
}

void Win32EndWatcher() {
  // Runs at process detach, when the watcher has given up its module
  // reference (or, at process exit, has been ended by the system): it no
  // longer uses any of this.
  if (watcherThread != nullptr) CloseHandle(watcherThread);
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  watcherThread = nullptr;
  watcherThreadId = 0;
  stopEvent = nullptr;
  watcherModule = nullptr;
  changeCallback = nullptr;
  std::free(driveList);
  driveList = nullptr;
  driveCount = 0;
}
