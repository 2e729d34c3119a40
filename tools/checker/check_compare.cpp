// The tree's default key order, kept here on its own so that the checker does
// not depend on the code it judges.
#include "checker/checker.h"

namespace {
uint8_t FoldCapital(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b; }
}  // namespace

int32_t CheckDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b,
                            int32_t lengthB) {
  if (lengthA <= 0) return lengthB <= 0 ? 0 : -1;
  if (lengthB <= 0) return 1;
  const int32_t common = lengthA < lengthB ? lengthA : lengthB;
  for (int32_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    const uint8_t fa = FoldCapital(a[i]);
    const uint8_t fb = FoldCapital(b[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}
