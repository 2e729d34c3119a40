// Internal interface of the table repair (repair.cpp, repair_walk.cpp,
// repair_evidence.cpp): the state of one repair, what the old index file
// says of the data file, and the walk over the data file. Not for the
// layers above.
#ifndef QMSTORE_ENGINE_REPAIR_INTERNAL_H
#define QMSTORE_ENGINE_REPAIR_INTERNAL_H

#include <cstdint>
#include <cstdlib>

#include "engine/engine_internal.h"

// A free block is listed as position * kRepairFreeScale + size.
constexpr int64_t kRepairFreeScale = 65536;
// A slot length outside the format: its size does not fit a 16-bit length.
constexpr int32_t kRepairBadSlotLength = -32768;

// A slot length the data file is to be given once the new index file is
// complete.
struct RepairSlotWrite {
  int32_t position;
  int32_t length;
};

// A growing list of 64-bit values, sorted once it is complete; only a hint
// when memory runs out (`lost` is then set).
struct RepairSortedList {
  int64_t* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  bool lost = false;
  ~RepairSortedList() { std::free(items); }
  void Add(int64_t value);
  void Sort();
  bool Contains(int64_t value) const;
  // The index of the first item above `value` (count when none).
  int32_t FirstAbove(int64_t value) const;
};

// What the old index file says of the data file: the positions its keys
// name, and its free blocks as position and size. `whole` tells that every
// entry of the file was read, so that a record no key names was never
// acknowledged.
struct RepairEvidence {
  RepairSortedList named;  // positions
  RepairSortedList free;   // position * kRepairFreeScale + size
  bool readable = false;   // the old index file's entries could be walked (perhaps in part)
  bool whole = false;
  bool Named(int32_t position) const { return named.Contains(position); }
  bool FreeListed(int32_t position, int32_t size) const {
    return free.Contains(int64_t{position} * kRepairFreeScale + size);
  }
  bool AnyFreeAt(int32_t position) const;
};

struct RepairState {
  TableHandle* table = nullptr;
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  char newPath[kFullPathSize];
  int32_t pageSize = 0;
  bool newFileMade = false;
  bool dryRun = false;  // everything is worked out, nothing is changed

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

  RepairEvidence evidence;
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

#endif  // QMSTORE_ENGINE_REPAIR_INTERNAL_H
