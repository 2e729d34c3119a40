// Starting, waiting for and killing child processes; file flags.
#include "test_support/child_process.h"

#include <cstdio>
#include <utility>

#include "test_support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Pause between polls, and also the amount both wait loops add to their elapsed count each round.
constexpr int32_t kPollMs = 5;

void PauseMs(int32_t ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  // The whole wait goes into the nanosecond field, which must stay below one second, so ms must be
  // under 1000; 5 ms gives 5000000 ns.
  struct timespec wait = {0, static_cast<long>(ms) * 1000000L};
  nanosleep(&wait, nullptr);
#endif
}


}  // namespace

#ifdef _WIN32
// Quotes one argument (see child_process.h) so that the C runtime's command-line parser gives it
// back unchanged: backslashes are literal except before a quote.
std::string QuoteArgument(const std::string& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line and shift the
  // ones after it.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one to escape the quote itself: one backslash
      // before a quote becomes three.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Trailing backslashes now stand before the closing quote, so they are doubled; otherwise the
  // last one would escape it.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}
#endif

ChildProcess::~ChildProcess() { Kill(); }

// Leaves the source with id 0, so its destructor's Kill does nothing and just one object owns the
// process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)), thread_(std::exchange(other.thread_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, since its id is about to be overwritten.
    Kill();
    id_ = std::exchange(other.id_, 0);
    thread_ = std::exchange(other.thread_, 0);
  }
  return *this;
}

// Ends the child and blocks until it is gone; with id 0 it does nothing, so repeated calls are
// harmless.
void ChildProcess::Kill() {
  if (id_ == 0) return;
#ifdef _WIN32
  const HANDLE process = reinterpret_cast<HANDLE>(id_);
  TerminateProcess(process, 1);
  // TerminateProcess only requests the end, so the wait makes sure the process has finished.
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  if (thread_ != 0) CloseHandle(reinterpret_cast<HANDLE>(thread_));
#else
  kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  // Reaps the killed child, which would otherwise remain as a zombie.
  waitpid(static_cast<pid_t>(id_), &status, 0);
#endif
  id_ = 0;
  thread_ = 0;
}

std::string SelfDir() {
#ifdef _WIN32
  char path[MAX_PATH + 1] = {0};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A truncated path is reported as the full buffer size, so that length counts as failure.
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string full(path, length);
  const size_t slash = full.find_last_of("\\/");
#else
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  // readlink does not end the text with a null, so the string is built from the returned length.
  std::string full(path, static_cast<size_t>(length));
  const size_t slash = full.find_last_of('/');
#endif
  return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

std::string ChildExe(const std::string& name) {
#ifdef _WIN32
  return SelfDir() + "\\" + name + ".exe";
#else
  return SelfDir() + "/" + name;
#endif
}

ChildProcess Start(const std::string& exe, const std::vector<std::string>& args) {
  ChildProcess child;
#ifdef _WIN32
  std::string commandLine = QuoteArgument(exe);
  for (const std::string& arg : args) commandLine += " " + QuoteArgument(arg);
  // CreateProcessA takes a writable command line, hence the copy into a mutable, null-terminated
  // buffer.
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessA(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return child;
  }
  child.id_ = reinterpret_cast<intptr_t>(info.hProcess);
  child.thread_ = reinterpret_cast<intptr_t>(info.hThread);
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return child;
  if (pid == 0) {
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers copied from the parent, and
    // Wait hands this code to the caller.
    _exit(kChildExecFailed);
  }
  child.id_ = pid;
#endif
  return child;
}

// Returns the exit code and gives up ownership of the child; on timeout the child is killed first.
int Wait(ChildProcess& child, int32_t timeoutMs) {
  if (child.id_ == 0) return kChildTimedOut;
#ifdef _WIN32
  const HANDLE process = reinterpret_cast<HANDLE>(child.id_);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    child.Kill();
    return kChildTimedOut;
  }
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (child.thread_ != 0) CloseHandle(reinterpret_cast<HANDLE>(child.thread_));
  child.id_ = 0;
  child.thread_ = 0;
  return known ? static_cast<int>(code) : kChildTimedOut;
#else
  const pid_t pid = static_cast<pid_t>(child.id_);
  for (int32_t waited = 0;; waited += kPollMs) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // The pid is reaped and may be reused by the system, so a later Kill must not signal it.
      child.id_ = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell convention: a child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return kChildTimedOut;
    }
    if (done < 0) {
      child.id_ = 0;
      return kChildTimedOut;
    }
    // Tested after the poll, so even a timeout of 0 looks once.
    if (waited >= timeoutMs) {
      child.Kill();
      return kChildTimedOut;
    }
    PauseMs(kPollMs);
  }
#endif
}

bool TouchFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  return std::fclose(file) == 0;
}

// Looks before checking the limit: a timeout of 12 looks at counts 0, 5, 10 and 15, then returns
// false.
bool WaitForFile(const std::string& path, int32_t timeoutMs) {
  for (int32_t waited = 0;; waited += kPollMs) {
    if (PathExists(path)) return true;
    if (waited >= timeoutMs) return false;
    PauseMs(kPollMs);
  }
}
