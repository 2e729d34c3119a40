// Free space of the data file: the free blocks listed in the index file as a
// size entry (0xFF, size) -> position and a position entry (0xFE, position)
// -> size, the allocation of room for a record, and the return of a slot
// with merging into its free neighbours.
#include <vector>

#include "engine/engine_internal.h"

namespace {

// A free block as the index file lists it; position 0 for none.
using Block = SpaceBlock;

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

// A block's two keys: its size entry's and its position entry's.
struct BlockKeys {
  uint8_t size[kSizeKeyLength];
  uint8_t position[kPositionKeyLength];
};

BlockKeys KeysOf(Block block) {
  BlockKeys keys;
  BuildSizeKey(block.size, keys.size);
  BuildPositionKey(block.position, keys.position);
  return keys;
}

// Replaces both entries of the block `from` by those of `to`.
int32_t ReplaceEntries(TableHandle* table, Block from, Block to) {
  const BlockKeys old = KeysOf(from);
  const BlockKeys now = KeysOf(to);
  if (IdxReplace(table->spaceCursor, old.size, kSizeKeyLength, from.position, now.size,
                 kSizeKeyLength, to.position, 1) != kOk ||
      IdxReplace(table->spaceCursor, old.position, kPositionKeyLength, from.size, now.position,
                 kPositionKeyLength, to.size, 0) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// Deletes both entries of the block.
int32_t DeleteEntries(TableHandle* table, Block block) {
  const BlockKeys keys = KeysOf(block);
  if (IdxDelete(table->spaceCursor, keys.size, kSizeKeyLength, block.position) != kOk ||
      IdxDelete(table->spaceCursor, keys.position, kPositionKeyLength, block.size) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}


// Makes the entry (key, data) present or absent, whatever a failed change
// left of it: a change of the index file that failed half-way may or may
// not have made its part. 1 / -1.
int32_t SetEntry(IndexCursor* cursor, const uint8_t* key, int32_t length, int32_t data,
                 bool present, int32_t allowDuplicates) {
  int32_t found = data;
  const int32_t r = IdxFindEntry(cursor, key, length, &found);
  if (r == kFail) return kFail;
  if ((r == kFound) == present) return kOk;
  return present ? IdxInsert(cursor, key, length, data, allowDuplicates)
                 : IdxDelete(cursor, key, length, data);
}

// Both entries of the block, present or absent. 1 / -1.
int32_t SetListed(TableHandle* table, Block block, bool listed) {
  const BlockKeys keys = KeysOf(block);
  IndexCursor* cursor = table->spaceCursor;
  if (SetEntry(cursor, keys.size, kSizeKeyLength, block.position, listed, 1) != kOk ||
      SetEntry(cursor, keys.position, kPositionKeyLength, block.size, listed, 0) != kOk) {
    return kFail;
  }
  return kOk;
}

// Notes, before a step changes them, the entries it takes off the list and
// puts on; after a write, the slot length it overwrote.
void NoteUnlisted(SpaceChange* change, Block block) {
  if (change->unlistedCount < kSpaceChangeBlocks) change->unlisted[change->unlistedCount++] = block;
}
// Writes a slot length and notes what was there (`oldLength`). 1 / -1 (7).
int32_t WriteNoted(TableHandle* table, SpaceChange* change, int32_t position, int32_t length,
                   int32_t oldLength) {
  if (WriteSlotLength(table, position, length) != kOk) return kFail;
  if (change->writtenCount < kSpaceChangeBlocks) {
    change->written[change->writtenCount++] = SpaceLengthWrite{position, oldLength};
  }
  return kOk;
}

// The end of a step that failed: what it did is taken back, and the step
// fails with its own error.
int32_t FailStep(TableHandle* table, const SpaceChange* change) {
  UndoSpaceChange(table, change);
  return kFail;
}

// True when a block of that size can be stored as a slot length.
bool FitsSlot(int64_t size) { return size >= 1 && size <= kMaxSlotLength; }

// True when the block ends where `position` starts.
bool Touches(Block before, int32_t position) {
  return before.position != 0 &&
         static_cast<int64_t>(before.position) + before.size + kSlotLengthSize == position;
}

}  // namespace

int32_t UndoSpaceChange(TableHandle* table, const SpaceChange* change) {
  ErrorKeeper keep;
  // The block listed goes first: a block taken off may share its position
  // key, which is unique.
  bool undone = change->listed.position == 0 || SetListed(table, change->listed, false) == kOk;
  for (int32_t i = 0; undone && i < change->unlistedCount; ++i) {
    undone = SetListed(table, change->unlisted[i], true) == kOk;
  }
  for (int32_t i = change->writtenCount - 1; i >= 0; --i) {
    if (WriteSlotLength(table, change->written[i].position, change->written[i].oldLength) != kOk) {
      undone = false;
    }
  }
  return undone ? kOk : kFail;
}

int32_t ListFreeBlock(TableHandle* table, SpaceBlock block) {
  const BlockKeys keys = KeysOf(block);
  if (IdxInsert(table->spaceCursor, keys.size, kSizeKeyLength, block.position, 1) != kOk ||
      IdxInsert(table->spaceCursor, keys.position, kPositionKeyLength, block.size, 0) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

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

      SpaceChange change = {};
      NoteUnlisted(&change, block);
      if (block.size < needed + table->minSlot) {
        // Too little would be left over to be of use: the record takes it all.
        if (DeleteEntries(table, block) != kOk) return FailStep(table, &change);
        *length = block.size;
        return block.position;
      }
      // The rest's length lies inside the block, whose own length still
      // covers it until the record is written: a failure leaves the block
      // whole, listed as before.
      const Block rest = {block.position + needed + kSlotLengthSize,
                          block.size - needed - kSlotLengthSize};
      if (WriteSlotLength(table, rest.position, -rest.size) != kOk) return kFail;
      change.listed = rest;
      if (ReplaceEntries(table, block, rest) != kOk) return FailStep(table, &change);
      return block.position;
    }
  }

  // Append at the end of the file.
  uint32_t size = 0;
  if (StoreGetSize(table->dataFile, &size) != kOpsSuccess) return TblFail(kTblErrDataIo);
  if (static_cast<uint64_t>(size) + kSlotLengthSize + static_cast<uint64_t>(needed) >
      kMaxFileOffset) {
    return TblFail(kTblErrDataIo);
  }
  // The whole slot is written at once, as a free block of the record's
  // size: the file has all the room the record needs before any of it is
  // written, and a disk too full for it fails this one write, which leaves
  // the file as it was. Until the record's own length is written last, the
  // slot reads as free, so a process stopped on the way leaves no record
  // made of zero bytes.
  const int32_t position = static_cast<int32_t>(size);
  std::vector<uint8_t> slot(static_cast<size_t>(kSlotLengthSize + needed), 0);
  StoreLe16(slot.data(), -needed);
  if (StoreWriteAt(table->dataFile, size, static_cast<uint32_t>(slot.size()), slot.data()) !=
      kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  return position;
}

int32_t FreeSlot(TableHandle* table, int32_t position, int32_t size) {
  SpaceChange change;
  return FreeSlotNoted(table, position, size, &change);
}

int32_t FreeSlotNoted(TableHandle* table, int32_t position, int32_t size, SpaceChange* change) {
  *change = SpaceChange{};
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
  int64_t merged = 0;
  if (previousTouches && nextTouches) {
    merged = static_cast<int64_t>(previous.size) + size + next.size + 2 * kSlotLengthSize;
    if (!FitsSlot(merged)) merged = 0;
  }
  const bool both = merged != 0;
  if (!both && previousTouches) {
    merged = static_cast<int64_t>(previous.size) + size + kSlotLengthSize;
    if (!FitsSlot(merged)) merged = 0;
  }

  if (merged != 0) {
    // The previous block grows over the slot (and the next block).
    const Block grown = {previous.position, static_cast<int32_t>(merged)};
    NoteUnlisted(change, previous);
    if (both) NoteUnlisted(change, next);
    change->listed = grown;
    if (WriteNoted(table, change, grown.position, -grown.size, -previous.size) != kOk ||
        ReplaceEntries(table, previous, grown) != kOk ||
        (both && DeleteEntries(table, next) != kOk)) {
      return FailStep(table, change);
    }
    return kOk;
  }
  if (nextTouches) {
    merged = static_cast<int64_t>(size) + next.size + kSlotLengthSize;
    if (FitsSlot(merged)) {
      // A block at the slot replaces the next block; the next block's own
      // length stays inside it as it was.
      const Block grown = {position, static_cast<int32_t>(merged)};
      NoteUnlisted(change, next);
      change->listed = grown;
      if (WriteNoted(table, change, position, -grown.size, size) != kOk ||
          ReplaceEntries(table, next, grown) != kOk) {
        return FailStep(table, change);
      }
      return kOk;
    }
  }

  // A block of its own.
  change->listed = self;
  if (WriteNoted(table, change, position, -size, size) != kOk ||
      ListFreeBlock(table, self) != kOk) {
    return FailStep(table, change);
  }
  return kOk;
}
