// Walking and finding records: index positions, the walk of the data file in
// physical order (hand over hand through the slot locks on a shared table),
// first and next on every index, search by key and by whole record, and
// reading the current record into the caller's buffers.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// Releases the old current position's lock unless the handle still holds it.
int32_t LeaveCurrent(TableHandle* table, int32_t oldPosition) {
  if (table->shared == 0 || oldPosition == 0 || IsHeld(table, oldPosition)) return kOk;
  return UnlockSlot(table, oldPosition);
}

// The end of the walk: no current record, state -3.
int32_t WalkEnds(TableHandle* table, TableIndex* index) {
  const int32_t old = table->currentPos;
  table->currentPos = 0;
  index->state = kIndexAfterLast;
  if (LeaveCurrent(table, old) != kOk) return kFail;
  return kAfterLast;
}

// The walk found the live record at b (locked, or held, by this handle).
int32_t WalkFound(TableHandle* table, TableIndex* index, int32_t b) {
  const int32_t old = table->currentPos;
  table->currentPos = b;
  // The lock one operation took on b now belongs to the current position.
  if (table->tempLockPos == b) table->tempLockPos = 0;
  index->state = kIndexOnRecord;
  if (old != b && LeaveCurrent(table, old) != kOk) return kFail;
  return kOk;
}

int32_t DataSize(TableHandle* table, uint32_t* size) {
  if (StoreGetSize(table->dataFile, size) != kOpsSuccess) return TblFail(kTblErrDataIo);
  return kOk;
}

// Rounds of the shared walk's look at the free blocks after the current
// record before it gives up on a next record it cannot keep hold of.
constexpr int32_t kWalkAttempts = 25;

// Steps from the slot boundary b over free blocks to the first live record:
// *found is its position, or 0 at the end of the file. 1 / -1 (7, 38).
int32_t ScanToLive(TableHandle* table, int32_t b, int32_t* found) {
  *found = 0;
  uint32_t size = 0;
  if (DataSize(table, &size) != kOk) return kFail;
  for (;;) {
    // The end of the file is told by its size, so a failed read is a
    // failure and not the end of the walk.
    if (static_cast<uint64_t>(b) + kSlotLengthSize > size) return kOk;
    int32_t length = 0;
    if (ReadSlotLength(table, b, &length) != kOk) return kFail;
    if (length >= 0) {
      if (static_cast<uint64_t>(b) + kSlotLengthSize + static_cast<uint64_t>(length) > size) {
        return TblFail(kTblErrDamaged);
      }
      *found = b;
      return kOk;
    }
    b += kSlotLengthSize - length;
  }
}

// One try at a slot lock, without waiting.
bool TryLockSlot(TableHandle* table, int32_t position) {
  return fileOps.lock(table->dataFile, static_cast<uint32_t>(position), kSlotLengthSize, 1,
                      kLockDelayMs, 2 * kLockDelayMs) == kOpsSuccess;
}

// The first key byte of the entry a cursor reached: its index's number -> 1,
// another -> -3. A failed read gives 9, or 4 when the cursor had no entry.
int32_t ReachedOwnKey(TableIndex* index) {
  uint8_t first = 0;
  const int32_t r = IdxReadKey(index->cursor, &first, 1);
  if (r == kBeforeFirst || r == kAfterLast) return TblFail(kTblErrNoCurrent);
  if (r != kOk) return TblFail(kTblErrIndexFile);
  index->state = first == index->number ? kIndexOnRecord : kIndexAfterLast;
  if (index->state == kIndexOnRecord) NoteWalkKey(index);
  return index->state;
}

// Whether the entry the cursor stands on comes strictly after the walk's last
// key. Without a kept key (not a unique index, or nothing kept) every entry
// does.
bool AfterWalkKey(TableHandle* table, TableIndex* index) {
  if (index->unique == 0 || index->walkKeyLength <= 0) return true;
  const uint8_t* now = nullptr;
  int32_t nowLength = 0;
  IdxPositionKey(index->cursor, &now, &nowLength);
  if (now == nullptr) return true;
  SetCurrentTable(table);
  return CompareKeys(index->walkKey, index->walkKeyLength, now, nowLength) < 0;
}

// A unique index's step may land on an entry that is not after the last one
// the walk returned: the record the walk stood on, rewritten at a later place
// by another process, comes again under its own key. Such entries are
// stepped over, so a walk returns each key once and in order. In a sound
// tree a unique key has one entry, so a few steps at most; more means the
// index is damaged.
constexpr int32_t kMaxStepsOverSeen = 64;

int32_t StepPastWalkKey(TableHandle* table, TableIndex* index, int32_t r, int32_t* data) {
  for (int32_t steps = 0; r == kOk && !AfterWalkKey(table, index); ++steps) {
    if (steps >= kMaxStepsOverSeen) return TblFail(kTblErrDamaged);
    r = IdxNext(index->cursor, data);
  }
  return r;
}

// Equality of one field's stored values by its type.
bool FieldEquals(const TableHandle* table, int32_t field, const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return false;
  switch (table->fieldTypes[field]) {
    case kFieldText:
      return CompareNames(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case kFieldTextCase:
      return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case kFieldFloat: {
      float x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      return x == y;
    }
    case kFieldDouble: {
      double x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      return x == y;
    }
    default:
      return std::memcmp(a, b, static_cast<size_t>(FieldWidth(table, field, a))) == 0;
  }
}

// The record in the image against the search: 3 when its key no longer
// equals the key searched for, 2 when every field equals, 0 otherwise.
int32_t MatchRecord(TableHandle* table, TableIndex* index, const void* const* values,
                    const uint8_t* key, int32_t keyLength, uint8_t* recordKey) {
  const void* const* fields = reinterpret_cast<const void* const*>(tblRecordImage.fields);
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (fields[f] == nullptr) return kNotFound;  // a record cut short matches nothing
  }
  const int32_t length = BuildKey(index, fields, recordKey, TblKeyRoom());
  if (length < 0 || CompareKeys(key, keyLength, recordKey, length) != 0) return kNotFound;
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (!FieldEquals(table, f, fields[f], values[f])) return 0;
  }
  return kFound;
}

// Steps 3 and 4 of the record search, with the table lock taken.
int32_t FindRecordLocked(TableHandle* table, TableIndex* index, const void* const* values,
                         int32_t keyLength) {
  uint8_t* key = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(2 * tblScratchSize)));
  if (key == nullptr) return TblFail(kTblErrNoMemory);
  uint8_t* recordKey = key + tblScratchSize;
  std::memcpy(key, tblScratch, static_cast<size_t>(keyLength));
  int32_t position = 0;
  int32_t r = IdxFind(index->cursor, key, keyLength, &position);
  int32_t result;
  if (r == kAfterLast || r == kBeforeFirst) {
    index->state = r;
    result = kNotFound;
  } else if (r == kNotFound) {
    result = ReachedOwnKey(index) == kFail ? kFail : kNotFound;
  } else if (r != kFound) {
    result = TblFail(kTblErrIndexFile);
  } else {
    index->state = kIndexOnRecord;
    NoteWalkKey(index);
    for (;;) {
      if (ReadRecord(table, position, &tblRecordImage) != kOk) {
        result = kFail;
        break;
      }
      result = MatchRecord(table, index, values, key, keyLength, recordKey);
      if (result != 0) break;
      r = IdxNext(index->cursor, &position);
      if (r == kFail) {
        result = TblFail(kTblErrIndexFile);
        break;
      }
      if (r != kOk) {
        index->state = kIndexAfterLast;
        result = kNotFound;
        break;
      }
      if (ReachedOwnKey(index) != kIndexOnRecord) {
        result = tblLastError != kTblErrNone ? kFail : kNotFound;
        break;
      }
    }
  }
  std::free(key);
  TblFreeRecordImage();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

void NoteWalkKey(TableIndex* index) {
  if (index->unique == 0 || index->cursor == nullptr) return;
  const uint8_t* key = nullptr;
  int32_t length = 0;
  const int32_t state = IdxPositionKey(index->cursor, &key, &length);
  index->walkKeyLength = 0;
  if (state != kOnEntry || key == nullptr || length <= 0) return;
  if (index->walkKeyCapacity < length) {
    auto* grown = static_cast<uint8_t*>(std::realloc(index->walkKey, static_cast<size_t>(length)));
    if (grown == nullptr) return;  // no key kept: the walk steps by entries
    index->walkKey = grown;
    index->walkKeyCapacity = length;
  }
  std::memcpy(index->walkKey, key, static_cast<size_t>(length));
  index->walkKeyLength = length;
}

int32_t CheckPosition(TableIndex* index) {
  uint8_t first = 0;
  const int32_t r = IdxReadKey(index->cursor, &first, 1);
  if (r == kBeforeFirst || r == kAfterLast) {
    index->state = r;
    return r;
  }
  if (r != kOk) return TblFail(kTblErrIndexFile);
  if (first == index->number) {
    index->state = kIndexOnRecord;
  } else {
    index->state = first < index->number ? kIndexBeforeFirst : kIndexAfterLast;
  }
  return index->state;
}

int32_t CurrentPosition(TableHandle* table, TableIndex* index, int32_t* position) {
  if (index->number == 0) {
    if (table->currentPos == 0) return TblFail(kTblErrNoCurrent);
    *position = table->currentPos;
    return kOk;
  }
  // The index file manager tells an entry that went since the position was
  // taken (another process deleted or moved it) by code 31, standing on the
  // entry after it. That entry is not the caller's record: working on it
  // would read, change or delete another record. It is refused as no current
  // record, and the next step returns the entry the cursor now stands on.
  // A unique index's key names one record: when the entry went because
  // another process rewrote that record elsewhere, the entry after it holds
  // the same key, and that is still the caller's record. The key the
  // position stood on is kept to tell the two apart.
  const uint8_t* before = nullptr;
  int32_t beforeLength = 0;
  const int32_t beforeState = IdxPositionKey(index->cursor, &before, &beforeLength);
  uint8_t* keptKey = nullptr;
  int32_t keptLength = 0;
  if (index->unique != 0 && beforeState == kOnEntry && before != nullptr && beforeLength > 0) {
    keptKey = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(beforeLength)));
    if (keptKey != nullptr) {
      keptLength = beforeLength;
      std::memcpy(keptKey, before, static_cast<size_t>(keptLength));
    }
  }
  IdxTakeMovedWarning();  // one left by an earlier step tells nothing of this one
  int32_t data = 0;
  int32_t r = IdxCurrent(index->cursor, &data);
  bool moved = IdxTakeMovedWarning();
  if (moved && r == kOk && keptKey != nullptr) {
    const uint8_t* now = nullptr;
    int32_t nowLength = 0;
    IdxPositionKey(index->cursor, &now, &nowLength);
    SetCurrentTable(table);
    if (now != nullptr && CompareKeys(keptKey, keptLength, now, nowLength) == 0) {
      moved = false;  // the same record, rewritten at another place
    }
  }
  if (moved && (r == kOk || r == kAfterLast) && keptKey != nullptr) {
    // The entry went, and what follows it holds another key: the record may
    // still be there, rewritten at an earlier place, whose entry sorts before
    // the one the position stood on. A unique key names one record, so it is
    // looked up again by its key alone.
    int32_t found = 0;
    const int32_t again = IdxFind(index->cursor, keptKey, keptLength, &found);
    if (again == kFound) {
      moved = false;
      data = found;
      r = kOk;
    } else if (again == kNotFound || again == kAfterLast) {
      r = again == kNotFound ? kOk : kAfterLast;
    } else {
      std::free(keptKey);
      return TblFail(kTblErrIndexFile);
    }
  }
  std::free(keptKey);
  if (r == kBeforeFirst || r == kAfterLast) {
    index->state = r;
    return r;
  }
  if (r != kOk) return TblFail(kTblErrIndexFile);
  const int32_t check = CheckPosition(index);
  if (check != kOk) return check;
  if (moved) {
    index->movedOn = 1;
    return TblFail(kTblErrNoCurrent);
  }
  *position = data;
  return kOk;
}

int32_t PhysicalNext(TableHandle* table, TableIndex* index) {
  if (index->state == kIndexAfterLast) return kAfterLast;
  // b starts at a slot boundary: the first slot, or the one right after the
  // current record (which this handle holds, so it stays a live record of
  // that length).
  int32_t b = table->dataStart;
  if (index->state != kIndexBeforeFirst && table->currentPos != 0) {
    int32_t length = 0;
    if (ReadSlotLength(table, table->currentPos, &length) != kOk) return kFail;
    b = table->currentPos + (length < 0 ? -length : length) + kSlotLengthSize;
  }
  if (table->shared == 0) {
    int32_t found = 0;
    if (ScanToLive(table, b, &found) != kOk) return kFail;
    return found == 0 ? WalkEnds(table, index) : WalkFound(table, index, found);
  }

  // Shared. The slot right after the current record is locked and read:
  // most often it is the next record.
  uint32_t size = 0;
  if (DataSize(table, &size) != kOk) return kFail;
  if (static_cast<uint64_t>(b) + kSlotLengthSize > size) return WalkEnds(table, index);
  bool taken = false;
  if (!IsHeld(table, b)) {
    if (LockSlot(table, b) != kOk) return kFail;
    taken = true;
  }
  int32_t length = 0;
  if (ReadSlotLength(table, b, &length) != kOk) {
    if (taken) UnlockSlot(table, b);
    return kFail;
  }
  if (length >= 0) {
    if (static_cast<uint64_t>(b) + kSlotLengthSize + static_cast<uint64_t>(length) > size) {
      if (taken) UnlockSlot(table, b);
      return TblFail(kTblErrDamaged);
    }
    return WalkFound(table, index, b);
  }
  if (taken && UnlockSlot(table, b) != kOk) return kFail;

  // Free blocks follow. Another process's change may merge them, split them
  // and write records over what were slot lengths, so they are stepped over
  // only under the table read lock, which keeps every writer out; the lock
  // of the record reached is waited for outside it (its holder may need the
  // table lock to let go), and the steps are then made again to see that it
  // is still the next record.
  const bool lockHere = table->lockBits == 0;
  int32_t waited = 0;  // a record whose lock was waited for; held
  for (int32_t attempt = 0;; ++attempt) {
    if (lockHere) {
      const int32_t locked = LockTable(table, kTableReadOp);
      if (locked != kOk) {
        if (waited != 0) UnlockSlot(table, waited);
        return locked;
      }
    }
    int32_t found = 0;
    int32_t result = ScanToLive(table, b, &found);
    bool lockedNow = false;  // found was locked in this round
    bool busy = false;       // found is locked by someone else
    if (result == kOk && found != 0 && found != waited && !IsHeld(table, found)) {
      if (!lockHere) {
        // The caller's table lock keeps writers out: simply wait.
        result = LockSlot(table, found);
        lockedNow = result == kOk;
      } else {
        lockedNow = TryLockSlot(table, found);
        busy = !lockedNow;
      }
    }
    if (lockHere) {
      ErrorKeeper keep;
      if (UnlockTable(table, kTableReadOp) != kOk && result == kOk) {
        keep.Forget();
        result = kFail;
      }
    }
    const bool keepWaited = result == kOk && !busy && found != 0 && found == waited;
    if (waited != 0 && !keepWaited) UnlockSlot(table, waited);
    waited = 0;
    if (result != kOk) {
      if (lockedNow) UnlockSlot(table, found);
      return kFail;
    }
    if (!busy) return found == 0 ? WalkEnds(table, index) : WalkFound(table, index, found);
    if (attempt >= kWalkAttempts) return TblFail(kTblErrLock);
    if (LockSlot(table, found) != kOk) return kFail;
    waited = found;
  }
}

// ---------------------------------------------------------------------------
// Walking
// ---------------------------------------------------------------------------

namespace {

// A keyed step (first, next, seek) on a shared table runs under one table read
// lock when the caller holds none: the index file's header is checked once
// for the whole step, and its searches and reads see one state of the file.
// The Physical Index's walk locks for itself.
bool TakesStepLock(const TableHandle* table, const TableIndex* index) {
  return table->shared != 0 && table->lockBits == 0 && index->number != 0;
}

// The step's result once the table lock it took is given back: a failed
// release fails a step that had succeeded; a step's own failure keeps its error.
int32_t EndStep(TableHandle* table, int32_t result) {
  ErrorKeeper keep;
  if (UnlockTable(table, kTableReadOp) != kOk && result != kFail) {
    keep.Forget();
    return kFail;
  }
  return result;
}

// Takes the step (a callable giving its result), under the table read lock
// where TakesStepLock asks for one.
template <typename Step>
int32_t RunStep(TableHandle* table, const TableIndex* index, Step step) {
  if (!TakesStepLock(table, index)) return step();
  if (LockTable(table, kTableReadOp) != kOk) return kFail;
  return EndStep(table, step());
}

// The start of a search by key (seek, find): the index checked and its walk
// begun anew; it must be keyed (else 6) and the values given (else 35).
// 1 / -1.
int32_t BeginKeyedSearch(TableHandle* table, TableIndex* index, const void* const* values) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  index->movedOn = 0;
  if (index->number == 0) return TblFail(kTblErrNeedsKeyed);
  if (values == nullptr) return TblFail(kTblErrNullArgument);
  return kOk;
}

int32_t FirstStep(TableHandle* table, TableIndex* index) {
  if (index->number == 0) {
    index->state = kIndexBeforeFirst;
    return PhysicalNext(table, index);
  }
  const uint8_t number = static_cast<uint8_t>(index->number);
  int32_t data = 0;
  const int32_t r = IdxFind(index->cursor, &number, 1, &data);
  if (r == kFound || r == kNotFound) {
    const int32_t state = ReachedOwnKey(index);
    return state == kIndexOnRecord ? kOk : state;
  }
  if (r == kAfterLast) {
    index->state = kIndexAfterLast;
    return kAfterLast;
  }
  TblFail(kTblErrIndexFile);
  return r == kOk ? kFail : r;
}

int32_t NextStep(TableHandle* table, TableIndex* index) {
  if (index->state == kIndexBeforeFirst) return FirstStep(table, index);
  if (index->state == kIndexAfterLast) return kAfterLast;
  if (index->number == 0) return PhysicalNext(table, index);
  int32_t data = 0;
  // After the current record went, the cursor already stands on the next one.
  const bool movedOn = index->movedOn != 0;
  index->movedOn = 0;
  int32_t r = movedOn ? IdxCurrent(index->cursor, &data) : IdxNext(index->cursor, &data);
  r = StepPastWalkKey(table, index, r, &data);
  if (r == kOk) {
    const int32_t state = ReachedOwnKey(index);
    return state == kIndexOnRecord ? kOk : state;
  }
  if (r == kAfterLast || r == kBeforeFirst) {
    index->state = r;
    return r;
  }
  return TblFail(kTblErrIndexFile);
}

// The search of TblSeek once its key is built (`length` bytes in tblScratch).
int32_t SeekStep(TableIndex* index, int32_t length) {
  int32_t data = 0;
  const int32_t r = IdxFind(index->cursor, tblScratch, length, &data);
  if (r == kFound) {
    index->state = kIndexOnRecord;
    NoteWalkKey(index);
    return kFound;
  }
  if (r == kNotFound) return ReachedOwnKey(index) == kFail ? kFail : kNotFound;
  if (r == kAfterLast || r == kBeforeFirst) {
    index->state = r;
    return kNotFound;
  }
  return TblFail(kTblErrIndexFile);
}

}  // namespace

int32_t TblFirst(TableHandle* table, TableIndex* index) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  index->movedOn = 0;
  return RunStep(table, index, [&] { return FirstStep(table, index); });
}

int32_t TblNext(TableHandle* table, TableIndex* index) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state == kIndexAfterLast) return kAfterLast;
  return RunStep(table, index, [&] { return NextStep(table, index); });
}

int32_t TblSeek(TableHandle* table, TableIndex* index, const void* const* keyValues) {
  if (BeginKeyedSearch(table, index, keyValues) != kOk) return kFail;
  const int32_t length = BuildSeekKey(index, keyValues, tblScratch, TblKeyRoom());
  if (length < 0) return kFail;
  return RunStep(table, index, [&] { return SeekStep(index, length); });
}

int32_t TblFindRecord(TableHandle* table, TableIndex* index, const void* const* values) {
  if (BeginKeyedSearch(table, index, values) != kOk) return kFail;
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (values[f] == nullptr) return TblFail(kTblErrNullArgument);
  }
  const int32_t length = BuildKey(index, values, tblScratch, TblKeyRoom());
  if (length < 0) return kFail;
  const bool locked = table->shared != 0 && table->lockBits == 0;
  if (locked && LockTable(table, kTableReadOp) != kOk) return kFail;
  int32_t result = FindRecordLocked(table, index, values, length);
  if (locked) {
    ErrorKeeper keep(result == kFail);
    if (UnlockTable(table, kTableReadOp) != kOk && result != kFail) result = kFail;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int32_t TblRead(TableHandle* table, TableIndex* index, void** buffers, int32_t* sizes) {
  if (buffers == nullptr || sizes == nullptr) return TblFail(kTblErrNullArgument);
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state != kIndexOnRecord) return index->state;

  int32_t result = ReadCurrentRecord(table, index, &tblRecordImage);
  if (result != kOk) {
    TblFreeRecordImage();
    return result;
  }

  for (int32_t f = 0; f < table->fieldCount && result == kOk; ++f) {
    const uint8_t* value = tblRecordImage.fields[f];
    const bool text = table->fieldTypes[f] == kFieldText || table->fieldTypes[f] == kFieldTextCase;
    // A field the payload does not reach reads as empty text or zero bytes.
    const uint8_t zero[1] = {0};
    int32_t width;
    if (value == nullptr) {
      width = text ? 1 : FieldWidth(table, f, nullptr);
    } else {
      width = text ? static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(value))) + 1
                   : FieldWidth(table, f, value);
    }
    if (text && (sizes[f] < width || buffers[f] == nullptr)) {
      void* grown = std::realloc(buffers[f], static_cast<size_t>(width));
      if (grown == nullptr) {
        result = TblFail(kTblErrNoMemory);
        break;
      }
      buffers[f] = grown;
      sizes[f] = width;
    }
    if (sizes[f] < width || buffers[f] == nullptr) {
      result = TblFail(kTblErrBufferSmall);
      break;
    }
    if (value == nullptr) {
      if (text) {
        std::memcpy(buffers[f], zero, 1);
      } else {
        std::memset(buffers[f], 0, static_cast<size_t>(width));
      }
    } else {
      std::memcpy(buffers[f], value, static_cast<size_t>(width));
    }
  }
  TblFreeRecordImage();
  return result;
}
