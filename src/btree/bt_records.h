// The records of an open keyed file that the index file manager and the tree
// share: the compare function type, the open file, positions, cursors, the
// entry descriptor, and the process-wide list of cursors.
#ifndef QMSTORE_BTREE_BT_RECORDS_H
#define QMSTORE_BTREE_BT_RECORDS_H

#include <cstdint>

#include "btree/bt_format.h"

struct CacheFile;

// Orders keys: -1 when A sorts first, 0 when equal, 1 when B sorts first.
// Exactly one of these three values.
using CompareFn = int32_t (*)(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB,
                              int32_t lengthB);

// One keyed file open in the process, shared by all its cursors.
struct IndexFile {
  IndexFile* next;                // list of open files (must stay first)
  uint8_t header[kHeaderSize];    // in-memory copy of the file header
  int32_t openCount;              // number of cursors
  int32_t shared;                 // fixed by the first opener
  uint8_t lockFlags;              // bits 0-1 read lock, bits 4-5 write lock
  CacheFile* cacheFile;
  int32_t seenChangeCount;
  int32_t lockSlot;               // byte used for this process's read lock
  int32_t headerCurrent;
  int32_t headerWritePending;
  char* path;                     // points into the same allocation
};

struct IndexPosition {
  int32_t page;        // leaf holding the entry, -1 when none
  int32_t state;       // 1 on an entry, -2 before first, -3 after last, -1 never
  int32_t slot;        // -1 when none
  // Owned copy of the entry's key, null until first used. Allocated with
  // std::malloc by the tree (grown, never shrunk); whoever frees the cursor
  // releases it with std::free.
  uint8_t* key;
  int16_t keyLength;
  int32_t data;
  int16_t keyCapacity;
  int32_t snapshot;    // file's seen change count when set or confirmed
};

struct IndexCursor {
  IndexCursor* next;   // list of cursors (must stay first)
  IndexFile* file;
  CompareFn compare;
  IndexPosition position;
  IndexPosition second;
  int32_t readOnly;
};

// Entry descriptor handed to insertion and deletion.
struct IndexEntry {
  const uint8_t* key;
  int16_t keyLength;
  int32_t data;
  int16_t allowDuplicates;
  int32_t child;       // only for a separator going into an internal page
};

// Every open cursor of the process. The manager links and unlinks them; the
// tree walks them to move the cursors off an entry that goes.
extern IndexCursor* idxCursors;

// The order used when a file's opener gives no compare function: bytes
// unsigned with A-Z folded to a-z, a shorter key before its extensions.
int32_t BtDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB);

// The compare function of a cursor: its own, or the default when it has none.
inline CompareFn BtCompareOf(const IndexCursor* c) {
  return c->compare != nullptr ? c->compare : BtDefaultCompare;
}

#endif  // QMSTORE_BTREE_BT_RECORDS_H
