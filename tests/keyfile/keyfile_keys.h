// Keys as the keyed-file tests and their child programs handle them: strings
// of bytes handed to the Idx* calls, numbered keys, and the key a cursor
// stands on.
#ifndef QMSTORE_TESTS_KEYFILE_KEYFILE_KEYS_H
#define QMSTORE_TESTS_KEYFILE_KEYFILE_KEYS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "keyfile/keyfile.h"

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
inline int32_t Len(const std::string& s) { return static_cast<int32_t>(s.size()); }

// prefix followed by i in five digits, so numbered keys sort by number.
inline std::string RangeKey(const std::string& prefix, int32_t i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%05d", static_cast<int>(i));
  return prefix + buffer;
}

// The key the cursor stands on, read with IdxKeyLength and IdxReadKey;
// `none` when there is no entry or the key cannot be read.
inline std::string CurrentKey(IndexCursor* c, const char* none = "-") {
  int32_t length = 0;
  if (IdxKeyLength(c, &length) != 1 || length <= 0) return none;
  std::string key(static_cast<size_t>(length), '\0');
  if (IdxReadKey(c, reinterpret_cast<uint8_t*>(&key[0]), length) != 1) return none;
  return key;
}

#endif  // QMSTORE_TESTS_KEYFILE_KEYFILE_KEYS_H
