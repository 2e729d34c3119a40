// Helper process of the libqmstore.so tests: loads the library like a host
// and works on the store the environment names.
//   qmstore_so_child add PREFIX COUNT   adds COUNT notes under /notes/PREFIX/
//   qmstore_so_child expect PATH TEXT   exits 0 when PATH's note is TEXT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmstore_so_loader.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  QmStoreModule module;
  std::string error;
  if (!module.Load(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  const std::string command = argv[1];
  int status = 0;
  if (command == "add") {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      const std::string path = std::string("/notes/") + argv[2] + "/" + std::to_string(i);
      const std::string text = std::string(argv[2]) + " note " + std::to_string(i);
      if (module.EditNote(path.c_str(), text.c_str()) != 1) {
        std::fprintf(stderr, "EditNote %s failed\n", path.c_str());
        status = 1;
      }
    }
  } else if (command == "expect") {
    std::string note;
    status = module.Read(argv[2], &note) && note == argv[3] ? 0 : 1;
  } else {
    status = 2;
  }
  module.Unload();
  return status;
}
