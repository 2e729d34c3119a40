// Insertion: the first entry of an empty tree, the uniqueness checks (also
// against the neighbouring leaves), the key length limits, damaged trees met
// on the way down, failed page reads and writes, shared keys, and long runs
// of inserts in random, ascending and descending order checked by a full
// walk of the tree against a model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bt_insert_fixture.h"
#include "btree/bt_insert_steps.h"
#include "test_support/fault_ops.h"

namespace {

class BtInsertTest : public BtInsertFixture {
 protected:
  // Three leaves under one root whose separators lie below the first entry
  // of their leaf, so that equal keys can sit across a leaf boundary from
  // where a new entry goes:
  //   A = (b,1) (k,3) | sep (k,5) | B = (m,1) (p,2) | sep (r,5) | C = (r,7) (t,1)
  void BuildLooseSeparators() {
    const int32_t a = MakeLeaf({{"b", 1}, {"k", 3}}, 0, 2);
    const int32_t b = MakeLeaf({{"m", 1}, {"p", 2}}, 1, 3);
    const int32_t c = MakeLeaf({{"r", 7}, {"t", 1}}, 2, 0);
    const int32_t root = MakeInternal(a, {BtSep{"k", 5, b}, BtSep{"r", 5, c}}, 0, 0);
    ASSERT_EQ(root, 4);
    SetTree(root, 2, a, c, 6);
  }

  // Makes page n a free page (all zero: leftmostChild 0, end of the chain).
  void ZeroPage(int32_t n) {
    uint8_t* page = GetPage(n);
    ASSERT_NE(page, nullptr);
    std::memset(page, 0, static_cast<size_t>(PageSize()));
    PutPage(page, true);
  }
};

TEST_F(BtInsertTest, FirstInsertMakesPageOneTheRootLeaf) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(Insert("m", 5), kOk);
  EXPECT_EQ(Root(), 1);
  EXPECT_EQ(Height(), 1);
  EXPECT_EQ(Hdr32(kHdrFirstLeaf), 1);
  EXPECT_EQ(Hdr32(kHdrLastLeaf), 1);
  EXPECT_EQ(Highest(), 1);
  // Later entries go down the tree into the same leaf, in order.
  ASSERT_EQ(Insert("z", 9), kOk);
  ASSERT_EQ(Insert("a", 1), kOk);
  EXPECT_TRUE(ExpectTree({{"a", 1}, {"m", 5}, {"z", 9}}));
  EXPECT_EQ(Highest(), 1);
}

TEST_F(BtInsertTest, FirstInsertReusesAFreedPage) {
  ASSERT_NO_FATAL_FAILURE(Open());
  uint8_t* pages[2];
  for (int32_t n = 1; n <= 2; ++n) {
    int32_t got = 0;
    pages[n - 1] = BtAllocPage(cur, &got);
    ASSERT_NE(pages[n - 1], nullptr);
    ASSERT_EQ(got, n);
    BtInitLeaf(pages[n - 1], 0, 0, PageSize());
  }
  for (int32_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(BtFreePage(cur, n, pages[n - 1]), kOk);
    PutPage(pages[n - 1], true);
  }
  SetTree(0, 0, 0, 0, 0);
  ASSERT_EQ(Insert("k", 1), kOk);
  EXPECT_EQ(Root(), 2);  // the most recently freed page
  EXPECT_EQ(Hdr32(kHdrFreeHead), 1);
  EXPECT_EQ(Highest(), 2);
  EXPECT_EQ(LeafEntries(), (std::vector<BtKv>{{"k", 1}}));
}

TEST_F(BtInsertTest, RefusesPresentEntriesAndDuplicateKeys) {
  struct Case {
    const char* what;
    const char* key;
    int32_t data;
    int16_t allowDuplicates;
    uint32_t code;  // 0: the insertion succeeds
  };
  const Case cases[] = {
      {"entry present", "k", 3, 0, kErrEntryPresent},
      {"entry present, duplicates allowed", "k", 3, 1, kErrEntryPresent},
      {"equal key before it in the leaf", "b", 2, 0, kErrDuplicateKey},
      {"equal key after it in the leaf", "b", 0, 0, kErrDuplicateKey},
      {"equal key by the compare function", "B", 0, 0, kErrDuplicateKey},
      {"equal key last in the previous leaf", "k", 7, 0, kErrDuplicateKey},
      {"equal key first in the next leaf", "r", 3, 0, kErrDuplicateKey},
      {"previous leaf, duplicates allowed", "k", 7, 1, 0},
      {"next leaf, duplicates allowed", "r", 3, 1, 0},
      {"same leaf, duplicates allowed", "b", 2, 1, 0},
      {"new key", "n", 1, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(BuildLooseSeparators());
    std::vector<BtKv> before = LeafEntries();
    const int32_t highest = Highest();
    const int32_t r = Insert(tc.key, tc.data, tc.allowDuplicates);
    EXPECT_EQ(PinnedFrames(), 0);
    EXPECT_EQ(Highest(), highest);
    if (tc.code != 0) {
      EXPECT_EQ(r, kFail);
      EXPECT_EQ(idxErrorCode, tc.code);
      EXPECT_EQ(idxErrorClass, kClsBtInsert);
      EXPECT_EQ(LeafEntries(), before);
    } else {
      EXPECT_EQ(r, kOk) << "code " << idxErrorCode;
      before.emplace_back(tc.key, tc.data);
      std::sort(before.begin(), before.end(), BtEntryLess());
      EXPECT_EQ(LeafEntries(), before);
    }
  }
}

TEST_F(BtInsertTest, KeyLengthLimits) {
  struct Case {
    int32_t filePageSize;
    int32_t cachePageSize;
  };
  const Case cases[] = {{512, 512}, {256, 512}, {92, 512}, {92, 92}};
  for (const Case& tc : cases) {
    SCOPED_TRACE("file pages " + std::to_string(tc.filePageSize) + ", cache pages " +
                 std::to_string(tc.cachePageSize));
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(tc.filePageSize, tc.cachePageSize, 16));
    // The tree's own limit follows the file's pages.
    const int32_t limit = tc.filePageSize - kKeyLengthReserve;
    const std::string tooLong(static_cast<size_t>(limit + 1), 'q');
    EXPECT_EQ(Insert(tooLong, 1), kFail);
    EXPECT_EQ(idxErrorCode, kErrKeyTooLong);
    EXPECT_EQ(idxErrorClass, kClsBtInsert);
    EXPECT_EQ(Highest(), 0) << "nothing may be allocated for a refused key";

    const std::string longest(static_cast<size_t>(limit), 'm');
    const std::string smaller(static_cast<size_t>(limit), 'c');
    ASSERT_EQ(Insert(longest, 1), kOk);
    EXPECT_EQ(Insert(tooLong, 2), kFail);
    EXPECT_EQ(idxErrorCode, kErrKeyTooLong);
    // Two of the longest keys need two leaves and a separator above them.
    ASSERT_EQ(Insert(smaller, 2), kOk) << "code " << idxErrorCode;
    EXPECT_EQ(Height(), 2);
    EXPECT_TRUE(ExpectTree({{smaller, 2}, {longest, 1}}));
  }
}

TEST_F(BtInsertTest, DamagedTreesAreReportedNotWalked) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* key;
  };
  const std::vector<BtKv> left = Run("a", 0, 3);
  const std::vector<BtKv> right = Run("c", 0, 3);
  const Case cases[] = {
      {"the root is a free page",
       [&] {
         MakeLeaf(left, 0, 0);
         SetTree(1, 1, 1, 1, 3);
         ZeroPage(1);
       },
       "b"},
      {"a child met on the way down is a free page",
       [&] {
         BuildTree({left, right}, 2);
         ZeroPage(leafPages[1]);
       },
       "d"},
      {"an internal root with a height of 1",
       [&] {
         const int32_t root = BuildTree({left, right}, 2);
         SetTree(root, 1, leafPages[0], leafPages[1], 6);
       },
       "b"},
      // The descent goes one level per recorded level of height, so a
      // height above the limit is refused before any page below the root.
      {"a sound tree whose height is just above the limit",
       [&] {
         const int32_t root = BuildTree({left, right}, 2);
         SetTree(root, kMaxTreeHeight + 1, leafPages[0], leafPages[1], 6);
       },
       "b"},
      {"a sound tree whose height is the largest the header holds",
       [&] {
         const int32_t root = BuildTree({left, right}, 2);
         SetTree(root, 0x7FFF, leafPages[0], leafPages[1], 6);
       },
       "d"},
      {"internal pages that lead back up, deeper than the height",
       [&] {
         // Pages 1 and 2 name each other as leftmost child.
         int32_t n = 0;
         for (int32_t k = 0; k < 2; ++k) PutPage(BtAllocPage(cur, &n), true);
         WriteInternal(1, 2, {}, 0, 0);
         WriteInternal(2, 1, {}, 0, 0);
         SetTree(1, 5, 0, 0, 0);
       },
       "b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    tc.damage();
    EXPECT_EQ(Insert(tc.key, 1), kFail);
    EXPECT_EQ(idxErrorCode, kErrDamaged);
    EXPECT_EQ(idxErrorClass, kClsBtInsert);
    EXPECT_EQ(PinnedFrames(), 0);
  }
}

TEST_F(BtInsertTest, EqualKeysShareTheirBytes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string key(100, 'k');
  std::vector<BtKv> expected;
  for (int32_t d = 0; d < 45; ++d) {
    ASSERT_EQ(Insert(key, d, 1), kOk);
    expected.emplace_back(key, d);
  }
  // 45 entries of a 100-byte key in one 512-byte page.
  EXPECT_EQ(Highest(), 1);
  EXPECT_EQ(UsedBytes(1), kPageHeaderSize + 45 * kLeafSlotSize + 100);
  EXPECT_TRUE(ExpectTree(expected));
}

// Every failed read or write on the way, at whatever step it happens, fails
// the insertion with the page code and leaves no page pinned; once nothing
// fails any more the insertion completes and the tree is whole.
TEST_F(BtInsertTest, FailedPageTransfersReleaseEveryPage) {
  struct Case {
    const char* what;
    OpsSlot slot;
    uint32_t code;
  };
  const Case cases[] = {{"reads", OpsSlot::readBlock, kErrRead},
                        {"writes", OpsSlot::writeBlock, kErrWrite}};
  // A tree of height 3 whose next insertion splits leaves and internal pages.
  const std::vector<BtKv> base = Run("k", 0, 120);
  const BtKv extra{"k0055x", 1};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    bool completed = false;
    for (int32_t n = 1; n <= 400 && !completed; ++n) {
      SCOPED_TRACE("failing call " + std::to_string(n));
      TearDown();
      // Enough frames that no dirty page is written before its time.
      ASSERT_NO_FATAL_FAILURE(Open(92, 92, 64));
      ASSERT_NO_FATAL_FAILURE(InsertAll(base));
      ASSERT_EQ(Height(), 3);
      // Start from a cold cache so that the insertion reads its pages.
      ASSERT_EQ(CacheWriteBack(file->cacheFile), 1);
      ASSERT_EQ(CacheDropFile(file->cacheFile), 1);
      int32_t r;
      {
        FaultOpsGuard faults;
        FailNthCall(tc.slot, n);
        r = Insert(extra.first, extra.second);
      }
      EXPECT_EQ(PinnedFrames(), 0);
      if (r == kOk) {
        completed = true;
        std::vector<BtKv> expected = base;
        expected.push_back(extra);
        std::sort(expected.begin(), expected.end(), BtEntryLess());
        EXPECT_TRUE(ExpectTree(expected));
      } else {
        EXPECT_EQ(idxErrorCode, tc.code);
      }
    }
    EXPECT_TRUE(completed);
  }
}

// Long runs against a model: after each insertion its result is checked
// (22 and 23 where the model says so), and every few hundred insertions and
// at the end the whole tree is walked.
TEST_F(BtInsertTest, LongRunsMatchAModel) {
  enum class Order { random, ascending, descending };
  struct Case {
    int32_t pageSize;
    int32_t frames;
    int16_t allowDuplicates;
    Order order;
    uint32_t seed;
  };
  const Case cases[] = {
      {92, 64, 1, Order::random, 1},      {92, 64, 0, Order::random, 2},
      {512, 64, 1, Order::random, 3},     {512, 64, 0, Order::random, 4},
      {92, 6, 1, Order::random, 5},       {512, 6, 0, Order::random, 6},
      {92, 64, 1, Order::ascending, 7},   {512, 64, 0, Order::ascending, 8},
      {92, 64, 1, Order::descending, 9},  {512, 64, 0, Order::descending, 10},
  };
  constexpr int32_t kInserts = 2500;
  constexpr int32_t kWalkEvery = 500;
  for (const Case& tc : cases) {
    SCOPED_TRACE("page size " + std::to_string(tc.pageSize) + ", frames " +
                 std::to_string(tc.frames) + ", duplicates " +
                 std::to_string(tc.allowDuplicates) + ", order " +
                 std::to_string(static_cast<int>(tc.order)) + ", seed " + std::to_string(tc.seed));
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(tc.pageSize, tc.pageSize, tc.frames));
    std::mt19937 rng(tc.seed);
    const int32_t maxKey = tc.pageSize - kKeyLengthReserve;
    // Short keys over a small alphabet repeat often; some are long and a
    // few reach the limit.
    auto randomKey = [&]() {
      const uint32_t kind = rng() % 100;
      int32_t length;
      if (kind < 50) {
        length = 1 + static_cast<int32_t>(rng() % 3);
      } else if (kind < 90) {
        length = 1 + static_cast<int32_t>(rng() % 20);
      } else if (kind < 95) {
        length = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(maxKey / 4));
      } else if (kind < 99) {
        length = maxKey / 4 + static_cast<int32_t>(rng() % static_cast<uint32_t>(maxKey / 4));
      } else {
        length = maxKey - static_cast<int32_t>(rng() % 4);
      }
      std::string key(static_cast<size_t>(length), 'a');
      for (char& ch : key) ch = static_cast<char>('a' + rng() % 4);
      return key;
    };
    std::vector<BtKv> ops;
    for (int32_t k = 0; k < kInserts; ++k) {
      ops.emplace_back(randomKey(), static_cast<int32_t>(rng() % 64) - 32);
    }
    if (tc.order == Order::ascending) std::sort(ops.begin(), ops.end(), BtEntryLess());
    if (tc.order == Order::descending) {
      std::sort(ops.begin(), ops.end(), BtEntryLess());
      std::reverse(ops.begin(), ops.end());
    }

    BtModel model;
    for (size_t k = 0; k < ops.size(); ++k) {
      const BtKv& kv = ops[k];
      uint32_t expectedCode = 0;
      if (model.count(kv) != 0) {
        expectedCode = kErrEntryPresent;
      } else if (tc.allowDuplicates == 0) {
        auto it = model.lower_bound(BtKv(kv.first, INT32_MIN));
        if (it != model.end() && it->first == kv.first) expectedCode = kErrDuplicateKey;
      }
      const int32_t r = Insert(kv.first, kv.second, tc.allowDuplicates);
      if (expectedCode == 0) {
        ASSERT_EQ(r, kOk) << "insert " << k << " (" << kv.first << ", " << kv.second
                          << "): class " << idxErrorClass << ", code " << idxErrorCode;
        model.insert(kv);
      } else {
        ASSERT_EQ(r, kFail) << "insert " << k;
        ASSERT_EQ(idxErrorCode, expectedCode) << "insert " << k;
      }
      ASSERT_EQ(PinnedFrames(), 0) << "insert " << k;
      if ((k + 1) % kWalkEvery == 0) {
        ASSERT_TRUE(ExpectModel(model)) << "after insert " << k;
      }
    }
    ASSERT_TRUE(ExpectModel(model));
    EXPECT_GE(Height(), 3);
  }
}

}  // namespace
