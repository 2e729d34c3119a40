// The parent's side of the two-process table tests: engine_child started on
// a table, and its commands handed over and answered one at a time through
// files in a folder (see engine_child.cpp).
#ifndef QMSTORE_TESTS_ENGINE_ENGINE_CHILD_SESSION_H
#define QMSTORE_TESTS_ENGINE_ENGINE_CHILD_SESSION_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/storage.h"
#include "test_support/child_process.h"

// Commands for engine_child, one at a time (see engine_child.cpp).
class ChildSession {
 public:
  ChildSession(const std::string& table, const std::string& folder) : folder_(folder) {
    child_ = Start(ChildExe("engine_child"), {table, folder});
  }
  bool Running() const { return child_.Running(); }

  // Hands over a command without waiting; Answer() collects the reply.
  bool Send(const std::string& command) {
    ++sent_;
    const std::string path = Path("cmd-", sent_);
    {
      std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
      out << command << '\n';
      if (!out) return false;
    }
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
  }
  std::string Answer() {
    const std::string path = Path("res-", sent_);
    if (!WaitForFile(path, kChildTimeoutMs)) return "<no answer>";
    // Right after the child's rename the file may not open yet (seen under
    // Wine): an answer without its line end is read again.
    std::string text;
    for (int32_t waited = 0; waited < kChildTimeoutMs; waited += kRereadMs) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      if (in) all << in.rdbuf();
      text = all.str();
      if (!text.empty() && text.back() == '\n') break;
      fileOps.sleep(kRereadMs);
    }
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::string Ask(const std::string& command) { return Send(command) ? Answer() : "<not sent>"; }
  int Quit() {
    Ask("quit");
    return Wait(child_, kChildTimeoutMs);
  }
  int WaitExit() { return Wait(child_, kChildTimeoutMs); }

 private:
  std::string Path(const char* stem, int32_t n) const {
#ifdef _WIN32
    return folder_ + "\\" + stem + std::to_string(n);
#else
    return folder_ + "/" + stem + std::to_string(n);
#endif
  }
  static constexpr int32_t kRereadMs = 5;
  std::string folder_;
  ChildProcess child_;
  int32_t sent_ = 0;
};

#endif  // QMSTORE_TESTS_ENGINE_ENGINE_CHILD_SESSION_H
