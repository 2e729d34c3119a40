// Page splits: a full root leaf split by bytes (appending, in front, in the
// middle), keys of the maximum length, runs of equal keys across the split
// point, a split between two neighbours, internal splits at and below the
// root, and an over-long key met in a damaged file, which must not make the
// tree grow without end.
//
// A split is judged by what any valid split must give, never by which page
// numbers it happened to take: entries in order, the halves balanced by
// bytes, the neighbours untouched, both chains and the header's leaves right
// (ExpectTree), and the file clean for the keyed-file checker.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bt_insert_fixture.h"
#include "checker/checker.h"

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

class BtSplitTest : public BtInsertFixture {
 protected:
  // Writes the tree out as the index file manager would (the cache written
  // back, the in-memory header with the entry count and its checksum at the
  // front) and expects the checker to find the file clean.
  void ExpectCheckerClean(size_t entries) {
    ASSERT_EQ(CacheWriteBack(file->cacheFile), 1);
    uint8_t header[kHeaderSize];
    std::memcpy(header, file->header, kHeaderSize);
    StoreLe32(header + kHdrKeyCount, static_cast<int32_t>(entries));
    int32_t sum = 0;
    for (int32_t w = 0; w < kChecksumWords; ++w) sum ^= static_cast<uint16_t>(LoadLe16(header + 2 * w));
    StoreLe16(header + kHdrChecksum, sum);
    const FileHandle handle = file->cacheFile->fileHandle;
    ASSERT_EQ(fileOps.writeAt(handle, 0, kHeaderSize, header), kOpsSuccess);
    CheckReport report;
    const bool clean = CheckKeyedHandle(handle, nullptr, &report);
    std::string problems;
    for (const std::string& line : report.problems) problems += line + "\n";
    EXPECT_TRUE(clean) << CheckSummary(report) << "\n" << problems;
    EXPECT_EQ(report.entries, static_cast<int32_t>(entries));
  }
};

TEST_F(BtSplitTest, FullRootLeafSplitsByBytes) {
  struct Case {
    const char* what;
    BtKv entry;
    size_t entryLeaf;  // the half the new entry must end up in (0 left, 1 right)
  };
  const Case cases[] = {
      {"appending", {"k9999", 9999}, 1},
      {"in front of every entry", {"a0000", 1}, 0},
      {"in the middle", {"k0017x", 5}, 0},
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
    const std::vector<BtKv> all = With(full, tc.entry);
    EXPECT_TRUE(ExpectTree(all));
    EXPECT_EQ(Height(), 2);
    ASSERT_EQ(levels.size(), 2u);
    ASSERT_EQ(levels[1].size(), 2u);
    EXPECT_EQ(Highest(), 3) << "one new leaf and one new root";
    EXPECT_EQ(PageEntries(Root()).size(), 1u);
    EXPECT_TRUE(Holds(PageEntries(levels[1][tc.entryLeaf]), tc.entry));
    // Balanced by bytes: the halves differ by less than one entry more.
    EXPECT_LE(std::abs(UsedBytes(levels[1][0]) - UsedBytes(levels[1][1])),
              2 * (kLeafSlotSize + 6));
    ExpectCheckerClean(all.size());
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
    ExpectCheckerClean(2);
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
  ExpectCheckerClean(expected.size());
}

TEST_F(BtSplitTest, SplitLinksTheNewPageBetweenThePageAndItsNeighbour) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<BtKv> a = FullLeaf('a', 512);
  const std::vector<BtKv> b = FullLeaf('b', 512);
  const std::vector<BtKv> c = FullLeaf('c', 512);
  ASSERT_NE(BuildTree({a, b, c}, 3), 0);
  std::vector<BtKv> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  ASSERT_TRUE(ExpectTree(all));
  const std::vector<int32_t> before = levels.back();
  ASSERT_EQ(before.size(), 3u);
  // Both neighbours are full: nothing moves, the middle leaf splits.
  const BtKv entry{"b0011", 11};
  ASSERT_EQ(Insert(entry.first, entry.second), kOk) << "code " << idxErrorCode;
  all = With(all, entry);
  EXPECT_TRUE(ExpectTree(all));
  const std::vector<int32_t>& leaves = levels.back();
  ASSERT_EQ(leaves.size(), 4u);
  // The neighbours keep their pages and entries; the two halves between them
  // hold the middle leaf's entries and the new one.
  EXPECT_EQ(leaves[0], before[0]);
  EXPECT_EQ(leaves[3], before[2]);
  EXPECT_EQ(PageEntries(leaves[0]), a);
  EXPECT_EQ(PageEntries(leaves[3]), c);
  std::vector<BtKv> middle = PageEntries(leaves[1]);
  const std::vector<BtKv> second = PageEntries(leaves[2]);
  middle.insert(middle.end(), second.begin(), second.end());
  EXPECT_EQ(middle, With(b, entry));
  EXPECT_EQ(PageEntries(Root()).size(), 3u);
  ExpectCheckerClean(all.size());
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
    EXPECT_EQ(Highest(), 9) << "a new leaf, a new internal page and a new root";
    ExpectCheckerClean(all.size() + 1);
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
  ExpectCheckerClean(all.size() + 1);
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
