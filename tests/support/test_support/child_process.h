// Child processes for cross-process tests, natively (fork and exec) and under
// Windows or Wine (CreateProcessA), and file flags to step parent and child
// through a script without timing assumptions beyond generous timeouts.
//
//   TempDir dir;
//   ChildProcess child = Start(ChildExe("storage_child"), {"hold-lock", dir.Path("f")});
//   ASSERT_TRUE(WaitForFile(dir.Path("locked"), kChildTimeoutMs));
//   ... act while the child holds its lock ...
//   TouchFile(dir.Path("release"));
//   EXPECT_EQ(Wait(child, kChildTimeoutMs), 0);
//
// A ChildProcess that is destroyed while its process still runs kills it.
#ifndef QMSTORE_TEST_SUPPORT_CHILD_PROCESS_H
#define QMSTORE_TEST_SUPPORT_CHILD_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

// A generous bound for any wait on a child or a flag.
constexpr int32_t kChildTimeoutMs = 30000;
// What Wait returns when the child did not end in time (it is then killed)
// or could not be waited for.
constexpr int kChildTimedOut = -1;
// The exit code of a child whose program could not be started.
constexpr int kChildExecFailed = 127;

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True while there is a started process that has not been waited for.
  bool Running() const { return id_ != 0; }

 private:
  friend ChildProcess Start(const std::string& exe, const std::vector<std::string>& args);
  friend int Wait(ChildProcess& child, int32_t timeoutMs);
  void Kill();

  intptr_t id_ = 0;      // process id, or the process handle on Windows
  intptr_t thread_ = 0;  // the main thread handle on Windows
};

// The folder of the running executable (/proc/self/exe, GetModuleFileNameA).
std::string SelfDir();
// A helper executable built next to the running one (".exe" added on Windows).
std::string ChildExe(const std::string& name);

// Starts exe with the arguments (argument 0 is exe itself). When the process
// cannot be started, Running() is false (natively the child exits with
// kChildExecFailed instead).
ChildProcess Start(const std::string& exe, const std::vector<std::string>& args);
// Waits for the child to end and returns its exit code; kChildTimedOut (and
// the child is killed) when it has not ended within timeoutMs.
int Wait(ChildProcess& child, int32_t timeoutMs);

#ifdef _WIN32
// One argument quoted for a command line, so that the C runtime's parser
// gives it back unchanged.
std::string QuoteArgument(const std::string& arg);
#endif

// Creates (or truncates) an empty file at the path; false on failure.
bool TouchFile(const std::string& path);
// Waits until a file exists at the path; false after timeoutMs.
bool WaitForFile(const std::string& path, int32_t timeoutMs);

#endif  // QMSTORE_TEST_SUPPORT_CHILD_PROCESS_H
