// Deletion: removal from leaves, freeing of emptied pages, merges around the
// underflow threshold, root collapse, the free chain, cursor fix-up, damaged
// trees and failed reads, and long random deletion runs checked by a full
// walk of the tree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bt_fixture.h"
#include "btree/bt_page_access.h"
#include "btree/btree.h"
#include "test_support/fault_ops.h"

namespace {

// Model order of entries: the default key comparison, then data.
struct EntryLess {
  bool operator()(const BtKv& a, const BtKv& b) const {
    const int32_t r = BtDefaultCompare(reinterpret_cast<const uint8_t*>(a.first.data()),
                                       static_cast<int32_t>(a.first.size()),
                                       reinterpret_cast<const uint8_t*>(b.first.data()),
                                       static_cast<int32_t>(b.first.size()));
    if (r != 0) return r < 0;
    return a.second < b.second;
  }
};
using Model = std::set<BtKv, EntryLess>;

}  // namespace

class BtDeleteTest : public BtFixture {
 protected:
  // Deletes (key, data) and, as the index file manager's commit would,
  // makes every position stale.
  int32_t Delete(const std::string& key, int32_t data) {
    const IndexEntry e = Entry(key, data);
    const int32_t r = BtDelete(cur, &e);
    BumpChangeCount();
    return r;
  }

  int32_t PinnedFrames() const {
    int32_t pinned = 0;
    for (CachePage* f = cache->firstFrame; f != nullptr; f = f->next) {
      if (f->pinCount != 0) ++pinned;
    }
    return pinned;
  }

  // The free chain from the header's head, each page checked to be a free
  // page with bytes 16 to the end zero. Bounded by the highest page.
  std::vector<int32_t> FreeChain() {
    std::vector<int32_t> chain;
    int32_t n = Hdr32(kHdrFreeHead);
    const int32_t highest = Hdr32(kHdrHighestPage);
    while (n != 0 && static_cast<int32_t>(chain.size()) <= highest) {
      chain.push_back(n);
      if (n < 1 || n > highest) {
        ADD_FAILURE() << "free chain leaves the file at " << n;
        break;
      }
      uint8_t* p = GetPage(n);
      EXPECT_EQ(PgLeftmostChild(p), kFreeMarker) << "page " << n << " on the free chain";
      EXPECT_EQ(PgSlotCount(p), 0) << "free page " << n;
      bool zero = true;
      for (int32_t i = kPageHeaderSize; i < PageSize(); ++i) zero = zero && p[i] == 0;
      EXPECT_TRUE(zero) << "free page " << n << " not zeroed";
      const int32_t next = PgPrevPage(p);
      PutPage(p, false);
      n = next;
    }
    EXPECT_LE(static_cast<int32_t>(chain.size()), highest) << "free chain loops";
    return chain;
  }

  // Walks the whole tree from the root and checks every structural rule the
  // deletion must keep: page kinds by level, the recorded height, page
  // layout, separators bounding their subtrees, both-way level chains, the
  // header's first and last leaf, the entries against the model, and every
  // page from 1 to the highest either in the tree or on the free chain, once.
  void CheckTree(const Model& model) {
    SCOPED_TRACE("tree check");
    EXPECT_EQ(PinnedFrames(), 0);
    const int32_t root = Hdr32(kHdrRoot);
    const int32_t height = Hdr16(kHdrHeight);
    const int32_t highest = Hdr32(kHdrHighestPage);
    std::vector<int32_t> seen(static_cast<size_t>(highest) + 1, 0);
    std::vector<BtKv> entries;
    if (root == 0) {
      EXPECT_EQ(height, 0);
      EXPECT_EQ(Hdr32(kHdrFirstLeaf), 0);
      EXPECT_EQ(Hdr32(kHdrLastLeaf), 0);
    } else {
      ASSERT_GE(height, 1);
      levels_.assign(static_cast<size_t>(height), {});
      Walk(root, height, nullptr, nullptr, &seen, &entries);
      for (int32_t level = 0; level < height; ++level) {
        const std::vector<int32_t>& pages = levels_[static_cast<size_t>(level)];
        for (size_t i = 0; i < pages.size(); ++i) {
          uint8_t* p = GetPage(pages[i]);
          EXPECT_EQ(PgPrevPage(p), i == 0 ? 0 : pages[i - 1]) << "prev of page " << pages[i];
          EXPECT_EQ(PgNextPage(p), i + 1 == pages.size() ? 0 : pages[i + 1])
              << "next of page " << pages[i];
          PutPage(p, false);
        }
      }
      if (!levels_.empty() && !levels_[0].empty()) {
        EXPECT_EQ(Hdr32(kHdrFirstLeaf), levels_[0].front());
        EXPECT_EQ(Hdr32(kHdrLastLeaf), levels_[0].back());
      }
      EXPECT_EQ(LeafEntries(), entries);
      EXPECT_EQ(LeafEntriesBackward(), entries);
    }
    EXPECT_EQ(entries, std::vector<BtKv>(model.begin(), model.end()));
    for (int32_t n : FreeChain()) {
      if (n >= 1 && n <= highest) ++seen[static_cast<size_t>(n)];
    }
    for (int32_t n = 1; n <= highest; ++n) {
      EXPECT_EQ(seen[static_cast<size_t>(n)], 1) << "page " << n << " in tree or free chain";
    }
  }

  // Entries are (key, data); a bound is the separator that limits a subtree.
  int32_t CompareKv(const BtKv& a, const BtKv& b) {
    return BtCompareEntry(cur, reinterpret_cast<const uint8_t*>(a.first.data()),
                          static_cast<int32_t>(a.first.size()), a.second,
                          reinterpret_cast<const uint8_t*>(b.first.data()),
                          static_cast<int32_t>(b.first.size()), b.second);
  }

  // An entry or separator of page n lies within [low, high).
  void ExpectWithin(const BtKv& e, const BtKv* low, const BtKv* high, int32_t n) {
    if (low != nullptr) {
      EXPECT_GE(CompareKv(e, *low), 0) << "(" << e.first << ", " << e.second
                                       << ") below its bound in page " << n;
    }
    if (high != nullptr) {
      EXPECT_LT(CompareKv(e, *high), 0) << "(" << e.first << ", " << e.second
                                        << ") above its bound in page " << n;
    }
  }

  void Walk(int32_t n, int32_t level, const BtKv* low, const BtKv* high, std::vector<int32_t>* seen,
            std::vector<BtKv>* entries) {
    if (n < 1 || n >= static_cast<int32_t>(seen->size())) {
      ADD_FAILURE() << "link to page " << n << " outside the file";
      return;
    }
    if (++(*seen)[static_cast<size_t>(n)] > 1) {
      ADD_FAILURE() << "page " << n << " reached twice";
      return;
    }
    levels_[static_cast<size_t>(level - 1)].push_back(n);
    EXPECT_TRUE(ExpectPageLayoutAt(n));
    uint8_t* p = GetPage(n);
    const int32_t leftmost = PgLeftmostChild(p);
    const int32_t slots = PgSlotCount(p);
    std::vector<BtKv> own;
    std::vector<int32_t> children;
    for (int32_t i = 0; i < slots; ++i) {
      own.emplace_back(std::string(reinterpret_cast<const char*>(SlotKey(p, i)),
                                   static_cast<size_t>(SlotKeyLength(p, i))),
                       SlotData(p, i));
      if (leftmost != kLeafMarker) children.push_back(SlotChild(p, i));
    }
    PutPage(p, false);
    for (size_t i = 1; i < own.size(); ++i) {
      EXPECT_LT(CompareKv(own[i - 1], own[i]), 0) << "order in page " << n;
    }
    if (level == 1) {
      ASSERT_EQ(leftmost, kLeafMarker) << "page " << n << " at leaf level";
      EXPECT_GE(slots, 1) << "empty leaf " << n;
      for (const BtKv& e : own) {
        ExpectWithin(e, low, high, n);
        entries->push_back(e);
      }
      return;
    }
    ASSERT_GT(leftmost, 0) << "page " << n << " above leaf level is not internal";
    EXPECT_GE(slots, 0) << "internal page " << n << " without a child";
    if (n == Hdr32(kHdrRoot)) {
      EXPECT_GE(slots, 1) << "root with a single child";
    }
    for (const BtKv& e : own) ExpectWithin(e, low, high, n);
    Walk(leftmost, level - 1, low, own.empty() ? high : &own[0], seen, entries);
    for (size_t i = 0; i < children.size(); ++i) {
      Walk(children[i], level - 1, &own[i], i + 1 < own.size() ? &own[i + 1] : high, seen,
           entries);
    }
  }

  // Leaves under one root: the root's separators are the first entries of
  // the leaves after the first. Returns the root.
  int32_t TwoLevel(const std::vector<std::vector<BtKv>>& leaves) {
    return BuildTree(leaves, static_cast<int32_t>(leaves.size()));
  }

  static Model ModelOf(const std::vector<std::vector<BtKv>>& leaves) {
    Model m;
    for (const auto& leaf : leaves) m.insert(leaf.begin(), leaf.end());
    return m;
  }

  std::vector<std::vector<int32_t>> levels_;
};

// ---------------------------------------------------------------------------
// Removing entries, emptying leaves, the empty tree
// ---------------------------------------------------------------------------

TEST_F(BtDeleteTest, OnlyEntryLeavesEmptyTreeAndFreedRootIsReused) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const int32_t leaf = MakeLeaf({{"only", 7}}, 0, 0);
  SetTree(leaf, 1, leaf, leaf, 1);

  ASSERT_EQ(Delete("only", 7), kOk);
  EXPECT_EQ(Hdr32(kHdrRoot), 0);
  EXPECT_EQ(Hdr32(kHdrFirstLeaf), 0);
  EXPECT_EQ(Hdr32(kHdrLastLeaf), 0);
  EXPECT_EQ(Hdr16(kHdrHeight), 0);
  EXPECT_EQ(FreeChain(), std::vector<int32_t>{leaf});
  CheckTree({});

  // The next insertion takes the freed page as its root; the file does not grow.
  const int32_t highest = Hdr32(kHdrHighestPage);
  const std::string key = "again";
  const IndexEntry e = Entry(key, 3);
  ASSERT_EQ(BtInsertFirst(cur, &e), kOk);
  EXPECT_EQ(Hdr32(kHdrRoot), leaf);
  EXPECT_EQ(Hdr32(kHdrHighestPage), highest);
  EXPECT_EQ(Hdr32(kHdrFreeHead), 0);
  CheckTree({{"again", 3}});
}

TEST_F(BtDeleteTest, MissingEntryFailsWithNothingChanged) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<std::vector<BtKv>> leaves = {
      {{"apple", 1}, {"apple", 3}, {"berry", 2}}, {{"melon", 4}, {"peach", 5}}};
  TwoLevel(leaves);
  const Model model = ModelOf(leaves);
  const std::vector<uint8_t> before = FileBytes();
  const std::vector<uint8_t> header(file->header, file->header + kHeaderSize);

  struct Case {
    const char* what;
    std::string key;
    int32_t data;
  };
  const Case cases[] = {
      {"key absent between entries", "cherry", 1},
      {"key present with other data", "apple", 2},
      {"key before every entry", "aaa", 0},
      {"key after every entry", "zebra", 9},
      {"last entry of a leaf with other data", "berry", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    idxErrorClass = 0;
    idxErrorCode = 0;
    EXPECT_EQ(Delete(c.key, c.data), kFail);
    EXPECT_EQ(idxErrorCode, kErrNotFound);
    EXPECT_EQ(idxErrorClass, kClsBtDeleteLeaf);
    EXPECT_EQ(std::vector<uint8_t>(file->header, file->header + kHeaderSize), header);
    EXPECT_EQ(PinnedFrames(), 0);
  }
  EXPECT_EQ(FileBytes(), before);
  CheckTree(model);
}

TEST_F(BtDeleteTest, DeleteFromEmptyTreeIsNotFound) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(Delete("a", 1), kFail);
  EXPECT_EQ(idxErrorCode, kErrNotFound);
  EXPECT_EQ(Hdr32(kHdrHighestPage), 0);
}

// A leaf that loses its last entry is freed, its neighbours are linked to
// each other, its parent drops the reference, and the header's first or last
// leaf follows when it was at an end.
TEST_F(BtDeleteTest, EmptiedLeafIsFreedAndUnlinked) {
  const std::string big(400, 'x');
  for (int32_t single = 0; single < 3; ++single) {
    SCOPED_TRACE("single-entry leaf at position " + std::to_string(single));
    ASSERT_NO_FATAL_FAILURE(Open());
    // Full leaves (far above the threshold) around the single-entry one.
    std::vector<std::vector<BtKv>> leaves;
    for (char k = 'a'; k <= 'c'; ++k) {
      const std::string key(1, k);
      leaves.push_back({{key, 1}, {key + big, 2}});
    }
    leaves[static_cast<size_t>(single)] = {{std::string(1, static_cast<char>('a' + single)), 9}};
    TwoLevel(leaves);
    const std::vector<int32_t> pages = leafPages;
    Model model = ModelOf(leaves);
    const BtKv victim = leaves[static_cast<size_t>(single)][0];

    ASSERT_EQ(Delete(victim.first, victim.second), kOk);
    model.erase(victim);
    EXPECT_EQ(Hdr16(kHdrHeight), 2);
    EXPECT_EQ(Hdr32(kHdrFreeHead), pages[static_cast<size_t>(single)]);
    CheckTree(model);
    TearDown();
  }
}

// A parent whose only child is freed is freed in turn, and a root left with
// one child collapses onto it.
TEST_F(BtDeleteTest, ParentLosingItsOnlyChildIsFreedAndRootCollapses) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string big(400, 'x');
  const int32_t a = MakeLeaf({{"a" + big, 1}}, 0, 0);
  const int32_t b = MakeLeaf({{"b" + big, 2}}, a, 0);
  const int32_t c = MakeLeaf({{"c", 3}}, b, 0);
  WriteLeaf(a, {{"a" + big, 1}}, 0, b);
  WriteLeaf(b, {{"b" + big, 2}}, a, c);
  const int32_t i1 = MakeInternal(a, {BtSep{"b" + big, 2, b}}, 0, 0);
  const int32_t i2 = MakeInternal(c, {}, i1, 0);
  WriteInternal(i1, a, {BtSep{"b" + big, 2, b}}, 0, i2);
  const int32_t root = MakeInternal(i1, {BtSep{"c", 3, i2}}, 0, 0);
  SetTree(root, 3, a, c, 3);
  Model model = {{"a" + big, 1}, {"b" + big, 2}, {"c", 3}};
  CheckTree(model);

  ASSERT_EQ(Delete("c", 3), kOk);
  model.erase({"c", 3});
  EXPECT_EQ(Hdr32(kHdrRoot), i1);
  EXPECT_EQ(Hdr16(kHdrHeight), 2);
  EXPECT_EQ(Hdr32(kHdrLastLeaf), b);
  EXPECT_EQ(FreeChain(), (std::vector<int32_t>{root, i2, c}));
  CheckTree(model);
}

// ---------------------------------------------------------------------------
// Merging around the threshold
// ---------------------------------------------------------------------------

// Two leaves under a root; one entry of the victim leaf goes and the pair's
// merged size is set to `merged` exactly by padding one key.
struct ThresholdCase {
  const char* what;
  int32_t pageSize;
  bool victimIsLeft;    // the leftmost child shrinks and takes its right sibling
  int32_t sharedKey;    // length of a key ending the left leaf and starting the right one
  int32_t merged;       // merged size of the two leaves after the removal
  bool expectMerge;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.what; }

class BtDeleteThresholdTest : public BtDeleteTest,
                              public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(BtDeleteThresholdTest, MergesOnlyBelowThreshold) {
  const ThresholdCase& tc = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(tc.pageSize, 512, 64));
  const int32_t threshold = BtUnderflowThreshold(tc.pageSize);
  ASSERT_EQ(tc.expectMerge, tc.merged < threshold) << "case table";

  // Build with a pad of length 1, then lengthen the pad to hit the size.
  auto build = [&](int32_t pad) {
    const std::string p(static_cast<size_t>(pad), 'p');
    std::vector<std::vector<BtKv>> leaves(2);
    BtKv victim;
    if (tc.sharedKey > 0) {
      const std::string s(static_cast<size_t>(tc.sharedKey), 'm');
      leaves[0] = {{"a", 1}, {s, 5}};
      leaves[1] = {{s, 6}, {s + p, 7}, {s + "z", 99}};
      victim = {s + "z", 99};
    } else if (tc.victimIsLeft) {
      leaves[0] = {{"a" + p, 1}, {"az", 99}};
      leaves[1] = {{"b", 2}};
      victim = {"az", 99};
    } else {
      leaves[0] = {{"a", 1}};
      leaves[1] = {{"b" + p, 2}, {"bz", 99}};
      victim = {"bz", 99};
    }
    return std::make_pair(leaves, victim);
  };
  auto mergedOf = [&](const std::vector<std::vector<BtKv>>& leaves, const BtKv& victim) {
    std::vector<BtKv> all;
    for (const auto& leaf : leaves) {
      for (const BtKv& e : leaf) {
        if (e != victim) all.push_back(e);
      }
    }
    return LeafBytes(all);
  };
  auto [probe, probeVictim] = build(1);
  const int32_t pad = 1 + tc.merged - mergedOf(probe, probeVictim);
  ASSERT_GE(pad, 1);
  auto [leaves, victim] = build(pad);
  ASSERT_EQ(mergedOf(leaves, victim), tc.merged);

  const int32_t root = TwoLevel(leaves);
  const int32_t left = leafPages[0];
  const int32_t right = leafPages[1];
  Model model = ModelOf(leaves);
  ASSERT_EQ(Delete(victim.first, victim.second), kOk);
  model.erase(victim);

  if (tc.expectMerge) {
    EXPECT_EQ(Hdr32(kHdrRoot), left);
    EXPECT_EQ(Hdr16(kHdrHeight), 1);
    EXPECT_EQ(FreeChain(), (std::vector<int32_t>{root, right}));
    uint8_t* page = GetPage(left);
    EXPECT_EQ(BtUsedBytes(cur, page), tc.merged) << "merged page uses what was estimated";
    PutPage(page, false);
  } else {
    EXPECT_EQ(Hdr32(kHdrRoot), root);
    EXPECT_EQ(Hdr16(kHdrHeight), 2);
    EXPECT_EQ(Hdr32(kHdrFreeHead), 0);
  }
  CheckTree(model);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BtDeleteThresholdTest,
    ::testing::Values(
        ThresholdCase{"right_one_under", 512, false, 0, 371, true},
        ThresholdCase{"right_at", 512, false, 0, 372, false},
        ThresholdCase{"right_one_over", 512, false, 0, 373, false},
        ThresholdCase{"leftmost_one_under", 512, true, 0, 371, true},
        ThresholdCase{"leftmost_at", 512, true, 0, 372, false},
        ThresholdCase{"shared_one_under", 512, false, 40, 371, true},
        ThresholdCase{"shared_at", 512, false, 40, 372, false},
        ThresholdCase{"small_one_under", 92, false, 0, 56, true},
        ThresholdCase{"small_at", 92, false, 0, 57, false},
        ThresholdCase{"small_leftmost_one_under", 92, true, 0, 56, true}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.what; });

// Three leaves; the middle one shrinks. Whether it merges left, and then
// whether the grown left page also takes the right one.
TEST_F(BtDeleteTest, MergeWithLeftDecidesWhetherRightIsTried) {
  struct Case {
    const char* what;
    int32_t leftPad, rightPad;
    int32_t leavesAfter;
  };
  const Case cases[] = {
      // Left and middle too big together: not merged, and the right sibling
      // (which would fit) is not tried.
      {"left refuses", 350, 1, 3},
      // Left takes the middle; the grown page is too big for the right one.
      {"left takes middle only", 1, 350, 2},
      // Left takes the middle, then the right one as well; the root collapses.
      {"left takes both", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<std::vector<BtKv>> leaves = {
        {{"a" + std::string(static_cast<size_t>(c.leftPad), 'p'), 1}},
        {{"b", 2}, {"b" + std::string(200, 'q'), 3}},
        {{"c" + std::string(static_cast<size_t>(c.rightPad), 'p'), 4}}};
    TwoLevel(leaves);
    Model model = ModelOf(leaves);
    ASSERT_EQ(Delete("b" + std::string(200, 'q'), 3), kOk);
    model.erase({"b" + std::string(200, 'q'), 3});
    EXPECT_EQ(Hdr16(kHdrHeight), c.leavesAfter == 1 ? 1 : 2);
    int32_t leafCount = 0;
    for (int32_t n = Hdr32(kHdrFirstLeaf); n != 0 && leafCount < 10; ++leafCount) {
      uint8_t* p = GetPage(n);
      n = PgNextPage(p);
      PutPage(p, false);
    }
    EXPECT_EQ(leafCount, c.leavesAfter);
    CheckTree(model);
    TearDown();
  }
}

// The merged-size estimate matches, byte for byte, what the move of all
// slots produces, for leaves and internal pages with every way keys can be
// shared across the seam.
TEST_F(BtDeleteTest, MergedSizeMatchesMergedPage) {
  const std::string k(20, 'k');
  const std::string m(20, 'm');
  int32_t la = 0, lb = 0, lc = 0, ld = 0;
  struct Case {
    const char* what;
    bool internal;
    std::string leftLast, rightFirst, firstUnderRight;  // keys (x for internal pages)
    int32_t rightRun;  // leaves: how many slots of the right page share its first key
  };
  const Case cases[] = {
      {"leaves, nothing shared", false, k, m, "", 1},
      {"leaves, seam shared", false, k, k, "", 1},
      {"leaves, seam shared by a run", false, k, k, "", 3},
      {"internal, nothing shared", true, "b", "z", k, 0},
      {"internal, separator shares left's last", true, k, "z", k, 0},
      {"internal, right's first shares separator", true, "b", k, k, 0},
      {"internal, all three share", true, k, k, k, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t left = 0;
    int32_t right = 0;
    std::vector<BtKv> expectLeft;
    if (!c.internal) {
      std::vector<BtKv> l = {{"a", 1}, {c.leftLast, 2}};
      std::vector<BtKv> r;
      for (int32_t i = 0; i < c.rightRun; ++i) r.push_back({c.rightFirst, 10 + i});
      r.push_back({"z", 50});
      left = MakeLeaf(l, 0, 0);
      right = MakeLeaf(r, left, 0);
      WriteLeaf(left, l, 0, right);
      expectLeft = l;
      expectLeft.insert(expectLeft.end(), r.begin(), r.end());
    } else {
      // Leaves under the two internal pages, then the pages themselves.
      la = MakeLeaf({{"a", 1}}, 0, 0);
      lb = MakeLeaf({{c.leftLast, 2}}, la, 0);
      lc = MakeLeaf({{c.firstUnderRight, 3}}, lb, 0);
      ld = MakeLeaf({{c.rightFirst, 4}}, lc, 0);
      WriteLeaf(la, {{"a", 1}}, 0, lb);
      WriteLeaf(lb, {{c.leftLast, 2}}, la, lc);
      WriteLeaf(lc, {{c.firstUnderRight, 3}}, lb, ld);
      left = MakeInternal(la, {BtSep{c.leftLast, 2, lb}}, 0, 0);
      right = MakeInternal(lc, {BtSep{c.rightFirst, 4, ld}}, left, 0);
      WriteInternal(left, la, {BtSep{c.leftLast, 2, lb}}, 0, right);
      const int32_t root = MakeInternal(left, {BtSep{c.firstUnderRight, 3, right}}, 0, 0);
      SetTree(root, 3, la, ld, 4);
      expectLeft = {{c.leftLast, 2}, {c.firstUnderRight, 3}, {c.rightFirst, 4}};
    }
    if (!c.internal) SetTree(0, 1, left, right, 0);
    const int32_t estimate = BtMergedSize(cur, left, right);
    ASSERT_GT(estimate, 0);
    ASSERT_EQ(BtMergeIntoLeft(cur, right), kOk);
    EXPECT_EQ(PinnedFrames(), 0);
    EXPECT_TRUE(ExpectPageLayoutAt(left));
    EXPECT_EQ(PageEntries(left), expectLeft);
    uint8_t* p = GetPage(left);
    EXPECT_EQ(BtUsedBytes(cur, p), estimate);
    EXPECT_EQ(PgNextPage(p), 0);
    if (c.internal) {
      // Right's leftmost child came over with its separator, then its slots.
      EXPECT_EQ(PgLeftmostChild(p), la);
      EXPECT_EQ(SlotChild(p, 0), lb);
      EXPECT_EQ(SlotChild(p, 1), lc);
      EXPECT_EQ(SlotChild(p, 2), ld);
    }
    PutPage(p, false);
    EXPECT_EQ(FreeChain(), std::vector<int32_t>{right});
    TearDown();
  }
}

// A leaf merge under an internal page that is left with a single child makes
// that page take its right sibling, and the root collapses onto the result.
TEST_F(BtDeleteTest, InternalPagesMergeAfterLeafMerge) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 512, 64));
  const std::vector<std::vector<BtKv>> leafSets = {
      {{"a", 1}, {"b", 2}}, {{"c", 3}, {"d", 4}}, {{"e", 5}}, {{"f", 6}}};
  const int32_t root = BuildTree(leafSets, 2);
  ASSERT_EQ(Hdr16(kHdrHeight), 3);
  Model model = ModelOf(leafSets);
  CheckTree(model);
  uint8_t* r = GetPage(root);
  const int32_t i1 = PgLeftmostChild(r);
  const int32_t i2 = SlotChild(r, 0);
  PutPage(r, false);

  ASSERT_EQ(Delete("d", 4), kOk);
  model.erase({"d", 4});
  EXPECT_EQ(Hdr32(kHdrRoot), i1);
  EXPECT_EQ(Hdr16(kHdrHeight), 2);
  EXPECT_EQ(PageEntries(i1), (std::vector<BtKv>{{"e", 5}, {"f", 6}}));
  EXPECT_EQ(FreeChain(), (std::vector<int32_t>{root, i2, leafPages[1]}));
  CheckTree(model);
}

// ---------------------------------------------------------------------------
// Cursor fix-up
// ---------------------------------------------------------------------------

class BtFixCursorsTest : public BtDeleteTest {
 protected:
  void SetUpTree() {
    ASSERT_NO_FATAL_FAILURE(Open());
    TwoLevel({{{"a", 1}, {"b", 2}, {"b", 8}, {"c", 3}}, {{"d", 4}, {"e", 5}}});
  }
  void On(BtCursor* k, IndexPosition* p, const std::string& key, int32_t data) {
    ASSERT_EQ(BtSearch(k, reinterpret_cast<const uint8_t*>(key.data()),
                       static_cast<int32_t>(key.size()), data, p, 1),
              kFound);
  }
  int32_t Fix(const std::string& key, int32_t data) {
    return BtFixCursors(cur, reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<int32_t>(key.size()), data);
  }
  // A cursor on another file that reads the same pages: equal entries, but
  // a different tree as far as the fix-up is concerned.
  void AddForeignCursor() {
    foreignFile_ = *file;
    std::memset(&foreign_, 0, sizeof foreign_);
    foreign_.file = &foreignFile_;
    foreign_.compare = BtDefaultCompare;
    foreign_.position.state = kBeforeFirst;
    foreign_.second.state = kNeverPositioned;
    foreignFile_.cursors = &foreign_;
  }
  void TearDown() override {
    if (foreign_.file != nullptr) {
      std::free(foreign_.position.key);
      std::free(foreign_.second.key);
      foreign_ = BtCursor{};
    }
    BtDeleteTest::TearDown();
  }
  BtFile foreignFile_{};
  BtCursor foreign_{};
};

TEST_F(BtFixCursorsTest, CursorsOnDeletedEntryMoveToNextAndStayThere) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  BtCursor* c2 = NewCursor();
  BtCursor* c3 = NewCursor();
  BtCursor* bystander = NewCursor();
  On(cur, &cur->position, "c", 3);
  On(c2, &c2->position, "c", 3);
  On(c3, &c3->second, "c", 3);  // second position, moved by a step
  On(bystander, &bystander->position, "a", 1);
  AddForeignCursor();
  On(&foreign_, &foreign_.position, "c", 3);

  ASSERT_EQ(Fix("c", 3), kOk);
  for (BtCursor* k : {cur, c2}) {
    EXPECT_EQ(k->position.state, kOnEntry);
    EXPECT_EQ(PosKey(k->position), "d");
    EXPECT_EQ(k->position.data, 4);
  }
  EXPECT_EQ(PosKey(c3->second), "d");
  EXPECT_EQ(c3->second.data, 4);
  EXPECT_EQ(PosKey(bystander->position), "a");
  EXPECT_EQ(PosKey(foreign_.position), "c") << "a cursor of another file does not move";
  EXPECT_EQ(foreign_.position.data, 3);

  ASSERT_EQ(Delete("c", 3), kOk);
  for (BtCursor* k : {cur, c2}) {
    EXPECT_EQ(BtRevalidate(k, &k->position), kOk) << "still on the entry it moved to";
    EXPECT_EQ(PosKey(k->position), "d");
  }
  EXPECT_EQ(BtRevalidate(c3, &c3->second), kOk);
  EXPECT_EQ(PosKey(c3->second), "d");
}

TEST_F(BtFixCursorsTest, CursorOnLastEntryEndsAfterLast) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  BtCursor* c2 = NewCursor();
  On(cur, &cur->position, "e", 5);
  On(c2, &c2->second, "e", 5);
  ASSERT_EQ(Fix("e", 5), kOk);
  EXPECT_EQ(cur->position.state, kAfterLast);
  EXPECT_EQ(c2->second.state, kAfterLast);
  ASSERT_EQ(Delete("e", 5), kOk);
  EXPECT_EQ(BtNext(cur), kAfterLast);
}

// Positions that are not on the entry are left alone: other data with an
// equal key, a case-folded equal key with other data, and positions before
// the first entry whose key copy still holds the entry.
TEST_F(BtFixCursorsTest, PositionsNotOnTheEntryAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  BtCursor* otherData = NewCursor();
  BtCursor* beforeFirst = NewCursor();
  On(otherData, &otherData->position, "b", 8);  // same key, other data
  On(beforeFirst, &beforeFirst->position, "a", 1);
  ASSERT_EQ(BtPrev(beforeFirst), kBeforeFirst);  // key copy still "a"
  ASSERT_EQ(PosKey(beforeFirst->position), "a");

  ASSERT_EQ(Fix("a", 1), kOk);
  EXPECT_EQ(beforeFirst->position.state, kBeforeFirst);
  ASSERT_EQ(Fix("b", 2), kOk);
  EXPECT_EQ(PosKey(otherData->position), "b");
  EXPECT_EQ(otherData->position.data, 8);
}

// The compare function of each cursor decides: with the default (case
// folding) comparison a key in other letter case is the same key.
TEST_F(BtFixCursorsTest, MatchUsesTheCursorsCompareFunction) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  On(cur, &cur->position, "b", 2);
  ASSERT_EQ(Fix("B", 2), kOk);
  EXPECT_EQ(PosKey(cur->position), "b");
  EXPECT_EQ(cur->position.data, 8);
}

// A position whose entry is already gone (another process removed it) is
// found again on the entry that follows; it is not moved a second time.
TEST_F(BtFixCursorsTest, StalePositionWhoseEntryIsGoneIsNotSteppedTwice) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  BtCursor* watcher = NewCursor();
  On(watcher, &watcher->position, "b", 2);
  ASSERT_EQ(Delete("b", 2), kOk);  // no fix-up: as if done elsewhere
  ASSERT_EQ(Fix("b", 2), kOk);
  EXPECT_EQ(watcher->position.state, kOnEntry);
  EXPECT_EQ(PosKey(watcher->position), "b");
  EXPECT_EQ(watcher->position.data, 8);
}

// ---------------------------------------------------------------------------
// Damaged trees and failed reads
// ---------------------------------------------------------------------------

TEST_F(BtDeleteTest, DamagedTreesAreReportedNotFollowed) {
  struct Case {
    const char* what;
    int32_t damage;  // see below
    int32_t expectClass;
  };
  enum { kRootFree, kChildFree, kLoopOfInternalPages, kRootPastEnd, kHeightTooSmall };
  const Case cases[] = {
      {"root is a free page", kRootFree, kClsBtDelete},
      {"child is a free page", kChildFree, kClsBtDeleteLeaf},
      {"internal pages in a loop", kLoopOfInternalPages, kClsBtDeleteLeaf},
      {"root past the end of the file", kRootPastEnd, kClsBtReadLeftmost},
      {"height below the tree's depth", kHeightTooSmall, kClsBtDeleteLeaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open());
    const int32_t leaf = MakeLeaf({{"a", 1}, {"b", 2}}, 0, 0);
    const int32_t inner = MakeInternal(leaf, {}, 0, 0);
    const int32_t root = MakeInternal(inner, {}, 0, 0);
    SetTree(root, 3, leaf, leaf, 2);
    switch (c.damage) {
      case kRootFree:
      case kChildFree: {
        uint8_t* p = GetPage(c.damage == kRootFree ? root : inner);
        std::memset(p, 0, static_cast<size_t>(PageSize()));
        PutPage(p, true);
        break;
      }
      case kLoopOfInternalPages:
        WriteInternal(inner, root, {}, 0, 0);
        SetTree(root, 30, leaf, leaf, 2);
        break;
      case kRootPastEnd:
        SetTree(Hdr32(kHdrHighestPage) + 1, 3, leaf, leaf, 2);
        break;
      case kHeightTooSmall:
        SetTree(root, 2, leaf, leaf, 2);
        break;
    }
    EXPECT_EQ(Delete("a", 1), kFail);
    EXPECT_EQ(idxErrorCode, kErrDamaged);
    EXPECT_EQ(idxErrorClass, c.expectClass);
    EXPECT_EQ(PinnedFrames(), 0);
    TearDown();
  }
}

// Random damage (bytes of tree pages, fields of the in-memory header) never
// makes a deletion crash, loop or keep a page pinned: each call ends with 1
// or -1. Most damage is refused as code 25; the rest only misleads the tree.
TEST_F(BtDeleteTest, RandomDamageNeverCrashesOrPinsPages) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int32_t pageSize = seed % 2 == 0 ? 92 : 512;
    ASSERT_NO_FATAL_FAILURE(Open(pageSize, 512, 1024));
    Model model;
    while (model.size() < 400) {
      const std::string key(1 + rng() % 8, static_cast<char>('a' + rng() % 5));
      model.insert({key + std::to_string(rng() % 50), static_cast<int32_t>(rng() % 20)});
    }
    std::vector<std::vector<BtKv>> leaves(1);
    for (const BtKv& e : model) {
      if (leaves.back().size() == (pageSize == 92 ? 3u : 14u)) leaves.emplace_back();
      leaves.back().push_back(e);
    }
    ASSERT_NE(BuildTree(leaves, 2 + static_cast<int32_t>(rng() % 2)), 0);
    const int32_t highest = Hdr32(kHdrHighestPage);
    for (int32_t hits = 1 + static_cast<int32_t>(rng() % 6); hits > 0; --hits) {
      if (rng() % 5 == 0) {
        const int32_t fields[] = {kHdrRoot, kHdrFirstLeaf, kHdrLastLeaf, kHdrFreeHead};
        HdrSet32(file, fields[rng() % 4], static_cast<int32_t>(rng() % (highest + 2)));
        continue;
      }
      uint8_t* p = GetPage(1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(highest)));
      ASSERT_NE(p, nullptr);
      const uint32_t at = rng() % static_cast<uint32_t>(pageSize);
      // Small values make plausible links, counts and offsets.
      p[at] = static_cast<uint8_t>(rng() % 2 == 0 ? rng() % 8 : rng());
      PutPage(p, true);
    }
    int32_t calls = 0;
    for (const BtKv& e : model) {
      const int32_t r = Delete(e.first, e.second);
      ASSERT_TRUE(r == kOk || r == kFail) << "result " << r << " after " << calls << " calls";
      ASSERT_EQ(PinnedFrames(), 0) << "after " << calls << " calls";
      ++calls;
    }
    TearDown();
  }
}

// A read that fails anywhere during a deletion with a merge and a root
// collapse stops it with code 6 and leaves no page pinned.
class BtDeleteReadFaultTest : public BtDeleteTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BtDeleteReadFaultTest, FailedReadReleasesEveryPage) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 512, 64));
  const std::vector<std::vector<BtKv>> leafSets = {
      {{"a", 1}, {"b", 2}}, {{"c", 3}, {"d", 4}}, {{"e", 5}}, {{"f", 6}}};
  BuildTree(leafSets, 2);
  ASSERT_EQ(CacheWriteBack(file->cacheFile), kOk);
  ASSERT_EQ(CacheDropFile(file->cacheFile), kOk);  // every page is read again

  int32_t r = 0;
  bool hit = false;
  {
    FaultOpsGuard faults;
    FailNthReadBlock(GetParam());
    idxErrorCode = 0;
    r = Delete("d", 4);
    hit = CallCount(OpsSlot::readBlock) >= GetParam();
  }
  EXPECT_EQ(PinnedFrames(), 0);
  EXPECT_EQ(r == kFail, hit) << "a failed read is never reported as success";
  if (r == kFail) {
    EXPECT_EQ(idxErrorCode, kErrRead);
  } else {
    EXPECT_EQ(r, kOk);  // the deletion read fewer pages than the fault's count
    Model model = ModelOf(leafSets);
    model.erase({"d", 4});
    CheckTree(model);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRead, BtDeleteReadFaultTest, ::testing::Range(1, 14));

// ---------------------------------------------------------------------------
// Long random runs
// ---------------------------------------------------------------------------

struct RandomRun {
  const char* what;
  int32_t pageSize;
  int32_t entries;
  int32_t maxKey;       // longest key
  int32_t distinctKeys; // fewer distinct keys than entries: many equal keys
  int32_t fanout;
  uint32_t seed;
};

void PrintTo(const RandomRun& r, std::ostream* os) { *os << r.what << ", seed " << r.seed; }

class BtDeleteRandomTest : public BtDeleteTest, public ::testing::WithParamInterface<RandomRun> {};

// A tree built bottom-up from random entries (leaves filled to random
// levels) is emptied in random order; the whole tree is checked every few
// dozen deletions and at the end every page is on the free chain.
TEST_P(BtDeleteRandomTest, DeleteEverythingInRandomOrder) {
  const RandomRun& run = GetParam();
  SCOPED_TRACE(std::string("seed ") + std::to_string(run.seed));
  ASSERT_NO_FATAL_FAILURE(Open(run.pageSize, 512, 64));
  std::mt19937 rng(run.seed);
  std::vector<std::string> keys;
  for (int32_t i = 0; i < run.distinctKeys; ++i) {
    // Mostly short keys, now and then one up to the longest.
    const bool longKey = rng() % 4 == 0;
    const uint32_t span = static_cast<uint32_t>(longKey ? run.maxKey : std::min(run.maxKey, 12));
    const int32_t length = 1 + static_cast<int32_t>(rng() % span);
    std::string k;
    for (int32_t j = 0; j < length; ++j) k.push_back(static_cast<char>('a' + rng() % 6));
    keys.push_back(k);
  }
  Model model;
  while (static_cast<int32_t>(model.size()) < run.entries) {
    model.insert({keys[rng() % keys.size()], static_cast<int32_t>(rng() % 100000) - 50000});
  }
  // Leaves filled to a random level between half and all of a page.
  auto fill = [&] {
    return run.pageSize / 2 + static_cast<int32_t>(rng() % static_cast<uint32_t>(run.pageSize / 2 + 1));
  };
  std::vector<std::vector<BtKv>> leaves;
  std::vector<BtKv> current;
  int32_t target = fill();
  for (const BtKv& e : model) {
    current.push_back(e);
    if (current.size() > 1 && LeafBytes(current) > target) {
      current.pop_back();
      leaves.push_back(current);
      current = {e};
      target = fill();
    }
  }
  leaves.push_back(current);
  ASSERT_NE(BuildTree(leaves, run.fanout), 0);
  ASSERT_NO_FATAL_FAILURE(CheckTree(model));

  std::vector<BtKv> order(model.begin(), model.end());
  std::shuffle(order.begin(), order.end(), rng);
  int32_t done = 0;
  for (const BtKv& e : order) {
    ASSERT_EQ(Delete(e.first, e.second), kOk) << "deleting (" << e.first << ", " << e.second
                                              << ") after " << done << " deletions";
    model.erase(e);
    if (++done % 97 == 0) {
      // An entry that is gone now cannot be deleted again.
      EXPECT_EQ(Delete(e.first, e.second), kFail);
      EXPECT_EQ(idxErrorCode, kErrNotFound);
      ASSERT_NO_FATAL_FAILURE(CheckTree(model));
      if (HasFailure()) return;
    }
  }
  CheckTree(model);
  EXPECT_EQ(Hdr32(kHdrRoot), 0);
  EXPECT_EQ(static_cast<int32_t>(FreeChain().size()), Hdr32(kHdrHighestPage));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BtDeleteRandomTest,
    ::testing::Values(RandomRun{"small_pages_binary", 92, 2500, 60, 900, 2, 11},
                      RandomRun{"small_pages_many_equal", 92, 2500, 20, 40, 3, 12},
                      RandomRun{"large_pages_short_keys", 512, 3000, 40, 2000, 8, 13},
                      RandomRun{"large_pages_long_keys", 512, 2000, 480, 1500, 2, 14},
                      RandomRun{"large_pages_many_equal", 512, 3000, 100, 30, 4, 15}),
    [](const ::testing::TestParamInfo<RandomRun>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// Insertions and deletions against a model, with cursors
// ---------------------------------------------------------------------------

enum class Order { kRandom, kAscending, kDescending };

struct MixedRun {
  const char* what;
  int32_t pageSize;
  int32_t maxKey;
  int32_t distinctKeys;
  Order insertOrder;
  Order deleteOrder;
  uint32_t seed;
};

void PrintTo(const MixedRun& r, std::ostream* os) { *os << r.what << ", seed " << r.seed; }

class BtDeleteMixedTest : public BtDeleteTest, public ::testing::WithParamInterface<MixedRun> {
 protected:
  static std::vector<BtKv> Ordered(std::vector<BtKv> v, Order order, std::mt19937* rng) {
    if (order == Order::kRandom) {
      std::shuffle(v.begin(), v.end(), *rng);
    } else {
      std::sort(v.begin(), v.end(), EntryLess());
      if (order == Order::kDescending) std::reverse(v.begin(), v.end());
    }
    return v;
  }

  // Expected result of inserting e into the model: 23 when the entry is
  // there, 22 when (without duplicates) its key is there with other data.
  static uint32_t InsertVerdict(const Model& model, const BtKv& e, bool allowDuplicates) {
    if (model.count(e) != 0) return kErrEntryPresent;
    if (allowDuplicates) return kErrNone;
    auto it = model.lower_bound({e.first, INT32_MIN});
    return it != model.end() && it->first == e.first ? kErrDuplicateKey : kErrNone;
  }
};

// Batches of insertions (both duplicate modes) and deletions in several
// orders, checked against the model: each result, and the whole tree after
// every batch. Three cursors stand on entries throughout; before each
// deletion they are moved off the entry as the index file manager does, and
// afterwards each must stand exactly where the model says.
TEST_P(BtDeleteMixedTest, InsertAndDeleteInBatches) {
  const MixedRun& run = GetParam();
  SCOPED_TRACE(std::string("seed ") + std::to_string(run.seed));
  ASSERT_NO_FATAL_FAILURE(Open(run.pageSize, 512, 1024));
  std::mt19937 rng(run.seed);
  std::vector<std::string> keys;
  for (int32_t i = 0; i < run.distinctKeys; ++i) {
    const bool longKey = rng() % 5 == 0;
    const uint32_t span = static_cast<uint32_t>(longKey ? run.maxKey : std::min(run.maxKey, 10));
    std::string k;
    for (int32_t j = 1 + static_cast<int32_t>(rng() % span); j > 0; --j) {
      k.push_back(static_cast<char>('a' + rng() % 4));
    }
    keys.push_back(k);
  }
  Model model;
  std::vector<BtCursor*> cursors = {cur, NewCursor(), NewCursor()};
  // What each cursor stands on; unset means after the last entry.
  std::vector<BtKv> expected(cursors.size());
  std::vector<bool> onEntry(cursors.size(), false);
  auto place = [&](size_t k) {
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    ASSERT_EQ(BtSearch(cursors[k], reinterpret_cast<const uint8_t*>(it->first.data()),
                       static_cast<int32_t>(it->first.size()), it->second,
                       &cursors[k]->position, 1),
              kFound);
    expected[k] = *it;
    onEntry[k] = true;
  };

  for (int32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<BtKv> batch;
    for (int32_t i = 0; i < 900; ++i) {
      batch.push_back({keys[rng() % keys.size()], static_cast<int32_t>(rng() % 2000) - 1000});
    }
    for (const BtKv& e : Ordered(batch, run.insertOrder, &rng)) {
      const bool allow = rng() % 3 != 0;
      const IndexEntry entry = Entry(e.first, e.second, allow ? 1 : 0);
      const uint32_t verdict = InsertVerdict(model, e, allow);
      const int32_t r = Hdr32(kHdrRoot) == 0 ? BtInsertFirst(cur, &entry) : BtInsert(cur, &entry);
      BumpChangeCount();
      if (verdict == kErrNone) {
        ASSERT_EQ(r, kOk) << "inserting (" << e.first << ", " << e.second << ")";
        model.insert(e);
      } else {
        ASSERT_EQ(r, kFail);
        ASSERT_EQ(idxErrorCode, verdict);
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    if (HasFailure()) return;
    for (size_t k = 0; k < cursors.size(); ++k) ASSERT_NO_FATAL_FAILURE(place(k));

    // Delete about two thirds, or everything in the last round.
    std::vector<BtKv> victims = Ordered(std::vector<BtKv>(model.begin(), model.end()),
                                        run.deleteOrder, &rng);
    if (round < 3) victims.resize(victims.size() * 2 / 3);
    int32_t done = 0;
    for (const BtKv& e : victims) {
      // Now and then a cursor is put right on the entry about to go.
      if (rng() % 8 == 0) {
        const size_t k = rng() % cursors.size();
        ASSERT_EQ(BtSearch(cursors[k], reinterpret_cast<const uint8_t*>(e.first.data()),
                           static_cast<int32_t>(e.first.size()), e.second,
                           &cursors[k]->position, 1),
                  kFound);
        expected[k] = e;
        onEntry[k] = true;
      }
      ASSERT_EQ(BtFixCursors(cur, reinterpret_cast<const uint8_t*>(e.first.data()),
                             static_cast<int32_t>(e.first.size()), e.second),
                kOk);
      for (size_t k = 0; k < cursors.size(); ++k) {
        if (onEntry[k] && expected[k] == e) {
          auto next = model.upper_bound(e);
          onEntry[k] = next != model.end();
          if (onEntry[k]) expected[k] = *next;
        }
      }
      ASSERT_EQ(Delete(e.first, e.second), kOk)
          << "deleting (" << e.first << ", " << e.second << ") after " << done;
      model.erase(e);
      ++done;
      for (size_t k = 0; k < cursors.size(); ++k) {
        IndexPosition& p = cursors[k]->position;
        if (!onEntry[k]) {
          ASSERT_EQ(p.state, kAfterLast) << "cursor " << k;
          continue;
        }
        ASSERT_EQ(BtRevalidate(cursors[k], &p), kOk) << "cursor " << k;
        ASSERT_EQ(BtKv(PosKey(p), p.data), expected[k]) << "cursor " << k;
      }
      if (done % 300 == 0) {
        ASSERT_NO_FATAL_FAILURE(CheckTree(model));
        if (HasFailure()) return;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    if (HasFailure()) return;
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(Hdr32(kHdrRoot), 0);
  EXPECT_EQ(static_cast<int32_t>(FreeChain().size()), Hdr32(kHdrHighestPage));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BtDeleteMixedTest,
    ::testing::Values(
        MixedRun{"small_random", 92, 64, 400, Order::kRandom, Order::kRandom, 21},
        MixedRun{"small_up_down", 92, 64, 300, Order::kAscending, Order::kDescending, 22},
        MixedRun{"small_many_equal", 92, 30, 12, Order::kRandom, Order::kAscending, 23},
        MixedRun{"large_random", 512, 484, 1500, Order::kRandom, Order::kRandom, 24},
        MixedRun{"large_down_up", 512, 200, 800, Order::kDescending, Order::kAscending, 25},
        MixedRun{"large_many_equal", 512, 484, 20, Order::kRandom, Order::kDescending, 26}),
    [](const ::testing::TestParamInfo<MixedRun>& info) { return info.param.what; });
