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
#include "notes/win32/error_cause_win32.h"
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

// The profile values this module writes are short; a longer stored value is
// simply written again.
constexpr DWORD kStoredValueSize = 64;
constexpr uint32_t kStoredStructSize = 16;

// A value is written only when the profile holds another one: every write
// costs the profile's rewrite.
int32_t ProfileStringSlot(const char* section, const char* key, const char* value) {
  if (value != nullptr) {
    char stored[kStoredValueSize];
    // A default no stored value can equal tells a missing entry apart.
    const DWORD length = GetProfileStringA(section, key, "\n", stored, sizeof stored);
    if (length + 1 < sizeof stored && std::strcmp(stored, value) == 0) return 1;
  }
  return WriteProfileStringA(section, key, value) ? 1 : 0;
}

int32_t ProfileStructSlot(const char* section, const char* key, const void* bytes,
                           uint32_t size) {
  if (bytes != nullptr && size <= kStoredStructSize) {
    uint8_t stored[kStoredStructSize];
    if (GetPrivateProfileStructA(section, key, stored, size, nullptr) &&
        std::memcmp(stored, bytes, size) == 0) {
      return 1;
    }
  }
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

// The platform defaults; constant-initialised, like the live table below, so
// that both are filled before any load code runs.
constexpr HostLink kWin32HostLink = {
    SystemStoreDirectory, StoreFileExists,  ProfileStringSlot, ProfileStructSlot,
    MessageBoxSlot,       NotifyWindowSlot, AddMenuItemsSlot,  Win32StartWatcher,
    LinkWindowSlot,       Win32StopWatcher, Win32EndWatcher,   LocalTimeSlot,
    Win32ErrorCause,
};

}  // namespace

HostLink hostLink = kWin32HostLink;

const HostLink& HostLinkDefaults() { return kWin32HostLink; }
