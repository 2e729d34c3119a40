// Host link: the few platform services the notes layer needs, as one table of
// function pointers in the manner of `fileOps`. The live table `hostLink`
// starts out filled with the platform defaults; tests replace slots (save the
// table, assign, restore). The portable notes code reaches the platform only
// through this table, and the platform reaches the notes code only through the
// entry points at the end of this header.
//
// Build layout: the platform folder (src/notes/posix or src/notes/win32)
// builds the static library `qm_notes_host` that defines `hostLink` and
// HostLinkDefaults() with the default slots (and nothing that calls back into
// the portable code), and the module itself (libqmstore.so, QmStore.dll) from
// qm_notes, qm_notes_host and its load/unload entry point, which calls
// NotesProcessAttach and NotesProcessDetach. `hostLink` must be
// constant-initialised (an aggregate of function addresses), so that it is
// filled before any load code runs, whatever the order of static
// initialisation.
#ifndef QMSTORE_NOTES_HOST_LINK_H
#define QMSTORE_NOTES_HOST_LINK_H

#include <cstdint>

#include "notes/qmstore.h"

// Separator of the store's path formats ("%s\qm", "%s/qm").
#ifdef _WIN32
constexpr char kHostPathSeparator = '\\';
#define QM_HOST_SEPARATOR "\\"
#else
constexpr char kHostPathSeparator = '/';
#define QM_HOST_SEPARATOR "/"
#endif

// The path field of a store made here. Windows paths ignore letter case, so
// its paths compare without regard to case ("Path": text, A-Z folded to
// a-z); POSIX paths are bytes, so its paths compare exactly ("Path,C": text,
// compared byte for byte). A store keeps the rule it was made with: its data
// file's schema names the field's type, wherever it is opened.
#ifdef _WIN32
#define QM_HOST_PATH_FIELD_SPEC "Path"
#else
#define QM_HOST_PATH_FIELD_SPEC "Path,C"
#endif

// The host window before SetHandle and after process detach.
#ifdef _WIN32
constexpr QmWindowHandle kNoHostWindow = nullptr;
#else
constexpr QmWindowHandle kNoHostWindow = -1;
#endif

// The 4-byte value of a window handle as the profile entry "IPC" carries it.
inline uint32_t HostWindowValue(QmWindowHandle window) {
#ifdef _WIN32
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
#else
  return static_cast<uint32_t>(window);
#endif
}

// Path buffers of this layer: 256 bytes, so at most 255 characters.
constexpr uint32_t kHostPathBufferSize = 256;

// Local time for the backup note (C library `struct tm` meanings, but with
// the real month and year).
struct HostTime {
  int32_t year;     // four digits, e.g. 1998
  int32_t month;    // 1..12
  int32_t day;      // 1..31
  int32_t hour;     // 0..23
  int32_t minute;   // 0..59
  int32_t second;   // 0..60
  int32_t weekday;  // 0 Sunday .. 6 Saturday
};

// Called by the watcher once per change it sees (on the watcher's thread).
using HostChangeCallback = void (*)();
// Called by the watcher when a watch could not be set up, with the system's
// error code (a watched folder missing, the watch limit reached).
using HostWatchFailureCallback = void (*)(int32_t error);

struct HostLink {
  // The store's folder (the Windows system directory; on POSIX the store
  // place, created when missing) into buffer, at most size - 1 characters and
  // a terminator, no trailing separator. Returns its length (as
  // GetSystemDirectoryA does): 0 when unavailable, size or more when it does
  // not fit.
  uint32_t (*storeDirectory)(char* buffer, uint32_t size);
  // 1 when a file or folder exists at the path, else 0 (GetFileAttributesA's
  // role in telling whether the store exists).
  int32_t (*fileExists)(const char* path);
  // WriteProfileStringA (section, key, value): non-zero on success.
  int32_t (*writeProfileString)(const char* section, const char* key, const char* value);
  // WritePrivateProfileStructA (section, key, bytes, size, no file name).
  int32_t (*writeProfileStruct)(const char* section, const char* key, const void* bytes,
                                uint32_t size);
  // MessageBoxA (no owner, text, caption, MB_OK); on POSIX one line
  // "caption: text" on standard error. The result is not used.
  int32_t (*messageBox)(const char* text, const char* caption);
  // One notification to the host window: SendMessageA (window, WM_USER,
  // wParam, lParam), or one 12-byte record (0x400, wParam, lParam) written to
  // the descriptor. Non-zero when delivered.
  int32_t (*notifyWindow)(QmWindowHandle window, uint32_t wParam, uint32_t lParam);
  // SetHandle's menu part: the "Backup Notes" item (id 1026) at position 0 and
  // a separator at position 2 of the window's system menu; the second
  // insertion's result, 0 without a system menu (always 0 on POSIX).
  int32_t (*addMenuItems)(QmWindowHandle window);
  // Process attach: make the watcher ready to call onChange for every
  // create, delete or rename of a file or folder. Windows reads the drive
  // list and starts the watcher thread here; POSIX only keeps onChange and
  // starts at linkWindow. onFailure tells of a watch that could not be set
  // up. 1 ready, -1 not (the result is not used).
  int32_t (*startWatcher)(HostChangeCallback onChange, HostWatchFailureCallback onFailure);
  // SetHandle: a host window is linked. POSIX starts the watcher here the
  // first time (unless QuitApp came first), so that a host that never asks
  // to be told sets up no watches; Windows does nothing.
  void (*linkWindow)(QmWindowHandle window);
  // QuitApp: tell the watcher to stop, without waiting; non-zero on success
  // (SetEvent's result).
  int32_t (*stopWatcher)();
  // Process detach: make sure no watcher code runs once the module is gone
  // (stop and join where the platform allows it) and free the drive list.
  void (*endWatcher)();
  // The current local time; 1, or -1 when it cannot be had.
  int32_t (*localTime)(HostTime* time);
  // What a system error code (errno, GetLastError) means for the host: one
  // of the QM_ERROR_ causes, QM_ERROR_NONE when it is none of those the
  // platform can tell (disk full, access, not found, busy, no memory).
  int32_t (*platformErrorCause)(int32_t error);
};

// The live table, filled with the platform defaults at load (defined by
// qm_notes_host, constant-initialised).
extern HostLink hostLink;
// The platform defaults, in slot order (defined by qm_notes_host).
const HostLink& HostLinkDefaults();

// ---------------------------------------------------------------------------
// Entry points the platform's load and unload code calls.
// ---------------------------------------------------------------------------

// Process attach: opens the store; when that fails shows the message box
// "Unable to open the Quillmark Database" / "Error" and returns false (the
// Windows module then refuses to load; the POSIX one stays loaded with the
// store closed). On success starts the watcher and returns true.
bool NotesProcessAttach();
// Process detach: clears the host window, publishes 0 as "IPC", closes the
// store and ends the watcher (hostLink.endWatcher).
void NotesProcessDetach();

// wParam of the host window's notifications.
constexpr uint32_t kChangeNotice = 0;
constexpr uint32_t kWatchFailedNotice = 1;

#endif  // QMSTORE_NOTES_HOST_LINK_H
