// qmnotes.exe: loads QmStore.dll from its own folder with LoadLibraryA, as a
// desktop host does. The module opens the store while it loads and, when it
// cannot, shows a message box and refuses to load; a console program has no
// one to click it, so a helper thread reads the box's text and closes it.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "notes/win32/error_cause_win32.h"
#include "qmnotes_platform.h"

namespace {

constexpr char kModuleName[] = "QmStore.dll";
// The system's window class for every dialog box, message boxes included, so a match may belong to
// another program; CloseBoxes checks the owning process as well.
constexpr char kBoxClass[] = "#32770";
constexpr int kBoxTextControl = 0xFFFF;
constexpr DWORD kBoxPollMs = 20;
constexpr char kWatchWindowClass[] = "QmNotesWatch";

HMODULE module = nullptr;

// Gives a system error as one phrase that fits inside a longer sentence: the line end and full
// stop of the system's text are cut off, so code 5 becomes "Access is denied (error 5)" on an
// English system. When no text is found, length is 0 and "system error" stands in.
std::string ErrorText(DWORD code) {
  char text[512] = {0};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     text, sizeof text, nullptr);
  std::string words(text, length);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) words = "system error";
  return words + " (error " + std::to_string(code) + ")";
}

// Returns the folder without its last separator, so "C:\tools\qmnotes.exe" gives "C:\tools" and
// the caller adds the backslash. A path that was cut to fit the buffer counts as unknown and gives
// an empty string.
std::string ProgramFolder() {
  char path[MAX_PATH + 1] = {0};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string full(path, length);
  const size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

// Reads and closes a message box of this process while the module loads.
struct BoxCloser {
  // Set by the loading thread and polled by the helper, hence atomic. The text has no such guard
  // and may be read only after the helper has ended.
  std::atomic<bool> stop{false};
  std::string text;
  HANDLE ready = nullptr;
};

DWORD WINAPI CloseBoxes(LPVOID argument) {
  BoxCloser* closer = static_cast<BoxCloser*>(argument);
  // The first window calls come before the load: once the loader lock is
  // held they could not start this thread's window state.
  FindWindowA(kBoxClass, nullptr);
  SetEvent(closer->ready);
  while (!closer->stop) {
    HWND box = nullptr;
    // Passing the previous box continues the search behind it, so one pass visits each top-level
    // dialog, and the continue below moves on to the next one.
    while ((box = FindWindowExA(nullptr, box, kBoxClass, nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(box, &owner);
      if (owner != GetCurrentProcessId()) continue;
      char caption[128] = {0};
      char text[512] = {0};
      GetWindowTextA(box, caption, sizeof caption);
      GetDlgItemTextA(box, kBoxTextControl, text, sizeof text);
      closer->text = std::string(caption) + ": " + text;
      // Posts the command that a click on OK would send; posting does not make the helper wait for
      // the box's thread.
      PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    Sleep(kBoxPollMs);
  }
  return 0;
}

volatile LONG interrupted = 0;
DWORD watchThread = 0;

// Runs on a thread the system makes for the event, so it only sets the flag and wakes the message
// loop with WM_QUIT. Returning TRUE keeps the default handler from ending the process on Ctrl+C
// before WatchChanges has called QuitApp.
BOOL WINAPI OnConsoleStop(DWORD) {
  InterlockedExchange(&interrupted, 1);
  PostThreadMessageA(watchThread, WM_QUIT, 0, 0);
  return TRUE;
}

long changesSeen = 0;
long changesWanted = 0;  // 0: until interrupted

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    ++changesSeen;
    std::printf("change\n");
    std::fflush(stdout);
    // Sent messages are handled inside GetMessageA, which does not return
    // for them: end the loop with a posted message.
    if (changesWanted != 0 && changesSeen >= changesWanted) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

void* FindExport(const char* name) {
  return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, name));
}

bool OpenNotesApi(NotesApi* api, std::string* cause) {
  const std::string folder = ProgramFolder();
  const std::string path = folder.empty() ? std::string(kModuleName) : folder + "\\" + kModuleName;

  BoxCloser closer;
  closer.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  if (closer.ready != nullptr) thread = CreateThread(nullptr, 0, CloseBoxes, &closer, 0, nullptr);
  if (thread != nullptr) WaitForSingleObject(closer.ready, INFINITE);
  module = LoadLibraryA(path.c_str());
  const DWORD error = GetLastError();
  closer.stop = true;
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (closer.ready != nullptr) CloseHandle(closer.ready);

  if (module == nullptr) {
    *cause = path + " did not load: " + ErrorText(error);
    if (!closer.text.empty()) *cause += "; it said \"" + closer.text + "\"";
    return false;
  }
  const std::string missing = FindNotesExports(api);
  if (!missing.empty()) {
    *cause = path + " lacks the exports" + missing;
    FreeLibrary(module);
    module = nullptr;
    *api = NotesApi{};
    return false;
  }
  return true;
}

// QuitApp lies in the module, so it must run before FreeLibrary. A second call finds both pointers
// null and does nothing.
void CloseNotesApi(NotesApi* api) {
  if (api->QuitApp != nullptr) api->QuitApp();
  if (module != nullptr) FreeLibrary(module);
  module = nullptr;
  *api = NotesApi{};
}

std::string StoreFolder() {
  char folder[MAX_PATH + 1] = {0};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  return std::string(folder, length);
}

char PathSeparator() { return '\\'; }

std::string AbsolutePath(const std::string& path) {
  // Sized by a first call, so a path too long to store is still told as such.
  const DWORD needed = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::string();
  std::vector<char> full(static_cast<size_t>(needed) + 1, '\0');
  const DWORD length =
      GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return std::string();
  return std::string(full.data(), length);
}

namespace {

std::string Problem(DWORD error, int32_t* cause) {
  if (cause != nullptr) *cause = FileCause(Win32ErrorCause(static_cast<int32_t>(error)));
  return ErrorText(error);
}

}  // namespace

std::string FileProblem(const std::string& path, int32_t* cause) {
  if (cause != nullptr) *cause = QM_ERROR_NONE;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Problem(GetLastError(), cause);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (cause != nullptr) *cause = QM_ERROR_OTHER;
    return "a folder, not a file";
  }
  // Shared as the library shares it, so that another user of the store is
  // no problem, but an exclusive holder is.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Problem(GetLastError(), cause);
  CloseHandle(file);
  return std::string();
}

bool FolderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // The invalid value has all bits set, the directory bit too, so it must be ruled out first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// In text mode the runtime would write "\n" as "\r\n" and take Ctrl+Z in the input as its end.
void UseBinaryStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string CanonicalPath(const std::string& path, bool) { return AbsolutePath(path); }

int WatchChanges(const NotesApi& api, long count, bool follow) {
  if (follow) {
    std::fprintf(stderr, "qmnotes: watch --follow works on Linux only\n");
    return 2;
  }
  WNDCLASSA description = {};
  description.lpfnWndProc = WatchWindowProc;
  description.hInstance = GetModuleHandleA(nullptr);
  description.lpszClassName = kWatchWindowClass;
  if (RegisterClassA(&description) == 0) {
    std::fprintf(stderr, "qmnotes: cannot register the window class: %s\n",
                 ErrorText(GetLastError()).c_str());
    return 3;
  }
  // A hidden top-level window: never shown, it only takes the messages.
  const HWND window = CreateWindowExA(0, kWatchWindowClass, "qmnotes watch", WS_OVERLAPPEDWINDOW,
                                      0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                                      nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "qmnotes: cannot make the window: %s\n",
                 ErrorText(GetLastError()).c_str());
    return 3;
  }
  watchThread = GetCurrentThreadId();
  changesWanted = count;
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);
  api.SetHandle(window);
  std::fprintf(stderr, "qmnotes: watching for created, deleted and renamed files "
               "(interrupt to stop)\n");
  MSG message;
  while (interrupted == 0 && GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // QuitApp waits for the watcher, handling what it still sends meanwhile.
  api.QuitApp();
  DestroyWindow(window);
  SetConsoleCtrlHandler(OnConsoleStop, FALSE);
  return 0;
}
