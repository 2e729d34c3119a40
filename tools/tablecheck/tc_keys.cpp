// The table's key order and key building, written from the key rules on their
// own so that the checker does not judge the engine by the engine's code.
#include <cstdio>
#include <cstring>

#include "tablecheck/tc_internal.h"

const TcTable* tcCompareTable = nullptr;

namespace {

uint8_t Fold(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b; }

int32_t Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Text up to its zero byte (or the end of the key), folded or not; *width is
// the bytes the part takes in A (text and zero byte).
int32_t CompareText(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb, bool fold,
                    int32_t* width) {
  for (int32_t i = 0;; ++i) {
    uint8_t ca = i < la ? a[i] : 0;
    uint8_t cb = i < lb ? b[i] : 0;
    if (fold) {
      ca = Fold(ca);
      cb = Fold(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) {
      *width = i + 1;
      return 0;
    }
  }
}

// Bytes in order, unsigned; a part cut short by the end of a key sorts first.
int32_t CompareBytes(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb, int32_t width) {
  const int32_t na = la < width ? la : width;
  const int32_t nb = lb < width ? lb : width;
  const int32_t common = na < nb ? na : nb;
  const int32_t c = common > 0 ? std::memcmp(a, b, static_cast<size_t>(common)) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return Sign(na - nb);
}

// Two stored numbers of type T (native byte order) in order.
template <typename T>
int32_t CompareAs(const uint8_t* a, const uint8_t* b) {
  T x, y;
  std::memcpy(&x, a, sizeof(T));
  std::memcpy(&y, b, sizeof(T));
  return x < y ? -1 : (x > y ? 1 : 0);
}

// One fixed-width number part; falls back to bytes when either key is short.
int32_t CompareNumber(uint8_t type, const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb,
                      int32_t width) {
  if (la < width || lb < width) return CompareBytes(a, la, b, lb, width);
  switch (type) {
    case kFieldInt16:
      return CompareAs<int16_t>(a, b);
    case kFieldUInt16:
      return CompareAs<uint16_t>(a, b);
    case kFieldInt32:
      return CompareAs<int32_t>(a, b);
    case kFieldFloat:
      return CompareAs<float>(a, b);
    case kFieldDouble:
      return CompareAs<double>(a, b);
    default:
      return CompareBytes(a, la, b, lb, width);
  }
}

int32_t FieldPartWidth(const TcField& f) {
  switch (f.type) {
    case kFieldInt16: case kFieldUInt16: return 2;
    case kFieldInt32: case kFieldFloat: return 4;
    case kFieldDouble: return 8;
    default: return f.blobLength;
  }
}

int32_t CompareIndexKeys(const TcTable& t, const TcIndex& index, const uint8_t* a, int32_t la,
                         const uint8_t* b, int32_t lb) {
  for (size_t k = 0; k < index.fields.size(); ++k) {
    const TcField& f = t.fields[static_cast<size_t>(index.fields[k])];
    int32_t width = 0;
    int32_t c = 0;
    if (f.type == kFieldText || f.type == kFieldTextCase) {
      c = CompareText(a, la, b, lb, f.type == kFieldText, &width);
    } else {
      width = FieldPartWidth(f);
      c = CompareNumber(f.type, a, la, b, lb, width);
    }
    if (c != 0) return c;
    if (k + 1 == index.fields.size()) return 0;
    const int32_t stepA = width < la ? width : la;
    const int32_t stepB = width < lb ? width : lb;
    a += stepA;
    la -= stepA;
    b += stepB;
    lb -= stepB;
    if (la <= 0) return lb <= 0 ? 0 : -1;
    if (lb <= 0) return 1;
  }
  return 0;
}

}  // namespace

int32_t TcCompareNames(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = Fold(static_cast<uint8_t>(a[i]));
    const uint8_t y = Fold(static_cast<uint8_t>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

int32_t TcCompareKeys(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
  if (la <= 0 || lb <= 0) return Sign(static_cast<int64_t>(la) - lb);
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  // A key of its first byte alone sorts before every other key of that byte.
  if (la == 1) return lb == 1 ? 0 : -1;
  if (lb == 1) return 1;
  const uint8_t first = a[0];
  ++a;
  ++b;
  --la;
  --lb;
  int32_t width = 0;
  if (first == kTcDefinitionNumber) return CompareText(a, la, b, lb, true, &width);
  if (first == kTcPositionEntry) return CompareBytes(a, la, b, lb, kTcPositionKeyLength - 1);
  if (first == kTcSizeEntry) return CompareBytes(a, la, b, lb, kTcSizeKeyLength - 1);
  const TcIndex* index = tcCompareTable != nullptr ? tcCompareTable->byNumber[first] : nullptr;
  if (index == nullptr) {
    // A number without a definition: the remaining bytes, unsigned.
    const int32_t common = la < lb ? la : lb;
    const int32_t c = std::memcmp(a, b, static_cast<size_t>(common));
    if (c != 0) return c < 0 ? -1 : 1;
    return Sign(static_cast<int64_t>(la) - lb);
  }
  return CompareIndexKeys(*tcCompareTable, *index, a, la, b, lb);
}

std::string TcBuildKey(const TcTable& t, const TcIndex& index, const TcRecord& record) {
  std::string key(1, static_cast<char>(index.number));
  for (size_t k = 0; k < index.fields.size(); ++k) {
    const size_t field = static_cast<size_t>(index.fields[k]);
    const TcField& f = t.fields[field];
    const char* value = reinterpret_cast<const char*>(record.values[field]);
    if (f.type == kFieldText || f.type == kFieldTextCase) {
      const size_t length = std::strlen(value);  // the record's zero byte was found
      const TcPart& p = index.parts[k];
      if (p.length > 0) {
        const size_t start = static_cast<size_t>(p.start);
        if (start < length) {
          const size_t rest = length - start;
          key.append(value + start, rest < static_cast<size_t>(p.length) ? rest : static_cast<size_t>(p.length));
        }
      } else {
        key.append(value, length);
      }
      key.push_back('\0');
    } else {
      key.append(value, static_cast<size_t>(FieldPartWidth(f)));
    }
  }
  return key;
}

std::string TcShowKey(const std::string& key) {
  std::string out = "\"";
  const size_t n = key.size() < kTcShownKeyBytes ? key.size() : kTcShownKeyBytes;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(key[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (n < key.size()) out += "...";
  return out + "\"";
}
