// Reading the store's schema (see store_schema.h).
#include "store_schema.h"

#include <cstring>

#include "engine/engine.h"

namespace {

// The engine's start as the library makes it: 16 pages of 512 bytes.
constexpr int32_t kCachePages = 16;
constexpr int32_t kCachePageSize = 512;
constexpr char kPathFieldName[] = "Path";

// True when the definition names the path field ("Path" with or without
// a type letter, in any letter case).
bool IsPathField(const char* spec) {
  const size_t length = std::strlen(kPathFieldName);
  for (size_t i = 0; i < length; ++i) {
    const char c = spec[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char want = static_cast<char>(kPathFieldName[i] | 0x20);
    if (lower != want) return false;
  }
  return spec[length] == '\0' || spec[length] == ',';
}

}  // namespace

std::string StorePathSpec(const std::string& base) {
  if (TblStarted() == 0 && TblInit(kCachePages, kCachePageSize) != 1) return std::string();
  // Shared and read-only: another user of the store is no obstacle, and
  // nothing is written.
  TableHandle* table = TblOpen(base.c_str(), 1, 1);
  if (table == nullptr) return std::string();
  std::string spec;
  char** names = TblFieldNames(table);
  for (int32_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
    if (IsPathField(names[i])) {
      spec = names[i];
      break;
    }
  }
  TblClose(table);
  return spec;
}

bool PathSpecIsExact(const std::string& spec) {
  const size_t comma = spec.find(',');
  return comma != std::string::npos && comma + 1 < spec.size() &&
         (spec[comma + 1] == 'C' || spec[comma + 1] == 'c');
}

const char* PathRuleWords(const std::string& spec) {
  return PathSpecIsExact(spec)
             ? "paths compare exactly (byte for byte: Photo.jpg and photo.jpg are two paths)"
             : "paths compare without regard to letter case (A-Z as a-z)";
}
