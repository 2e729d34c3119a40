// libFuzzer's mutation hooks for store pairs: a mutation changes the data
// file or the index file (now and then the flags or the split), keeping the
// pair's frame intact, and usually repairs the index file's header checksum
// so that the damage is read past the header; a cross-over takes the data
// file of one pair and the index file of another.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store_pair.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// One in this many mutations leaves the header checksum as it is.
constexpr unsigned kKeepChecksumOneIn = 8;
// One in this many mutations changes the frame (flags or split) instead.
constexpr unsigned kFrameOneIn = 32;

size_t Emit(const std::vector<uint8_t>& joined, uint8_t* out, size_t maxSize) {
  if (joined.size() > maxSize) return 0;
  std::memcpy(out, joined.data(), joined.size());
  return joined.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* bytes, size_t size, size_t maxSize,
                                          unsigned int seed) {
  if (size < kPairHeaderSize || maxSize <= kPairHeaderSize || seed % kFrameOneIn == 0) {
    return LLVMFuzzerMutate(bytes, size, maxSize);
  }
  const StorePair pair = SplitStorePair(bytes, size);
  std::vector<uint8_t> data(pair.data, pair.data + pair.dataSize);
  std::vector<uint8_t> index(pair.index, pair.index + pair.indexSize);
  const size_t room = maxSize - kPairHeaderSize;
  const bool mutateIndex = (seed >> 5) % 2 == 0;
  std::vector<uint8_t>& part = mutateIndex ? index : data;
  const size_t other = mutateIndex ? data.size() : index.size();
  if (part.empty() || other >= room) return LLVMFuzzerMutate(bytes, size, maxSize);
  const size_t partMax = room - other;
  const size_t partSize = part.size();
  part.resize(partMax > partSize + 1 ? partMax : partSize + 1);
  const size_t mutated = LLVMFuzzerMutate(part.data(), partSize, partMax);
  part.resize(mutated);
  if (mutateIndex && (seed >> 6) % kKeepChecksumOneIn != 0) {
    FixIndexHeaderChecksum(index.data(), index.size());
  }
  const uint8_t flags = static_cast<uint8_t>(pair.flags & (kPairNoDataFile | kPairNoIndexFile));
  return Emit(JoinStorePair(flags, data.data(), data.size(), index.data(), index.size()), bytes,
              maxSize);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* first, size_t firstSize,
                                            const uint8_t* second, size_t secondSize,
                                            uint8_t* out, size_t maxSize, unsigned int seed) {
  const StorePair a = SplitStorePair(first, firstSize);
  const StorePair b = SplitStorePair(second, secondSize);
  const StorePair& dataFrom = seed % 2 == 0 ? a : b;
  const StorePair& indexFrom = seed % 2 == 0 ? b : a;
  const uint8_t flags = static_cast<uint8_t>((dataFrom.flags & kPairNoDataFile) |
                                             (indexFrom.flags & kPairNoIndexFile));
  return Emit(JoinStorePair(flags, dataFrom.data, dataFrom.dataSize, indexFrom.index,
                            indexFrom.indexSize),
              out, maxSize);
}
