/*
 * Inserts random keys into a B-tree and into a model side by side, and requires each insert to
 * return the result and error code the model predicts. The seed alone picks the page size, frame
 * count, duplicate mode, key mix and input order, so a failing seed repeats exactly.
 */
#include <random>
#include <climits>
#include <algorithm>
#include "bt_insert_fixture.h"
namespace {
class Stress : public BtInsertFixture {};
TEST_F(Stress, Many) {
  int seeds = getenv("SEEDS") ? atoi(getenv("SEEDS")) : 40;
  for (int seed = 100; seed < 100 + seeds; ++seed) {
    int pageSize = (seed % 3 == 0) ? 92 : (seed % 3 == 1 ? 128 : 512);
    int frames = (seed % 4 == 0) ? 6 : 32;
    int16_t dup = seed % 2;
    SCOPED_TRACE("seed " + std::to_string(seed) + " page " + std::to_string(pageSize));
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(pageSize, pageSize, frames));
    std::mt19937 rng(seed);
    const int maxKey = pageSize - 28;
    int longPct = seed % 5 == 0 ? 30 : 5;
    BtModel model;
    int ops = 4000;
    std::vector<BtKv> list;
    for (int k = 0; k < ops; ++k) {
      int len;
      uint32_t kind = rng() % 100;
      // With longPct 30, kinds 0-49 give 1-3 letters, 50-69 up to 20, and 70-99 up to maxKey,
      // which is 64 on a 92-byte page.
      if (kind < 50) len = 1 + rng() % 3; else if (kind < 100 - longPct) len = 1 + rng() % 20; else len = 1 + rng() % maxKey;
      std::string key(len, 'a');
      int alpha = 2 + seed % 5;
      for (char& ch : key) ch = 'a' + rng() % alpha;
      list.emplace_back(key, (int)(rng() % 64) - 32);
    }
    if (seed % 7 == 1) std::sort(list.begin(), list.end(), BtEntryLess());
    if (seed % 7 == 2) { std::sort(list.begin(), list.end(), BtEntryLess()); std::reverse(list.begin(), list.end()); }
    for (int k = 0; k < ops; ++k) {
      auto& kv = list[k];
      uint32_t code = 0;
      // The exact pair is tested first because it is refused in both modes; a shared key alone is
      // refused only when dup is 0.
      if (model.count(kv)) code = kErrEntryPresent;
      else if (!dup) { auto it = model.lower_bound(BtKv(kv.first, INT32_MIN)); if (it != model.end() && it->first == kv.first) code = kErrDuplicateKey; }
      int r = Insert(kv.first, kv.second, dup);
      if (code == 0) { ASSERT_EQ(r, 1) << k << " code " << idxErrorCode; model.insert(kv); }
      else { ASSERT_EQ(r, -1); ASSERT_EQ(idxErrorCode, code); }
      if (k % 100 == 99) ASSERT_TRUE(ExpectModel(model)) << k;
    }
    ASSERT_TRUE(ExpectModel(model));
  }
}
}
