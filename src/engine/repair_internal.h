// Internal interface of the table repair (repair.cpp, repair_walk.cpp,
// repair_slots.cpp): the state of one repair and the steps of its walk over
// the data file. Not for the layers above.
#ifndef QMSTORE_ENGINE_REPAIR_INTERNAL_H
#define QMSTORE_ENGINE_REPAIR_INTERNAL_H

#include <cstdint>
#include <cstdlib>

#include "engine/engine_internal.h"

// What the old index file says of a position: a key of a keyed index names
// it, a free-space entry names it.
constexpr uint8_t kRepairKnownRecord = 1;
constexpr uint8_t kRepairKnownFree = 2;
constexpr int32_t kRepairMaxKnownPosition = 0x1FFFFFFF;
// A slot length outside the format: its size does not fit a 16-bit length.
constexpr int32_t kRepairBadSlotLength = -32768;

// A slot length the data file is to be given once the new index file is
// complete.
struct RepairSlotWrite {
  int32_t position;
  int32_t length;
};

// Slot positions the old index file names: the data of every key of a
// keyed index, and every free block's position. A hint where the records
// are when the data file's slots do not tile it.
struct RepairKnownPositions {
  int32_t* items = nullptr;  // position * 4 + kind
  int32_t count = 0;
  int32_t capacity = 0;
  ~RepairKnownPositions() { std::free(items); }
  void Add(int32_t position, uint8_t kind) {
    if (position < 0 || position > kRepairMaxKnownPosition) return;
    if (count == capacity) {
      const int32_t grown = capacity > 0 ? capacity * 2 : 256;
      void* more = std::realloc(items, sizeof(int32_t) * static_cast<size_t>(grown));
      if (more == nullptr) return;  // only a hint
      items = static_cast<int32_t*>(more);
      capacity = grown;
    }
    items[count++] = position * 4 + kind;
  }
};

struct RepairState {
  TableHandle* table = nullptr;
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  char newPath[kFullPathSize];
  int32_t pageSize = 0;
  bool newFileMade = false;

  RepairSlotWrite* writes = nullptr;
  int32_t writeCount = 0;
  int32_t writeCapacity = 0;
  int32_t extendTo = 0;  // the file is made this long (a short tail), 0 none

  // The run of slots not kept, being gathered.
  int32_t runStart = 0;
  int32_t runBytes = 0;
  int32_t runSlots = 0;
  bool runIsFreeBlock = false;  // one free block as the file has it
  // The last record kept (a run too short for a free block joins it).
  int32_t lastKept = 0;
  int32_t lastKeptLength = 0;

  RepairKnownPositions known;
  IndexCursor* oldCursor = nullptr;  // on the old index file, while the walk runs
  // Records kept first and then given up to a later copy of their key.
  int32_t* displaced = nullptr;
  int32_t displacedCount = 0;
  int32_t displacedCapacity = 0;
  TblRepairReport report{};
};

// The walk of the data file: keys for every record kept, free-space entries
// for the rest, the slot lengths to write planned in r->writes. 1 / -1.
int32_t RepairWalkSlots(RepairState* r);

// True when every field of a payload lies inside it (SplitRecord's rule).
bool RepairPayloadIsWhole(const TableHandle* table, const uint8_t* payload, int32_t length);
// True when the slots from dataStart, each length in the format, end exactly
// at the end of the file: then the file's own slots are taken as they are.
bool RepairTilesItself(const uint8_t* bytes, int64_t size, int32_t dataStart);
// The slots a walk takes, two choices per position from dataStart: for a walk
// arriving there from a slot (choice[2i]) or from a byte given up
// (choice[2i + 1]); 1 = take the slot. `known` (may be null) maps what the old
// index file names. Null when out of memory.
uint8_t* RepairChooseSlots(const TableHandle* table, const uint8_t* bytes, int64_t size,
                           int32_t dataStart, const uint8_t* known);
// The same choices for a file that tiles itself: its own slots.
uint8_t* RepairOwnSlots(const uint8_t* bytes, int64_t size, int32_t dataStart);

#endif  // QMSTORE_ENGINE_REPAIR_INTERNAL_H
