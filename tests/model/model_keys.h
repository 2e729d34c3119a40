// Keys and data for the randomised model tests, in the orders the tests ask
// for: random, ascending, descending, a few keys with many data values, and
// keys near the longest a file takes.
#ifndef QMSTORE_TESTS_MODEL_MODEL_KEYS_H
#define QMSTORE_TESTS_MODEL_MODEL_KEYS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model_store.h"

enum class KeyOrder { kRandom, kAscending, kDescending, kFewKeys, kLong };

const char* KeyOrderName(KeyOrder order);

class KeyGen {
 public:
  // Keys are 1 to maxLength bytes; capitals appear only with mixedCase
  // (the default order folds them, so they make equal keys of other bytes).
  KeyGen(KeyOrder order, int32_t maxLength, bool mixedCase, std::mt19937* rng);

  // The next entry in the generator's order; it may already be present.
  ModelEntry Next();
  // A random key of minLength..maxLength bytes from the generator's alphabet.
  std::string RandomKey(int32_t minLength, int32_t maxLength);
  int32_t RandomData();

 private:
  uint8_t RandomByte();
  std::string CounterKey(uint32_t counter);

  KeyOrder order_;
  int32_t maxLength_;
  bool mixedCase_;
  std::mt19937* rng_;
  uint32_t counter_;
  std::vector<std::string> fewKeys_;
};

#endif  // QMSTORE_TESTS_MODEL_MODEL_KEYS_H
