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
#include <string>

#include "engine_commands.h"
#include "test_support/child_session.h"

namespace {

constexpr int kOpenFailed = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_child <table> <folder>\n");
    return 2;
  }
  SharedTable s;
  if (!OpenSharedTable(argv[1], &s)) {
    std::printf("open failed %d\n", TblLastError());
    TblShutdown();
    return kOpenFailed;
  }
  ServeChildCommands(
      argv[2], [&](const std::string& line) { return RunEngineCommand(s, line); },
      [&] { TblClose(s.table); });
  TblShutdown();
  return 0;
}
