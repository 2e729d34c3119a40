// Records in the data file: writing a new one into room found for it,
// reading one (a live record only) into a record image and splitting it into
// fields, and rewriting one in its own slot.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// The smallest payload a slot is given: a slot length of 0 would read as a
// live record once freed (-0 is 0), so every slot carries at least one byte.
constexpr int32_t kMinPayload = 1;

// Gives a slot that could not be written back to the free space, keeping
// the failure's error. Room appended at the end is first made to reach the
// file's end, so that the slots still tile the file.
void AbandonSlot(TableHandle* table, int32_t position, int32_t length) {
  ErrorKeeper keep;
  uint32_t size = 0;
  const int64_t end = static_cast<int64_t>(position) + kSlotLengthSize + length;
  if (StoreGetSize(table->dataFile, &size) == kOpsSuccess) {
    const uint8_t zero = 0;
    if (static_cast<int64_t>(size) >= end ||
        StoreWriteAt(table->dataFile, static_cast<uint32_t>(end - 1), 1, &zero) ==
            kOpsSuccess) {
      FreeSlot(table, position, length);
    }
  }
}

// Grows the image's byte buffer to hold `length` bytes. 1 / -1 (5).
int32_t GrowImage(RecordImage* image, int32_t length) {
  if (image->capacity >= length && image->bytes != nullptr) return kOk;
  const int32_t capacity = length > 0 ? length : 1;
  void* grown = std::realloc(image->bytes, static_cast<size_t>(capacity));
  if (grown == nullptr) return TblFail(kTblErrNoMemory);
  image->bytes = static_cast<uint8_t*>(grown);
  image->capacity = capacity;
  return kOk;
}

// Releases the lock of one operation when this step took it; a failed
// release turns a success into -1 (27) and leaves an earlier failure's code.
int32_t ReleaseIfTaken(TableHandle* table, bool taken, int32_t result) {
  if (!taken) return result;
  ErrorKeeper keep(result == kFail);
  if (ReleaseHeld(table) != kOk) return kFail;
  return result;
}

}  // namespace

int32_t WriteFields(TableHandle* table, uint32_t offset, const void* const* values) {
  for (int32_t field = 0; field < table->fieldCount; ++field) {
    const int32_t width = FieldWidth(table, field, values[field]);
    if (StoreWriteAt(table->dataFile, offset, static_cast<uint32_t>(width), values[field]) !=
        kOpsSuccess) {
      return TblFail(kTblErrDataIo);
    }
    offset += static_cast<uint32_t>(width);
  }
  return kOk;
}

int32_t WriteRecord(TableHandle* table, const void* const* values) {
  int32_t length = RecordLength(table, values);
  if (length < 0) return kFail;
  if (length < kMinPayload) length = kMinPayload;

  const int32_t position = AllocateSlot(table, &length);
  if (position < 0) return kFail;
  // The caller may be holding a record for its own operation (an update
  // writing a record anew): that lock is kept aside while the new slot is
  // held, and put back afterwards. Room handed out at the held position
  // itself needs no second lock.
  const int32_t callerHeld = table->tempLockPos;
  if (callerHeld != position) table->tempLockPos = 0;
  bool taken = false;
  int32_t result = HoldRecord(table, position, &taken);
  // The fields go first and the length last: until the length is written a
  // reused block still reads as free, so a write cut short (a crash) never
  // brings back the old contents of the block as a live record.
  if (result == kOk &&
      (WriteFields(table, static_cast<uint32_t>(position) + kSlotLengthSize, values) != kOk ||
       WriteSlotLength(table, position, length) != kOk)) {
    result = kFail;
  }
  if (result != kOk) AbandonSlot(table, position, length);
  result = ReleaseIfTaken(table, taken, result);
  table->tempLockPos = callerHeld;
  return result == kOk ? position : kFail;
}

namespace {

// The bytes of a slot read at once: its length and, for most records, the
// whole payload with it.
constexpr uint32_t kSlotReadAhead = 512;

// True while this handle holds a table read lock and no write lock: no other
// process can change a record then (every change holds the table write
// lock), so a read needs no slot lock of its own.
bool WritersKeptOut(const TableHandle* table) {
  return (table->lockBits & (kTableReadOp | kTableReadHeld)) != 0 &&
         (table->lockBits & (kTableWriteOp | kTableWriteHeld)) == 0;
}

// The live record at `position` read with the bytes that follow it, in one
// read (two for a payload longer than that read): bytes read that far prove
// that the slot ends inside the file. Near the end of the file that read is
// short, and the file's size tells how much there is to read instead. False,
// with nothing reported, when that does not give the whole record: on a free
// block, on damage, or on a failed read (also of a byte range another process
// has locked, where locks keep reads out); the full read then decides.
bool ReadSlotAtOnce(TableHandle* table, int32_t position, RecordImage* image, int32_t* length) {
  uint8_t ahead[kSlotReadAhead];
  const uint32_t at = static_cast<uint32_t>(position);
  // Whatever this read records, the registers stand as they were: nothing is reported.
  ErrorKeeper keep;
  uint32_t count = kSlotReadAhead;
  uint32_t fileSize = 0;
  bool sized = false;
  if (StoreReadAt(table->dataFile, at, count, ahead) != kOpsSuccess) {
    const bool shortRead = lastPlatformError == kShortTransferError;
    if (!shortRead || StoreGetSize(table->dataFile, &fileSize) != kOpsSuccess ||
        static_cast<uint64_t>(at) + kSlotLengthSize > fileSize) {
      return false;
    }
    sized = true;
    count = fileSize - at < count ? fileSize - at : count;
    if (StoreReadAt(table->dataFile, at, count, ahead) != kOpsSuccess) return false;
  }
  const int32_t stored = LoadLe16(ahead);
  if (stored < 0) return false;
  const uint32_t payload = static_cast<uint32_t>(stored);
  if (sized && static_cast<uint64_t>(at) + kSlotLengthSize + payload > fileSize) return false;
  // The full read meets a shortage of memory again and reports it.
  if (GrowImage(image, stored) != kOk) return false;
  const uint32_t inAhead = count - kSlotLengthSize;
  const uint32_t first = payload < inAhead ? payload : inAhead;
  std::memcpy(image->bytes, ahead + kSlotLengthSize, first);
  if (payload > first &&
      StoreReadAt(table->dataFile, at + count, payload - first, image->bytes + first) !=
          kOpsSuccess) {
    return false;
  }
  *length = stored;
  return true;
}

// The record at `position` under its slot lock (unless held): the file's
// size, then the slot length and the payload, each checked against it.
int32_t ReadSlotLocked(TableHandle* table, int32_t position, RecordImage* image, int32_t* length) {
  bool taken = false;
  if (HoldRecord(table, position, &taken) != kOk) return kFail;
  uint32_t fileSize = 0;
  int32_t result = kOk;
  if (StoreGetSize(table->dataFile, &fileSize) != kOpsSuccess) {
    result = TblFail(kTblErrDataIo);
  } else if (static_cast<uint64_t>(position) + kSlotLengthSize > fileSize) {
    result = TblFail(kTblErrNoCurrent);  // past the end: no record there
  } else if (ReadSlotLength(table, position, length) != kOk) {
    result = kFail;
  } else if (*length < 0) {
    result = TblFail(kTblErrNoCurrent);  // a free block
  } else if (static_cast<uint64_t>(position) + kSlotLengthSize + static_cast<uint64_t>(*length) >
             fileSize) {
    result = TblFail(kTblErrDamaged);  // the slot runs past the end of the file
  } else if (GrowImage(image, *length) != kOk) {
    result = kFail;
  } else if (*length > 0 &&
             StoreReadAt(table->dataFile, static_cast<uint32_t>(position) + kSlotLengthSize,
                         static_cast<uint32_t>(*length), image->bytes) != kOpsSuccess) {
    result = TblFail(kTblErrDataIo);
  }
  return ReleaseIfTaken(table, taken, result);
}

}  // namespace

int32_t ReadRecord(TableHandle* table, int32_t position, RecordImage* image) {
  if (position < table->dataStart) return TblFail(kTblErrNoCurrent);
  int32_t length = 0;
  if (!WritersKeptOut(table) || !ReadSlotAtOnce(table, position, image, &length)) {
    if (ReadSlotLocked(table, position, image, &length) != kOk) return kFail;
  }
  image->length = length;
  return SplitRecord(table, image);
}

int32_t SplitRecord(TableHandle* table, RecordImage* image) {
  const int32_t count = table->fieldCount;
  if (image->fieldCapacity < count || image->fields == nullptr) {
    const int32_t capacity = count > 0 ? count : 1;
    void* grown = std::realloc(image->fields, sizeof(uint8_t*) * static_cast<size_t>(capacity));
    if (grown == nullptr) return TblFail(kTblErrNoMemory);
    image->fields = static_cast<uint8_t**>(grown);
    image->fieldCapacity = capacity;
  }
  int32_t at = 0;
  int32_t field = 0;
  for (; field < count; ++field) {
    const int32_t left = image->length - at;
    int32_t width;
    if (table->fieldTypes[field] == kFieldText || table->fieldTypes[field] == kFieldTextCase) {
      const void* end =
          left > 0 ? std::memchr(image->bytes + at, '\0', static_cast<size_t>(left)) : nullptr;
      if (end == nullptr) break;
      width = static_cast<int32_t>(static_cast<const uint8_t*>(end) - (image->bytes + at)) + 1;
    } else {
      width = FieldWidth(table, field, nullptr);
      if (width > left) break;
    }
    image->fields[field] = image->bytes + at;
    at += width;
  }
  for (; field < count; ++field) image->fields[field] = nullptr;
  return kOk;
}

int32_t RewriteInPlace(TableHandle* table, int32_t position, const void* const* values,
                       int32_t oldLength, int32_t newLength) {
  if (newLength < kMinPayload) newLength = kMinPayload;
  int32_t keep = table->minSlot - kSlotLengthSize;
  if (keep < kSlotLengthSize) keep = kSlotLengthSize;
  const uint32_t fields = static_cast<uint32_t>(position) + kSlotLengthSize;
  // The slot keeps its old length until the rest has been given back, so a
  // failure on the way leaves a whole slot rather than bytes nobody owns.
  if (WriteFields(table, fields, values) != kOk) return kFail;
  if (keep + newLength >= oldLength) return kOk;  // the whole slot is kept
  SpaceChange change;
  if (FreeSlotNoted(table, position + newLength + kSlotLengthSize,
                    oldLength - newLength - kSlotLengthSize, &change) != kOk) {
    return kFail;
  }
  if (WriteSlotLength(table, position, newLength) != kOk) {
    // The rest is taken off the free list again: the slot, still of its old
    // length, covers it.
    UndoSpaceChange(table, &change);
    return kFail;
  }
  return kOk;
}
