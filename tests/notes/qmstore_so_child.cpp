// Helper process of the libqmstore.so tests: loads the library like a host
// and works on the store the environment names.
//   qmstore_so_child add PREFIX COUNT   adds COUNT notes under /notes/PREFIX/
//   qmstore_so_child expect PATH TEXT   exits 0 when PATH's note is TEXT
//   qmstore_so_child stalled FILE -     a host that stopped reading its pipe:
//                                       makes FILE in the watched folder, then
//                                       unloads (which must not hang)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
  } else if (command == "stalled") {
    int fds[2];
    if (pipe(fds) != 0) return 4;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const char fill[512] = {};
    while (write(fds[1], fill, sizeof fill) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    module.SetHandle(fds[1]);
    // Until the watcher has set up its watches, creations go unseen; keep
    // making files so that one is seen and the watcher blocks on the pipe.
    for (int i = 0; i < 10; ++i) {
      const std::string file = std::string(argv[2]) + std::to_string(i);
      std::fclose(std::fopen(file.c_str(), "w"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    status = 2;
  }
  module.Unload();
  return status;
}
