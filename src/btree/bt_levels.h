// Level results of insertion and deletion: what one level's step reports to
// the level above.
#ifndef QMSTORE_BTREE_BT_LEVELS_H
#define QMSTORE_BTREE_BT_LEVELS_H

#include <cstdint>

constexpr int32_t kLevelDone = 1;
constexpr int32_t kLevelSplit = 3;
constexpr int32_t kLevelFreed = 4;
constexpr int32_t kLevelShifted = 5;
constexpr int32_t kLevelShiftedPlaced = 6;

#endif  // QMSTORE_BTREE_BT_LEVELS_H
