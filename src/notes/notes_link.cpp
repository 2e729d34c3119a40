// The host window link: publishing the window, its system-menu command, the
// watcher's change notifications and stopping the watcher.
#include <atomic>

#include "notes/notes_internal.h"

namespace {

// Written by the host's thread, read by the watcher before each notification.
std::atomic<QmWindowHandle> hostWindow{kNoHostWindow};

void PublishWindow(QmWindowHandle window) {
  const uint32_t publishedWindow = window == kNoHostWindow ? 0 : HostWindowValue(window);
  hostLink.writeProfileStruct(kProfileLinkSection, kProfileLinkKey, &publishedWindow,
                              sizeof publishedWindow);
}

}  // namespace

QmWindowHandle NotesHostWindow() { return hostWindow.load(); }

void NotesNotifyHost() {
  // Changes before SetHandle go to no window and are lost.
  const QmWindowHandle window = hostWindow.load();
  if (window != kNoHostWindow) hostLink.notifyWindow(window, kChangeNotice, 0);
}

void NotesNotifyWatchFailure(int32_t error) {
  const QmWindowHandle window = hostWindow.load();
  if (window != kNoHostWindow) {
    hostLink.notifyWindow(window, kWatchFailedNotice, static_cast<uint32_t>(error));
  }
}

extern "C" int32_t QM_API SetHandle(QmWindowHandle window) {
  hostWindow.store(window);
  PublishWindow(window);
  hostLink.linkWindow(window);
  return hostLink.addMenuItems(window);
}

extern "C" int32_t QM_API QuitApp(void) { return hostLink.stopWatcher(); }

void NotesProcessDetach() {
  hostWindow.store(kNoHostWindow);
  PublishWindow(kNoHostWindow);
  notesTable.Close();
  hostLink.endWatcher();
}
