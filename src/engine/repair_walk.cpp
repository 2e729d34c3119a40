// Repair: the walk over the data file. Records kept are entered in every
// index of the new index file; free blocks, and everything given up, become
// free-space entries, with the slot lengths the data file needs for it
// planned for when the new index file is complete.
#include <cstdlib>
#include <cstring>

#include "engine/repair_internal.h"

namespace {

// The smallest slot a free block can take: its length and one byte.
constexpr int32_t kMinFreeSlot = kSlotLengthSize + 1;
// Bytes of the data file read at a time.
constexpr uint32_t kReadChunk = 65536;

int32_t PlanWrite(RepairState* r, int32_t position, int32_t length) {
  if (r->writeCount == r->writeCapacity) {
    const int32_t capacity = r->writeCapacity > 0 ? r->writeCapacity * 2 : 16;
    void* grown = std::realloc(r->writes, sizeof(RepairSlotWrite) * static_cast<size_t>(capacity));
    if (grown == nullptr) return TblFail(kTblErrNoMemory);
    r->writes = static_cast<RepairSlotWrite*>(grown);
    r->writeCapacity = capacity;
  }
  r->writes[r->writeCount++] = RepairSlotWrite{position, length};
  return kOk;
}

// A free block's two free-space entries.
int32_t EnterFreeBlock(RepairState* r, int32_t position, int32_t size) {
  uint8_t sizeKey[kSizeKeyLength];
  uint8_t positionKey[kPositionKeyLength];
  BuildSizeKey(size, sizeKey);
  BuildPositionKey(position, positionKey);
  IndexCursor* cursor = r->table->spaceCursor;
  if (IdxInsert(cursor, sizeKey, kSizeKeyLength, position, 1) != kOk ||
      IdxInsert(cursor, positionKey, kPositionKeyLength, size, 0) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  ++r->report.freeBlocks;
  return kOk;
}

// The run of slots not kept becomes free space: as it is when it is one free
// block of the file, else rewritten as free blocks of at most the largest
// slot. `atEnd`: the run reaches the end of the file.
int32_t EndRun(RepairState* r, bool atEnd) {
  if (r->runBytes == 0) return kOk;
  int32_t start = r->runStart;
  int32_t bytes = r->runBytes;
  const bool asIs = r->runIsFreeBlock;
  r->runBytes = 0;
  r->runSlots = 0;
  r->runIsFreeBlock = false;
  if (asIs) return EnterFreeBlock(r, start, bytes - kSlotLengthSize);

  if (bytes < kMinFreeSlot) {
    if (atEnd) {
      r->extendTo = start + kMinFreeSlot;
      bytes = kMinFreeSlot;
    } else if (r->lastKept != 0 && r->lastKeptLength + bytes <= kMaxSlotLength) {
      // Too short for a free block between two records: the record before
      // it takes the bytes (a payload may be longer than its fields).
      r->lastKeptLength += bytes;
      return PlanWrite(r, r->lastKept, r->lastKeptLength);
    } else {
      return kOk;
    }
  }
  while (bytes > 0) {
    int32_t size = bytes - kSlotLengthSize;
    if (size > kMaxSlotLength) size = kMaxSlotLength;
    const int32_t rest = bytes - size - kSlotLengthSize;
    if (rest > 0 && rest < kMinFreeSlot) size -= kMinFreeSlot;
    if (PlanWrite(r, start, -size) != kOk || EnterFreeBlock(r, start, size) != kOk) return kFail;
    start += size + kSlotLengthSize;
    bytes -= size + kSlotLengthSize;
  }
  return kOk;
}

enum class SlotKind { freeBlock, damaged, duplicate };

void AddToRun(RepairState* r, int32_t position, int32_t bytes, SlotKind kind) {
  if (r->runBytes == 0) r->runStart = position;
  r->runBytes += bytes;
  ++r->runSlots;
  r->runIsFreeBlock = r->runSlots == 1 && kind == SlotKind::freeBlock;
  if (kind == SlotKind::freeBlock) return;
  if (kind == SlotKind::damaged) ++r->report.damagedSlots;
  if (kind == SlotKind::duplicate) ++r->report.duplicates;
  r->report.bytesFreed += bytes;
}

// True when every field of the record lies inside its payload.
bool IsWhole(const TableHandle* table, const RecordImage& image) {
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (image.fields[f] == nullptr) return false;
  }
  return true;
}

// Reads the whole data file into a new buffer (*bytes, *size). 1 / -1.
int32_t ReadWholeFile(TableHandle* table, uint8_t** bytes, int64_t* size) {
  *bytes = nullptr;
  uint32_t fileSize = 0;
  if (fileOps.getSize(table->dataFile, &fileSize) != kOpsSuccess) return TblFail(kTblErrDataIo);
  if (fileSize > kMaxFileOffset) return TblFail(kTblErrDamaged);
  auto* buffer = static_cast<uint8_t*>(std::malloc(fileSize > 0 ? fileSize : 1));
  if (buffer == nullptr) return TblFail(kTblErrNoMemory);
  for (uint32_t at = 0; at < fileSize;) {
    const uint32_t count = fileSize - at < kReadChunk ? fileSize - at : kReadChunk;
    if (fileOps.readAt(table->dataFile, at, count, buffer + at) != kOpsSuccess) {
      std::free(buffer);
      return TblFail(kTblErrDataIo);
    }
    at += count;
  }
  *bytes = buffer;
  *size = fileSize;
  return kOk;
}

// True when a whole live record starts at the position.
bool WholeRecordAt(const TableHandle* table, const uint8_t* bytes, int64_t size,
                   const uint8_t* choice, int64_t position) {
  const int32_t start = table->dataStart;
  if (position < start || position + kSlotLengthSize > size) return false;
  if (choice[2 * (position - start)] == 0 && choice[2 * (position - start) + 1] == 0) return false;
  const int32_t length = LoadLe16(bytes + position);
  return length > 0 && position + kSlotLengthSize + length <= size &&
         RepairPayloadIsWhole(table, bytes + position + kSlotLengthSize, length);
}

// For a record where the old index file has a free block and no key: true
// when it is its key's only copy, i.e. the old index file's entry for its key
// under a unique index names no whole record (a record moved by an update
// whose old slot was freed already). A key the old file does not have, or
// one whose old record is still there, is room taken when the writer stopped.
bool OnlyCopyOfItsKey(RepairState* r, const void* const* values, const uint8_t* bytes, int64_t size,
                      const uint8_t* choice) {
  if (r->oldCursor == nullptr) return false;
  for (TableIndex* index = r->table->indexes; index != nullptr; index = index->next) {
    if (index->number == 0 || index->unique == 0) continue;
    const int32_t room = TblKeyRoom();
    auto* key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room > 0 ? room : 1)));
    if (key == nullptr) return false;
    const int32_t length = BuildKey(index, values, key, room);
    int32_t data = 0;
    const bool found = length > 0 && IdxFind(r->oldCursor, key, length, &data) == kFound;
    std::free(key);
    return found && !WholeRecordAt(r->table, bytes, size, choice, data);
  }
  return false;
}

// A record whose key a unique index holds already: when the old index file
// names this record for the key and not the one kept first, this one takes
// the key over and the first is given up (after the walk). 1 taken over, 0
// not, -1 failure.
int32_t TakeOverKey(RepairState* r, const void* const* values, int32_t at, const uint8_t* bytes) {
  if (r->oldCursor == nullptr) return 0;
  TableHandle* table = r->table;
  const int32_t room = TblKeyRoom();
  auto* key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room > 0 ? room : 1)));
  if (key == nullptr) return TblFail(kTblErrNoMemory);
  int32_t keeper = 0;
  bool takeOver = false;
  for (TableIndex* index = table->indexes; index != nullptr && !takeOver; index = index->next) {
    if (index->number == 0 || index->unique == 0) continue;
    const int32_t length = BuildKey(index, values, key, room);
    if (length < 0 || IdxFind(index->cursor, key, length, &keeper) != kFound) continue;
    int32_t mine = at;
    int32_t theirs = keeper;
    takeOver = keeper != at && IdxFindEntry(r->oldCursor, key, length, &mine) == kFound &&
               IdxFindEntry(r->oldCursor, key, length, &theirs) != kFound;
  }
  int32_t result = 0;
  if (takeOver) {
    // The first copy's keys go, from every index.
    RecordImage first{nullptr, 0, 0, nullptr, 0};
    first.bytes = const_cast<uint8_t*>(bytes) + keeper + kSlotLengthSize;
    first.length = LoadLe16(bytes + keeper);
    first.capacity = first.length;
    result = SplitRecord(table, &first) == kOk ? 1 : kFail;
    const void* const* old = reinterpret_cast<const void* const*>(first.fields);
    for (TableIndex* index = table->indexes; result == 1 && index != nullptr;
         index = index->next) {
      if (index->number == 0) continue;
      const int32_t length = BuildKey(index, old, key, room);
      if (length < 0 || IdxDelete(index->cursor, key, length, keeper) != kOk) {
        result = TblFail(kTblErrIndexFile);
      }
    }
    std::free(first.fields);
    if (result == 1 && AddRecordKeys(table, values, at) != kOk) result = kFail;
    if (result == 1 && r->displacedCount == r->displacedCapacity) {
      const int32_t capacity = r->displacedCapacity > 0 ? r->displacedCapacity * 2 : 8;
      void* grown = std::realloc(r->displaced, sizeof(int32_t) * static_cast<size_t>(capacity));
      if (grown == nullptr) {
        result = TblFail(kTblErrNoMemory);
      } else {
        r->displaced = static_cast<int32_t*>(grown);
        r->displacedCapacity = capacity;
      }
    }
    if (result == 1) r->displaced[r->displacedCount++] = keeper;
  }
  std::free(key);
  return result;
}

// The records given up to a later copy of their key become free blocks.
int32_t FreeDisplaced(RepairState* r, const uint8_t* bytes) {
  for (int32_t d = 0; d < r->displacedCount; ++d) {
    const int32_t at = r->displaced[d];
    int32_t length = LoadLe16(bytes + at);
    for (int32_t w = r->writeCount - 1; w >= 0; --w) {  // grown by a short run after it
      if (r->writes[w].position == at) {
        if (r->writes[w].length > 0) length = r->writes[w].length;
        break;
      }
    }
    if (PlanWrite(r, at, -length) != kOk || EnterFreeBlock(r, at, length) != kOk) return kFail;
    --r->report.records;
    ++r->report.duplicates;
    r->report.bytesFreed += length + kSlotLengthSize;
  }
  return kOk;
}

}  // namespace

// The walk of the data file: keys for every record kept, free-space entries
// for the rest. 1 / -1.
int32_t RepairWalkSlots(RepairState* r) {
  TableHandle* table = r->table;
  uint8_t* bytes = nullptr;
  int64_t size = 0;
  if (ReadWholeFile(table, &bytes, &size) != kOk) return kFail;
  const int32_t start = table->dataStart;
  // The slot positions the old index file names, as a map over the file.
  uint8_t* known = nullptr;
  if (r->known.count > 0 && size > start) {
    known = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size - start + 1), 1));
    for (int32_t k = 0; known != nullptr && k < r->known.count; ++k) {
      const int32_t at = r->known.items[k] / 4;
      if (at >= start && at < size) {
        known[at - start] = static_cast<uint8_t>(known[at - start] | (r->known.items[k] % 4));
      }
    }
  }
  uint8_t* choice = nullptr;
  if (size > start) {
    choice = RepairTilesItself(bytes, size, start) ? RepairOwnSlots(bytes, size, start)
                                             : RepairChooseSlots(table, bytes, size, start, known);
  }
  if (size > start && choice == nullptr) {
    std::free(known);
    std::free(bytes);
    return TblFail(kTblErrNoMemory);
  }
  int32_t afterDamage = 0;
  RecordImage image{nullptr, 0, 0, nullptr, 0};
  int32_t result = kOk;
  int64_t position = start;
  while (result == kOk && position < size) {
    const auto at = static_cast<int32_t>(position);
    if (choice[2 * (position - start) + afterDamage] == 0) {
      // Damage: everything up to the next slot the walk takes.
      int64_t next = position + 1;
      while (next < size && choice[2 * (next - start) + 1] == 0) ++next;
      AddToRun(r, at, static_cast<int32_t>(next - position), SlotKind::damaged);
      position = next;
      afterDamage = 1;
      continue;
    }
    afterDamage = 0;
    const int32_t length = LoadLe16(bytes + position);
    const int32_t payload = length < 0 ? -length : length;
    const int32_t slotBytes = payload + kSlotLengthSize;
    position += slotBytes;
    if (length < 0) {
      AddToRun(r, at, slotBytes, SlotKind::freeBlock);
      continue;
    }
    image.bytes = bytes + at + kSlotLengthSize;
    image.capacity = payload;
    image.length = payload;
    if (SplitRecord(table, &image) != kOk) {
      result = kFail;
      break;
    }
    if (!IsWhole(table, image)) {
      AddToRun(r, at, slotBytes, SlotKind::damaged);
      continue;
    }
    // A record where the old index file has a free block and no key: room
    // being taken for a record when the writer stopped (its length may be
    // written over the old bytes of the block), unless it is the only copy
    // of a record an update was moving.
    if (known != nullptr && known[at - start] == kRepairKnownFree &&
        !OnlyCopyOfItsKey(r, reinterpret_cast<const void* const*>(image.fields), bytes, size,
                          choice)) {
      AddToRun(r, at, slotBytes, SlotKind::damaged);
      continue;
    }
    const void* const* values = reinterpret_cast<const void* const*>(image.fields);
    if (AddRecordKeys(table, values, at) != kOk) {
      if (tblLastError == kTblErrIndexFile && IdxErrorCode() == kErrDuplicateKey) {
        const int32_t taken = TakeOverKey(r, values, at, bytes);
        if (taken < 0) {
          result = kFail;
          break;
        }
        if (taken == 0) {
          AddToRun(r, at, slotBytes, SlotKind::duplicate);
          continue;
        }
      } else if (tblLastError == kTblErrTooLong) {  // no key the engine could have written
        AddToRun(r, at, slotBytes, SlotKind::damaged);
        continue;
      } else {
        result = kFail;
        break;
      }
    }
    if (EndRun(r, false) != kOk) {
      result = kFail;
      break;
    }
    r->lastKept = at;
    r->lastKeptLength = payload;
    ++r->report.records;
  }
  if (result == kOk) result = EndRun(r, true);
  if (result == kOk) result = FreeDisplaced(r, bytes);
  std::free(image.fields);
  std::free(choice);
  std::free(known);
  std::free(bytes);
  return result;
}
