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
  if (ListFreeBlock(r->table, SpaceBlock{position, size}) != kOk) return kFail;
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

// What a stretch not kept was: a free block as the file has it, free space
// whose length is to be written anew (a free block cut short before a slot
// the old index file names), or something given up and counted.
enum class SlotKind { freeBlock, freeSpace, damaged, unlisted, duplicate, tail };

void AddToRun(RepairState* r, int32_t position, int32_t bytes, SlotKind kind) {
  if (r->runBytes == 0) r->runStart = position;
  r->runBytes += bytes;
  ++r->runSlots;
  r->runIsFreeBlock = r->runSlots == 1 && kind == SlotKind::freeBlock;
  if (kind == SlotKind::freeBlock || kind == SlotKind::freeSpace) return;
  if (kind == SlotKind::damaged) ++r->report.damagedSlots;
  if (kind == SlotKind::unlisted) ++r->report.unlisted;
  if (kind == SlotKind::duplicate) ++r->report.duplicates;
  if (kind == SlotKind::tail) {
    r->report.tailCut = 1;
    r->report.tailBytes += bytes;
  }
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

// The payload length of a record kept at `at`: the last length planned for
// it (written anew, or grown by a short run after it), else the file's.
int32_t KeptLength(const RepairState* r, const uint8_t* bytes, int32_t at) {
  for (int32_t w = r->writeCount - 1; w >= 0; --w) {
    if (r->writes[w].position == at && r->writes[w].length > 0) return r->writes[w].length;
  }
  return LoadLe16(bytes + at);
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
    first.length = KeptLength(r, bytes, keeper);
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
    const int32_t length = KeptLength(r, bytes, at);
    if (PlanWrite(r, at, -length) != kOk || EnterFreeBlock(r, at, length) != kOk) return kFail;
    --r->report.records;
    ++r->report.duplicates;
    r->report.bytesFreed += length + kSlotLengthSize;
  }
  return kOk;
}

// The data file as read and what the old index file says of it, for the
// walk's questions about a position.
struct WalkView {
  RepairState* r;
  const uint8_t* bytes;
  int64_t size;
  int32_t start;
  RecordImage probe{nullptr, 0, 0, nullptr, 0};  // for records looked at aside
  ~WalkView() { std::free(probe.fields); }

  // The slot length at a position inside the file's slots, else 0.
  int32_t LengthAt(int64_t at) const {
    if (at < start || at + kSlotLengthSize > size) return 0;
    return LoadLe16(bytes + at);
  }
  // True when a record of that payload at `at` has every field inside it.
  bool WholeAt(int64_t at, int64_t payload) const {
    return payload > 0 && payload <= kMaxSlotLength && at + kSlotLengthSize + payload <= size &&
           RepairPayloadIsWhole(r->table, bytes + at + kSlotLengthSize,
                                static_cast<int32_t>(payload));
  }
  // True when the walk can take up the file's slots again at `at`: a free
  // block that both the file and the old free-space list have, or a whole
  // record where a key of the old index file points.
  bool Anchor(int64_t at) const {
    const int32_t length = LengthAt(at);
    if (length == 0 || length == kRepairBadSlotLength) return false;
    const int32_t payload = length < 0 ? -length : length;
    if (at + kSlotLengthSize + payload > size) return false;
    const auto position = static_cast<int32_t>(at);
    if (length < 0 && r->evidence.FreeListed(position, payload)) return true;
    return r->evidence.Named(position) && WholeAt(at, payload);
  }
  // The first position in (from, limit) the walk can take up again; limit
  // when there is none.
  int64_t NextAnchor(int64_t from, int64_t limit) const {
    int64_t found = limit;
    const RepairSortedList& named = r->evidence.named;
    for (int32_t i = named.FirstAbove(from); i < named.count && named.items[i] < found; ++i) {
      if (Anchor(named.items[i])) found = named.items[i];
    }
    const RepairSortedList& free = r->evidence.free;
    for (int32_t i = free.FirstAbove(from * kRepairFreeScale + kRepairFreeScale - 1);
         i < free.count && free.items[i] / kRepairFreeScale < found; ++i) {
      if (Anchor(free.items[i] / kRepairFreeScale)) found = free.items[i] / kRepairFreeScale;
    }
    return found;
  }
};

// How the old index file stands to a whole record: an entry of its key names
// this very slot (named); a key of some other record names the slot (slot);
// a unique index has its key for a slot that holds no such record (its only
// copy, a record an update was moving); or nothing acknowledges it.
enum class Standing { named, slot, onlyCopy, unlisted, unknown };

// True when a whole record at `at` has the key (key, length) under `index`.
bool RecordHasKey(WalkView* view, TableIndex* index, int32_t at, const uint8_t* key,
                  int32_t length, uint8_t* scratch, int32_t room) {
  const int32_t stored = view->LengthAt(at);
  if (stored <= 0 || !view->WholeAt(at, stored)) return false;
  RecordImage& image = view->probe;
  image.bytes = const_cast<uint8_t*>(view->bytes) + at + kSlotLengthSize;
  image.length = stored;
  image.capacity = stored;
  if (SplitRecord(view->r->table, &image) != kOk) return false;
  const int32_t built = BuildKey(index, reinterpret_cast<const void* const*>(image.fields),
                                 scratch, room);
  return built == length && std::memcmp(scratch, key, static_cast<size_t>(length)) == 0;
}

Standing StandingOf(WalkView* view, const void* const* values, int32_t at) {
  RepairState* r = view->r;
  if (r->oldCursor == nullptr) return Standing::unknown;
  const int32_t room = TblKeyRoom();
  auto* key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(2 * (room > 0 ? room : 1))));
  if (key == nullptr) return Standing::unknown;
  uint8_t* scratch = key + (room > 0 ? room : 1);
  bool keyed = false;
  Standing standing = Standing::unlisted;
  for (TableIndex* index = r->table->indexes; index != nullptr; index = index->next) {
    if (index->number == 0) continue;
    keyed = true;
    const int32_t length = BuildKey(index, values, key, room);
    if (length < 0) continue;
    int32_t data = at;
    if (IdxFindEntry(r->oldCursor, key, length, &data) == kFound) {
      standing = Standing::named;
      break;
    }
    if (index->unique != 0 && IdxFind(r->oldCursor, key, length, &data) == kFound &&
        !RecordHasKey(view, index, data, key, length, scratch, room)) {
      standing = Standing::onlyCopy;
    }
  }
  std::free(key);
  if (!keyed) return Standing::unknown;  // no key to acknowledge a record by
  if (standing == Standing::unlisted && r->evidence.Named(at)) return Standing::slot;
  return standing;
}

// Takes the record at `at` with a payload of `payload` bytes (its slot
// length is written anew when `relist`): its keys in every index, a
// duplicate of a unique key settled. 1 kept, 0 given up as a duplicate, -1.
int32_t KeepRecord(RepairState* r, const void* const* values, int32_t at, int32_t payload,
                   bool relist, const uint8_t* bytes) {
  TableHandle* table = r->table;
  if (AddRecordKeys(table, values, at) != kOk) {
    if (tblLastError == kTblErrIndexFile && IdxErrorCode() == kErrDuplicateKey) {
      const int32_t taken = TakeOverKey(r, values, at, bytes);
      if (taken <= 0) return taken;
    } else if (tblLastError == kTblErrTooLong) {  // no key the engine could have written
      return 2;
    } else {
      return kFail;
    }
  }
  if (EndRun(r, false) != kOk) return kFail;
  if (relist) {
    if (PlanWrite(r, at, payload) != kOk) return kFail;
    ++r->report.relisted;
  }
  r->lastKept = at;
  r->lastKeptLength = payload;
  ++r->report.records;
  return 1;
}

}  // namespace

// The walk of the data file along its own slots from dataStart. A free
// block the file and the old free-space list both have is free. A whole
// record is kept when the old index file acknowledges it, or cannot tell
// (not read whole); one it does not acknowledge is given up (an insert that
// never finished, or a freed block's old bytes under a new length). Where a
// slot's length breaks the chain, or swallows a slot the old index file
// names, the walk takes the slots up again at the next such slot; with none
// left, the rest is a torn tail and is cut off. Nothing is read into the
// bytes in between. A record the old index file names is kept even where
// the file's length says otherwise (a free block's length written over it,
// a length running past the end): its length is written anew. 1 / -1.
int32_t RepairWalkSlots(RepairState* r) {
  TableHandle* table = r->table;
  uint8_t* bytes = nullptr;
  int64_t size = 0;
  if (ReadWholeFile(table, &bytes, &size) != kOk) return kFail;
  WalkView view{r, bytes, size, table->dataStart};
  RecordImage image{nullptr, 0, 0, nullptr, 0};
  int32_t result = kOk;
  int64_t q = table->dataStart;
  // Takes the record at q with `payload` bytes if it stands; 1 taken, 0 not, -1.
  auto tryKeep = [&](int64_t payload, bool relist, bool onlyNamed) -> int32_t {
    const auto at = static_cast<int32_t>(q);
    image.bytes = bytes + at + kSlotLengthSize;
    image.capacity = static_cast<int32_t>(payload);
    image.length = static_cast<int32_t>(payload);
    if (SplitRecord(table, &image) != kOk) return kFail;
    if (!IsWhole(table, image)) return 0;
    const void* const* values = reinterpret_cast<const void* const*>(image.fields);
    const Standing standing = StandingOf(&view, values, at);
    if (onlyNamed && standing != Standing::named) return 0;
    SlotKind refused = SlotKind::damaged;
    bool keep = true;
    if (standing == Standing::unlisted && r->evidence.whole) {
      keep = false;
      refused = SlotKind::unlisted;
    } else if ((standing == Standing::unlisted || standing == Standing::unknown) &&
               r->evidence.readable && r->evidence.AnyFreeAt(at)) {
      keep = false;  // room being taken when the writer stopped
    }
    const int32_t kept =
        keep ? KeepRecord(r, values, at, static_cast<int32_t>(payload), relist, bytes) : 0;
    if (kept < 0) return kFail;
    if (kept == 1) return 1;
    AddToRun(r, at, static_cast<int32_t>(payload) + kSlotLengthSize,
             kept == 0 && keep ? SlotKind::duplicate : refused);
    return 1;  // settled: given up as counted
  };
  while (result == kOk && q < size) {
    const auto at = static_cast<int32_t>(q);
    const int32_t length = size - q >= kSlotLengthSize ? LoadLe16(bytes + q) : 0;
    const int64_t payload = length < 0 ? -static_cast<int64_t>(length) : length;
    const int64_t end = q + kSlotLengthSize + payload;
    const bool inFormat = length != 0 && length != kRepairBadSlotLength && end <= size;
    if (!inFormat) {
      // The chain breaks here: taken up again at the next slot the old index
      // file names; a record it names here is kept up to there.
      const int64_t next = view.NextAnchor(q, size);
      if (length > 0 && next - q - kSlotLengthSize <= kMaxSlotLength &&
          view.WholeAt(q, next - q - kSlotLengthSize)) {
        const int32_t kept = tryKeep(next - q - kSlotLengthSize, true, true);
        if (kept < 0) result = kFail;
        if (kept != 0) {
          q = next;
          continue;
        }
      }
      AddToRun(r, at, static_cast<int32_t>(next - q), next < size ? SlotKind::damaged
                                                                    : SlotKind::tail);
      q = next;
      continue;
    }
    if (length < 0) {
      if (r->evidence.FreeListed(at, static_cast<int32_t>(payload))) {
        AddToRun(r, at, static_cast<int32_t>(end - q), SlotKind::freeBlock);
        q = end;
        continue;
      }
      // Free by the file alone: a record the old index file names under
      // this very key is kept; else free up to the next named slot.
      if (r->evidence.Named(at) && view.WholeAt(q, payload)) {
        const int32_t kept = tryKeep(payload, true, true);
        if (kept < 0) result = kFail;
        if (kept != 0) {
          q = end;
          continue;
        }
      }
      const int64_t next = view.NextAnchor(q, end);
      AddToRun(r, at, static_cast<int32_t>(next - q),
               next < end ? SlotKind::freeSpace : SlotKind::freeBlock);
      q = next;
      continue;
    }
    // A live slot; one that swallows a slot the old index file names is cut
    // short before it when it is named itself and whole in the shorter slot.
    const int64_t next = view.NextAnchor(q, end);
    if (next < end) {
      const int32_t kept = r->evidence.Named(at) && view.WholeAt(q, next - q - kSlotLengthSize)
                               ? tryKeep(next - q - kSlotLengthSize, true, true)
                               : 0;
      if (kept < 0) result = kFail;
      if (kept == 0) AddToRun(r, at, static_cast<int32_t>(next - q), SlotKind::damaged);
      q = next;
      continue;
    }
    const int32_t kept = tryKeep(payload, false, false);
    if (kept < 0) result = kFail;
    if (kept == 0) AddToRun(r, at, static_cast<int32_t>(end - q), SlotKind::damaged);
    q = end;
  }
  if (result == kOk) result = EndRun(r, true);
  if (result == kOk) result = FreeDisplaced(r, bytes);
  std::free(image.fields);
  std::free(bytes);
  return result;
}
