// Reading a record through a keyed index's entry, with the entry checked
// against the record: the entry must name a live record whose own key is
// the entry's key. Anything else (an entry naming a free block, a place past
// the end or inside another record, or a record holding another key) is a
// damaged table, reported as such instead of being taken for the record.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// True when the key the index's cursor stands on equals the record's key.
bool EntryMatchesRecord(TableIndex* index, const RecordImage& image) {
  TableHandle* table = index->table;
  for (int32_t f = 0; f < table->fieldCount; ++f) {
    if (image.fields[f] == nullptr) return false;  // a record cut short has no key
  }
  int32_t stored = 0;
  if (IdxKeyLength(index->cursor, &stored) != kOk || stored < 1) return false;
  const int32_t room = TblKeyRoom();
  auto* keys = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(stored + room)));
  if (keys == nullptr) return false;
  bool same = false;
  const int32_t built = BuildKey(index, reinterpret_cast<const void* const*>(image.fields),
                                 keys + stored, room);
  if (built > 0 && IdxReadKey(index->cursor, keys, stored) == kOk) {
    // Equal as the index orders them: equal keys of a non-unique index may
    // be kept once for several entries.
    SetCurrentTable(table);
    same = CompareKeys(keys, stored, keys + stored, built) == 0;
  }
  std::free(keys);
  return same;
}

}  // namespace

int32_t ReadIndexedRecord(TableHandle* table, TableIndex* index, int32_t position,
                          RecordImage* image) {
  if (ReadRecord(table, position, image) != kOk) {
    // No live record where a keyed entry points: the entry is damaged.
    if (index->number != 0 && tblLastError == kTblErrNoCurrent) return TblFail(kTblErrDamaged);
    return kFail;
  }
  if (index->number == 0) return kOk;
  ErrorKeeper keep;
  if (!EntryMatchesRecord(index, *image)) {
    keep.Forget();
    return TblFail(kTblErrDamaged);
  }
  return kOk;
}

int32_t ReadCurrentRecord(TableHandle* table, TableIndex* index, RecordImage* image) {
  const bool locked = index->number != 0 && table->shared != 0 && table->lockBits == 0;
  if (locked && LockTable(table, kTableReadOp) != kOk) return TblFail(kTblErrLock);
  int32_t position = 0;
  int32_t result = CurrentPosition(table, index, &position);
  if (result == kOk && ReadIndexedRecord(table, index, position, image) != kOk) result = kFail;
  if (locked) {
    ErrorKeeper keep;
    if (UnlockTable(table, kTableReadOp) != kOk && result == kOk) {
      keep.Forget();
      result = kFail;
    }
  }
  return result;
}

int32_t TblCheckCurrent(TableHandle* table, TableIndex* index) {
  SetCurrentTable(table);
  TblClearError();
  if (!TblCheckIndex(table, index)) return kFail;
  if (index->state != kIndexOnRecord) return index->state;
  RecordImage image{nullptr, 0, 0, nullptr, 0};
  const int32_t result = ReadCurrentRecord(table, index, &image);
  std::free(image.bytes);
  std::free(image.fields);
  return result;
}
