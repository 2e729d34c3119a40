// Field and index names: the case-folding comparison, the quicksort and the
// first-of-equals binary search over name lists, the index-name list of the
// open table, the field-name maps and the lookup of a field by name.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "table/db_names.h"
#include "table/db_table.h"

namespace {

inline int32_t FoldName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

}  // namespace

int32_t DbCompareNames(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    const int32_t x = FoldName(*p);
    const int32_t y = FoldName(*q);
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

void DbSortNames(char** list, int32_t n) {
  while (n > 1) {
    // The pivot is held by value, so swaps that move its slot need no care.
    const char* pivot = list[n / 2];
    int32_t i = 0;
    int32_t j = n - 1;
    while (i <= j) {
      while (DbCompareNames(list[i], pivot) < 0) ++i;
      while (DbCompareNames(pivot, list[j]) < 0) --j;
      if (i <= j) {
        if (i != j) std::swap(list[i], list[j]);
        ++i;
        --j;
      }
    }
    // The ranges [0, j] and [i, n): recurse into the smaller one and go on with
    // the larger, so the depth stays logarithmic whatever the input.
    const int32_t leftCount = j + 1;
    const int32_t rightCount = n - i;
    if (leftCount < rightCount) {
      DbSortNames(list, leftCount);
      list += i;
      n = rightCount;
    } else {
      DbSortNames(list + i, rightCount);
      n = leftCount;
    }
  }
}

int32_t DbFindFirstName(const char* name, char* const* list, int32_t n) {
  if (name == nullptr || list == nullptr || n <= 0) return -1;
  int32_t low = 0;
  int32_t high = n - 1;
  int32_t middle = high / 2;
  for (;;) {
    const int32_t order = DbCompareNames(name, list[middle]);
    if (order == 0) {
      while (middle > 0 && DbCompareNames(name, list[middle - 1]) == 0) --middle;
      return middle;
    }
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
    if (high < low) return -1;
    middle = low + (high - low) / 2;
  }
}

int32_t DbTable::LoadIndexNames() {
  char** names = TblIndexNames(table);
  if (names == nullptr) {
    RecordEngineError();
    return kFail;
  }
  // The engine reuses its array at its next call: copy the pointers at once.
  int32_t count = 0;
  while (names[count] != nullptr) ++count;
  char** list = static_cast<char**>(std::malloc(sizeof(char*) * (static_cast<size_t>(count) + 1)));
  if (list == nullptr) {
    // The previous list and the selection made from it stay usable.
    SetError(kDbErrNoMemory);
    return kFail;
  }
  std::memcpy(list, names, sizeof(char*) * (static_cast<size_t>(count) + 1));
  DbSortNames(list, count);

  std::free(indexNames);
  indexNames = list;
  indexCount = count;
  // Positions in the old list mean nothing in the new one.
  indexPosition = -1;
  return kOk;
}

int32_t DbTable::BuildNameMaps() {
  const size_t count = static_cast<size_t>(fieldCount);
  size_t textBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    textBytes += (fieldSpecs[i] != nullptr ? std::strlen(fieldSpecs[i]) : 0) + 1;
  }
  // The field-name list, sortedNames, then the copies of the field definitions.
  const size_t listBytes = sizeof(char*) * (count + 1);
  void* block = std::malloc(2 * listBytes + textBytes);
  if (block == nullptr) {
    SetError(kDbErrNoMemory);
    return kFail;
  }
  char** names = static_cast<char**>(block);
  char** sorted = names + count + 1;
  char* text = reinterpret_cast<char*>(sorted + count + 1);
  for (size_t i = 0; i < count; ++i) {
    const char* spec = fieldSpecs[i] != nullptr ? fieldSpecs[i] : "";
    const size_t length = std::strlen(spec);
    std::memcpy(text, spec, length + 1);
    // The type suffix is not part of the name a caller looks up.
    char* comma = std::strrchr(text, ',');
    if (comma != nullptr) *comma = '\0';
    names[i] = text;
    sorted[i] = text;
    text += length + 1;
  }
  names[count] = nullptr;
  sorted[count] = nullptr;
  DbSortNames(sorted, fieldCount);

  int32_t* map = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * std::max<size_t>(count, 1)));
  if (map == nullptr) {
    std::free(block);
    SetError(kDbErrNoMemory);
    return kFail;
  }
  // Which copy a sorted entry is, not what it says: the copies lie in field
  // order in the block, so the field-name list is ordered by address.
  for (size_t pos = 0; pos < count; ++pos) {
    char** found = std::lower_bound(names, names + count, sorted[pos], std::less<char*>());
    map[pos] = static_cast<int32_t>(found - names);
  }
  nameBlock = block;
  sortedNames = sorted;
  sortedToField = map;
  return kOk;
}

int32_t DbTable::FieldIndex(const char* name) {
  if (!CheckOpen()) return kFail;
  if (name == nullptr) {
    SetError(kDbErrMissingArgument);
    return kFail;
  }
  if (nameBlock == nullptr && BuildNameMaps() != kOk) return kFail;
  const int32_t position = DbFindFirstName(name, sortedNames, fieldCount);
  if (position < 0) {
    SetError(kDbErrNoField);
    return kFail;
  }
  return sortedToField[position];
}
