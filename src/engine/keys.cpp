// Keys of a table's index file: the order the engine hands to the index file
// manager for every cursor (definitions, index keys by field type, free-space
// entries), building a key from record or key values, and the name
// comparison every lookup by name uses.
//
// The comparison never reads past either key: a key cut short (a partial
// search key, or a damaged entry) compares as if it ended at its last byte.
#include <cstring>

#include "engine/engine_internal.h"

namespace {

// Free-space keys: the numbers that follow the first byte.
constexpr int32_t kPositionNumberBytes = kPositionKeyLength - 1;
constexpr int32_t kSizeNumberBytes = kSizeKeyLength - 1;

// Widths of the fixed-size field types.
constexpr int32_t kWidth16 = 2;
constexpr int32_t kWidth32 = 4;
constexpr int32_t kWidth64 = 8;

inline uint8_t FoldCase(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

inline int32_t Sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Bytes a[0..la) against b[0..lb), unsigned, the shorter first when one is
// the start of the other.
int32_t CompareBytes(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
  const int32_t n = la < lb ? la : lb;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return Sign(la - lb);
}

// Texts up to their first zero byte (or the end of the bytes there are).
// *width is set to the length of A's text + 1, bounded by A's bytes.
int32_t CompareText(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb, bool fold,
                    int32_t* width) {
  int32_t i = 0;
  int32_t result = 0;
  for (;; ++i) {
    const uint8_t ca = i < la ? (fold ? FoldCase(a[i]) : a[i]) : 0;
    const uint8_t cb = i < lb ? (fold ? FoldCase(b[i]) : b[i]) : 0;
    if (ca != cb) {
      result = ca < cb ? -1 : 1;
      break;
    }
    if (ca == 0) break;
  }
  if (width != nullptr) {
    const void* end = la > 0 ? std::memchr(a, 0, static_cast<size_t>(la)) : nullptr;
    *width = end != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - a) + 1 : la;
  }
  return result;
}

template <typename T>
T LoadNative(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
int32_t CompareValues(T x, T y) {
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;
}

// The index of the current table with this number, through the cache.
// Null when the current table is not open or has no such index.
TableIndex* IndexForNumber(int32_t number) {
  TableHandle* table = tblCurrentTable;
  if (table == nullptr) return nullptr;
  if (tblCompareCache.table == table && tblCompareCache.number == number &&
      tblCompareCache.index != nullptr) {
    return tblCompareCache.index;
  }
  // A current table that has been closed is not followed.
  if (ListContains(&tblOpenTables, table) == 0) return nullptr;
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (index->number == number) {
      tblCompareCache = CompareCache{table, number, index};
      return index;
    }
  }
  return nullptr;
}

bool IsTextType(uint8_t type) { return type == kFieldText || type == kFieldTextCase; }

// One key field's parts of A and B (both non-empty): the sign of their order,
// and in *width how far both keys step on when they are equal.
int32_t CompareField(const TableHandle* table, int32_t field, const uint8_t* a, int32_t la,
                     const uint8_t* b, int32_t lb, int32_t* width) {
  const uint8_t type = table->fieldTypes[field];
  if (IsTextType(type)) return CompareText(a, la, b, lb, type == kFieldText, width);
  const int32_t w = FixedWidth(table, field);
  *width = w;
  // A part cut short by the end of a key is compared by its bytes.
  if (la < w || lb < w) return CompareBytes(a, la < w ? la : w, b, lb < w ? lb : w);
  switch (type) {
    case kFieldInt16:
      return CompareValues(LoadNative<int16_t>(a), LoadNative<int16_t>(b));
    case kFieldUInt16:
      return CompareValues(LoadNative<uint16_t>(a), LoadNative<uint16_t>(b));
    case kFieldInt32:
      return CompareValues(LoadNative<int32_t>(a), LoadNative<int32_t>(b));
    case kFieldFloat:
      return CompareValues(LoadNative<float>(a), LoadNative<float>(b));
    case kFieldDouble:
      return CompareValues(LoadNative<double>(a), LoadNative<double>(b));
    default:
      return CompareBytes(a, w, b, w);
  }
}

// Index keys of a known index: field by field after the number byte.
int32_t CompareIndexKeys(const TableIndex* index, const uint8_t* a, int32_t la, const uint8_t* b,
                         int32_t lb) {
  const TableHandle* table = index->table;
  int32_t at = 0;
  int32_t bt = 0;
  for (int32_t k = 0; k < index->fieldCount; ++k) {
    const int32_t field = index->fields[k];
    if (table == nullptr || field < 0 || field >= table->fieldCount) {
      return CompareBytes(a + at, la - at, b + bt, lb - bt);
    }
    int32_t width = 0;
    const int32_t r = CompareField(table, field, a + at, la - at, b + bt, lb - bt, &width);
    if (r != 0) return r;
    if (k == index->fieldCount - 1) return 0;
    at += width;
    bt += width;
    const bool aLeft = at < la;
    const bool bLeft = bt < lb;
    if (!aLeft) return bLeft ? -1 : 0;
    if (!bLeft) return 1;
  }
  // An index without key fields: whatever follows the number decides.
  return CompareBytes(a + at, la - at, b + bt, lb - bt);
}

// Appends `count` bytes, or fails with 11 when they do not fit.
bool Append(uint8_t* buffer, int32_t room, int32_t* length, const void* bytes, int32_t count) {
  if (count < 0 || *length + count > room) return false;
  if (count > 0) std::memcpy(buffer + *length, bytes, static_cast<size_t>(count));
  *length += count;
  return true;
}

// Appends key field k's part of `value`.
bool AppendPart(const TableIndex* index, int32_t k, const void* value, uint8_t* buffer,
                int32_t room, int32_t* length) {
  const TableHandle* table = index->table;
  const int32_t field = index->fields[k];
  if (!IsTextType(table->fieldTypes[field])) {
    return Append(buffer, room, length, value, FixedWidth(table, field));
  }
  const char* text = static_cast<const char*>(value);
  int32_t textLength = static_cast<int32_t>(std::strlen(text));
  const IndexPart* part = index->parts != nullptr ? &index->parts[k] : nullptr;
  if (part != nullptr && part->length > 0) {
    if (part->start >= textLength) {
      textLength = 0;
    } else {
      text += part->start;
      textLength -= part->start;
      if (textLength > part->length) textLength = part->length;
    }
  }
  const uint8_t zero = 0;
  return Append(buffer, room, length, text, textLength) && Append(buffer, room, length, &zero, 1);
}

// The key: the number byte, then one part per key field, the value of key
// field k taken from values[fieldOf(k)]; a null value ends a partial key.
template <typename FieldOf>
int32_t BuildFrom(TableIndex* index, const void* const* values, uint8_t* buffer, int32_t room,
                  FieldOf fieldOf) {
  int32_t length = 0;
  const uint8_t number = static_cast<uint8_t>(index->number);
  if (!Append(buffer, room, &length, &number, 1)) return TblFail(kTblErrTooLong);
  if (values == nullptr) return length;
  for (int32_t k = 0; k < index->fieldCount; ++k) {
    const void* value = values[fieldOf(k)];
    if (value == nullptr) break;
    if (!AppendPart(index, k, value, buffer, room, &length)) return TblFail(kTblErrTooLong);
  }
  if (buffer == tblScratch) tblScratchKeyLength = length;
  return length;
}

}  // namespace

int32_t CompareKeys(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB, int32_t lengthB) {
  if (lengthA < 0) lengthA = 0;
  if (lengthB < 0) lengthB = 0;
  if (lengthA == 0 || lengthB == 0) return Sign(lengthA - lengthB);
  if (keyA[0] != keyB[0]) return keyA[0] < keyB[0] ? -1 : 1;
  if (lengthA == 1) return lengthB == 1 ? 0 : -1;
  if (lengthB == 1) return 1;

  const uint8_t first = keyA[0];
  const uint8_t* a = keyA + 1;
  const uint8_t* b = keyB + 1;
  const int32_t la = lengthA - 1;
  const int32_t lb = lengthB - 1;
  if (first == kDefinitionNumber) return CompareText(a, la, b, lb, true, nullptr);
  if (first == kPositionEntry || first == kSizeEntry) {
    const int32_t n = first == kPositionEntry ? kPositionNumberBytes : kSizeNumberBytes;
    return CompareBytes(a, la < n ? la : n, b, lb < n ? lb : n);
  }
  const TableIndex* index = IndexForNumber(first);
  // A number that names no index of the current table: the bytes decide.
  if (index == nullptr) return CompareBytes(a, la, b, lb);
  return CompareIndexKeys(index, a, la, b, lb);
}

int32_t BuildKey(TableIndex* index, const void* const* values, uint8_t* buffer, int32_t room) {
  return BuildFrom(index, values, buffer, room, [index](int32_t k) { return index->fields[k]; });
}

int32_t BuildSeekKey(TableIndex* index, const void* const* keyValues, uint8_t* buffer,
                     int32_t room) {
  return BuildFrom(index, keyValues, buffer, room, [](int32_t k) { return k; });
}

int32_t TblKeyRoom() {
  // The index file manager refuses keys longer than its page size less its
  // reserve without saying why; such keys are refused here with 11.
  const int32_t limit = IdxPageSize() - kKeyLengthReserve;
  return limit < tblScratchSize ? limit : tblScratchSize;
}

int32_t CompareNames(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (;; ++x, ++y) {
    const uint8_t cx = FoldCase(*x);
    const uint8_t cy = FoldCase(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

void SetCurrentTable(TableHandle* table) {
  if (tblCurrentTable != table) ClearCompareCache();
  tblCurrentTable = table;
}

void ClearCompareCache() { tblCompareCache = CompareCache{nullptr, 0, nullptr}; }
