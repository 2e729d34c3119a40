// Changing records: insert, update (in place or moved) and delete, keeping
// the data file, every keyed index and the free space in step, and undoing
// their own partial work when a step fails. On a shared table each change
// runs under the table write lock, and the data file is flushed before the
// lock is let go.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// Every slot carries at least one payload byte (see WriteRecord).
constexpr int32_t kMinRecordPayload = 1;

bool IsKeyed(const TableIndex* index) { return index->number != 0; }
int32_t AllowDuplicates(const TableIndex* index) { return index->unique != 0 ? 0 : 1; }

// The cursor's position after an entry was removed under it: on an entry of
// its own index 1, on another index's entry -3, or the cursor's -2 / -3.
void RereadPosition(TableIndex* index) {
  int32_t data = 0;
  const int32_t r = IdxCurrent(index->cursor, &data);
  if (r == kBeforeFirst || r == kAfterLast) {
    index->state = r;
    return;
  }
  if (r != kOk) return;
  uint8_t first = 0;
  if (IdxReadKey(index->cursor, &first, 1) != kOk) return;
  index->state = first == index->number ? kIndexOnRecord : kIndexAfterLast;
  if (index->state == kIndexOnRecord) NoteWalkKey(index);
}

// The table write lock for one change, unless a write bit is held already
// (the change is then part of a larger one). *taken tells whether this call
// took it.
int32_t BeginChange(TableHandle* table, bool* taken) {
  *taken = false;
  if (table->shared == 0 || (table->lockBits & (kTableWriteOp | kTableWriteHeld)) != 0) {
    return kOk;
  }
  if (StartChange(table, kTableWriteOp) != kOk) {
    return TblFail(tblLastError != kTblErrNone ? tblLastError : kTblErrLock);
  }
  *taken = true;
  return kOk;
}

// The end of a change this call began: committed (or, failed, forgotten) and
// the write lock let go. Keeps the result's code when it already failed.
int32_t EndChange(TableHandle* table, bool taken, int32_t result) {
  if (!taken) return result;
  const bool failedBefore = result == kFail;
  ErrorKeeper keep(failedBefore);
  if (FinishChange(table, kTableWriteOp, failedBefore) != kOk && result != kFail) result = kFail;
  return result;
}

// Releases the lock of one operation, keeping an earlier failure's code.
int32_t ReleaseKeeping(TableHandle* table, int32_t result) {
  ErrorKeeper keep(result == kFail);
  if (ReleaseHeld(table) != kOk && result != kFail) return kFail;
  return result;
}

// Gives back the slot of a record written by this change (its length is
// read from the file), keeping the failure that is being undone.
void DiscardRecord(TableHandle* table, int32_t position) {
  int32_t length = 0;
  if (ReadSlotLength(table, position, &length) == kOk && length >= 0) {
    FreeSlot(table, position, length);
  }
}

// True when the slot at `position` is still a live record after a failed
// attempt to give it back. Its own length is not enough: a merge into the
// free block before it rewrites only that block's length, so the slots are
// walked from the first one. Anything unreadable counts as not live, so
// that nothing is pointed at it again. The last error is kept.
bool SlotStillLive(TableHandle* table, int32_t position) {
  ErrorKeeper keep;
  uint32_t size = 0;
  bool live = false;
  if (StoreGetSize(table->dataFile, &size) == kOpsSuccess) {
    int64_t at = table->dataStart;
    int32_t length = 0;
    while (at < position && at + kSlotLengthSize <= size &&
           ReadSlotLength(table, static_cast<int32_t>(at), &length) == kOk) {
      at += kSlotLengthSize + (length < 0 ? -static_cast<int64_t>(length) : length);
    }
    live = at == position && ReadSlotLength(table, position, &length) == kOk && length >= 0;
  }
  return live;
}

// An owned copy of a record: bytes and field pointers, freed by the owner.
struct OwnedRecord {
  RecordImage image{nullptr, 0, 0, nullptr, 0};
  ~OwnedRecord() {
    std::free(image.bytes);
    std::free(image.fields);
  }
  const void* const* Values() const { return reinterpret_cast<const void* const*>(image.fields); }
};

// Two page-sized key buffers of one change (old and new key).
struct KeyBuffers {
  uint8_t* bytes = nullptr;
  uint8_t* first = nullptr;
  uint8_t* second = nullptr;
  int32_t room = 0;
  bool Make() {
    room = TblKeyRoom();
    bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(2 * tblScratchSize)));
    if (bytes == nullptr) return false;
    first = bytes;
    second = bytes + tblScratchSize;
    return true;
  }
  ~KeyBuffers() { std::free(bytes); }
};

// Replaces (key of `from` values, fromPos) by (key of `to` values, toPos)
// in one keyed index. 1 / -1 (11, 9).
int32_t ReplaceKey(TableIndex* index, KeyBuffers* keys, const void* const* from, int32_t fromPos,
                   const void* const* to, int32_t toPos) {
  const int32_t oldLength = BuildKey(index, from, keys->first, keys->room);
  if (oldLength < 0) return kFail;
  const int32_t newLength = BuildKey(index, to, keys->second, keys->room);
  if (newLength < 0) return kFail;
  if (IdxReplace(index->cursor, keys->first, oldLength, fromPos, keys->second, newLength, toPos,
                 AllowDuplicates(index)) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// Puts (key of values, position) back into an index whose replacement
// failed half-way; an entry already there is left as it is.
int32_t RestoreKey(TableIndex* index, KeyBuffers* keys, const void* const* values,
                   int32_t position) {
  const int32_t length = BuildKey(index, values, keys->first, keys->room);
  if (length < 0) return kFail;
  int32_t data = position;
  const int32_t found = IdxFindEntry(index->cursor, keys->first, length, &data);
  if (found == kFound) return kOk;
  if (found == kFail ||
      IdxInsert(index->cursor, keys->first, length, position, AllowDuplicates(index)) != kOk) {
    return TblFail(kTblErrIndexFile);
  }
  return kOk;
}

// Undo of a failed update that moved the record: the old record is still in
// its slot, so the indexes already switched are pointed back at it and the
// new copy's slot is given back. 1 / -1 with the first failure's code.
int32_t UndoMoved(TableHandle* table, TableIndex* failedAt, KeyBuffers* keys,
                  const void* const* oldValues, int32_t oldPos, const void* const* newValues,
                  int32_t newPos) {
  FailureNote note;
  bool before = true;
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (index == failedAt) before = false;
    if (!IsKeyed(index)) continue;
    if (before) {
      if (ReplaceKey(index, keys, newValues, newPos, oldValues, oldPos) != kOk) note.Remember();
    } else if (index == failedAt && RestoreKey(index, keys, oldValues, oldPos) != kOk) {
      note.Remember();
    }
    CheckPosition(index);
  }
  if (!note.Failed()) DiscardRecord(table, newPos);
  return TblNoteResult(note);
}

// Undo of a failed update in place (the old values are overwritten): the
// slot is given back, the old values are written anew at R, and every index
// is pointed at them. 1 / -1 with the first failure's code.
int32_t UndoInPlace(TableHandle* table, TableIndex* failedAt, KeyBuffers* keys,
                    const void* const* oldValues, int32_t oldPos, const void* const* newValues) {
  const int32_t newPos = oldPos;
  FailureNote note;
  DiscardRecord(table, newPos);
  // The operation's own lock on the slot is let go before the old values
  // are written anew (perhaps into that very slot) and taken again on their
  // new place; the table write lock keeps other writers out meanwhile.
  const bool ownLock = table->tempLockPos == oldPos;
  if (ownLock && ReleaseHeld(table) != kOk) note.Remember();
  const int32_t restored = WriteRecord(table, oldValues);
  if (restored < 0) return kFail;  // the old values could not be written anew
  bool taken = false;
  if (ownLock && HoldRecord(table, restored, &taken) != kOk) note.Remember();
  if (restored != newPos && MoveLocks(table, newPos, restored) != kOk) note.Remember();

  bool before = true;
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (index == failedAt) before = false;
    if (!IsKeyed(index)) {
      if (!before && oldPos == table->currentPos && PhysicalNext(table, index) == kFail) {
        note.Remember();
      }
      continue;
    }
    if (before) {
      if (ReplaceKey(index, keys, newValues, newPos, oldValues, restored) != kOk) note.Remember();
    } else if (ReplaceKey(index, keys, oldValues, oldPos, oldValues, restored) != kOk) {
      // The failed replacement may have removed the old entry already.
      if (RestoreKey(index, keys, oldValues, restored) != kOk) note.Remember();
    }
    CheckPosition(index);
  }
  return TblNoteResult(note);
}

// Takes the keys of a new record out of the indexes before `upTo` (every
// index when null) and gives its slot back: the undo of an insert. The
// failure being undone stays the last error, with its detail.
void UndoInsert(TableHandle* table, const void* const* values, int32_t position, TableIndex* upTo,
                bool freeSlot) {
  ErrorKeeper keep;
  for (TableIndex* done = table->indexes; done != upTo; done = done->next) {
    if (!IsKeyed(done)) continue;
    const int32_t length = BuildKey(done, values, tblScratch, TblKeyRoom());
    if (length >= 0) IdxDelete(done->cursor, tblScratch, length, position);
    RereadPosition(done);
  }
  if (freeSlot) DiscardRecord(table, position);
}

// Puts back the keys a failed delete had taken out (or tried to: the
// indexes marked in `removed` by number), keeping the failure's code and
// detail.
void RestoreKeys(TableHandle* table, const void* const* values, int32_t position,
                 const bool* removed) {
  ErrorKeeper keep;
  for (TableIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (!IsKeyed(i) || !removed[i->number]) continue;
    const int32_t length = BuildKey(i, values, tblScratch, TblKeyRoom());
    int32_t data = position;
    // A failed removal may or may not have taken its entry out.
    if (length >= 0 && IdxFindEntry(i->cursor, tblScratch, length, &data) != kFound) {
      IdxInsert(i->cursor, tblScratch, length, position, AllowDuplicates(i));
    }
    RereadPosition(i);
  }
}

void RemoveRecordKeys(TableHandle* table, const void* const* values, int32_t position,
                      TableIndex* upTo) {
  UndoInsert(table, values, position, upTo, false);
}

// After a failed rewrite in place. The slot keeps its old length until the
// rest of it has been given back, so either the rest is still part of the
// slot (the old fields go back in: -1, nothing changed), or it has been
// listed as free and only the slot's new length is missing, which is
// written once more (1: the rewrite is complete after all).
int32_t RecoverRewrite(TableHandle* table, int32_t position, const void* const* oldValues,
                       int32_t oldLength, int32_t newLength) {
  ErrorKeeper keep;
  const int32_t shortened = newLength > kMinRecordPayload ? newLength : kMinRecordPayload;
  uint8_t key[kPositionKeyLength];
  BuildPositionKey(position + shortened + kSlotLengthSize, key);
  int32_t data = 0;
  int32_t stored = 0;
  const bool restListed = shortened + kSlotLengthSize < oldLength &&
                          IdxFind(table->spaceCursor, key, kPositionKeyLength, &data) == kFound;
  if (restListed && ReadSlotLength(table, position, &stored) == kOk && stored == oldLength &&
      WriteSlotLength(table, position, shortened) == kOk) {
    keep.Forget();
    TblClearError();
    return kOk;
  }
  if (!restListed) {
    WriteFields(table, static_cast<uint32_t>(position) + kSlotLengthSize, oldValues);
  }
  return kFail;  // with the failure of the rewrite, which the keeper puts back
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys of a new record
// ---------------------------------------------------------------------------

int32_t AddRecordKeys(TableHandle* table, const void* const* values, int32_t position) {
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (!IsKeyed(index)) continue;
    int32_t length = BuildKey(index, values, tblScratch, TblKeyRoom());
    if (length >= 0 &&
        IdxInsert(index->cursor, tblScratch, length, position, AllowDuplicates(index)) == kOk) {
      continue;
    }
    if (length >= 0) TblFail(kTblErrIndexFile);
    RemoveRecordKeys(table, values, position, index);
    return kFail;
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// Insert
// ---------------------------------------------------------------------------

int32_t TblInsert(TableHandle* table, TableIndex* index, const void* const* values) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  // An index that is not the table's would be followed blindly.
  if (index != nullptr && ListContains(&table->indexes, index) == 0) {
    return TblFail(kTblErrForeignIndex);
  }
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  if (RecordLength(table, values) < 0) return kFail;  // refused before anything is written
  bool taken = false;
  if (BeginChange(table, &taken) != kOk) return kFail;

  int32_t result = kOk;
  const int32_t position = WriteRecord(table, values);
  if (position < 0) {
    result = kFail;
  } else if (AddRecordKeys(table, values, position) != kOk) {
    // Its keys are out already: only the slot is given back.
    UndoInsert(table, values, position, table->indexes, true);
    result = kFail;
  } else if (index != nullptr && IsKeyed(index)) {
    const int32_t length = BuildKey(index, values, tblScratch, TblKeyRoom());
    int32_t data = position;
    if (length < 0) {
      result = kFail;
    } else if (IdxFindEntry(index->cursor, tblScratch, length, &data) != kFound) {
      result = TblFail(kTblErrIndexFile);
    } else {
      index->state = kIndexOnRecord;
      index->movedOn = 0;
      NoteWalkKey(index);
    }
    // An insert that cannot be positioned on is taken back whole.
    if (result != kOk) UndoInsert(table, values, position, nullptr, true);
  } else if (index != nullptr) {
    // The new record becomes the current physical record; on a shared table
    // its slot lock goes with it, as a walk onto it would take.
    const int32_t old = table->currentPos;
    if (table->shared != 0 && !IsHeld(table, position) && LockSlot(table, position) != kOk) {
      UndoInsert(table, values, position, nullptr, true);
      result = kFail;
    } else {
      table->currentPos = position;
      index->state = kIndexOnRecord;
      if (table->shared != 0 && old != 0 && old != position && !IsHeld(table, old) &&
          UnlockSlot(table, old) != kOk) {
        result = kFail;
      }
    }
  }
  return EndChange(table, taken, result);
}

// ---------------------------------------------------------------------------
// Update
// ---------------------------------------------------------------------------

int32_t TblUpdate(TableHandle* table, TableIndex* index, const void* const* values) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state != kIndexOnRecord) return index->state;
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  const int32_t newLength = RecordLength(table, values);
  if (newLength < 0) return kFail;  // refused before anything is written
  KeyBuffers keys;
  if (!keys.Make()) return TblFail(kTblErrNoMemory);
  bool taken = false;
  if (BeginChange(table, &taken) != kOk) return kFail;

  int32_t position = 0;
  int32_t result = CurrentPosition(table, index, &position);
  if (result != kOk) return EndChange(table, taken, result);
  bool held = false;
  if (HoldRecord(table, position, &held) != kOk) return EndChange(table, taken, kFail);

  OwnedRecord old;
  if (ReadIndexedRecord(table, index, position, &old.image) != kOk) {
    return EndChange(table, taken, ReleaseKeeping(table, kFail));
  }
  const int32_t oldLength = old.image.length;
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    // A record cut short has no old values to put back or to find keys by.
    if (old.image.fields[f] == nullptr) {
      TblFail(kTblErrDamaged);
      return EndChange(table, taken, ReleaseKeeping(table, kFail));
    }
  }

  int32_t newPosition = position;
  const bool moves = oldLength < newLength;
  if (moves) {
    // The record moves: the new copy is written first and the old slot is
    // given back only once every index points at the new one, so that no
    // entry points at a freed slot on the way.
    const int32_t heldPos = table->tempLockPos;
    table->tempLockPos = 0;
    newPosition = WriteRecord(table, values);
    table->tempLockPos = heldPos;
    if (newPosition < 0) return EndChange(table, taken, ReleaseKeeping(table, kFail));
  } else if (RewriteInPlace(table, position, values, oldLength, newLength) != kOk &&
             RecoverRewrite(table, position, old.Values(), oldLength, newLength) != kOk) {
    return EndChange(table, taken, ReleaseKeeping(table, kFail));
  }

  TableIndex* failedAt = nullptr;
  for (TableIndex* i = table->indexes; i != nullptr && result == kOk; i = i->next) {
    if (IsKeyed(i)) {
      if (ReplaceKey(i, &keys, old.Values(), position, values, newPosition) != kOk) {
        failedAt = i;
        result = kFail;
      } else {
        // The replacement is made; a position that cannot be re-read only
        // leaves the index's state as it was.
        CheckPosition(i);
        tblLastError = kTblErrNone;
      }
    } else if (position == table->currentPos && PhysicalNext(table, i) == kFail) {
      failedAt = i;
      result = kFail;
    }
  }
  if (failedAt != nullptr) {
    // A failed undo is the failure told; else the step's own.
    ErrorKeeper keep;
    const int32_t undone =
        moves ? UndoMoved(table, failedAt, &keys, old.Values(), position, values, newPosition)
              : UndoInPlace(table, failedAt, &keys, old.Values(), position, values);
    if (undone != kOk) keep.Forget();
  } else if (moves) {
    // The old slot is given back; then lock ids and the operation's lock
    // follow the record.
    if (FreeSlot(table, position, oldLength) != kOk) {
      {
        ErrorKeeper keep;
        if (SlotStillLive(table, position)) {
          // The old record is still there as it was: the update is taken
          // back whole rather than leave it behind unlisted.
          UndoMoved(table, nullptr, &keys, old.Values(), position, values, newPosition);
          result = kFail;
        }
      }
      // A slot that is no longer live was given back after all.
      if (result == kOk) tblLastError = kTblErrNone;
    }
    if (result == kOk && MoveLocks(table, position, newPosition) != kOk) result = kFail;
  }
  return EndChange(table, taken, ReleaseKeeping(table, result));
}

// ---------------------------------------------------------------------------
// Delete
// ---------------------------------------------------------------------------

int32_t TblDelete(TableHandle* table, TableIndex* index) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state != kIndexOnRecord) return TblFail(kTblErrNoCurrent);
  if (table->readOnly != 0) return TblFail(kTblErrReadOnly);
  bool taken = false;
  if (BeginChange(table, &taken) != kOk) return kFail;

  int32_t position = 0;
  const int32_t where = CurrentPosition(table, index, &position);
  if (where != kOk) {
    if (where != kFail) TblFail(kTblErrNoCurrent);
    return EndChange(table, taken, kFail);
  }
  bool held = false;
  if (HoldRecord(table, position, &held) != kOk) return EndChange(table, taken, kFail);
  if (ReadIndexedRecord(table, index, position, &tblRecordImage) != kOk) {
    TblFreeRecordImage();
    return EndChange(table, taken, ReleaseKeeping(table, kFail));
  }
  const int32_t length = tblRecordImage.length;
  const void* const* values = reinterpret_cast<const void* const*>(tblRecordImage.fields);

  // The keys go first and the slot last, so that no entry is ever left
  // pointing at a slot that has been given back (and may be reused). A
  // failure on the way puts the keys taken out back in: a delete that fails
  // leaves its record whole, found by every index as before.
  bool removed[kMaxIndexNumber + 1] = {};
  int32_t result = kOk;
  for (TableIndex* i = table->indexes; i != nullptr && result == kOk; i = i->next) {
    if (!IsKeyed(i)) continue;
    const int32_t keyLength = BuildKey(i, values, tblScratch, TblKeyRoom());
    if (keyLength < 0) {
      result = kFail;
    } else {
      removed[i->number] = true;
      // An entry that is not there points at nothing and is no failure.
      if (IdxDelete(i->cursor, tblScratch, keyLength, position) != kOk &&
          IdxErrorCode() != kErrNotFound) {
        result = TblFail(kTblErrIndexFile);
      }
    }
    RereadPosition(i);
  }
  if (result == kOk && FreeSlot(table, position, length) != kOk) result = kFail;
  bool gone = result == kOk;
  if (!gone) {
    // A slot still live gets its keys back; one given back as far as the
    // data file goes is gone, whatever its free-space entries became (and
    // a slot that cannot be read is not pointed at again).
    if (SlotStillLive(table, position)) {
      RestoreKeys(table, values, position, removed);
    } else {
      gone = true;
    }
  }
  // The Physical Index moves on from a record that is gone.
  for (TableIndex* i = table->indexes; gone && i != nullptr; i = i->next) {
    if (!IsKeyed(i) && position == table->currentPos && PhysicalNext(table, i) == kFail &&
        result == kOk) {
      result = kFail;
    }
  }
  TblFreeRecordImage();
  return EndChange(table, taken, ReleaseKeeping(table, result));
}
