// The open table and its indexes as the engine keeps them: the handle the
// open makes and the close frees, its record locks and its indexes with
// their cursors. The layers above hold these only by pointer (engine.h).
#ifndef QMSTORE_ENGINE_TABLE_HANDLE_H
#define QMSTORE_ENGINE_TABLE_HANDLE_H

#include <cstdint>

#include "engine/engine.h"
#include "keyfile/keyfile.h"
#include "storage/storage.h"

// Index states (TableIndex::state).
constexpr int32_t kIndexOnRecord = 1;
constexpr int32_t kIndexBeforeFirst = -2;
constexpr int32_t kIndexAfterLast = -3;

// Table lock bits (TableHandle::lockBits).
constexpr int32_t kTableReadOp = 1;      // read lock for one operation
constexpr int32_t kTableWriteOp = 2;     // write lock for one operation
constexpr int32_t kTableReadHeld = 4;    // read lock held across operations
constexpr int32_t kTableWriteHeld = 8;   // write lock held across operations

// A further record-lock slot (lock ids 2 and up), allocated when taken.
struct RecordLockSlot {
  RecordLockSlot* next;
  int32_t id;
  int32_t position;
};

// The record-lock table: slot 1 inside the handle, then the further slots.
struct RecordLocks {
  int32_t firstId;         // always 1
  int32_t firstPosition;   // 0 when slot 1 is free
  RecordLockSlot* more;
};

// One open table. Owned by the engine: made by the open, freed by the close.
struct TableHandle {
  TableHandle* next;          // registry link (must stay first)
  char* dataPath;             // full path of the data file (owned)
  FileHandle dataFile;        // -1 when not open
  int16_t fieldCount;
  char** fieldNames;          // fieldCount + 1 pointers into schema, null-ended
  char* schema;               // schema bytes as read (owned)
  int32_t dataStart;          // first record slot: schema length + 4
  uint8_t* fieldTypes;        // type code per field
  int16_t* blobLengths;       // declared length per B field; null without B fields
  int32_t minSlot;            // smallest useful slot size
  int32_t readOnly;
  int32_t shared;
  int32_t lockBits;           // kTable* bits held by this handle
  char* indexPath;            // full path of the index file (owned); null without one
  IndexCursor* catalogCursor; // index definitions and the table lock
  IndexCursor* spaceCursor;   // free-space entries
  int32_t indexCount;
  TableIndex* indexes;        // newest first
  RecordLocks recordLocks;
  int32_t tempLockPos;        // record locked for one operation, 0 none
  int32_t currentPos;         // current record in physical order, 0 none
  int32_t logOpen;            // 1 when logFile is the table's commit log
  FileHandle logFile;         // the commit log beside the index file (shared tables)
};

// A (start, length) text part of a key field; both 0 for the whole value.
struct IndexPart {
  int32_t start;
  int32_t length;
};

// One index of an open table.
struct TableIndex {
  TableIndex* next;           // list link (must stay first)
  int32_t number;             // 0 Physical Index, 1..253 keyed
  char* name;                 // the index name as given, flags included (owned)
  IndexCursor* cursor;        // own cursor; null for the Physical Index
  TableHandle* table;
  int32_t fieldCount;         // key fields
  int32_t* fields;            // field number per key field, in key order
  uint8_t unique;             // count of ",U" marks; non-zero = unique
  IndexPart* parts;           // null, or one per key field
  int32_t state;              // 1 on a record, -2 before first, -3 past last
  // The record under a keyed position was removed by another process; the
  // cursor now stands on the entry after it, which the next step returns.
  int32_t movedOn;
  // A unique index's walk goes by key: the key of the entry it last stood on
  // (owned, grown, never shrunk), so that a step after other processes'
  // changes goes on from the first key strictly after it.
  uint8_t* walkKey;
  int32_t walkKeyLength;   // 0 when no key is kept
  int32_t walkKeyCapacity;
};

#endif  // QMSTORE_ENGINE_TABLE_HANDLE_H
