// The commands both sides of the shared-file tests run on one cursor: the
// parent in its own process, the child program on the parent's behalf. One
// line in, one answer line out, so a script reads the same on either side.
#ifndef QMSTORE_TESTS_KEYFILE_SHARE_COMMANDS_H
#define QMSTORE_TESTS_KEYFILE_SHARE_COMMANDS_H

#include <cstdint>
#include <sstream>
#include <string>

#include "btree/btree.h"
#include "keyfile/keyfile.h"
#include "keyfile_keys.h"

// A change as a caller sharing the file makes it: one refused because the
// other process kept the lock (code 29, nothing changed) is tried again, and
// a short pause follows so that the other process gets its turn.
inline int32_t ChangeRetrying(IndexCursor* c, bool insert, const std::string& key, int32_t data) {
  constexpr int32_t kAttempts = 20;
  constexpr int32_t kPauseMs = 1;
  int32_t r = kFail;
  for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
    r = insert ? IdxInsert(c, Bytes(key), Len(key), data, 0) : IdxDelete(c, Bytes(key), Len(key), data);
    if (r == 1 || IdxErrorCode() != kErrLock) break;
  }
  fileOps.sleep(kPauseMs);
  return r;
}

// Runs one cursor command:
//   insert KEY DATA [ALLOWDUP] | delete KEY DATA | replace KEY DATA NEWKEY NEWDATA
//     answer "result code";
//   find KEY | next | prev | last | current
//     answer "result data warned key" (warned 1 on code 31, key "-" off an entry).
// Anything else answers "unknown OP".
inline std::string RunCursorCommand(IndexCursor* c, const std::string& line) {
  std::istringstream in(line);
  std::string op, key, key2;
  int32_t d = 0, d2 = 0, allowDup = 1, data = 0, r = 0;
  in >> op;
  idxErrorCode = kErrNone;
  if (op == "insert" || op == "delete" || op == "replace") {
    in >> key >> d;
    if (op == "insert") {
      in >> allowDup;
      r = IdxInsert(c, Bytes(key), Len(key), d, allowDup);
    } else if (op == "delete") {
      r = IdxDelete(c, Bytes(key), Len(key), d);
    } else {
      in >> key2 >> d2;
      r = IdxReplace(c, Bytes(key), Len(key), d, Bytes(key2), Len(key2), d2, 1);
    }
    return std::to_string(r) + " " + std::to_string(IdxErrorCode());
  }
  if (op == "find") {
    in >> key;
    r = IdxFind(c, Bytes(key), Len(key), &data);
  } else if (op == "next") {
    r = IdxNext(c, &data);
  } else if (op == "prev") {
    r = IdxPrev(c, &data);
  } else if (op == "last") {
    r = IdxLast(c, &data);
  } else if (op == "current") {
    r = IdxCurrent(c, &data);
  } else {
    return "unknown " + op;
  }
  const bool warned = IdxErrorCode() == kWarnEntryMoved;
  return std::to_string(r) + " " + std::to_string(data) + " " + (warned ? "1" : "0") + " " +
         (c->tree.position.state == 1 ? CurrentKey(c) : std::string("-"));
}

#endif  // QMSTORE_TESTS_KEYFILE_SHARE_COMMANDS_H
