// Key generation for the model tests.
#include "model_keys.h"

#include <climits>

namespace {
constexpr int32_t kCounterDigits = 8;  // hexadecimal digits of an ordered key
constexpr int32_t kFewKeysCount = 6;
}  // namespace

// The final return answers for a value outside the enumerators.
const char* KeyOrderName(KeyOrder order) {
  switch (order) {
    case KeyOrder::kRandom: return "random";
    case KeyOrder::kAscending: return "ascending";
    case KeyOrder::kDescending: return "descending";
    case KeyOrder::kFewKeys: return "few keys";
    case KeyOrder::kLong: return "long keys";
  }
  return "?";
}

// Draws from the shared generator while it is being built, so even the fixed keys depend on the
// seed. The descending counter starts at the top of its range to have room to fall.
KeyGen::KeyGen(KeyOrder order, int32_t maxLength, bool mixedCase, std::mt19937* rng)
    : order_(order), maxLength_(maxLength), mixedCase_(mixedCase), rng_(rng),
      counter_(order == KeyOrder::kDescending ? 0xFFFFFFFFu : 0u) {
  // Few keys of very different lengths, some sharing a prefix, the longest
  // the file takes among them.
  const int32_t lengths[kFewKeysCount] = {1, 2, 5, 12, maxLength / 2, maxLength};
  for (int32_t length : lengths) fewKeys_.push_back(RandomKey(length, length));
  // Gives the two-byte key the same first byte as the one-byte key, so that one is a prefix of the
  // other.
  fewKeys_[1][0] = fewKeys_[0][0];
}

// Three bytes in five come from "abc", which makes shared prefixes common; the rest can be any
// value, zero included. Without mixed case, capitals are lowered; with it, about a quarter of the
// small letters are raised.
uint8_t KeyGen::RandomByte() {
  uint8_t b;
  if ((*rng_)() % 5 < 3) {
    b = static_cast<uint8_t>("abc"[(*rng_)() % 3]);
  } else {
    b = static_cast<uint8_t>((*rng_)());
  }
  if (!mixedCase_ && b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + ('a' - 'A'));
  if (mixedCase_ && (*rng_)() % 4 == 0 && b >= 'a' && b <= 'z') {
    b = static_cast<uint8_t>(b - ('a' - 'A'));
  }
  return b;
}

// Both bounds are inclusive. If they cross after clamping, the minimum wins, so the modulus below
// is at least 1.
std::string KeyGen::RandomKey(int32_t minLength, int32_t maxLength) {
  if (minLength < 1) minLength = 1;
  if (maxLength > maxLength_) maxLength = maxLength_;
  if (maxLength < minLength) maxLength = minLength;
  const int32_t length =
      minLength + static_cast<int32_t>((*rng_)() % static_cast<uint32_t>(maxLength - minLength + 1));
  std::string key(static_cast<size_t>(length), '\0');
  for (char& ch : key) ch = static_cast<char>(RandomByte());
  return key;
}

// One draw in twenty lies within 3 of INT32_MIN and one within 3 of INT32_MAX, to test ordering at
// the limits. The others run from -1000 to 1000.
int32_t KeyGen::RandomData() {
  const uint32_t pick = (*rng_)() % 20;
  const int32_t small = static_cast<int32_t>((*rng_)() % 4);
  if (pick == 0) return INT32_MIN + small;
  if (pick == 1) return INT32_MAX - small;
  return static_cast<int32_t>((*rng_)() % 2001) - 1000;
}

// Eight hexadecimal digits (no capitals, so byte order and the folded order
// agree), then a random tail: counters order the keys whatever the tail.
std::string KeyGen::CounterKey(uint32_t counter) {
  static const char kDigits[] = "0123456789abcdef";
  std::string key(kCounterDigits, '0');
  // Fills from the right, lowest four bits first: 0x1f becomes "0000001f". The leading zeros make
  // byte order equal to numeric order.
  for (int32_t i = kCounterDigits - 1; i >= 0; --i) {
    key[static_cast<size_t>(i)] = kDigits[counter & 0xF];
    counter >>= 4;
  }
  // Never below the digit count, so the modulus for the long tail stays at least 1. One key in
  // four draws a tail of up to the full remaining length, the others 0 to 3 bytes.
  const int32_t longest = maxLength_ < kCounterDigits ? kCounterDigits : maxLength_;
  const int32_t tail = static_cast<int32_t>((*rng_)() % 4 == 0
                                                ? (*rng_)() % (longest - kCounterDigits + 1)
                                                : (*rng_)() % 4);
  for (int32_t i = 0; i < tail && static_cast<int32_t>(key.size()) < maxLength_; ++i) {
    key += static_cast<char>(RandomByte());
  }
  return key;
}

ModelEntry KeyGen::Next() {
  ModelEntry e;
  e.data = RandomData();
  switch (order_) {
    case KeyOrder::kRandom: {
      const uint32_t pick = (*rng_)() % 20;
      if (pick < 14) {
        e.key = RandomKey(1, 12);
      } else if (pick < 19) {
        e.key = RandomKey(1, maxLength_);
      } else {
        e.key = RandomKey(maxLength_, maxLength_);
      }
      break;
    }
    case KeyOrder::kAscending:
      // Steps of 1 to 3 leave gaps between neighbouring keys.
      counter_ += 1 + (*rng_)() % 3;
      e.key = CounterKey(counter_);
      break;
    case KeyOrder::kDescending:
      counter_ -= 1 + (*rng_)() % 3;
      e.key = CounterKey(counter_);
      break;
    case KeyOrder::kFewKeys:
      e.key = fewKeys_[(*rng_)() % fewKeys_.size()];
      // Replaces the data drawn above with -2000 to 2000. Six keys then give up to 24006 different
      // entries, so single keys gather long runs of duplicates.
      e.data = static_cast<int32_t>((*rng_)() % 4001) - 2000;
      break;
    case KeyOrder::kLong: {
      // Long common prefixes from a two-letter alphabet, so that keys differ late.
      const int32_t length = maxLength_ - static_cast<int32_t>((*rng_)() % 9);
      e.key.assign(static_cast<size_t>(length < 1 ? 1 : length), 'a');
      for (char& ch : e.key) ch = (*rng_)() % 8 == 0 ? 'b' : 'a';
      break;
    }
  }
  return e;
}
