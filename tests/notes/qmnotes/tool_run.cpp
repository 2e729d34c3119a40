// Running a program with its streams caught (see tool_run.h).
#include "tool_run.h"

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// A file that cannot be opened reads as an empty string, so a stream file that was never made
// gives empty text and not an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

#ifdef _WIN32
// The TRUE in the security attributes lets the child inherit the handle. CREATE_ALWAYS empties an
// output file left by an earlier run with the same tag, while the input must already exist.
HANDLE InheritedFile(const std::string& path, bool forWriting) {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), forWriting ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     forWriting ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const std::string& folder, const std::string& tag,
                   int closedStream) {
  ToolResult result;
  const std::string inPath = folder + kPathSeparator + tag + ".in";
  const std::string outPath = folder + kPathSeparator + tag + ".out";
  const std::string errPath = folder + kPathSeparator + tag + ".err";
  if (!WriteWhole(inPath, input)) return result;
#ifdef _WIN32
  (void)closedStream;
  std::string commandLine = QuoteArgument(program);
  for (const std::string& arg : args) commandLine += " " + QuoteArgument(arg);
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  const HANDLE in = InheritedFile(inPath, false);
  const HANDLE out = InheritedFile(outPath, true);
  const HANDLE err = InheritedFile(errPath, true);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info = {};
  const BOOL started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                       err != INVALID_HANDLE_VALUE &&
                       CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &info);
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) return result;
  if (WaitForSingleObject(info.hProcess, kToolTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(info.hProcess, &code)) result.status = static_cast<int>(code);
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (closedStream >= 0) close(closedStream);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  const int pollMs = 5;
  int status = 0;
  for (int waited = 0;; waited += pollMs) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
      break;
    }
    if (done < 0) break;
    if (waited >= kToolTimeoutMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    struct timespec pause = {0, pollMs * 1000000L};
    nanosleep(&pause, nullptr);
  }
#endif
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}
