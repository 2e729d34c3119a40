// Locks of shared tables: the table lock (the index file's read or write
// lock), the two-byte slot locks of records in the data file, the record
// locked for one operation, and the record locks a caller holds by lock id.
// An exclusive table takes no locks at all.
#include <cstdlib>

#include "engine/engine_internal.h"

namespace {

// The bits of each kind of table lock.
constexpr int32_t kReadBits = kTableReadOp | kTableReadHeld;
constexpr int32_t kWriteBits = kTableWriteOp | kTableWriteHeld;

// Lock ids: 1 is the slot inside the handle; further slots count up from 2
// and, once the largest id has been handed out, reuse the ids 2 to 255.
constexpr int32_t kFirstLockId = 1;
constexpr int32_t kFirstFurtherLockId = 2;
constexpr int32_t kLastReusedLockId = 255;
constexpr int32_t kLargestLockId = 0x7FFFFFFF;

int32_t KindBits(int32_t bit) { return (bit & kWriteBits) != 0 ? kWriteBits : kReadBits; }
int32_t KindOf(int32_t bit) { return (bit & kWriteBits) != 0 ? kLockWrite : kLockRead; }

// True when a record-lock slot holds the position.
bool SlotsHold(const TableHandle* table, int32_t position) {
  if (table->recordLocks.firstPosition == position) return true;
  for (const RecordLockSlot* s = table->recordLocks.more; s != nullptr; s = s->next) {
    if (s->position == position) return true;
  }
  return false;
}

// The id for a new further slot, or 0 when none is free.
int32_t NextLockId(const TableHandle* table) {
  int32_t largest = kFirstFurtherLockId - 1;
  for (const RecordLockSlot* s = table->recordLocks.more; s != nullptr; s = s->next) {
    if (s->id > largest) largest = s->id;
  }
  if (largest < kLargestLockId) return largest + 1;
  for (int32_t id = kFirstFurtherLockId; id <= kLastReusedLockId; ++id) {
    bool used = false;
    for (const RecordLockSlot* s = table->recordLocks.more; s != nullptr && !used; s = s->next) {
      used = s->id == id;
    }
    if (!used) return id;
  }
  return 0;
}

// Unlocks the position unless the handle still holds it. 1 / -1 (27).
int32_t UnlockUnlessHeld(TableHandle* table, int32_t position) {
  if (position == 0 || IsHeld(table, position)) return kOk;
  return UnlockSlot(table, position);
}

}  // namespace

// ---------------------------------------------------------------------------
// Table lock
// ---------------------------------------------------------------------------

int32_t LockTable(TableHandle* table, int32_t bit) {
  if (table->shared == 0) return kOk;
  if ((table->lockBits & KindBits(bit)) != 0) {
    table->lockBits |= bit;
    return kOk;
  }
  if (IdxLock(table->catalogCursor, KindOf(bit)) != kOk) {
    TblFail(kTblErrLock);
    return IdxErrorCode() == kErrLock ? kLockConflict : kFail;
  }
  if (KindOf(bit) == kLockRead) {
    const int32_t caughtUp = CatchUpUnderReadLock(table);
    if (caughtUp != kOk) return caughtUp;
  }
  table->lockBits |= bit;
  return kOk;
}

int32_t UnlockTable(TableHandle* table, int32_t bit) {
  if (table->shared == 0 || (table->lockBits & bit) == 0) return kOk;
  table->lockBits &= ~bit;
  if ((table->lockBits & KindBits(bit)) != 0) return kOk;
  if (IdxUnlock(table->catalogCursor, KindOf(bit)) != kOk) return TblFail(kTblErrUnlock);
  return kOk;
}

// ---------------------------------------------------------------------------
// Slot locks
// ---------------------------------------------------------------------------

bool IsHeld(const TableHandle* table, int32_t position) {
  if (table->shared == 0) return true;
  if (position == 0) return false;
  return position == table->currentPos || position == table->tempLockPos ||
         SlotsHold(table, position);
}

int32_t LockSlot(TableHandle* table, int32_t position) {
  if (table->shared == 0) return kOk;
  if (position <= 0 ||
      fileOps.lock(table->dataFile, static_cast<uint32_t>(position), kSlotLengthSize,
                   kLockAttempts, kLockDelayMs, kLockTimeoutMs) != kOpsSuccess) {
    return TblFail(kTblErrLock);
  }
  return kOk;
}

int32_t UnlockSlot(TableHandle* table, int32_t position) {
  if (table->shared == 0) return kOk;
  if (position <= 0 ||
      fileOps.unlock(table->dataFile, static_cast<uint32_t>(position), kSlotLengthSize) !=
          kOpsSuccess) {
    return TblFail(kTblErrUnlock);
  }
  return kOk;
}

int32_t HoldRecord(TableHandle* table, int32_t position, bool* taken) {
  *taken = false;
  if (IsHeld(table, position)) return kOk;
  if (LockSlot(table, position) != kOk) return kFail;
  table->tempLockPos = position;
  *taken = true;
  return kOk;
}

int32_t ReleaseHeld(TableHandle* table) {
  const int32_t position = table->tempLockPos;
  if (position == 0) return kOk;
  table->tempLockPos = 0;
  return UnlockUnlessHeld(table, position);
}

int32_t MoveLocks(TableHandle* table, int32_t oldPosition, int32_t newPosition) {
  if (table->shared == 0 || oldPosition == newPosition) return kOk;
  // A position already held is not locked a second time.
  const bool lockedNew = !IsHeld(table, newPosition);
  if (lockedNew && LockSlot(table, newPosition) != kOk) return kFail;

  bool moved = false;
  if (table->tempLockPos == oldPosition) {
    table->tempLockPos = newPosition;
    moved = true;
  }
  if (table->recordLocks.firstPosition == oldPosition) {
    table->recordLocks.firstPosition = newPosition;
    moved = true;
  }
  for (RecordLockSlot* s = table->recordLocks.more; s != nullptr; s = s->next) {
    if (s->position == oldPosition) {
      s->position = newPosition;
      moved = true;
    }
  }
  if (moved) return UnlockUnlessHeld(table, oldPosition);
  if (lockedNew) return UnlockUnlessHeld(table, newPosition);
  return kOk;
}

int32_t ReleaseAllRecordLocks(TableHandle* table) {
  // Every position is unlocked once, however many references held it.
  int32_t result = kOk;
  int32_t held[3] = {table->tempLockPos, table->shared != 0 ? table->currentPos : 0,
                     table->recordLocks.firstPosition};
  table->tempLockPos = 0;
  table->recordLocks.firstPosition = 0;
  RecordLockSlot* more = table->recordLocks.more;
  table->recordLocks.more = nullptr;

  auto release = [&](int32_t position, bool alreadyDone) {
    if (position == 0 || alreadyDone) return;
    if (UnlockSlot(table, position) != kOk) result = kFail;
  };
  for (int32_t i = 0; i < 3; ++i) {
    bool seen = false;
    for (int32_t j = 0; j < i; ++j) seen = seen || held[j] == held[i];
    release(held[i], seen);
  }
  while (more != nullptr) {
    RecordLockSlot* slot = more;
    more = slot->next;
    bool seen = false;
    for (int32_t j = 0; j < 3; ++j) seen = seen || held[j] == slot->position;
    for (const RecordLockSlot* s = more; s != nullptr && !seen; s = s->next) {
      seen = s->position == slot->position;
    }
    release(slot->position, seen);
    std::free(slot);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Record locks by id
// ---------------------------------------------------------------------------

int32_t TblLockRecord(TableHandle* table, TableIndex* index, int32_t* lockId) {
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state != kIndexOnRecord) return TblFail(kTblErrNoCurrent);
  if (table->shared == 0) return kOk;
  if (lockId == nullptr) return TblFail(kTblErrNullArgument);
  SetCurrentTable(table);

  // The current record's position.
  int32_t position = 0;
  bool tookRead = false;
  if (index->cursor == nullptr) {
    position = table->currentPos;
    if (position == 0) return TblFail(kTblErrNoCurrent);
  } else {
    if (table->lockBits == 0) {
      const int32_t locked = LockTable(table, kTableReadOp);
      if (locked != kOk) return locked;
      tookRead = true;
    }
    // A record another process removed since the position was taken is not
    // locked in its place: the entry after it is another record.
    const int32_t r = CurrentPosition(table, index, &position);
    if (r != kOk) {
      if (r == kBeforeFirst || r == kAfterLast) {
        TblFail(kTblErrNoCurrent);
      } else if (tblLastError == kTblErrNone) {
        TblFail(kTblErrIndexFile);
      }
      ErrorKeeper keep;
      if (tookRead) UnlockTable(table, kTableReadOp);
      return kFail;
    }
  }

  // The record's own lock, unless the handle holds it already. A record that
  // another process holds is told by -4 and the index file manager's busy
  // code; the last error is left as it was.
  const bool lockedHere = !IsHeld(table, position);
  int32_t recordLocked = kOk;
  if (lockedHere) {
    ErrorKeeper keep;
    recordLocked = LockSlot(table, position);
  }
  if (tookRead && UnlockTable(table, kTableReadOp) != kOk) {
    if (recordLocked == kOk && lockedHere) UnlockSlot(table, position);
    return TblFail(kTblErrUnlock);
  }
  if (recordLocked != kOk) {
    IdxReportLockConflict();
    return kLockConflict;
  }

  // A lock slot for it.
  if (table->recordLocks.firstPosition == 0) {
    table->recordLocks.firstPosition = position;
    *lockId = kFirstLockId;
    return kOk;
  }
  const int32_t id = NextLockId(table);
  RecordLockSlot* slot =
      id != 0 ? static_cast<RecordLockSlot*>(std::malloc(sizeof(RecordLockSlot))) : nullptr;
  if (slot == nullptr) {
    if (lockedHere) UnlockSlot(table, position);
    return TblFail(id == 0 ? kTblErrNoLockId : kTblErrNoMemory);
  }
  slot->id = id;
  slot->position = position;
  ListPush(&table->recordLocks.more, slot);
  *lockId = id;
  return kOk;
}

int32_t TblUnlockRecord(TableHandle* table, int32_t lockId) {
  TblClearError();
  if (!TblCheckTable(table)) return kFail;
  if (table->shared == 0) return kOk;

  int32_t position = 0;
  if (lockId == kFirstLockId) {
    position = table->recordLocks.firstPosition;
    if (position == 0) return TblFail(kTblErrLockId);
    table->recordLocks.firstPosition = 0;
  } else {
    RecordLockSlot* found = nullptr;
    for (RecordLockSlot* s = table->recordLocks.more; s != nullptr; s = s->next) {
      if (s->id == lockId) {
        found = s;
        break;
      }
    }
    if (found == nullptr) return TblFail(kTblErrLockId);
    position = found->position;
    ListRemove(&table->recordLocks.more, found);
    std::free(found);
  }
  return UnlockUnlessHeld(table, position);
}
