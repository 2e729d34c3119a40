// Moves into siblings before a split: a full leaf gives its tail to a roomy
// right sibling or its front to a roomy left sibling, one slot at a time and
// no page allocated; only siblings under the same parent take slots; the
// parent's separator for the page whose first entry changed is made again;
// ascending and descending runs fill the neighbours before splitting; and
// the same moves between internal pages.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bt_insert_fixture.h"

namespace {

// Entries with 5-byte keys "<letter><4 digits>" (13 bytes in a leaf) and
// even numbers from 0, so that odd numbers fall between them.
std::vector<BtKv> Leaf(char letter, int32_t count) {
  std::vector<BtKv> out;
  for (int32_t k = 0; k < count; ++k) {
    char key[16];
    std::snprintf(key, sizeof key, "%c%04d", letter, static_cast<int>(2 * k));
    out.emplace_back(key, 2 * k);
  }
  return out;
}

// Entries a leaf of this page size holds at most.
int32_t FullCount(int32_t pageSize) { return (pageSize - kPageHeaderSize) / (kLeafSlotSize + 5); }

std::vector<BtKv> Concat(const std::vector<std::vector<BtKv>>& parts) {
  std::vector<BtKv> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<BtKv> With(std::vector<BtKv> entries, const BtKv& extra) {
  entries.push_back(extra);
  std::sort(entries.begin(), entries.end(), BtEntryLess());
  return entries;
}

class BtShiftTest : public BtInsertFixture {
 protected:
  // A tree of height 3: one internal page per group of leaves and a root
  // over them. Pages: the leaves from 1, then the internal pages, then the root.
  void BuildThreeLevels(const std::vector<std::vector<std::vector<BtKv>>>& groups) {
    std::vector<std::vector<BtKv>> leaves;
    for (const auto& g : groups) leaves.insert(leaves.end(), g.begin(), g.end());
    const int32_t count = static_cast<int32_t>(leaves.size());
    const int32_t parents = static_cast<int32_t>(groups.size());
    int32_t entries = 0;
    for (int32_t k = 0; k < count; ++k) {
      ASSERT_EQ(MakeLeaf(leaves[static_cast<size_t>(k)], k, k + 1 == count ? 0 : k + 2), k + 1);
      entries += static_cast<int32_t>(leaves[static_cast<size_t>(k)].size());
    }
    std::vector<BtSep> top;
    int32_t leaf = 1;
    for (int32_t g = 0; g < parents; ++g) {
      const auto& group = groups[static_cast<size_t>(g)];
      const int32_t page = count + g + 1;
      if (g > 0) top.emplace_back(group[0][0].first, group[0][0].second, page);
      std::vector<BtSep> seps;
      for (size_t k = 1; k < group.size(); ++k) {
        seps.emplace_back(group[k][0].first, group[k][0].second, leaf + static_cast<int32_t>(k));
      }
      ASSERT_EQ(MakeInternal(leaf, seps, g == 0 ? 0 : page - 1, g + 1 == parents ? 0 : page + 1),
                page);
      leaf += static_cast<int32_t>(group.size());
    }
    const int32_t root = count + parents + 1;
    ASSERT_EQ(MakeInternal(count + 1, top, 0, 0), root);
    SetTree(root, 3, 1, count, entries);
  }
};

// Level results as the insertion into the leaf reports them, then the
// parent's fix-up, on a root over a full leaf and a roomier right sibling.
TEST_F(BtShiftTest, RightSiblingTakesTheTail) {
  struct Case {
    const char* what;
    BtKv entry;
    int32_t siblingCount;  // entries of the right sibling before
    int32_t result;        // level result of the leaf
    int32_t moved;         // slots that reach the sibling (the entry not counted)
    int32_t newPages;
  };
  const std::string longKey = "a0011" + std::string(25, 'x');  // needs 38 bytes
  const Case cases[] = {
      {"inserting in the middle", {"a0011", 11}, 3, kLevelShiftedPlaced, 1, 0},
      {"inserting after the last slot", {"a0099", 99}, 3, kLevelShiftedPlaced, 0, 0},
      {"sibling with room for two slots only", {longKey, 11}, 36, kLevelSplit, 2, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<BtKv> left = Leaf('a', FullCount(512));
    const std::vector<BtKv> right = Leaf('b', tc.siblingCount);
    const int32_t root = BuildTree({left, right}, 2);
    const int32_t highest = Highest();

    const IndexEntry e = Entry(tc.entry.first, tc.entry.second, 0);
    EXPECT_EQ(BtInsertAt(cur, &e, leafPages[0], root, -1), tc.result);
    const std::vector<BtKv> sibling = PageEntries(leafPages[1]);
    EXPECT_EQ(BtAddSeparators(cur, root, -1, 0, 0), kLevelDone);

    EXPECT_EQ(Highest(), highest + tc.newPages);
    EXPECT_TRUE(ExpectTree(With(Concat({left, right}), tc.entry)));
    // The tail of the full leaf went over in order, last slot last.
    std::vector<BtKv> front(left.end() - tc.moved, left.end());
    if (tc.moved == 0) front.push_back(tc.entry);
    ASSERT_GE(sibling.size(), front.size());
    EXPECT_TRUE(std::equal(front.begin(), front.end(), sibling.begin()));
  }
}

TEST_F(BtShiftTest, LeftSiblingTakesTheFront) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<BtKv> left = Leaf('a', 3);
  const std::vector<BtKv> right = Leaf('b', FullCount(512));
  const int32_t root = BuildTree({left, right}, 2);
  const int32_t highest = Highest();
  // The right leaf is the parent's last child: only the left sibling can help.
  const BtKv entry{"b0011", 11};
  const IndexEntry e = Entry(entry.first, entry.second, 0);
  EXPECT_EQ(BtInsertAt(cur, &e, leafPages[1], root, 0), kLevelShiftedPlaced);
  EXPECT_EQ(BtAddSeparators(cur, root, 0, 0, 0), kLevelDone);
  EXPECT_EQ(Highest(), highest);
  EXPECT_TRUE(ExpectTree(With(Concat({left, right}), entry)));
  EXPECT_EQ(PageEntries(leafPages[0]), With(left, right[0]));
  EXPECT_EQ(PageEntries(root), (std::vector<BtKv>{right[1]}));
}

// A neighbour under another parent never takes slots, however roomy.
TEST_F(BtShiftTest, OnlySiblingsUnderTheSameParentTakeSlots) {
  struct Case {
    const char* what;
    int32_t target;  // leaf that gets the entry
    int32_t roomy;   // neighbour with room, under the other parent
  };
  const Case cases[] = {{"last child of its parent", 1, 2},
                        {"leftmost child of its parent", 2, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<std::vector<BtKv>> leaves;
    for (int32_t k = 0; k < 4; ++k) {
      leaves.push_back(Leaf(static_cast<char>('a' + k), k == tc.roomy ? 3 : FullCount(512)));
    }
    ASSERT_NO_FATAL_FAILURE(BuildThreeLevels({{leaves[0], leaves[1]}, {leaves[2], leaves[3]}}));
    const int32_t highest = Highest();
    char key[16];
    std::snprintf(key, sizeof key, "%c0011", 'a' + tc.target);
    const BtKv entry{key, 11};
    ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;
    EXPECT_EQ(PageEntries(tc.roomy + 1), leaves[static_cast<size_t>(tc.roomy)]);
    EXPECT_EQ(Highest(), highest + 1) << "the target leaf splits";
    EXPECT_TRUE(ExpectTree(With(Concat(leaves), entry)));
  }
}

// Entries arriving in order land at the end (or the front) of the last (or
// first) leaf; its slots pass to the neighbour until that is full, so the
// leaves end up nearly full instead of half full after each split.
TEST_F(BtShiftTest, OrderedRunsFillTheNeighboursBeforeSplitting) {
  struct Case {
    const char* what;
    bool descending;
  };
  const Case cases[] = {{"ascending", false}, {"descending", true}};
  constexpr int32_t kEntries = 1000;
  constexpr int32_t kPerLeaf = (512 - kPageHeaderSize) / (kLeafSlotSize + 10);  // 27
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<BtKv> run = Run("k", 0, kEntries, 9);
    if (tc.descending) std::reverse(run.begin(), run.end());
    ASSERT_NO_FATAL_FAILURE(InsertAll(run, 0));
    std::sort(run.begin(), run.end(), BtEntryLess());
    ASSERT_TRUE(ExpectTree(run));
    const std::vector<int32_t>& leaves = levels.back();
    const int32_t fewest = (kEntries + kPerLeaf - 1) / kPerLeaf;
    EXPECT_LE(static_cast<int32_t>(leaves.size()), fewest + 2);
    // Away from the growing end every leaf is full.
    const size_t from = tc.descending ? 2 : 0;
    const size_t to = tc.descending ? leaves.size() : leaves.size() - 2;
    for (size_t k = from; k < to; ++k) {
      EXPECT_EQ(static_cast<int32_t>(PageEntries(leaves[k]).size()), kPerLeaf) << "leaf " << k;
    }
  }
}

// Pages of 92 bytes: five 13-byte entries fill a leaf, five children an
// internal page. A leaf split under a full internal page passes children to
// the internal page's roomy sibling instead of splitting it.
TEST_F(BtShiftTest, InternalPagesPassChildrenToASibling) {
  struct Case {
    const char* what;
    int32_t fullGroup;    // 0: the left internal page is full, 1: the right one
    int32_t leafInGroup;  // leaf of the full page that gets the entry
  };
  const Case cases[] = {
      {"to the right, first child splits", 0, 0},
      {"to the right, middle child splits", 0, 2},
      {"to the right, last child splits", 0, 4},
      {"to the left, first child splits", 1, 0},
      {"to the left, middle child splits", 1, 2},
      {"to the left, last child splits", 1, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(92, 92, 32));
    const int32_t sizes[2] = {tc.fullGroup == 0 ? 5 : 2, tc.fullGroup == 0 ? 2 : 5};
    std::vector<std::vector<std::vector<BtKv>>> groups(2);
    char letter = 'a';
    for (int32_t g = 0; g < 2; ++g) {
      for (int32_t k = 0; k < sizes[g]; ++k) groups[g].push_back(Leaf(letter++, FullCount(92)));
    }
    ASSERT_NO_FATAL_FAILURE(BuildThreeLevels(groups));
    const int32_t highest = Highest();
    const int32_t root = Root();
    const int32_t firstLeaf = tc.fullGroup == 0 ? 0 : sizes[0];
    char key[16];
    std::snprintf(key, sizeof key, "%c0005", 'a' + firstLeaf + tc.leafInGroup);
    const BtKv entry{key, 5};
    ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;

    EXPECT_EQ(Highest(), highest + 1) << "only the leaf splits";
    EXPECT_EQ(Root(), root);
    EXPECT_TRUE(ExpectTree(With(Concat({Concat(groups[0]), Concat(groups[1])}), entry)));
    ASSERT_EQ(levels.size(), 3u);
    ASSERT_EQ(levels[1].size(), 2u);
    // Eight children now; the full page kept five, its sibling took one.
    const size_t kept = PageEntries(levels[1][static_cast<size_t>(tc.fullGroup)]).size() + 1;
    const size_t took = PageEntries(levels[1][static_cast<size_t>(1 - tc.fullGroup)]).size() + 1;
    EXPECT_EQ(kept, 5u);
    EXPECT_EQ(took, 3u);
  }
}

// After the internal page X passed its leftmost child to W, the separator
// for the new leaf Cn belongs before X's new leftmost child C1 (index -1).
// It fits at slot 0 but not at -1 (C1's separator, made anew, is longer
// than the stale one X held), and W is full: X must split, not put the
// separator behind C1 out of order.
//   G = [W | c0 X]   W = [A0 | a1.. A1]   X = [C0 | "d" C1 | f.. C2]
//   leaves A0 A1 C0 Cn C1 C2, Cn not yet under X
TEST_F(BtShiftTest, EntryBeforeTheNewLeftmostChildAfterAMoveKeepsOrder) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 92, 32));
  const BtKv a0{"a0", 1}, a1{"a1" + std::string(32, 'x'), 1}, c0{"c0", 1},
      cn{"c5" + std::string(19, 'x'), 1}, c1{"d" + std::string(39, 'x'), 1},
      c2{"f" + std::string(30, 'x'), 1};
  const std::vector<BtKv> leaves = {a0, a1, c0, cn, c1, c2};
  for (int32_t k = 0; k < 6; ++k) {
    ASSERT_EQ(MakeLeaf({leaves[static_cast<size_t>(k)]}, k, k == 5 ? 0 : k + 2), k + 1);
  }
  ASSERT_EQ(MakeInternal(1, {BtSep{a1.first, 1, 2}}, 0, 8), 7);
  ASSERT_EQ(MakeInternal(3, {BtSep{"d", 1, 5}, BtSep{c2.first, 1, 6}}, 7, 0), 8);
  ASSERT_EQ(MakeInternal(7, {BtSep{c0.first, 1, 8}}, 0, 0), 9);
  SetTree(9, 3, 1, 6, 6);

  // C0 (X's leftmost child) reported a split; X makes room for Cn.
  const int32_t r = BtAddSeparators(cur, 8, -1, 9, 0);
  ASSERT_TRUE(r == kLevelSplit || r == kLevelShifted || r == kLevelShiftedPlaced) << r;
  const int32_t top = BtAddSeparators(cur, 9, 0, 0, 0);
  ASSERT_NE(top, kFail);
  if (top != kLevelDone) {
    ASSERT_EQ(BtGrowRoot(cur), kOk);
  }
  EXPECT_TRUE(ExpectTree(leaves));
}

}  // namespace
