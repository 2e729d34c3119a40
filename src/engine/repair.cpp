// Repair: a table's index file rebuilt from its data file, which tiles itself
// from dataStart and so is the record of what the table holds.
//
// The data file is held exclusive for the whole repair, so no other handle
// (in this process or another) can have the table open meanwhile. The new
// index file is written beside the old one (".idx.new") and takes the old
// one's name only when it is complete; until then the old index file stays
// as it was.
//
// Slots are walked from dataStart; a file whose slots tile it is taken as it
// is (a crash between two writes leaves every slot whole). A record at a
// position where the old index file has a free block and no key is room that
// was being taken when the writer stopped, and is given up. A live record whose fields all lie in its
// payload is kept and entered in every index; a free block is entered in the
// free-space list. Everything else is given up and becomes free space: a
// record whose fields run past its payload, a record whose key a unique index
// holds already (the one the old index file names for the key, else the
// first in file order, is kept), and every stretch where
// the slots do not tile the file (a slot length of 0 or -32768, a length
// running past the end of the file, a torn last record, a length half
// written over a reused block). Where the slots do not tile, the walk reads
// the file the way that finds the most whole records (and gives up the fewest
// bytes), so the records behind a damaged length are found again. Given-up slots next to each
// other, and next to free blocks, become one free block (several when they
// exceed the largest slot); a tail too short for a free block is filled out
// to the smallest one. Otherwise the data file keeps its size: nothing is
// cut off, so no byte that might still be wanted is destroyed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine_internal.h"
#include "storage/replace_file.h"

namespace {

constexpr const char* kDataExtension = ".db";
constexpr const char* kIndexExtension = ".idx";
constexpr const char* kNewFileSuffix = ".new";
// The smallest slot a free block can take: its length and one byte.
constexpr int32_t kMinFreeSlot = kSlotLengthSize + 1;
// Every definition number 0..253 at most once.
constexpr int32_t kMaxDefinitions = kMaxIndexNumber + 1;
// The Physical Index's definition entry: 0, its name, a zero byte.
constexpr int32_t kPhysicalDefinitionLength =
    1 + static_cast<int32_t>(std::char_traits<char>::length(kPhysicalIndexName)) + 1;
// How the walk weighs ways of reading a damaged file (after the count of
// whole records): a doubtful record costs more than any slots passed over,
// and a slot in the format passed over more than any bytes given up (so the
// file's own slots win over a reading that starts inside a record).
constexpr int64_t kDoubtfulCost = int64_t{1} << 56;
constexpr int64_t kPassedSlotCost = int64_t{1} << 24;
constexpr int64_t kLostByteCost = 1;
// What the old index file says of a position: a key of a keyed index names
// it, a free-space entry names it.
constexpr uint8_t kKnownRecord = 1;
constexpr uint8_t kKnownFree = 2;
constexpr int32_t kMaxKnownPosition = 0x1FFFFFFF;
// Entries of the old index file read at most for their positions.
constexpr int64_t kMaxOldEntries = int64_t{1} << 26;
// Bytes of the data file read at a time.
constexpr uint32_t kReadChunk = 65536;
// A slot length outside the format: its size does not fit a 16-bit length.
constexpr int32_t kBadSlotLength = -32768;

// One definition entry as it goes into the new index file.
struct SavedDefinition {
  uint8_t* key;
  int32_t length;
  int32_t number;
};

struct Definitions {
  SavedDefinition items[kMaxDefinitions];
  int32_t count = 0;
  void Clear() {
    for (int32_t i = 0; i < count; ++i) std::free(items[i].key);
    count = 0;
  }
  ~Definitions() { Clear(); }
};

// A slot length the data file is to be given once the new index file is
// complete.
struct SlotWrite {
  int32_t position;
  int32_t length;
};

// Slot positions the old index file names: the data of every key of a
// keyed index, and every free block's position. A hint where the records
// are when the data file's slots do not tile it.
struct KnownPositions {
  int32_t* items = nullptr;  // position * 4 + kind
  int32_t count = 0;
  int32_t capacity = 0;
  ~KnownPositions() { std::free(items); }
  void Add(int32_t position, uint8_t kind) {
    if (position < 0 || position > kMaxKnownPosition) return;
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

struct Repair {
  TableHandle* table = nullptr;
  char dataPath[kFullPathSize];
  char indexPath[kFullPathSize];
  char newPath[kFullPathSize];
  int32_t pageSize = 0;
  bool newFileMade = false;

  SlotWrite* writes = nullptr;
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

  KnownPositions known;
  IndexCursor* oldCursor = nullptr;  // on the old index file, while the walk runs
  // Records kept first and then given up to a later copy of their key.
  int32_t* displaced = nullptr;
  int32_t displacedCount = 0;
  int32_t displacedCapacity = 0;
  TblRepairReport report{};
};

char* CopyText(const char* text) {
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

bool IsOpen(const char* dataPath) {
  for (const TableHandle* t = tblOpenTables; t != nullptr; t = t->next) {
    if (t->dataPath != nullptr && std::strcmp(t->dataPath, dataPath) == 0) return true;
  }
  return false;
}

int32_t EnsureStarted() {
  if (IdxPageSize() != 0) return kOk;
  return TblInit(kTblDefaultCachePages, kTblDefaultPageSize);
}

int32_t EnsureScratch() {
  if (tblScratch != nullptr) return kOk;
  const int32_t size = IdxPageSize();
  tblScratch = size > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))) : nullptr;
  if (tblScratch == nullptr) return TblFail(kTblErrNoMemory);
  tblScratchSize = size;
  return kOk;
}

// Why a file could not be had exclusive: 39 when it can be opened shared
// (some other handle has it), else `missing`.
int32_t ExclusiveRefusal(const char* path, int32_t missing) {
  const FileHandle probe = fileOps.open(path, kAccessReadOnly, 1);
  if (probe == kInvalidFileHandle) return TblFail(missing);
  fileOps.close(probe);
  return TblFail(kTblErrInUse);
}

// 1 when no other handle has the index file open (or it does not exist).
int32_t IndexFileFree(const char* path) {
  const FileHandle probe = fileOps.open(path, kAccessReadOnly, 0);
  if (probe != kInvalidFileHandle) {
    fileOps.close(probe);
    return kOk;
  }
  const FileHandle shared = fileOps.open(path, kAccessReadOnly, 1);
  if (shared == kInvalidFileHandle) return kOk;  // missing or unreadable: rebuilt anyway
  fileOps.close(shared);
  return TblFail(kTblErrInUse);
}

int32_t AddDefinition(Definitions* defs, const uint8_t* key, int32_t length, int32_t number) {
  if (defs->count >= kMaxDefinitions) return TblFail(kTblErrNoIndexNumber);
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (copy == nullptr) return TblFail(kTblErrNoMemory);
  std::memcpy(copy, key, static_cast<size_t>(length));
  defs->items[defs->count++] = SavedDefinition{copy, length, number};
  return kOk;
}

// The old index file: the definitions of its keyed indexes, read as they are
// (-1 when the file cannot be opened or its definitions cannot be walked),
// and, as far as its entries can be walked, the positions they name.
int32_t ReadOldFile(const char* indexPath, Definitions* defs, KnownPositions* known) {
  IndexCursor* cursor = IdxOpen(indexPath, CompareKeys, 0, 1);
  if (cursor == nullptr) return TblFail(kTblErrNoIndexFile);
  int32_t result = kOk;
  bool inDefinitions = true;
  for (int64_t entries = 0; entries < kMaxOldEntries; ++entries) {
    int32_t data = 0;
    const int32_t r = IdxNext(cursor, &data);
    if (r == kAfterLast) break;
    int32_t length = 0;
    if (r != kOk || IdxKeyLength(cursor, &length) != kOk || length < 1 ||
        length > TblKeyRoom() || IdxReadKey(cursor, tblScratch, length) != kOk) {
      if (inDefinitions) result = TblFail(kTblErrIndexFile);
      break;
    }
    const uint8_t number = tblScratch[0];
    if (number != kDefinitionNumber) inDefinitions = false;
    if (inDefinitions) {
      if (data == 0) continue;  // the Physical Index: every new file has its own
      if (AddDefinition(defs, tblScratch, length, data) != kOk) {
        result = kFail;
        break;
      }
    } else if (number == kPositionEntry && length == kPositionKeyLength) {
      known->Add(static_cast<int32_t>((static_cast<uint32_t>(tblScratch[1]) << 24) |
                                      (static_cast<uint32_t>(tblScratch[2]) << 16) |
                                      (static_cast<uint32_t>(tblScratch[3]) << 8) |
                                      static_cast<uint32_t>(tblScratch[4])),
                 kKnownFree);
    } else if (number == kSizeEntry) {
      known->Add(data, kKnownFree);
    } else if (number != kDefinitionNumber) {
      known->Add(data, kKnownRecord);  // a record's key
    }
  }
  IdxErrorSnapshot detail;
  detail.Take();
  IdxClose(cursor);
  detail.Restore();
  if (result != kOk) defs->Clear();
  return result;
}

// The caller's definitions as entries: 0, the specification and each
// reference with their zero bytes; numbered 1, 2, ... in the given order.
int32_t CallerDefinitions(const TblIndexDefinition* given, Definitions* defs) {
  const int32_t room = TblKeyRoom();
  for (int32_t i = 0; given[i].specification != nullptr; ++i) {
    if (given[i].references == nullptr || given[i].references[0] == nullptr) {
      return TblFail(kTblErrNullArgument);
    }
    int32_t length = 1;
    tblScratch[0] = kDefinitionNumber;
    // The specification, then each reference.
    for (int32_t part = -1; part < 0 || given[i].references[part] != nullptr; ++part) {
      const char* text = part < 0 ? given[i].specification : given[i].references[part];
      const int32_t size = static_cast<int32_t>(std::strlen(text)) + 1;
      if (length + size > room) return TblFail(kTblErrTooLong);
      std::memcpy(tblScratch + length, text, static_cast<size_t>(size));
      length += size;
    }
    if (i + 1 > kMaxIndexNumber) return TblFail(kTblErrNoIndexNumber);
    if (AddDefinition(defs, tblScratch, length, i + 1) != kOk) return kFail;
  }
  return kOk;
}

// Closes the new index file's cursors and indexes.
void CloseIndexSide(TableHandle* table, TblFailureNote* note) {
  ClearCompareCache();
  if (table->catalogCursor != nullptr && IdxClose(table->catalogCursor) != kOk) {
    TblFail(kTblErrIndexFile);
    note->Remember();
  }
  table->catalogCursor = nullptr;
  if (table->spaceCursor != nullptr && IdxClose(table->spaceCursor) != kOk) {
    TblFail(kTblErrIndexFile);
    note->Remember();
  }
  table->spaceCursor = nullptr;
  while (table->indexes != nullptr) {
    TableIndex* index = table->indexes;
    ListRemove(&table->indexes, index);
    if (FreeIndex(index) != kOk) note->Remember();
  }
  table->indexCount = 0;
  std::free(table->indexPath);
  table->indexPath = nullptr;
}

// Makes the new index file with the Physical Index and the definitions, and
// opens the table's index side on it. 1 / -1; *unfit is set when the file
// was made but the definitions do not fit the table's fields.
int32_t BuildNewFile(Repair* r, const Definitions& defs, bool* unfit) {
  TableHandle* table = r->table;
  *unfit = false;
  fileOps.remove(r->newPath);
  IndexCursor* cursor = IdxCreate(r->newPath, CompareKeys, r->pageSize);
  if (cursor == nullptr) return TblFail(kTblErrIndexFile);
  r->newFileMade = true;
  uint8_t physical[kPhysicalDefinitionLength] = {kDefinitionNumber};
  std::memcpy(physical + 1, kPhysicalIndexName, std::strlen(kPhysicalIndexName) + 1);
  int32_t result = IdxInsert(cursor, physical, kPhysicalDefinitionLength, 0, 0) == kOk
                       ? kOk
                       : TblFail(kTblErrIndexFile);
  for (int32_t i = 0; result == kOk && i < defs.count; ++i) {
    const SavedDefinition& d = defs.items[i];
    if (IdxInsert(cursor, d.key, d.length, d.number, 0) == kOk) continue;
    // Two definitions of one name: not a file the engine wrote.
    if (IdxErrorCode() == kErrDuplicateKey) *unfit = true;
    result = TblFail(kTblErrIndexFile);
  }
  IdxErrorSnapshot detail;
  detail.Take();
  if (IdxClose(cursor) != kOk) {
    *unfit = false;
    if (result == kOk) result = TblFail(kTblErrIndexFile);
  } else if (result != kOk) {
    detail.Restore();
  }
  if (result != kOk) return kFail;

  table->indexPath = CopyText(r->newPath);
  if (table->indexPath == nullptr) return TblFail(kTblErrNoMemory);
  table->catalogCursor = IdxOpen(r->newPath, CompareKeys, 0, 0);
  if (table->catalogCursor == nullptr) return TblFail(kTblErrIndexFile);
  table->spaceCursor = IdxOpen(r->newPath, CompareKeys, 0, 0);
  if (table->spaceCursor == nullptr) return TblFail(kTblErrIndexFile);
  if (LoadIndexes(table) == kOk) return kOk;
  // An unknown field, a malformed entry, a number out of range or used twice.
  *unfit = tblLastError == kTblErrNoIndexFile || tblLastError == kTblErrTooLong;
  return kFail;
}

int32_t PlanWrite(Repair* r, int32_t position, int32_t length) {
  if (r->writeCount == r->writeCapacity) {
    const int32_t capacity = r->writeCapacity > 0 ? r->writeCapacity * 2 : 16;
    void* grown = std::realloc(r->writes, sizeof(SlotWrite) * static_cast<size_t>(capacity));
    if (grown == nullptr) return TblFail(kTblErrNoMemory);
    r->writes = static_cast<SlotWrite*>(grown);
    r->writeCapacity = capacity;
  }
  r->writes[r->writeCount++] = SlotWrite{position, length};
  return kOk;
}

// A free block's two free-space entries.
int32_t EnterFreeBlock(Repair* r, int32_t position, int32_t size) {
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
int32_t EndRun(Repair* r, bool atEnd) {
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

void AddToRun(Repair* r, int32_t position, int32_t bytes, SlotKind kind) {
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

// True when every field of a payload lies inside it (SplitRecord's rule).
bool PayloadIsWhole(const TableHandle* table, const uint8_t* payload, int32_t length) {
  int32_t at = 0;
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    const int32_t left = length - at;
    int32_t width;
    if (table->fieldTypes[f] == kFieldText || table->fieldTypes[f] == kFieldTextCase) {
      const void* end = left > 0 ? std::memchr(payload + at, '\0', static_cast<size_t>(left))
                                 : nullptr;
      if (end == nullptr) return false;
      width = static_cast<int32_t>(static_cast<const uint8_t*>(end) - (payload + at)) + 1;
    } else {
      width = FieldWidth(table, f, nullptr);
      if (width > left) return false;
    }
    at += width;
  }
  return true;
}

// The worth of a way to read the rest of the file, compared first on `whole`
// and then on `cost` (both the more the better).
struct Reading {
  int32_t whole;  // whole records found, less the doubtful ones (below)
  int64_t cost;   // minus: doubtful records, slots in the format passed over, bytes given up
  bool operator<(const Reading& o) const {
    return whole != o.whole ? whole < o.whole : cost < o.cost;
  }
};

// Which positions from dataStart begin a slot the walk takes. A free block
// in the format is always taken as it is. Of all the other ways to read the
// file as slots with stretches of damage between them, the walk takes the
// one that finds the most whole records, then passes over
// the fewest slots that are in the format, then gives up the fewest bytes.
// Where the file tiles itself, that is the file's own slots; behind a
// damaged length the walk picks the records up again. A record just behind
// damage is doubtful when the old index file names slots but not that one
// (bytes inside a freed record can look like a record): it counts for
// nothing. Two choices per position, for a walk arriving there from a slot
// (choice[2i]) or from a byte given up (choice[2i + 1]); 1 = take the slot.
uint8_t* ChooseSlots(const TableHandle* table, const uint8_t* bytes, int64_t size,
                     int32_t dataStart, const uint8_t* known) {
  const int64_t count = size - dataStart + 1;
  if (count <= 0) return nullptr;
  auto* choice = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count) * 2, 1));
  auto* best = static_cast<Reading*>(std::calloc(static_cast<size_t>(count) * 2, sizeof(Reading)));
  if (choice == nullptr || best == nullptr) {
    std::free(choice);
    std::free(best);
    return nullptr;
  }
  for (int64_t q = size - 1; q >= dataStart; --q) {
    const int64_t i = q - dataStart;
    Reading skip = best[2 * (i + 1) + 1];
    skip.cost -= kLostByteCost;
    bool inFormat = false;
    bool whole = false;
    int64_t next = 0;
    if (q + kSlotLengthSize <= size) {
      const int32_t length = LoadLe16(bytes + q);
      const int32_t payload = length < 0 ? -length : length;
      next = q + kSlotLengthSize + payload;
      inFormat = length != 0 && length != kBadSlotLength && next <= size;
      whole = inFormat && length > 0 &&
              PayloadIsWhole(table, bytes + q + kSlotLengthSize, payload);
    }
    if (inFormat) skip.cost -= kPassedSlotCost;
    // A free block in the format is never read into: the records a free
    // block still holds were deleted or moved.
    const bool sealed = inFormat && LoadLe16(bytes + q) < 0;
    for (int32_t afterDamage = 0; afterDamage < 2; ++afterDamage) {
      best[2 * i + afterDamage] = skip;
      if (!inFormat) continue;
      Reading take = best[2 * (next - dataStart)];
      if (sealed) {
        best[2 * i + afterDamage] = take;
        choice[2 * i + afterDamage] = 1;
        continue;
      }
      if (whole) {
        if (afterDamage != 0 && known != nullptr && known[i] == 0) {
          take.cost -= kDoubtfulCost;
        } else {
          ++take.whole;
        }
      }
      if (!(take < skip)) {
        best[2 * i + afterDamage] = take;
        choice[2 * i + afterDamage] = 1;
      }
    }
  }
  std::free(best);
  return choice;
}

// True when the slots from dataStart, each length in the format, end exactly
// at the end of the file: then the file's own slots are taken as they are.
bool TilesItself(const uint8_t* bytes, int64_t size, int32_t dataStart) {
  int64_t q = dataStart;
  while (q < size) {
    if (q + kSlotLengthSize > size) return false;
    const int32_t length = LoadLe16(bytes + q);
    if (length == 0 || length == kBadSlotLength) return false;
    q += kSlotLengthSize + (length < 0 ? -length : length);
  }
  return q == size;
}

// The choices of ChooseSlots for a file that tiles itself: its own slots.
uint8_t* OwnSlots(const uint8_t* bytes, int64_t size, int32_t dataStart) {
  const int64_t count = size - dataStart + 1;
  auto* choice = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count) * 2, 1));
  if (choice == nullptr) return nullptr;
  for (int64_t q = dataStart; q < size;) {
    choice[2 * (q - dataStart)] = 1;
    choice[2 * (q - dataStart) + 1] = 1;
    const int32_t length = LoadLe16(bytes + q);
    q += kSlotLengthSize + (length < 0 ? -length : length);
  }
  return choice;
}

// True when a whole live record starts at the position.
bool WholeRecordAt(const TableHandle* table, const uint8_t* bytes, int64_t size,
                   const uint8_t* choice, int64_t position) {
  const int32_t start = table->dataStart;
  if (position < start || position + kSlotLengthSize > size) return false;
  if (choice[2 * (position - start)] == 0 && choice[2 * (position - start) + 1] == 0) return false;
  const int32_t length = LoadLe16(bytes + position);
  return length > 0 && position + kSlotLengthSize + length <= size &&
         PayloadIsWhole(table, bytes + position + kSlotLengthSize, length);
}

// For a record where the old index file has a free block and no key: true
// when it is its key's only copy, i.e. the old index file's entry for its key
// under a unique index names no whole record (a record moved by an update
// whose old slot was freed already). A key the old file does not have, or
// one whose old record is still there, is room taken when the writer stopped.
bool OnlyCopyOfItsKey(Repair* r, const void* const* values, const uint8_t* bytes, int64_t size,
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
int32_t TakeOverKey(Repair* r, const void* const* values, int32_t at, const uint8_t* bytes) {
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
int32_t FreeDisplaced(Repair* r, const uint8_t* bytes) {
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

// The walk of the data file: keys for every record kept, free-space entries
// for the rest. 1 / -1.
int32_t WalkSlots(Repair* r) {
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
    choice = TilesItself(bytes, size, start) ? OwnSlots(bytes, size, start)
                                             : ChooseSlots(table, bytes, size, start, known);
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
    if (known != nullptr && known[at - start] == kKnownFree &&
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

// The data file's part: the planned slot lengths, the filled-out tail, a
// flush. 1 / -1 (7).
int32_t MendDataFile(Repair* r) {
  TableHandle* table = r->table;
  for (int32_t i = 0; i < r->writeCount; ++i) {
    if (WriteSlotLength(table, r->writes[i].position, r->writes[i].length) != kOk) return kFail;
  }
  if (r->extendTo > 0) {
    const uint8_t zero = 0;
    if (fileOps.writeAt(table->dataFile, static_cast<uint32_t>(r->extendTo) - 1, 1, &zero) !=
        kOpsSuccess) {
      return TblFail(kTblErrDataIo);
    }
  }
  if ((r->writeCount > 0 || r->extendTo > 0) && fileOps.flush(table->dataFile) != kOpsSuccess) {
    return TblFail(kTblErrDataIo);
  }
  return kOk;
}

// The page size of the new index file: the old file's when it can be read
// and the engine serves it, else the engine's.
int32_t NewPageSize(const char* indexPath) {
  const int32_t engine = IdxPageSize();
  const int32_t old = IdxFilePageSize(indexPath);
  if (old >= kMinFilePageSize && old <= engine) return old;
  return engine;
}

// Frees the handle the repair worked through (its index side already closed).
void DiscardHandle(Repair* r, TblFailureNote* note) {
  TableHandle* table = r->table;
  if (table == nullptr) return;
  CloseIndexSide(table, note);
  if (table->dataFile != kInvalidFileHandle && fileOps.close(table->dataFile) == kOpsFailure) {
    TblFail(kTblErrDataIo);
    note->Remember();
  }
  table->dataFile = kInvalidFileHandle;
  std::free(table->dataPath);
  FreeSchema(table);
  ListRemove(&tblOpenTables, table);
  if (tblCurrentTable == table) tblCurrentTable = nullptr;
  if (tblCompareCache.table == table) ClearCompareCache();
  std::free(table);
  r->table = nullptr;
}

// Everything after the handle holds the data file: definitions, the new
// file, the walk, the data file's mends, and the new file put in place.
int32_t RebuildIndexFile(Repair* r, const TblIndexDefinition* given) {
  TableHandle* table = r->table;
  if (ReadDataHeader(table) != kOk) return kFail;

  Definitions defs;
  bool fromFile = ReadOldFile(r->indexPath, &defs, &r->known) == kOk;
  if (!fromFile) {
    if (given == nullptr) return TblFail(kTblErrNoIndexFile);
    if (CallerDefinitions(given, &defs) != kOk) return kFail;
  }
  r->pageSize = NewPageSize(r->indexPath);
  TblClearError();

  TblFailureNote ignored;
  bool unfit = false;
  if (BuildNewFile(r, defs, &unfit) != kOk) {
    // Old definitions that do not fit this table's fields: the caller's, if any.
    if (!unfit || !fromFile || given == nullptr) return kFail;
    CloseIndexSide(table, &ignored);
    defs.Clear();
    fromFile = false;
    if (CallerDefinitions(given, &defs) != kOk) return kFail;
    TblClearError();
    if (BuildNewFile(r, defs, &unfit) != kOk) return kFail;
  }
  r->report.definitionsKept = fromFile ? 1 : 0;

  // The old file answers questions about records where it has free blocks.
  if (fromFile) r->oldCursor = IdxOpen(r->indexPath, CompareKeys, 0, 1);
  const int32_t walked = WalkSlots(r);
  if (r->oldCursor != nullptr) {
    IdxErrorSnapshot detail;
    detail.Take();
    IdxClose(r->oldCursor);
    detail.Restore();
    r->oldCursor = nullptr;
  }
  if (walked != kOk) return kFail;
  if (IdxFlush(table->catalogCursor) != kOk) return TblFail(kTblErrIndexFile);
  if (MendDataFile(r) != kOk) return kFail;
  TblFailureNote closing;
  CloseIndexSide(table, &closing);
  if (closing.code != kTblErrNone) return closing.Result();
  if (PlatformReplaceFile(r->newPath, r->indexPath) != kOpsSuccess) {
    return TblFail(kTblErrIndexFile);
  }
  r->newFileMade = false;
  return kOk;
}

}  // namespace

int32_t TblRepair(const char* path, const TblIndexDefinition* definitions,
                  TblRepairReport* report) {
  TblClearError();
  if (report != nullptr) *report = TblRepairReport{};
  if (path == nullptr) return TblFail(kTblErrNullArgument);
  if (EnsureStarted() != kOk) return kFail;

  Repair r;
  if (TablePath(path, kDataExtension, r.dataPath) != kOk ||
      TablePath(path, kIndexExtension, r.indexPath) != kOk) {
    return kFail;
  }
  const size_t indexLength = std::strlen(r.indexPath);
  if (indexLength + std::strlen(kNewFileSuffix) >= static_cast<size_t>(kFullPathSize)) {
    return TblFail(kTblErrBadPath);
  }
  std::memcpy(r.newPath, r.indexPath, indexLength);
  std::memcpy(r.newPath + indexLength, kNewFileSuffix, std::strlen(kNewFileSuffix) + 1);
  if (IsOpen(r.dataPath)) return TblFail(kTblErrAlreadyOpen);
  if (EnsureScratch() != kOk) return kFail;
  if (IndexFileFree(r.indexPath) != kOk) return kFail;

  const FileHandle data = fileOps.open(r.dataPath, kAccessReadWrite, 0);
  if (data == kInvalidFileHandle) return ExclusiveRefusal(r.dataPath, kTblErrDataOpen);

  auto* table = static_cast<TableHandle*>(std::calloc(1, sizeof(TableHandle)));
  if (table == nullptr) {
    fileOps.close(data);
    return TblFail(kTblErrNoMemory);
  }
  table->dataFile = data;
  table->minSlot = kInitialMinSlot;
  table->recordLocks.firstId = 1;
  table->lockBits = kTableReadOp | kTableWriteOp;
  r.table = table;
  ListPush(&tblOpenTables, table);
  SetCurrentTable(table);
  table->dataPath = CopyText(r.dataPath);

  int32_t result = table->dataPath != nullptr ? RebuildIndexFile(&r, definitions)
                                              : TblFail(kTblErrNoMemory);
  const int32_t code = tblLastError;
  IdxErrorSnapshot detail;
  detail.Take();
  TblFailureNote closing;
  DiscardHandle(&r, &closing);
  if (r.newFileMade) fileOps.remove(r.newPath);
  std::free(r.writes);
  std::free(r.displaced);
  if (report != nullptr) *report = r.report;
  if (result != kOk) {
    detail.Restore();
    return TblFail(code != kTblErrNone ? code : kTblErrIndexFile);
  }
  if (closing.code != kTblErrNone) return closing.Result();
  TblClearError();
  return kOk;
}
