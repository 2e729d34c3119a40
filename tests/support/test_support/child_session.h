// A command channel between a test and a child process through files in a
// folder: the parent writes command N into <folder>/cmd-N, the child answers
// in <folder>/res-N, both as complete files only (a temporary name renamed),
// and goes on with N + 1 until "quit" (answered "bye").
//
//   parent: ChildSession child("share_child", file, dir.Root());
//           EXPECT_EQ(child.Ask("find k"), "1 ...");
//           EXPECT_EQ(child.Quit(), 0);
//   child:  ServeChildCommands(argv[2], [&](const std::string& line) { ... },
//                              [&] { close what the child holds });
#ifndef QMSTORE_TEST_SUPPORT_CHILD_SESSION_H
#define QMSTORE_TEST_SUPPORT_CHILD_SESSION_H

#include <cstdint>
#include <functional>
#include <string>

#include "test_support/child_process.h"

// The parent's side: a child program started as <exe> <target> <folder>, and
// its commands handed over and answered one at a time.
class ChildSession {
 public:
  ChildSession(const std::string& exe, const std::string& target, const std::string& folder);
  bool Running() const { return child_.Running(); }

  // Hands over a command without waiting; Answer() collects the reply.
  bool Send(const std::string& command);
  // The reply to the last command sent, without its line end; "<no answer>"
  // when none came in time.
  std::string Answer();
  // Send and Answer; "<not sent>" when the command could not be written.
  std::string Ask(const std::string& command);
  // Asks "quit" and waits for the child's exit code.
  int Quit();
  // Waits for the child's exit code without asking anything.
  int WaitExit();

 private:
  std::string Path(const char* stem, int32_t n) const;
  std::string folder_;
  ChildProcess child_;
  int32_t sent_ = 0;
};

// The child's side: waits for each command in the folder, answers it with
// run(line) (the line without its line end) and stops at "quit", calling
// beforeBye (when given) before it answers "bye", or when a command does not
// come in time or an answer cannot be written.
void ServeChildCommands(const std::string& folder,
                        const std::function<std::string(const std::string&)>& run,
                        const std::function<void()>& beforeBye = nullptr);

#endif  // QMSTORE_TEST_SUPPORT_CHILD_SESSION_H
