// Free space of the data file: the free blocks listed in the index file as a
// size entry (0xFF, size) -> position and a position entry (0xFE, position)
// -> size, the allocation of room for a record, and the return of a slot
// with merging into its free neighbours.
#include "engine/engine_internal.h"

namespace {

// A free block as the index file lists it; position 0 for none.
struct Block {
  int32_t position;
  int32_t size;
};

// Reads the entry the space cursor stands on as a position entry; a block
// of position 0 when it is something else (or nothing). 1 / -1 (9).
int32_t ReadPositionEntry(IndexCursor* cursor, int32_t data, Block* block) {
  block->position = 0;
  block->size = 0;
  int32_t length = 0;
  const int32_t r = IdxKeyLength(cursor, &length);
  if (r == kBeforeFirst || r == kAfterLast) return kOk;
  if (r != kOk) return TblFail(kTblErrIndexFile);
  if (length != kPositionKeyLength) return kOk;
  uint8_t key[kPositionKeyLength];
  const int32_t read = IdxReadKey(cursor, key, kPositionKeyLength);
  if (read == kBeforeFirst || read == kAfterLast) return kOk;
  if (read != kOk) return TblFail(kTblErrIndexFile);
  if (key[0] != kPositionEntry) return kOk;
  block->position = static_cast<int32_t>((static_cast<uint32_t>(key[1]) << 24) |
                                         (static_cast<uint32_t>(key[2]) << 16) |
                                         (static_cast<uint32_t>(key[3]) << 8) | key[4]);
  block->size = data;
  return kOk;
}

// Replaces both entries of the block `from` by those of `to`.
int32_t ReplaceEntries(TableHandle* table, Block from, Block to) {
  uint8_t oldSize[kSizeKeyLength];
  uint8_t newSize[kSizeKeyLength];
  uint8_t oldPosition[kPositionKeyLength];
  uint8_t newPosition[kPositionKeyLength];
  BuildSizeKey(from.size, oldSize);
  BuildSizeKey(to.size, newSize);
  BuildPositionKey(from.position, oldPosition);
  BuildPositionKey(to.position, newPosition);
  if (IdxReplace(table->spaceCursor, oldSize, kSizeKeyLength, from.position, newSize,
                 kSizeKeyLength, to.position, 1) != kOk ||
      IdxReplace(table->spaceCursor, oldPosition, kPositionKeyLength, from.size, newPosition,
                 kPositionKeyLength, to.size, 0) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// Deletes both entries of the block.
int32_t DeleteEntries(TableHandle* table, Block block) {
  uint8_t sizeKey[kSizeKeyLength];
  uint8_t positionKey[kPositionKeyLength];
  BuildSizeKey(block.size, sizeKey);
  BuildPositionKey(block.position, positionKey);
  if (IdxDelete(table->spaceCursor, sizeKey, kSizeKeyLength, block.position) != kOk ||
      IdxDelete(table->spaceCursor, positionKey, kPositionKeyLength, block.size) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// True when a block of that size can be stored as a slot length.
bool FitsSlot(int64_t size) { return size >= 1 && size <= kMaxSlotLength; }

// True when the block ends where `position` starts.
bool Touches(Block before, int32_t position) {
  return before.position != 0 &&
         static_cast<int64_t>(before.position) + before.size + kSlotLengthSize == position;
}

}  // namespace

void BuildSizeKey(int32_t size, uint8_t key[kSizeKeyLength]) {
  key[0] = kSizeEntry;
  key[1] = static_cast<uint8_t>((size >> 8) & 0xFF);
  key[2] = static_cast<uint8_t>(size & 0xFF);
}

void BuildPositionKey(int32_t position, uint8_t key[kPositionKeyLength]) {
  const uint32_t p = static_cast<uint32_t>(position);
  key[0] = kPositionEntry;
  key[1] = static_cast<uint8_t>((p >> 24) & 0xFF);
  key[2] = static_cast<uint8_t>((p >> 16) & 0xFF);
  key[3] = static_cast<uint8_t>((p >> 8) & 0xFF);
  key[4] = static_cast<uint8_t>(p & 0xFF);
}

int32_t AllocateSlot(TableHandle* table, int32_t* length) {
  const int32_t needed = *length;
  if (table->spaceCursor != nullptr) {
    int32_t data = 0;
    const int32_t last = IdxLast(table->spaceCursor, &data);
    if (last == kFail) return TblFail(kTblErrIndexFile);
    // The size entries sort after everything else, the largest last.
    Block block = {0, 0};
    if (last == kOk) {
      uint8_t key[kSizeKeyLength];
      int32_t keyLength = 0;
      if (IdxKeyLength(table->spaceCursor, &keyLength) != kOk) return TblFail(kTblErrIndexFile);
      if (keyLength == kSizeKeyLength) {
        if (IdxReadKey(table->spaceCursor, key, kSizeKeyLength) != kOk) {
          return TblFail(kTblErrIndexFile);
        }
        if (key[0] == kSizeEntry) block = Block{data, (key[1] << 8) | key[2]};
      }
    }
    if (block.position != 0 && block.size >= needed) {
      // The data file must agree that the block is free and of that size;
      // anything else is a damaged file, not room to write into.
      int32_t stored = 0;
      if (block.position < table->dataStart) return TblFail(kTblErrDamaged);
      if (ReadSlotLength(table, block.position, &stored) != kOk) return kFail;
      if (stored != -block.size) return TblFail(kTblErrDamaged);

      if (block.size < needed + table->minSlot) {
        // Too little would be left over to be of use: the record takes it all.
        if (DeleteEntries(table, block) != kOk) return kFail;
        *length = block.size;
        return block.position;
      }
      const Block rest = {block.position + needed + kSlotLengthSize,
                          block.size - needed - kSlotLengthSize};
      if (WriteSlotLength(table, rest.position, -rest.size) != kOk) return kFail;
      if (ReplaceEntries(table, block, rest) != kOk) return kFail;
      return block.position;
    }
  }

  // Append at the end of the file.
  uint32_t size = 0;
  if (fileOps.getSize(table->dataFile, &size) != kOpsSuccess) return TblFail(kTblErrDataIo);
  if (static_cast<uint64_t>(size) + kSlotLengthSize + static_cast<uint64_t>(needed) >
      kMaxFileOffset) {
    return TblFail(kTblErrDataIo);
  }
  const int32_t position = static_cast<int32_t>(size);
  if (WriteSlotLength(table, position, needed) != kOk) return kFail;
  return position;
}

int32_t FreeSlot(TableHandle* table, int32_t position, int32_t size) {
  if (table->spaceCursor == nullptr) return TblFail(kTblErrIndexFile);
  if (position < table->dataStart || !FitsSlot(size)) return TblFail(kTblErrDamaged);
  IndexCursor* cursor = table->spaceCursor;

  uint8_t key[kPositionKeyLength];
  BuildPositionKey(position, key);
  int32_t data = 0;
  const int32_t found = IdxFind(cursor, key, kPositionKeyLength, &data);
  if (found == kFail) return TblFail(kTblErrIndexFile);
  // The position listed already: freeing it again would list it twice.
  if (found == kFound) return TblFail(kTblErrDamaged);
  Block next = {0, 0};
  if (found == kNotFound && ReadPositionEntry(cursor, data, &next) != kOk) return kFail;

  Block previous = {0, 0};
  const int32_t back = IdxPrev(cursor, &data);
  if (back == kFail) return TblFail(kTblErrIndexFile);
  if (back == kOk && ReadPositionEntry(cursor, data, &previous) != kOk) return kFail;

  const Block self = {position, size};
  const bool previousTouches = Touches(previous, position);
  const bool nextTouches = next.position != 0 && Touches(self, next.position);

  if (previousTouches && nextTouches) {
    const int64_t merged = static_cast<int64_t>(previous.size) + size + next.size +
                           2 * kSlotLengthSize;
    if (FitsSlot(merged)) {
      const Block grown = {previous.position, static_cast<int32_t>(merged)};
      if (WriteSlotLength(table, grown.position, -grown.size) != kOk) return kFail;
      if (ReplaceEntries(table, previous, grown) != kOk) return kFail;
      return DeleteEntries(table, next);
    }
  }
  if (previousTouches) {
    const int64_t merged = static_cast<int64_t>(previous.size) + size + kSlotLengthSize;
    if (FitsSlot(merged)) {
      const Block grown = {previous.position, static_cast<int32_t>(merged)};
      if (WriteSlotLength(table, grown.position, -grown.size) != kOk) return kFail;
      return ReplaceEntries(table, previous, grown);
    }
  }
  if (nextTouches) {
    const int64_t merged = static_cast<int64_t>(size) + next.size + kSlotLengthSize;
    if (FitsSlot(merged)) {
      const Block grown = {position, static_cast<int32_t>(merged)};
      if (WriteSlotLength(table, grown.position, -grown.size) != kOk) return kFail;
      return ReplaceEntries(table, next, grown);
    }
  }

  // A block of its own.
  if (WriteSlotLength(table, position, -size) != kOk) return kFail;
  uint8_t sizeKey[kSizeKeyLength];
  BuildSizeKey(size, sizeKey);
  if (IdxInsert(cursor, sizeKey, kSizeKeyLength, position, 1) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  if (IdxInsert(cursor, key, kPositionKeyLength, size, 0) != kOk) {
    IdxErrorSnapshot failure;
    failure.Take();
    IdxDelete(cursor, sizeKey, kSizeKeyLength, position);
    failure.Restore();
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}
