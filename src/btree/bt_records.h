// The records the index file manager and the tree share: the compare
// function type, the tree's part of an open file and of a cursor, positions,
// and the entry descriptor.
#ifndef QMSTORE_BTREE_BT_RECORDS_H
#define QMSTORE_BTREE_BT_RECORDS_H

#include <cstdint>

#include "btree/bt_format.h"

struct CacheFile;

// Orders keys: -1 when A sorts first, 0 when equal, 1 when B sorts first.
// Exactly one of these three values.
using CompareFn = int32_t (*)(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB,
                              int32_t lengthB);

struct BtCursor;

// What the tree needs of an open keyed file. The index file manager keeps one
// in each of its open files; the tree reads and changes nothing else of them.
struct BtFile {
  uint8_t header[kHeaderSize];    // in-memory copy of the file header
  CacheFile* cacheFile;           // the pages come and go through it
  // The change count as the manager last saw it in the file; a position set
  // or confirmed at another count looks at its entry again.
  int32_t seenChangeCount;
  BtCursor* cursors;              // the tree cursors on this file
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

// What the tree needs of a cursor: its file, its order and its two
// positions. The manager's cursors each hold one, linked into their file's
// list, so that the tree can move every cursor off an entry that goes.
struct BtCursor {
  BtCursor* nextOnFile;  // the file's list of cursors (must stay first)
  BtFile* file;
  CompareFn compare;
  IndexPosition position;
  IndexPosition second;
};

// Entry descriptor handed to insertion and deletion.
struct IndexEntry {
  const uint8_t* key;
  int16_t keyLength;
  int32_t data;
  int16_t allowDuplicates;
  int32_t child;       // only for a separator going into an internal page
};

// The order used when a file's opener gives no compare function: bytes
// unsigned with A-Z folded to a-z, a shorter key before its extensions.
int32_t BtDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB);

// The compare function of a cursor: its own, or the default when it has none.
inline CompareFn BtCompareOf(const BtCursor* c) {
  return c->compare != nullptr ? c->compare : BtDefaultCompare;
}

#endif  // QMSTORE_BTREE_BT_RECORDS_H
