// The Win32 host link: the store in the Windows system directory, the
// user's Windows profile, the message box, the host window's WM_USER message
// and its system menu, and the local clock. The watcher slots live in
// watcher_win32.cpp. The slot functions have names of their own: several
// plain names (WriteProfileString, for one) are macros of the Windows
// headers.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "notes/host_link.h"
#include "notes/win32/win32_host.h"

namespace {

// Size of the menu item description as the system menu items are built with:
// the original layout, which ends before the item bitmap field.
constexpr UINT kMenuItemInfoSize = 44;
static_assert(sizeof(void*) != 4 || offsetof(MENUITEMINFOA, hbmpItem) == kMenuItemInfoSize,
              "the menu item description without its bitmap field is 44 bytes on 32-bit Windows");

constexpr UINT kBackupItemPosition = 0;
constexpr UINT kSeparatorPosition = 2;
constexpr char kBackupItemText[] = "Backup Notes";

HWND ToWindow(QmWindowHandle window) { return static_cast<HWND>(window); }

uint32_t SystemStoreDirectory(char* buffer, uint32_t size) {
  if (buffer == nullptr || size < 2) return size;
  std::memset(buffer, 0, size);
  // One byte short of the buffer, so that the zero at its end always stays.
  const UINT limit = size - 1;
  const UINT length = GetSystemDirectoryA(buffer, limit);
  if (length == 0) return 0;
  if (length >= limit) {
    // Too long: the buffer's content is not a path.
    std::memset(buffer, 0, size);
    return length >= size ? length : size;
  }
  return length;
}

int32_t StoreFileExists(const char* path) {
  if (path == nullptr) return 0;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int32_t ProfileStringSlot(const char* section, const char* key, const char* value) {
  return WriteProfileStringA(section, key, value) ? 1 : 0;
}

int32_t ProfileStructSlot(const char* section, const char* key, const void* bytes,
                           uint32_t size) {
  // No file name: the structure goes into the user's Windows profile.
  return WritePrivateProfileStructA(section, key, const_cast<void*>(bytes), size, nullptr) ? 1
                                                                                          : 0;
}

int32_t MessageBoxSlot(const char* text, const char* caption) {
  return MessageBoxA(nullptr, text, caption, MB_OK);
}

int32_t NotifyWindowSlot(QmWindowHandle window, uint32_t wParam, uint32_t lParam) {
  if (window == kNoHostWindow) return 0;
  // SendMessageA's result is the window procedure's; delivery shows in the
  // thread's last error.
  SetLastError(ERROR_SUCCESS);
  SendMessageA(ToWindow(window), WM_USER, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
  return GetLastError() == ERROR_SUCCESS ? 1 : 0;
}

int32_t AddMenuItemsSlot(QmWindowHandle window) {
  const HMENU menu = GetSystemMenu(ToWindow(window), FALSE);
  if (menu == nullptr) return 0;

  char backupText[sizeof(kBackupItemText)];
  std::memcpy(backupText, kBackupItemText, sizeof(kBackupItemText));
  MENUITEMINFOA backup;
  std::memset(&backup, 0, sizeof(backup));
  backup.cbSize = kMenuItemInfoSize;
  backup.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
  backup.fType = MFT_STRING;
  backup.fState = 0;
  backup.wID = kBackupNotesCommand;
  backup.dwItemData = 0;
  backup.dwTypeData = backupText;
  backup.cch = 0;
  InsertMenuItemA(menu, kBackupItemPosition, TRUE, &backup);

  char emptyText[1] = {'\0'};
  MENUITEMINFOA separator;
  std::memset(&separator, 0, sizeof(separator));
  separator.cbSize = kMenuItemInfoSize;
  separator.fMask = MIIM_TYPE;
  separator.fType = MFT_SEPARATOR;
  separator.dwTypeData = emptyText;
  separator.cch = 0;
  return InsertMenuItemA(menu, kSeparatorPosition, TRUE, &separator) ? 1 : 0;
}

int32_t LocalTimeSlot(HostTime* time) {
  if (time == nullptr) return -1;
  SYSTEMTIME now;
  GetLocalTime(&now);
  time->year = now.wYear;
  time->month = now.wMonth;
  time->day = now.wDay;
  time->hour = now.wHour;
  time->minute = now.wMinute;
  time->second = now.wSecond;
  time->weekday = now.wDayOfWeek;
  return 1;
}

// The watcher runs from load.
void LinkWindowSlot(QmWindowHandle) {}

int32_t ErrorCauseSlot(int32_t error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return QM_ERROR_DISK_FULL;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return QM_ERROR_ACCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return QM_ERROR_NOT_FOUND;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return QM_ERROR_BUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return QM_ERROR_NO_MEMORY;
    default:
      return QM_ERROR_NONE;
  }
}

// The platform defaults; constant-initialised, like the live table below, so
// that both are filled before any load code runs.
constexpr HostLink kWin32HostLink = {
    SystemStoreDirectory, StoreFileExists,  ProfileStringSlot, ProfileStructSlot,
    MessageBoxSlot,       NotifyWindowSlot, AddMenuItemsSlot,  Win32StartWatcher,
    LinkWindowSlot,       Win32StopWatcher, Win32EndWatcher,   LocalTimeSlot,
    ErrorCauseSlot,
};

}  // namespace

HostLink hostLink = kWin32HostLink;

const HostLink& HostLinkDefaults() { return kWin32HostLink; }
