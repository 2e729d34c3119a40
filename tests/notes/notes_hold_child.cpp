// Another process with the store open: opens the table at argv[1] shared (with
// the Physical Index alone when its index file cannot be used), touches the
// ready flag argv[2] and keeps it open until the release flag argv[3] exists.
#include <cstdio>

#include "table/db_table.h"
#include "test_support/child_process.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: notes_hold_child BASE READY RELEASE\n");
    return 2;
  }
  DbTable table;
  if (table.Open(argv[1], kDbShared) != 1) {
    std::fprintf(stderr, "notes_hold_child: open failed (%d)\n", table.LastError());
    return 1;
  }
  if (!TouchFile(argv[2])) return 1;
  const bool released = WaitForFile(argv[3], kChildTimeoutMs);
  table.Close();
  TblShutdown();
  return released ? 0 : 1;
}
