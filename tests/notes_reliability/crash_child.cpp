// The host process of the crash test: loads libqmstore.so as a host does and
// changes notes at random until it is killed. Before each change it writes
// what it is about to do, and after each change an export reported done it
// writes that, each line made durable before it goes on:
//   I <path> <text>   about to store     S <path> <text>   stored
//   J <path>          about to delete    D <path>          deleted
//   E <path>          a change that the export reported failed
// (fields separated by tabs). Usage: crash_child REPORT SEED PATHS
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "qmstore_so_loader.h"

namespace {

constexpr int kMaxNoteLength = 200;
constexpr int kStoreShare = 7;  // of 10 changes, the rest are deletes

int report = -1;

void Line(char kind, const std::string& path, const std::string& text = std::string()) {
  std::string line(1, kind);
  line += '\t';
  line += path;
  line += '\t';
  line += text;
  line += '\n';
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  if (fdatasync(report) != 0) _exit(5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  report = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (report < 0) return 2;
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  const int paths = std::atoi(argv[3]);
  QmStoreModule module;
  std::string error;
  if (!module.Load(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (unsigned serial = 0;; ++serial) {
    const std::string path =
        "/home/user/documents/folder " + std::to_string(random() % 7) + "/file number " +
        std::to_string(random() % static_cast<unsigned>(paths)) + ".txt";
    if (static_cast<int>(random() % 10) < kStoreShare) {
      std::string text = std::to_string(serial) + ":";
      const int length = static_cast<int>(random() % kMaxNoteLength);
      for (int i = 0; i < length; ++i) text += kLetters[random() % (sizeof(kLetters) - 1)];
      Line('I', path, text);
      if (module.EditNote(path.c_str(), text.c_str()) == 1) {
        Line('S', path, text);
      } else {
        Line('E', path);
      }
    } else if (module.SetKey(path.c_str()) == 2 && module.SetNote() == 1) {
      Line('J', path);
      if (module.DelNote(path.c_str()) == 1) {
        Line('D', path);
      } else {
        Line('E', path);
      }
    }
  }
}
