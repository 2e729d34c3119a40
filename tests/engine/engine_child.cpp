// Second process of the two-process table tests. Opens one table shared and
// runs the commands the parent test hands it, one at a time:
//
//   engine_child <table path> <folder>
//
// The parent writes command N into <folder>/cmd-N (complete files only: it
// writes a temporary name and renames it); the child answers in
// <folder>/res-N the same way and goes on with N + 1 until "quit" (answered
// "bye"). The commands are those of engine_commands.h. Exit status 0, or 4
// when the table could not be opened (its error code is printed).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_commands.h"
#include "test_support/child_process.h"

namespace {

constexpr int kOpenFailed = 4;
constexpr int32_t kRereadMs = 5;

// Reads a command file whole. A complete command ends its line; right after
// the parent's rename the file may not open yet (seen under Wine), so an
// incomplete read is tried again for a while.
bool ReadWhole(const std::string& path, std::string* text) {
  for (int32_t waited = 0; waited < kChildTimeoutMs; waited += kRereadMs) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    *text = all.str();
    if (!text->empty() && text->back() == '\n') return true;
    fileOps.sleep(kRereadMs);
  }
  return false;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text << '\n';
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_child <table> <folder>\n");
    return 2;
  }
#ifdef _WIN32
  const std::string folder = std::string(argv[2]) + "\\";
#else
  const std::string folder = std::string(argv[2]) + "/";
#endif
  SharedTable s;
  if (!OpenSharedTable(argv[1], &s)) {
    std::printf("open failed %d\n", TblLastError());
    TblShutdown();
    return kOpenFailed;
  }
  for (int32_t n = 1;; ++n) {
    const std::string command = folder + "cmd-" + std::to_string(n);
    const std::string answer = folder + "res-" + std::to_string(n);
    std::string line;
    if (!WaitForFile(command, kChildTimeoutMs) || !ReadWhole(command, &line)) break;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "quit") {
      TblClose(s.table);
      WriteAtomically(answer, "bye");
      break;
    }
    if (!WriteAtomically(answer, RunEngineCommand(s, line))) break;
  }
  TblShutdown();
  return 0;
}
