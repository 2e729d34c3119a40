// The results every layer's routines return, from the storage layer up to the
// table class: one set of values, so that a result passes upward unchanged.
#ifndef QMSTORE_STORAGE_RESULTS_H
#define QMSTORE_STORAGE_RESULTS_H

#include <cstdint>

constexpr int32_t kOk = 1;
constexpr int32_t kFail = -1;
constexpr int32_t kFound = 2;
constexpr int32_t kNotFound = 3;        // positioned on the next greater entry
constexpr int32_t kBeforeFirst = -2;
constexpr int32_t kAfterLast = -3;
constexpr int32_t kLockConflict = -4;

#endif  // QMSTORE_STORAGE_RESULTS_H
