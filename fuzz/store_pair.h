// The fuzz input: one damaged notes store, its data file and its index file
// in one byte string.
//
//   byte 0      flags: kPairNoDataFile, kPairNoIndexFile (the file is absent)
//   bytes 1..4  length of the data file's bytes, little-endian (cut to what
//               follows)
//   then        the data file's bytes ("qm.db"), then the index file's
//               bytes ("qm.idx") up to the end
//
// Shorter inputs give two empty files.
#ifndef QMSTORE_FUZZ_STORE_PAIR_H
#define QMSTORE_FUZZ_STORE_PAIR_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kPairNoDataFile = 1;
constexpr uint8_t kPairNoIndexFile = 2;
constexpr size_t kPairHeaderSize = 5;

struct StorePair {
  uint8_t flags = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  const uint8_t* index = nullptr;
  size_t indexSize = 0;
};

inline StorePair SplitStorePair(const uint8_t* bytes, size_t size) {
  StorePair pair;
  if (size < kPairHeaderSize) return pair;
  pair.flags = bytes[0];
  size_t dataSize = static_cast<size_t>(bytes[1]) | static_cast<size_t>(bytes[2]) << 8 |
                    static_cast<size_t>(bytes[3]) << 16 | static_cast<size_t>(bytes[4]) << 24;
  const size_t rest = size - kPairHeaderSize;
  if (dataSize > rest) dataSize = rest;
  pair.data = bytes + kPairHeaderSize;
  pair.dataSize = dataSize;
  pair.index = pair.data + dataSize;
  pair.indexSize = rest - dataSize;
  return pair;
}

inline std::vector<uint8_t> JoinStorePair(uint8_t flags, const uint8_t* data, size_t dataSize,
                                          const uint8_t* index, size_t indexSize) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kPairHeaderSize + dataSize + indexSize);
  bytes.push_back(flags);
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(dataSize) >> shift));
  }
  bytes.insert(bytes.end(), data, data + dataSize);
  bytes.insert(bytes.end(), index, index + indexSize);
  return bytes;
}

// The index file's header checksum: the exclusive-or of the twelve 16-bit
// words before it, at offset 24. The mutator repairs it on most mutations so
// that damage deeper in the file is reached past the header check.
constexpr size_t kIndexHeaderChecksumOffset = 24;
constexpr size_t kIndexHeaderSize = 36;
constexpr size_t kIndexHeightOffset = 22;

inline void FixIndexHeaderChecksum(uint8_t* index, size_t indexSize) {
  if (indexSize < kIndexHeaderChecksumOffset + 2) return;
  uint16_t sum = 0;
  for (size_t offset = 0; offset < kIndexHeaderChecksumOffset; offset += 2) {
    sum ^= static_cast<uint16_t>(index[offset] | index[offset + 1] << 8);
  }
  index[kIndexHeaderChecksumOffset] = static_cast<uint8_t>(sum);
  index[kIndexHeaderChecksumOffset + 1] = static_cast<uint8_t>(sum >> 8);
}

#endif  // QMSTORE_FUZZ_STORE_PAIR_H
