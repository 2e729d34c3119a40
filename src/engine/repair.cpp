// Repair: a table's index file rebuilt from its data file, which tiles itself
// from dataStart and so is the record of what the table holds.
//
// The data file is held exclusive for the whole repair, so no other handle
// (in this process or another) can have the table open meanwhile. The index
// definitions come from the old index file when it can be read, else from
// the caller. The new index file is written beside the old one (".idx.new")
// and takes the old one's name only when it is complete; until then the old
// index file stays as it was.
//
// The old index file, as far as it can be walked, is the evidence of which
// slots hold acknowledged records and which are free (repair_evidence.cpp);
// the walk (repair_walk.cpp) follows the data file's own slots and weighs
// each against it. Given-up slots next to each other, and next to free
// blocks, become one free block (several above the largest slot); a tail
// too short for a free block is filled out to the smallest one. Nothing is
// cut off the data file. A dry run does all of it into the new file and
// then removes that, changing neither file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/repair_internal.h"
#include "storage/replace_file.h"

namespace {

constexpr const char* kDataExtension = ".db";
constexpr const char* kIndexExtension = ".idx";
constexpr const char* kNewFileSuffix = ".new";
// Every definition number 0..253 at most once.
constexpr int32_t kMaxDefinitions = kMaxIndexNumber + 1;
// The Physical Index's definition entry: 0, its name, a zero byte.
constexpr int32_t kPhysicalDefinitionLength =
    1 + static_cast<int32_t>(std::char_traits<char>::length(kPhysicalIndexName)) + 1;
// Entries of the old index file read at most for their positions.
constexpr int64_t kMaxOldEntries = int64_t{1} << 26;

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
int32_t ReadOldFile(const char* indexPath, Definitions* defs, RepairEvidence* evidence) {
  IndexCursor* cursor = IdxOpen(indexPath, CompareKeys, 0, 1);
  if (cursor == nullptr) return TblFail(kTblErrNoIndexFile);
  int32_t result = kOk;
  bool inDefinitions = true;
  bool whole = false;
  // The header's count of keys: a walk that ends early without a fault
  // (a split half written) has read fewer.
  int32_t counted = -1;
  if (IdxKeyCount(cursor, &counted) != kOk) counted = -1;
  int64_t entries = 0;
  for (; entries < kMaxOldEntries; ++entries) {
    int32_t data = 0;
    const int32_t r = IdxNext(cursor, &data);
    if (r == kAfterLast) {
      whole = entries == counted;
      break;
    }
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
      const int64_t position = (int64_t{tblScratch[1]} << 24) | (int64_t{tblScratch[2]} << 16) |
                               (int64_t{tblScratch[3]} << 8) | int64_t{tblScratch[4]};
      if (data > 0 && data < kRepairFreeScale) evidence->free.Add(position * kRepairFreeScale + data);
    } else if (number == kSizeEntry && length == kSizeKeyLength) {
      const int64_t size = (int64_t{tblScratch[1]} << 8) | int64_t{tblScratch[2]};
      if (data >= 0) evidence->free.Add(int64_t{data} * kRepairFreeScale + size);
    } else if (number != kDefinitionNumber && data >= 0) {
      evidence->named.Add(data);  // a record's key
    }
  }
  {
    ErrorKeeper keep;
    IdxClose(cursor);
  }
  evidence->named.Sort();
  evidence->free.Sort();
  if (result != kOk) {
    defs->Clear();
    return result;
  }
  evidence->readable = true;
  evidence->whole = whole && !evidence->named.lost && !evidence->free.lost;
  return result;
}

// The caller's definitions as entries: 0, the index name and each
// reference with their zero bytes; numbered 1, 2, ... in the given order.
int32_t CallerDefinitions(const TblIndexDefinition* given, Definitions* defs) {
  const int32_t room = TblKeyRoom();
  for (int32_t i = 0; given[i].name != nullptr; ++i) {
    if (given[i].references == nullptr || given[i].references[0] == nullptr) {
      return TblFail(kTblErrNullArgument);
    }
    int32_t length = 1;
    tblScratch[0] = kDefinitionNumber;
    // The index name, then each reference.
    for (int32_t part = -1; part < 0 || given[i].references[part] != nullptr; ++part) {
      const char* text = part < 0 ? given[i].name : given[i].references[part];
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

// Makes the new index file with the Physical Index and the definitions, and
// opens the table's index side on it. 1 / -1; *unfit is set when the file
// was made but the definitions do not fit the table's fields.
int32_t BuildNewFile(RepairState* r, const Definitions& defs, bool* unfit) {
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
  {
    ErrorKeeper keep(result != kOk);
    if (IdxClose(cursor) != kOk) {
      keep.Forget();
      *unfit = false;
      if (result == kOk) result = TblFail(kTblErrIndexFile);
    }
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

// The data file's part: the planned slot lengths, the filled-out tail, a
// flush. 1 / -1 (7).
int32_t MendDataFile(RepairState* r) {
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

// Frees the handle the repair worked through.
void DiscardRepairHandle(RepairState* r, FailureNote* note) {
  if (r->table == nullptr) return;
  DiscardHandle(r->table, kRepairTearDown, note);
  r->table = nullptr;
}

// Everything after the handle holds the data file: definitions, the new
// file, the walk, the data file's mends, and the new file put in place.
int32_t RebuildIndexFile(RepairState* r, const TblIndexDefinition* given) {
  TableHandle* table = r->table;
  if (ReadDataHeader(table) != kOk) return kFail;

  Definitions defs;
  bool fromFile = ReadOldFile(r->indexPath, &defs, &r->evidence) == kOk;
  if (!fromFile) {
    if (given == nullptr) return TblFail(kTblErrNoIndexFile);
    if (CallerDefinitions(given, &defs) != kOk) return kFail;
  }
  r->pageSize = NewPageSize(r->indexPath);
  TblClearError();

  FailureNote ignored;
  bool unfit = false;
  if (BuildNewFile(r, defs, &unfit) != kOk) {
    // Old definitions that do not fit this table's fields: the caller's, if any.
    if (!unfit || !fromFile || given == nullptr) return kFail;
    CloseIndexSide(table, kRepairTearDown, &ignored);
    defs.Clear();
    fromFile = false;
    if (CallerDefinitions(given, &defs) != kOk) return kFail;
    TblClearError();
    if (BuildNewFile(r, defs, &unfit) != kOk) return kFail;
  }
  r->report.definitionsKept = fromFile ? 1 : 0;

  // The old file answers questions about records where it has free blocks.
  if (fromFile) r->oldCursor = IdxOpen(r->indexPath, CompareKeys, 0, 1);
  const int32_t walked = RepairWalkSlots(r);
  if (r->oldCursor != nullptr) {
    ErrorKeeper keep;
    IdxClose(r->oldCursor);
    r->oldCursor = nullptr;
  }
  if (walked != kOk) return kFail;
  if (IdxFlush(table->catalogCursor) != kOk) return TblFail(kTblErrIndexFile);
  if (!r->dryRun && MendDataFile(r) != kOk) return kFail;
  FailureNote closing;
  CloseIndexSide(table, kRepairTearDown, &closing);
  if (closing.Failed()) return TblNoteResult(closing);
  if (r->dryRun) return kOk;  // the new file is removed by the caller
  if (PlatformReplaceFile(r->newPath, r->indexPath) != kOpsSuccess) {
    return TblFail(kTblErrIndexFile);
  }
  r->newFileMade = false;
  return kOk;
}

}  // namespace

namespace {

int32_t RunRepair(const char* path, const TblIndexDefinition* definitions,
                  TblRepairReport* report, bool dryRun) {
  TblClearError();
  if (report != nullptr) *report = TblRepairReport{};
  if (path == nullptr) return TblFail(kTblErrNullArgument);
  if (EnsureStarted() != kOk) return kFail;

  RepairState r;
  r.dryRun = dryRun;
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
  if (TableIsOpen(r.dataPath)) return TblFail(kTblErrAlreadyOpen);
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
  FailureNote closing;
  {
    ErrorKeeper keep(result != kOk);
    DiscardRepairHandle(&r, &closing);
    if (r.newFileMade) fileOps.remove(r.newPath);
    std::free(r.writes);
    std::free(r.displaced);
    if (report != nullptr) *report = r.report;
  }
  if (result != kOk) {
    return TblFail(tblLastError != kTblErrNone ? tblLastError : kTblErrIndexFile);
  }
  if (closing.Failed()) return TblNoteResult(closing);
  TblClearError();
  return kOk;
}

}  // namespace

int32_t TblRepair(const char* path, const TblIndexDefinition* definitions,
                  TblRepairReport* report) {
  return RunRepair(path, definitions, report, false);
}

int32_t TblRepairDryRun(const char* path, const TblIndexDefinition* definitions,
                        TblRepairReport* report) {
  return RunRepair(path, definitions, report, true);
}
