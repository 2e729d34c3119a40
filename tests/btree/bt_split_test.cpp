// Page splits: a full root leaf split by bytes (appending, in front, in the
// middle), keys of the maximum length, runs of equal keys across the split
// point, a split between two neighbours, internal splits at and below the
// root, and an over-long key met in a damaged file, which must not make the
// tree grow without end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bt_insert_fixture.h"

namespace {

// Entries with 5-byte keys "<letter><4 digits>" (13 bytes in a leaf) and
// even numbers, so that odd numbers fall between them; as many as a leaf of
// the given page size holds.
std::vector<BtKv> FullLeaf(char letter, int32_t pageSize) {
  const int32_t count = (pageSize - kPageHeaderSize) / (kLeafSlotSize + 5);
  std::vector<BtKv> out;
  for (int32_t k = 0; k < count; ++k) {
    char key[16];
    std::snprintf(key, sizeof key, "%c%04d", letter, static_cast<int>(2 * k));
    out.emplace_back(key, 2 * k);
  }
  return out;
}

std::vector<BtKv> With(std::vector<BtKv> entries, const BtKv& extra) {
  entries.push_back(extra);
  std::sort(entries.begin(), entries.end(), BtEntryLess());
  return entries;
}

bool Holds(const std::vector<BtKv>& entries, const BtKv& kv) {
  return std::find(entries.begin(), entries.end(), kv) != entries.end();
}

class BtSplitTest : public BtInsertFixture {};

TEST_F(BtSplitTest, FullRootLeafSplitsByBytes) {
  struct Case {
    const char* what;
    BtKv entry;
    int32_t entryPage;  // where the new entry must end up
  };
  const Case cases[] = {
      {"appending", {"k9999", 9999}, 2},
      {"in front of every entry", {"a0000", 1}, 1},
      {"in the middle", {"k0017x", 5}, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<BtKv> full = Run("k", 0, 38);
    ASSERT_NO_FATAL_FAILURE(InsertAll(full));
    ASSERT_EQ(Highest(), 1);
    ASSERT_GT(UsedBytes(1) + kLeafSlotSize + 5, PageSize()) << "the leaf must be full";

    ASSERT_EQ(Insert(tc.entry.first, tc.entry.second), kOk) << "code " << idxErrorCode;
    EXPECT_TRUE(ExpectTree(With(full, tc.entry)));
    EXPECT_EQ(Height(), 2);
    EXPECT_EQ(Root(), 3);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1], (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Hdr32(kHdrLastLeaf), 2) << "the new page follows the last leaf";
    EXPECT_EQ(PageEntries(3).size(), 1u);
    EXPECT_TRUE(Holds(PageEntries(tc.entryPage), tc.entry));
    // Balanced by bytes: the halves differ by less than one entry more.
    EXPECT_LE(std::abs(UsedBytes(1) - UsedBytes(2)), 2 * (kLeafSlotSize + 6));
  }
}

TEST_F(BtSplitTest, KeysOfTheMaximumLengthGetAPageEach) {
  struct Case {
    const char* what;
    BtKv first;
    BtKv second;
  };
  const std::string a(484, 'a');
  const std::string m(484, 'm');
  const Case cases[] = {
      {"second key greater", {a, 1}, {m, 2}},
      {"second key smaller", {m, 1}, {a, 2}},
      {"equal keys, duplicates allowed", {a, 1}, {a, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(512, 512, 16));
    ASSERT_EQ(Insert(tc.first.first, tc.first.second, 1), kOk);
    ASSERT_EQ(Insert(tc.second.first, tc.second.second, 1), kOk) << "code " << idxErrorCode;
    EXPECT_TRUE(ExpectTree(With({tc.first}, tc.second)));
    ASSERT_EQ(levels.size(), 2u);
    ASSERT_EQ(levels[1].size(), 2u);
    EXPECT_EQ(PageEntries(levels[1][0]).size(), 1u);
    EXPECT_EQ(PageEntries(levels[1][1]).size(), 1u);
  }
}

TEST_F(BtSplitTest, EqualKeysAcrossTheSplitPointKeepACopyInEachPage) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::vector<BtKv> expected;
  for (int32_t d = 0; d < 62; ++d) {
    ASSERT_EQ(Insert("dup", d, 1), kOk);
    expected.emplace_back("dup", d);
  }
  // 61 entries share one copy (507 bytes); the 62nd split the leaf.
  EXPECT_TRUE(ExpectTree(expected));
  ASSERT_EQ(levels.size(), 2u);
  ASSERT_EQ(levels[1].size(), 2u);
  EXPECT_EQ(UsedBytes(levels[1][0]) + UsedBytes(levels[1][1]),
            2 * kPageHeaderSize + 62 * kLeafSlotSize + 2 * 3);
}

TEST_F(BtSplitTest, SplitLinksTheNewPageBetweenThePageAndItsNeighbour) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<BtKv> a = FullLeaf('a', 512);
  const std::vector<BtKv> b = FullLeaf('b', 512);
  const std::vector<BtKv> c = FullLeaf('c', 512);
  ASSERT_EQ(BuildTree({a, b, c}, 3), 4);
  // Both neighbours are full: nothing moves, the middle leaf splits.
  const BtKv entry{"b0011", 11};
  ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;
  std::vector<BtKv> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_TRUE(ExpectTree(With(all, entry)));
  EXPECT_EQ(levels.back(), (std::vector<int32_t>{1, 2, 5, 3}));
  EXPECT_EQ(Hdr32(kHdrLastLeaf), 3);
  EXPECT_EQ(PageEntries(1), a);
  EXPECT_EQ(PageEntries(3), c);
  EXPECT_EQ(PageEntries(4).size(), 3u);
}

// Pages of 92 bytes: a leaf holds five 13-byte entries, an internal page
// four 17-byte separators (five children); both are then full.
TEST_F(BtSplitTest, FullRootInternalPageSplits) {
  struct Case {
    const char* what;
    int32_t leaf;  // which of the five leaves gets the entry
  };
  const Case cases[] = {{"first leaf", 0}, {"middle leaf", 2}, {"last leaf", 4}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(92, 92, 32));
    std::vector<std::vector<BtKv>> leaves;
    std::vector<BtKv> all;
    for (int32_t k = 0; k < 5; ++k) {
      leaves.push_back(FullLeaf(static_cast<char>('a' + k), 92));
      all.insert(all.end(), leaves.back().begin(), leaves.back().end());
    }
    ASSERT_EQ(BuildTree(leaves, 5), 6);
    char key[16];
    std::snprintf(key, sizeof key, "%c0005", 'a' + tc.leaf);
    const BtKv entry{key, 5};
    ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;
    EXPECT_TRUE(ExpectTree(With(all, entry)));
    EXPECT_EQ(Height(), 3);
    ASSERT_EQ(levels.size(), 3u);
    ASSERT_EQ(levels[1].size(), 2u);
    // Six children in two pages: the separator at the split point went up
    // to the new root and is kept in neither page.
    EXPECT_EQ(PageEntries(levels[1][0]).size() + PageEntries(levels[1][1]).size(), 4u);
    EXPECT_EQ(PageEntries(Root()).size(), 1u);
    EXPECT_EQ(Highest(), 9);
  }
}

TEST_F(BtSplitTest, FullInternalPageBelowTheRootSplits) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 92, 32));
  std::vector<std::vector<BtKv>> leaves;
  std::vector<BtKv> all;
  for (int32_t k = 0; k < 10; ++k) {
    leaves.push_back(FullLeaf(static_cast<char>('a' + k), 92));
    all.insert(all.end(), leaves.back().begin(), leaves.back().end());
  }
  // Two full internal pages of five leaves each under a root with room.
  const int32_t root = BuildTree(leaves, 5);
  ASSERT_EQ(Height(), 3);
  const BtKv entry{"h0003", 3};
  ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;
  EXPECT_TRUE(ExpectTree(With(all, entry)));
  EXPECT_EQ(Height(), 3);
  EXPECT_EQ(Root(), root);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[1].size(), 3u);
  EXPECT_EQ(PageEntries(root).size(), 2u);
}

// A leaf key longer than a separator may be (only a damaged file has one)
// cannot go up into an internal page; each new root would split again. The
// insertion must end with code 25 at the height limit, not run on.
TEST_F(BtSplitTest, OverlongKeyInADamagedFileEndsTheGrowth) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 92, 32));
  const std::string overlong(92 - kPageHeaderSize - kLeafSlotSize, 'm');
  ASSERT_EQ(MakeLeaf({{overlong, 1}}, 0, 0), 1);
  SetTree(1, 1, 1, 1, 1);
  EXPECT_EQ(Insert("a", 1), kFail);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(PinnedFrames(), 0);
  EXPECT_LT(Highest(), 100);
}

}  // namespace
