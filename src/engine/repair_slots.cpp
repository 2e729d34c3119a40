// Repair: which slots of a data file the walk takes. A file that tiles itself
// is taken as it is; behind damage the walk reads the file the way that finds
// the most whole records.
#include <cstdlib>
#include <cstring>

#include "engine/repair_internal.h"

namespace {

// How the walk weighs ways of reading a damaged file, after the count of
// whole records: a doubtful record weighs more than any number of slots
// passed over, and a slot in the format passed over more than any number of
// bytes given up (so the file's own slots win over a reading that starts
// inside a record). Each is counted apart and compared in that order, so no
// count can overflow into the next.
struct Reading {
  int32_t whole;     // whole records found, less the doubtful ones (below)
  int32_t doubtful;  // doubtful records taken
  int32_t passed;    // slots in the format passed over
  int64_t lost;      // bytes given up
  // True when this reading is worse than o.
  bool operator<(const Reading& o) const {
    if (whole != o.whole) return whole < o.whole;
    if (doubtful != o.doubtful) return doubtful > o.doubtful;
    if (passed != o.passed) return passed > o.passed;
    return lost > o.lost;
  }
};

}  // namespace

// True when every field of a payload lies inside it (SplitRecord's rule).
bool RepairPayloadIsWhole(const TableHandle* table, const uint8_t* payload, int32_t length) {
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

// Which positions from dataStart begin a slot the walk takes. A free block
// in the format is always taken as it is. Of all the other ways to read the
// file as slots with stretches of damage between them, the walk takes the
// one that finds the most whole records, then passes over the fewest slots
// that are in the format, then gives up the fewest bytes. Where the file
// tiles itself, that is the file's own slots; behind a damaged length the
// walk picks the records up again. A record just behind damage is doubtful
// when the old index file names slots but not that one (bytes inside a
// freed record can look like a record), and so is a slot whose length would
// swallow a slot the old index file names (a length half written): such a
// record counts for nothing. Two choices per position, for a walk arriving
// there from a slot (choice[2i]) or from a byte given up (choice[2i + 1]);
// 1 = take the slot.
uint8_t* RepairChooseSlots(const TableHandle* table, const uint8_t* bytes, int64_t size,
                     int32_t dataStart, const uint8_t* known) {
  const int64_t count = size - dataStart + 1;
  if (count <= 0) return nullptr;
  auto* choice = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count) * 2, 1));
  auto* best = static_cast<Reading*>(std::calloc(static_cast<size_t>(count) * 2, sizeof(Reading)));
  // For each position, the next one after it that the old index file names.
  int64_t* nextKnown = nullptr;
  if (known != nullptr) {
    nextKnown = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * static_cast<size_t>(count)));
  }
  if (choice == nullptr || best == nullptr || (known != nullptr && nextKnown == nullptr)) {
    std::free(choice);
    std::free(best);
    std::free(nextKnown);
    return nullptr;
  }
  if (nextKnown != nullptr) {
    int64_t following = count;
    for (int64_t i = count - 1; i >= 0; --i) {
      nextKnown[i] = following;
      if (known[i] != 0) following = i;
    }
  }
  for (int64_t q = size - 1; q >= dataStart; --q) {
    const int64_t i = q - dataStart;
    Reading skip = best[2 * (i + 1) + 1];
    ++skip.lost;
    bool inFormat = false;
    bool whole = false;
    int64_t next = 0;
    if (q + kSlotLengthSize <= size) {
      const int32_t length = LoadLe16(bytes + q);
      const int32_t payload = length < 0 ? -length : length;
      next = q + kSlotLengthSize + payload;
      inFormat = length != 0 && length != kRepairBadSlotLength && next <= size;
      whole = inFormat && length > 0 &&
              RepairPayloadIsWhole(table, bytes + q + kSlotLengthSize, payload);
    }
    if (inFormat) ++skip.passed;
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
      // A slot that would swallow one the old index file names is doubtful.
      const bool swallows = nextKnown != nullptr && nextKnown[i] < next - dataStart;
      if (swallows) {
        ++take.doubtful;
      } else if (whole) {
        if (afterDamage != 0 && known != nullptr && known[i] == 0) {
          ++take.doubtful;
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
  std::free(nextKnown);
  return choice;
}

// True when the slots from dataStart, each length in the format, end exactly
// at the end of the file: then the file's own slots are taken as they are.
bool RepairTilesItself(const uint8_t* bytes, int64_t size, int32_t dataStart) {
  int64_t q = dataStart;
  while (q < size) {
    if (q + kSlotLengthSize > size) return false;
    const int32_t length = LoadLe16(bytes + q);
    if (length == 0 || length == kRepairBadSlotLength) return false;
    q += kSlotLengthSize + (length < 0 ? -length : length);
  }
  return q == size;
}

// The choices of ChooseSlots for a file that tiles itself: its own slots.
uint8_t* RepairOwnSlots(const uint8_t* bytes, int64_t size, int32_t dataStart) {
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
