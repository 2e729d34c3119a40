// Every note of an open store table, read through the engine by path.
#ifndef QMSTORE_TESTS_NOTES_RELIABILITY_STORE_WALK_H
#define QMSTORE_TESTS_NOTES_RELIABILITY_STORE_WALK_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/engine.h"

// Walks the table's path index into *out; false when the index is missing
// or a step or read fails before the end.
inline bool WalkNotesByPath(TableHandle* t, std::map<std::string, std::string>* out) {
  out->clear();
  TableIndex* byPath = TblFindIndex(t, "INDX_Path,U");
  bool ok = byPath != nullptr;
  int32_t r = ok ? TblFirst(t, byPath) : -1;
  for (; ok && r == 1; r = TblNext(t, byPath)) {
    void* buffers[2] = {std::malloc(8), std::malloc(8)};
    int32_t sizes[2] = {8, 8};
    ok = TblRead(t, byPath, buffers, sizes) == 1;
    if (ok) (*out)[static_cast<char*>(buffers[0])] = static_cast<char*>(buffers[1]);
    std::free(buffers[0]);
    std::free(buffers[1]);
  }
  return ok && r == -3;
}

#endif  // QMSTORE_TESTS_NOTES_RELIABILITY_STORE_WALK_H
