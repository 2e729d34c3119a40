// Repair: the evidence the old index file gives, kept as sorted lists so
// that the walk over the data file can ask of any position at once.
#include <algorithm>
#include <cstring>

#include "engine/repair_internal.h"

void RepairSortedList::Add(int64_t value) {
  if (lost) return;
  if (count == capacity) {
    const int32_t grown = capacity > 0 ? capacity * 2 : 256;
    void* more = std::realloc(items, sizeof(int64_t) * static_cast<size_t>(grown));
    if (more == nullptr) {
      lost = true;
      return;
    }
    items = static_cast<int64_t*>(more);
    capacity = grown;
  }
  items[count++] = value;
}

void RepairSortedList::Sort() {
  if (items == nullptr) return;
  std::sort(items, items + count);
  count = static_cast<int32_t>(std::unique(items, items + count) - items);
}

bool RepairSortedList::Contains(int64_t value) const {
  return items != nullptr && std::binary_search(items, items + count, value);
}

int32_t RepairSortedList::FirstAbove(int64_t value) const {
  if (items == nullptr) return 0;
  return static_cast<int32_t>(std::upper_bound(items, items + count, value) - items);
}

bool RepairEvidence::AnyFreeAt(int32_t position) const {
  const int32_t i = free.FirstAbove(int64_t{position} * kRepairFreeScale - 1);
  return i < free.count && free.items[i] / kRepairFreeScale == position;
}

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
