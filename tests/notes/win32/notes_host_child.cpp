// Second host process of the shared-store test (and of a host that exits
// without QuitApp, see main):
//
//   notes_host_child <name> <other> <count> <folder>
//
// Loads QmStore.dll, says <folder>\<name>.ready, waits for <folder>\go, adds
// <count> notes "C:\shared\<name>\note<i>" = "<name> <i>", says
// <folder>\<name>.added, then waits for <other>.added and reads every note of
// the other host through its own module. Exit status: 0 all well, 2 bad
// arguments, 3 the module did not load, 4 a flag never came, 5 a note could
// not be stored, 6 a note of the other host was not seen.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmstore_module.h"
#include "test_support/child_process.h"

namespace {

std::string NotePath(const std::string& name, int i) {
  return "C:\\shared\\" + name + "\\note" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  // notes_host_child exit-without-quit <path> <note>: stores one note and
  // ends the process with the module loaded and its watcher running, as a
  // host that forgets QuitApp does.
  if (argc == 4 && std::string(argv[1]) == "exit-without-quit") {
    QmStoreModule store;
    std::string problem;
    if (!LoadQmStore(&store, &problem)) return 3;
    return store.EditNote(argv[2], argv[3]) == 1 ? 0 : 5;
  }
  if (argc != 5) return 2;
  const std::string name = argv[1];
  const std::string other = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string folder = argv[4];
  QmStoreModule store;
  std::string problem;
  if (!LoadQmStore(&store, &problem)) {
    std::fprintf(stderr, "notes_host_child: %s\n", problem.c_str());
    return 3;
  }
  int status = 0;
  if (!TouchFile(folder + "\\" + name + ".ready") ||
      !WaitForFile(folder + "\\go", kChildTimeoutMs)) {
    status = 4;
  }
  for (int i = 0; status == 0 && i < count; ++i) {
    const std::string path = NotePath(name, i);
    const std::string text = name + " " + std::to_string(i);
    const int32_t result = store.EditNote(path.c_str(), text.c_str());
    if (result != 1) {
      std::fprintf(stderr, "notes_host_child: EditNote(%s) = %d\n", path.c_str(), result);
      status = 5;
    }
  }
  if (status == 0 && (!TouchFile(folder + "\\" + name + ".added") ||
                      !WaitForFile(folder + "\\" + other + ".added", kChildTimeoutMs))) {
    status = 4;
  }
  for (int i = 0; status == 0 && i < count; ++i) {
    const std::string path = NotePath(other, i);
    std::string note;
    const int32_t found = ReadNote(store, path.c_str(), &note);
    if (found != 2 || note != other + " " + std::to_string(i)) {
      std::fprintf(stderr, "notes_host_child: %s: SetKey %d, note \"%s\"\n", path.c_str(), found,
                   note.c_str());
      status = 6;
    }
  }
  UnloadQmStore(&store);
  return status;
}
