// Tree page layout: byte accounting, put and remove with shared keys, page
// set-up, allocation and release, page field access and the checks that keep
// a damaged page from being walked.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bt_fixture.h"
#include "test_support/fault_ops.h"

namespace {

// The page a list of entries must give: keys packed at the page end in slot
// order, each run of equal neighbouring keys stored once, the rest zero.
std::vector<uint8_t> CanonicalPage(const std::vector<BtSep>& slots, bool leaf, int32_t leftmost,
                                   int32_t prev, int32_t next, int32_t pageSize) {
  std::vector<uint8_t> p(static_cast<size_t>(pageSize), 0);
  const int32_t slotSize = leaf ? kLeafSlotSize : kInternalSlotSize;
  int32_t keyBytes = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i == 0 || std::get<0>(slots[i]) != std::get<0>(slots[i - 1])) {
      keyBytes += static_cast<int32_t>(std::get<0>(slots[i]).size());
    }
  }
  StoreLe32(&p[0], leaf ? -1 : leftmost);
  StoreLe32(&p[4], prev);
  StoreLe32(&p[8], next);
  StoreLe16(&p[12], static_cast<int32_t>(slots.size()));
  StoreLe16(&p[14], pageSize - keyBytes);
  int32_t at = pageSize - keyBytes;
  int32_t lastOffset = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    const std::string& key = std::get<0>(slots[i]);
    uint8_t* s = &p[kPageHeaderSize + i * slotSize];
    if (i > 0 && key == std::get<0>(slots[i - 1])) {
      StoreLe16(s, lastOffset);
    } else {
      lastOffset = at;
      StoreLe16(s, at);
      std::memcpy(&p[at], key.data(), key.size());
      at += static_cast<int32_t>(key.size());
    }
    StoreLe16(s + 2, static_cast<int32_t>(key.size()));
    StoreLe32(s + 4, std::get<1>(slots[i]));
    if (!leaf) StoreLe32(s + 8, std::get<2>(slots[i]));
  }
  return p;
}

int32_t CanonicalUsed(const std::vector<BtSep>& slots, bool leaf) {
  int32_t used = kPageHeaderSize;
  for (size_t i = 0; i < slots.size(); ++i) {
    used += leaf ? kLeafSlotSize : kInternalSlotSize;
    if (i == 0 || std::get<0>(slots[i]) != std::get<0>(slots[i - 1])) {
      used += static_cast<int32_t>(std::get<0>(slots[i]).size());
    }
  }
  return used;
}

// First (lowest) byte where two pages differ, -1 when equal.
int32_t FirstDifference(const uint8_t* page, const std::vector<uint8_t>& want) {
  for (size_t b = 0; b < want.size(); ++b) {
    if (page[b] != want[b]) return static_cast<int32_t>(b);
  }
  return -1;
}

class BtPageTest : public BtFixture {
 protected:
  // A fresh page from the allocator, set up as an empty leaf and left pinned.
  uint8_t* NewLeafPage(int32_t* n, int32_t prev = 0, int32_t next = 0) {
    uint8_t* page = BtAllocPage(cur, n);
    if (page == nullptr) {
      ADD_FAILURE() << "allocation failed, code " << idxErrorCode;
      return nullptr;
    }
    BtInitLeaf(page, prev, next, PageSize());
    return page;
  }
  // Puts (key, data) where the page search says it belongs.
  int32_t PutSorted(uint8_t* page, const std::string& key, int32_t data, int32_t child = 0) {
    IndexEntry e = Entry(key, data, 1, child);
    int32_t i = 0;
    EXPECT_NE(BtSearchPage(cur, e.key, e.keyLength, e.data, page, &i), 0) << key << "/" << data;
    return BtPutEntry(cur, &e, page, i);
  }
};

// ---------------------------------------------------------------------------
// The worked leaf example, byte for byte, whatever order the entries arrive in.
// ---------------------------------------------------------------------------
TEST_F(BtPageTest, WorkedLeafExampleByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  std::vector<uint8_t> want(512, 0);
  const uint8_t head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0xFD, 0x01,
                          0xFD, 0x01, 2, 0, 1, 0, 0, 0,  // slot 0: (509, 2, 1)
                          0xFD, 0x01, 2, 0, 2, 0, 0, 0,  // slot 1: (509, 2, 2), shared
                          0xFF, 0x01, 1, 0, 7, 0, 0, 0}; // slot 2: (511, 1, 7)
  std::memcpy(want.data(), head, sizeof(head));
  want[509] = 'a';
  want[510] = 'b';
  want[511] = 'c';

  std::vector<BtKv> entries = {{"ab", 1}, {"ab", 2}, {"c", 7}};
  std::sort(entries.begin(), entries.end());
  do {
    SCOPED_TRACE(entries[0].first + std::to_string(entries[0].second) + " " + entries[1].first +
                 std::to_string(entries[1].second) + " " + entries[2].first +
                 std::to_string(entries[2].second));
    int32_t n = 0;
    uint8_t* page = NewLeafPage(&n);
    ASSERT_NE(page, nullptr);
    for (const BtKv& kv : entries) ASSERT_EQ(PutSorted(page, kv.first, kv.second), 1);
    EXPECT_EQ(FirstDifference(page, want), -1);
    EXPECT_EQ(BtUsedBytes(cur, page), 16 + 3 * 8 + 3);
    PutPage(page, true);
  } while (std::next_permutation(entries.begin(), entries.end()));
}

// ---------------------------------------------------------------------------
// Random puts and removals on one page always leave exactly the packed layout
// (shared runs, zero gap), and the accounting agrees with it to the byte.
// ---------------------------------------------------------------------------
struct RandomLayoutCase {
  const char* name;
  int32_t pageSize;
  bool leaf;
  int32_t maxKey;
};

class BtPageLayoutRandom : public BtPageTest,
                           public ::testing::WithParamInterface<RandomLayoutCase> {};

TEST_P(BtPageLayoutRandom, PutAndRemoveKeepThePackedLayout) {
  const RandomLayoutCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(k.pageSize, 512));
  int32_t n = 0;
  uint8_t* page = BtAllocPage(cur, &n);
  ASSERT_NE(page, nullptr);
  const int32_t leftmost = 1;  // any page number will do for the page itself
  if (k.leaf) {
    BtInitLeaf(page, 0, 0, k.pageSize);
  } else {
    BtInitInternal(page, leftmost, 0, 0, k.pageSize);
    PgSetSlotCount(page, 0);
  }
  const int32_t slotSize = k.leaf ? kLeafSlotSize : kInternalSlotSize;
  std::vector<BtSep> model;
  std::mt19937 rng(12345u + static_cast<uint32_t>(k.pageSize));
  // Few distinct keys so that runs of equal keys are common.
  auto randomKey = [&]() {
    const int32_t length = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(k.maxKey));
    return std::string(static_cast<size_t>(length), static_cast<char>('a' + rng() % 3));
  };
  int32_t puts = 0;
  int32_t refusals = 0;
  int32_t removals = 0;
  for (int32_t step = 0; step < 3000; ++step) {
    const bool put = model.empty() || rng() % 100 < 55;
    if (put) {
      const std::string key = randomKey();
      const int32_t data = static_cast<int32_t>(rng() % 50) - 25;
      const BtSep s(key, data, static_cast<int32_t>(rng() % 1000) + 1);
      auto at = std::lower_bound(model.begin(), model.end(), s,
                                 [](const BtSep& a, const BtSep& b) {
                                   return std::tie(std::get<0>(a), std::get<1>(a)) <
                                          std::tie(std::get<0>(b), std::get<1>(b));
                                 });
      if (at != model.end() && std::get<0>(*at) == key && std::get<1>(*at) == data) continue;
      IndexEntry e = Entry(key, data, 1, std::get<2>(s));
      int32_t i = -1;
      ASSERT_NE(BtSearchPage(cur, e.key, e.keyLength, e.data, page, &i), 0);
      ASSERT_EQ(i, at - model.begin());
      std::vector<BtSep> after = model;
      after.insert(after.begin() + i, s);
      const bool fits = CanonicalUsed(after, k.leaf) <= k.pageSize;
      ASSERT_EQ(BtEntryNeedsRoom(cur, &e, page, i), fits ? 0 : 1)
          << "step " << step << " key " << key << " at " << i;
      if (!fits) {
        ++refusals;
        continue;
      }
      ASSERT_EQ(BtPutEntry(cur, &e, page, i), 1);
      model = after;
      ++puts;
    } else {
      const int32_t i = static_cast<int32_t>(rng() % model.size());
      BtRemoveSlot(page, i);
      model.erase(model.begin() + i);
      ++removals;
    }
    const std::vector<uint8_t> want =
        CanonicalPage(model, k.leaf, leftmost, 0, 0, k.pageSize);
    ASSERT_EQ(FirstDifference(page, want), -1) << "step " << step << ", " << model.size()
                                               << " slots";
    ASSERT_EQ(BtUsedBytes(cur, page), CanonicalUsed(model, k.leaf));
    // A run's bytes: its slots and its key copies (the first key always counted).
    if (!model.empty()) {
      const int32_t first = static_cast<int32_t>(rng() % model.size());
      const int32_t last = first + static_cast<int32_t>(rng() % (model.size() - first));
      int32_t bytes = 0;
      for (int32_t j = first; j <= last; ++j) {
        bytes += slotSize;
        if (j == first || std::get<0>(model[j]) != std::get<0>(model[j - 1])) {
          bytes += static_cast<int32_t>(std::get<0>(model[j]).size());
        }
      }
      ASSERT_EQ(BtRangeBytes(page, first, last), bytes) << first << ".." << last;
    }
  }
  // The sequence really exercised all three paths.
  EXPECT_GT(puts, 100);
  EXPECT_GT(refusals, 10);
  EXPECT_GT(removals, 100);
  PutPage(page, true);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BtPageLayoutRandom,
    ::testing::Values(RandomLayoutCase{"leaf512", 512, true, 12},
                      RandomLayoutCase{"internal512", 512, false, 12},
                      RandomLayoutCase{"leaf92", 92, true, 6},
                      RandomLayoutCase{"internal92", 92, false, 6}),
    [](const ::testing::TestParamInfo<RandomLayoutCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sharing in detail: one slot's worth of room for an equal neighbour; the
// bytes stay while any slot uses them and go (zeroed) with the last one.
// ---------------------------------------------------------------------------
TEST_F(BtPageTest, EqualNeighboursShareAndUnshare) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  int32_t n = 0;
  uint8_t* page = NewLeafPage(&n);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(BtUsedBytes(cur, page), 16);
  const std::string key(10, 'k');
  ASSERT_EQ(PutSorted(page, key, 5), 1);
  EXPECT_EQ(BtUsedBytes(cur, page), 16 + 8 + 10);
  // Equal to the left neighbour (data 9 after 5) and to the right one (data 1 before 5).
  ASSERT_EQ(PutSorted(page, key, 9), 1);
  ASSERT_EQ(PutSorted(page, key, 1), 1);
  EXPECT_EQ(BtUsedBytes(cur, page), 16 + 3 * 8 + 10);
  EXPECT_EQ(SlotKeyOffset(page, 0), 502);
  EXPECT_EQ(SlotKeyOffset(page, 1), 502);
  EXPECT_EQ(SlotKeyOffset(page, 2), 502);
  BtRemoveSlot(page, 1);
  BtRemoveSlot(page, 0);
  EXPECT_EQ(PgKeyAreaStart(page), 502) << "the last user still holds the bytes";
  EXPECT_EQ(SlotData(page, 0), 9);
  BtRemoveSlot(page, 0);
  EXPECT_EQ(PgSlotCount(page), 0);
  EXPECT_EQ(PgKeyAreaStart(page), 512);
  EXPECT_EQ(FirstDifference(page, CanonicalPage({}, true, 0, 0, 0, 512)), -1);
  PutPage(page, true);
}

// Keys the compare function finds equal are shared only when their lengths
// match: a shorter copy cannot stand for a longer key.
int32_t FirstByteCompare(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
  if (la == 0 || lb == 0) return la == lb ? 0 : (la == 0 ? -1 : 1);
  return a[0] == b[0] ? 0 : (a[0] < b[0] ? -1 : 1);
}

TEST_F(BtPageTest, EqualKeysOfOtherLengthsKeepTheirOwnBytes) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  cur->compare = FirstByteCompare;
  int32_t n = 0;
  uint8_t* page = NewLeafPage(&n);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(PutSorted(page, "x", 1), 1);
  ASSERT_EQ(PutSorted(page, "xyz", 2), 1);  // equal by the compare, longer
  ASSERT_EQ(PutSorted(page, "x", 3), 1);    // shares nothing: neighbour is "xyz"
  EXPECT_TRUE(ExpectPageLayout(page));
  EXPECT_EQ(BtUsedBytes(cur, page), 16 + 3 * 8 + 1 + 3 + 1);
  std::vector<std::string> keys;
  for (int32_t i = 0; i < 3; ++i) {
    keys.emplace_back(reinterpret_cast<const char*>(SlotKey(page, i)), SlotKeyLength(page, i));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "xyz", "x"}));
  PutPage(page, true);
}

// ---------------------------------------------------------------------------
// Room tests at the exact boundary, and the cases that always take an entry.
// ---------------------------------------------------------------------------
TEST_F(BtPageTest, EntryFitsAtTheExactBoundary) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  int32_t n = 0;
  uint8_t* page = NewLeafPage(&n);
  ASSERT_NE(page, nullptr);
  // 92 - 16 = 76 free. One entry of 8 + 40 leaves 28.
  const std::string big(40, 'm');
  ASSERT_EQ(PutSorted(page, big, 1), 1);
  struct Case {
    std::string key;
    int32_t data;
    int32_t needsRoom;
  } cases[] = {
      {std::string(20, 'a'), 1, 0},  // 8 + 20 = 28: fits exactly
      {std::string(21, 'a'), 1, 1},  // one byte more
      {std::string(21, 'z'), 1, 1},  // after the last slot, same
      {big, 0, 0},                   // equal to the right neighbour: 8 bytes
      {big, 2, 0},                   // equal to the left neighbour
  };
  for (const Case& c : cases) {
    IndexEntry e = Entry(c.key, c.data);
    int32_t i = 0;
    BtSearchPage(cur, e.key, e.keyLength, e.data, page, &i);
    EXPECT_EQ(BtEntryNeedsRoom(cur, &e, page, i), c.needsRoom) << c.key << "/" << c.data;
    EXPECT_EQ(BtEntryFits(cur, &e, page, i, 0, 0), 1 - c.needsRoom) << c.key;
  }
  // Fits into a page that held only a run of the slots: an empty run leaves 76 bytes.
  const std::string largeKey(68, 'b');
  IndexEntry large = Entry(largeKey, 1);
  EXPECT_EQ(BtEntryFits(cur, &large, page, 0, 0, 0), 0);
  EXPECT_EQ(BtEntryFits(cur, &large, page, 0, 1, 0), 1);
  PutPage(page, true);

  // Set-up leaves nothing of what the page held before.
  uint8_t* other = BtAllocPage(cur, &n);
  ASSERT_NE(other, nullptr);
  std::memset(other, 0xA5, 92);
  BtInitLeaf(other, 3, 4, 92);
  EXPECT_EQ(FirstDifference(other, CanonicalPage({}, true, 0, 3, 4, 92)), -1);
  std::memset(other, 0xA5, 92);
  BtInitInternal(other, 2, 3, 4, 92);
  std::vector<uint8_t> internal = CanonicalPage({}, false, 2, 3, 4, 92);
  StoreLe16(&internal[kPgSlotCount], -1);
  EXPECT_EQ(FirstDifference(other, internal), -1);
  // An empty leaf and an internal page without children always take the entry.
  const std::string hugeKey(300, 'h');
  IndexEntry huge = Entry(hugeKey, 1);
  BtInitLeaf(other, 0, 0, 92);
  EXPECT_EQ(BtEntryNeedsRoom(cur, &huge, other, 0), 0);
  BtInitInternal(other, 1, 0, 0, 92);
  EXPECT_EQ(BtEntryNeedsRoom(cur, &huge, other, 0), 0);
  PutPage(other, true);
}

// ---------------------------------------------------------------------------
// Internal pages: the leftmost child and index -1.
// ---------------------------------------------------------------------------
TEST_F(BtPageTest, LeftmostChildComesAndGoes) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t leafA = MakeLeaf({{"dog", 4}, {"eel", 5}}, 0, 0);
  const int32_t leafB = MakeLeaf({{"fox", 6}}, leafA, 0);
  const int32_t leafC = MakeLeaf({{"ant", 1}}, 0, leafA);
  ASSERT_NE(leafC, 0);
  int32_t n = 0;
  uint8_t* page = BtAllocPage(cur, &n);
  ASSERT_NE(page, nullptr);
  BtInitInternal(page, leafA, 0, 0, 512);
  SetTree(n, 2, leafC, leafB, 4);
  EXPECT_EQ(PgSlotCount(page), -1);
  EXPECT_EQ(BtUsedBytes(cur, page), 16);

  // No child yet: index -1 makes the entry's child the leftmost child.
  IndexEntry first = Entry("dog", 4, 1, leafA);
  ASSERT_EQ(BtPutEntry(cur, &first, page, -1), 1);
  EXPECT_EQ(PgSlotCount(page), 0);
  EXPECT_EQ(PgLeftmostChild(page), leafA);

  IndexEntry right = Entry("fox", 6, 1, leafB);
  ASSERT_EQ(BtPutEntry(cur, &right, page, 0), 1);

  // A new leftmost child: the old one gets a separator from its first entry.
  IndexEntry left = Entry("zzz-unused", 99, 1, leafC);
  EXPECT_EQ(BtEntryNeedsRoom(cur, &left, page, -1), 0);
  ASSERT_EQ(BtPutEntry(cur, &left, page, -1), 1);
  EXPECT_EQ(PgLeftmostChild(page), leafC);
  EXPECT_EQ(PageSize() - PgKeyAreaStart(page), 6) << "only dog and fox are stored";
  EXPECT_EQ(FirstDifference(page, CanonicalPage({BtSep("dog", 4, leafA), BtSep("fox", 6, leafB)},
                                                false, leafC, 0, 0, 512)),
            -1);

  // Removing the leftmost child promotes slot 0's child, and its key goes.
  BtRemoveSlot(page, -1);
  EXPECT_EQ(FirstDifference(page, CanonicalPage({BtSep("fox", 6, leafB)}, false, leafA, 0, 0, 512)),
            -1);
  BtRemoveSlot(page, -1);
  EXPECT_EQ(PgLeftmostChild(page), leafB);
  EXPECT_EQ(PgSlotCount(page), 0);
  BtRemoveSlot(page, -1);
  EXPECT_EQ(PgSlotCount(page), -1);
  BtRemoveSlot(page, -1);  // nothing left to remove
  EXPECT_EQ(PgSlotCount(page), -1);
  EXPECT_EQ(PgKeyAreaStart(page), 512);
  EXPECT_TRUE(ExpectPageLayout(page));
  PutPage(page, true);
}

// The room test for index -1 is made for the separator the old leftmost child
// would get, not for the entry itself.
TEST_F(BtPageTest, RoomForANewLeftmostChildCountsTheOldOnesSeparator) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const std::string longKey(30, 'q');
  const int32_t leafA = MakeLeaf({{longKey, 1}}, 0, 0);
  const int32_t leafB = MakeLeaf({{"r", 2}}, leafA, 0);
  // Internal page: leftmost leafA, one separator "r" (12 + 1): 16 + 13 = 29 used, 63 free.
  const int32_t root = MakeInternal(leafA, {BtSep("r", 2, leafB)}, 0, 0);
  ASSERT_NE(root, 0);
  SetTree(root, 2, leafA, leafB, 2);
  uint8_t* page = GetPage(root);
  ASSERT_NE(page, nullptr);
  IndexEntry tiny = Entry("a", 0, 1, leafB);
  EXPECT_EQ(BtEntryNeedsRoom(cur, &tiny, page, -1), 0);  // 12 + 30 = 42 <= 63
  PutPage(page, false);

  WriteLeaf(leafA, {{std::string(52, 'q'), 1}}, 0, leafB);  // 12 + 52 = 64 > 63
  page = GetPage(root);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(BtEntryNeedsRoom(cur, &tiny, page, -1), 1);
  PutPage(page, false);
}

// A put the caller did not make room for fails instead of writing past the
// slot array into the keys.
TEST_F(BtPageTest, PutWithoutRoomFailsAndLeavesThePage) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  int32_t n = 0;
  uint8_t* page = NewLeafPage(&n);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(PutSorted(page, std::string(60, 'a'), 1), 1);
  std::vector<uint8_t> before(page, page + 92);
  const std::string key(10, 'b');
  IndexEntry e = Entry(key, 1);
  EXPECT_EQ(BtPutEntry(cur, &e, page, 1), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(std::vector<uint8_t>(page, page + 92), before);
  PutPage(page, true);
}

// ---------------------------------------------------------------------------
// Allocation and release.
// ---------------------------------------------------------------------------
struct SizeCase {
  int32_t filePage;
  int32_t cachePage;
};

class BtAllocTest : public BtPageTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BtAllocTest, GrowsTheFileAtOnceThenReusesFreedPagesLastFirst) {
  const SizeCase& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(s.filePage, s.cachePage));
  const int32_t p = s.filePage;
  for (int32_t want = 1; want <= 3; ++want) {
    int32_t n = 0;
    idxErrorClass = 0;
    uint8_t* page = BtAllocPage(cur, &n);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(n, want);
    EXPECT_EQ(idxErrorClass, kClsBtAlloc) << "the class stays set on success";
    EXPECT_EQ(Hdr32(kHdrHighestPage), want);
    // Already on disk, zero-filled, before anything is written back.
    const std::vector<uint8_t> bytes = FileBytes(false);
    EXPECT_EQ(bytes.size(), static_cast<size_t>((want + 1) * p));
    for (int32_t b = 0; b < p; ++b) ASSERT_EQ(page[b], 0) << "byte " << b;
    BtInitLeaf(page, want - 1, want < 3 ? want + 1 : 0, p);  // leaves 1 - 2 - 3
    PutPage(page, true);
  }
  SetTree(0, 0, 1, 3, 0);
  // Free 2 then 1: the chain hands out 1, then 2, then grows again.
  for (int32_t victim : {2, 1}) {
    uint8_t* page = GetPage(victim);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(BtFreePage(cur, victim, page), 1);
    PutPage(page, true);
  }
  EXPECT_EQ(Hdr32(kHdrFreeHead), 1);
  EXPECT_EQ(LeafEntries(), std::vector<BtKv>{}) << "leaf 3 alone is left";
  EXPECT_EQ(Hdr32(kHdrFirstLeaf), 3);
  uint8_t* freed = GetPage(1);
  ASSERT_NE(freed, nullptr);
  EXPECT_EQ(PgLeftmostChild(freed), 0);
  EXPECT_EQ(PgPrevPage(freed), 2);
  EXPECT_EQ(PgNextPage(freed), 3) << "kept as it was: it means nothing on a free page";
  EXPECT_EQ(PgSlotCount(freed), 0);
  for (int32_t b = kPageHeaderSize; b < p; ++b) ASSERT_EQ(freed[b], 0) << "byte " << b;
  PutPage(freed, false);
  for (int32_t want : {1, 2, 4}) {
    int32_t n = 0;
    uint8_t* page = BtAllocPage(cur, &n);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(n, want);
    BtInitLeaf(page, 0, 0, p);
    PutPage(page, true);
  }
  EXPECT_EQ(Hdr32(kHdrFreeHead), 0);
  EXPECT_EQ(Hdr32(kHdrHighestPage), 4);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BtAllocTest,
                         ::testing::Values(SizeCase{512, 512}, SizeCase{92, 512},
                                           SizeCase{92, 92}, SizeCase{1024, 2048}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::to_string(info.param.filePage) + "in" +
                                  std::to_string(info.param.cachePage);
                         });

// Freeing a leaf unlinks it from its level and keeps the header's ends right.
TEST_F(BtPageTest, FreeingLeavesRelinksNeighboursAndHeaderEnds) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const int32_t root = BuildTree({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}, {{"d", 4}}}, 8);
  ASSERT_NE(root, 0);
  const std::vector<int32_t> leaves = leafPages;
  struct Step {
    int32_t leafIndex;
    std::vector<BtKv> remaining;
  } steps[] = {
      {1, {{"a", 1}, {"c", 3}, {"d", 4}}},  // middle
      {0, {{"c", 3}, {"d", 4}}},            // first: header first leaf moves on
      {3, {{"c", 3}}},                      // last: header last leaf moves back
  };
  for (const Step& s : steps) {
    const int32_t victim = leaves[s.leafIndex];
    uint8_t* page = GetPage(victim);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(BtFreePage(cur, victim, page), 1);
    EXPECT_EQ(FirstDifference(page + kPageHeaderSize,
                              std::vector<uint8_t>(static_cast<size_t>(92 - kPageHeaderSize), 0)),
              -1)
        << "a freed page keeps nothing of its entries";
    PutPage(page, true);
    EXPECT_EQ(Hdr32(kHdrFreeHead), victim);
    EXPECT_EQ(LeafEntries(), s.remaining);
    EXPECT_EQ(LeafEntriesBackward(), s.remaining);
  }
  EXPECT_EQ(Hdr32(kHdrFirstLeaf), leaves[2]);
  EXPECT_EQ(Hdr32(kHdrLastLeaf), leaves[2]);
}

// Freeing an internal page unlinks it from its own level only: the header's
// first and last leaf belong to the leaf level and stay as they are, even
// when the freed page was the first or last of its level.
TEST_F(BtPageTest, FreeingInternalPagesKeepsTheLeafEnds) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  std::vector<std::vector<BtKv>> leaves;
  for (int32_t i = 0; i < 9; ++i) leaves.push_back({{std::string(1, char('a' + i)), i}});
  ASSERT_NE(BuildTree(leaves, 3), 0);
  // Pages 1-9 are the leaves, 10-12 the level above them, 13 the root.
  const int32_t firstLeaf = Hdr32(kHdrFirstLeaf);
  const int32_t lastLeaf = Hdr32(kHdrLastLeaf);
  struct Step {
    int32_t victim;
    int32_t freeLink;  // the chain link the freed page gets
  } steps[] = {{10, 0}, {12, 10}};
  for (const Step& s : steps) {
    uint8_t* page = GetPage(s.victim);
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(PgIsLeaf(page));
    ASSERT_EQ(BtFreePage(cur, s.victim, page), 1);
    EXPECT_EQ(PgLeftmostChild(page), 0) << s.victim;
    EXPECT_EQ(PgPrevPage(page), s.freeLink) << s.victim;
    PutPage(page, true);
    EXPECT_EQ(Hdr32(kHdrFreeHead), s.victim);
    EXPECT_EQ(Hdr32(kHdrFirstLeaf), firstLeaf) << "after freeing " << s.victim;
    EXPECT_EQ(Hdr32(kHdrLastLeaf), lastLeaf) << "after freeing " << s.victim;
  }
  uint8_t* middle = GetPage(11);
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(PgPrevPage(middle), 0);
  EXPECT_EQ(PgNextPage(middle), 0);
  PutPage(middle, false);
  EXPECT_EQ(LeafEntries().size(), 9u) << "the leaf level is untouched";
}

// A free chain that leads to a page in use, or to itself, is damage: the
// allocator refuses it rather than hand out a live page.
TEST_F(BtPageTest, AllocationRefusesADamagedFreeChain) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t leaf = MakeLeaf({{"k", 1}}, 0, 0);
  ASSERT_NE(leaf, 0);
  int32_t n = 0;
  uint8_t* spare = BtAllocPage(cur, &n);
  ASSERT_NE(spare, nullptr);
  BtInitLeaf(spare, 0, 0, 512);
  ASSERT_EQ(BtFreePage(cur, n, spare), 1);
  PgSetPrevPage(spare, n);  // its chain link points at itself
  PutPage(spare, true);

  struct Case {
    const char* what;
    int32_t head;
  } cases[] = {{"live page", leaf}, {"self loop", n}, {"past the end", 9}};
  for (const Case& c : cases) {
    HdrSet32(file, kHdrFreeHead, c.head);
    int32_t got = -5;
    EXPECT_EQ(BtAllocPage(cur, &got), nullptr) << c.what;
    EXPECT_EQ(idxErrorCode, kErrDamaged) << c.what;
    EXPECT_EQ(idxErrorClass, kClsBtAlloc) << c.what;
    EXPECT_EQ(Hdr32(kHdrFreeHead), c.head) << c.what;
  }
  EXPECT_EQ(PageEntries(leaf), (std::vector<BtKv>{{"k", 1}}));
}

// Allocation failures: the code names the step; the raised highest page stays.
TEST_F(BtPageTest, AllocationFailuresReportTheirStep) {
  ASSERT_NO_FATAL_FAILURE(Open(512, 512, 2));
  {
    FaultOpsGuard faults;
    FailNthWriteBlock(1);
    int32_t n = 0;
    EXPECT_EQ(BtAllocPage(cur, &n), nullptr);
    EXPECT_EQ(idxErrorCode, kErrWrite);
    EXPECT_EQ(idxErrorClass, kClsBtAlloc);
    EXPECT_EQ(Hdr32(kHdrHighestPage), 1) << "not lowered after the failure";
  }
  // Every frame pinned: no frame for the new page.
  uint8_t* a = GetPage(0);
  uint8_t* b = GetPage(1);
  int32_t n = 0;
  EXPECT_EQ(BtAllocPage(cur, &n), nullptr);
  EXPECT_EQ(idxErrorCode, kErrNoPage);
  PutPage(a, false);
  PutPage(b, false);
}

// ---------------------------------------------------------------------------
// Field readers and writers by page number, and the leftmost-leaf walk.
// ---------------------------------------------------------------------------
TEST_F(BtPageTest, FieldReadersAndWriters) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t root = BuildTree({{{"a", 1}, {"b", 2}}, {{"c", 3}}, {{"d", 4}}}, 2);
  ASSERT_NE(root, 0);
  const std::vector<int32_t> leaves = leafPages;
  int32_t v = 0;
  ASSERT_EQ(BtReadLeftmostChild(cur, leaves[0], &v), 1);
  EXPECT_EQ(v, -1);
  ASSERT_EQ(BtReadLeftmostChild(cur, root, &v), 1);
  EXPECT_GT(v, 0);
  ASSERT_EQ(BtReadNextPage(cur, leaves[0], &v), 1);
  EXPECT_EQ(v, leaves[1]);
  ASSERT_EQ(BtReadSlotCount(cur, leaves[0], &v), 1);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(BtSetNextPage(cur, leaves[2], leaves[0]), 1);
  ASSERT_EQ(BtSetPrevPage(cur, leaves[2], 0), 1);
  uint8_t* page = GetPage(leaves[2]);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PgNextPage(page), leaves[0]);
  EXPECT_EQ(PgPrevPage(page), 0);
  PutPage(page, false);

  // A free page reads as kind 0, so callers can tell it from a tree page.
  int32_t n = 0;
  uint8_t* spare = BtAllocPage(cur, &n);
  ASSERT_NE(spare, nullptr);
  PutPage(spare, true);
  ASSERT_EQ(BtReadLeftmostChild(cur, n, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(BtReadNextPage(cur, n, &v), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
}

TEST_F(BtPageTest, LeftmostLeafIsBoundedByTheHeight) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  std::vector<std::vector<BtKv>> leaves;
  for (int32_t i = 0; i < 9; ++i) leaves.push_back({{std::string(1, char('a' + i)), i}});
  const int32_t root = BuildTree(leaves, 3);
  ASSERT_EQ(Hdr16(kHdrHeight), 3);
  int32_t leaf = 0;
  ASSERT_EQ(BtLeftmostLeaf(cur, root, &leaf), 1);
  EXPECT_EQ(leaf, leafPages[0]);
  ASSERT_EQ(BtLeftmostLeaf(cur, leafPages[4], &leaf), 1);
  EXPECT_EQ(leaf, leafPages[4]);
  // Height exhausted before a leaf: a quiet failure.
  for (int32_t height : {2, 0}) {
    HdrSet16(file, kHdrHeight, height);
    idxErrorClass = 0;
    idxErrorCode = 0;
    EXPECT_EQ(BtLeftmostLeaf(cur, root, &leaf), -1) << height;
    EXPECT_EQ(idxErrorClass, 0);
    EXPECT_EQ(idxErrorCode, 0u);
  }
  // A page that cannot be had: class 32.
  HdrSet16(file, kHdrHeight, 3);
  EXPECT_EQ(BtLeftmostLeaf(cur, 99, &leaf), -1);
  EXPECT_EQ(idxErrorClass, kClsBtLeftmostLeaf);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
}

// Each page routine reports a page it cannot read with code 6 and its class.
TEST_F(BtPageTest, ReadFailuresCarryTheStepsClass) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t root = BuildTree({{{"a", 1}}, {{"b", 2}}}, 4);
  ASSERT_NE(root, 0);
  const int32_t leaf = leafPages[0];
  ASSERT_EQ(CacheWriteBack(file->cacheFile), 1);
  ASSERT_EQ(CacheDropFile(file->cacheFile), 1);
  struct Case {
    const char* name;
    int32_t cls;
    int32_t (*run)(BtCursor*, int32_t);
  } cases[] = {
      {"leftmost", kClsBtReadLeftmost,
       [](BtCursor* c, int32_t n) { int32_t v; return BtReadLeftmostChild(c, n, &v); }},
      {"next", kClsBtReadNext,
       [](BtCursor* c, int32_t n) { int32_t v; return BtReadNextPage(c, n, &v); }},
      {"slots", kClsBtReadSlotCount,
       [](BtCursor* c, int32_t n) { int32_t v; return BtReadSlotCount(c, n, &v); }},
      {"set next", kClsBtSetNext, [](BtCursor* c, int32_t n) { return BtSetNextPage(c, n, 0); }},
      {"set prev", kClsBtSetPrev, [](BtCursor* c, int32_t n) { return BtSetPrevPage(c, n, 0); }},
      {"leftmost leaf", kClsBtLeftmostLeaf,
       [](BtCursor* c, int32_t n) { int32_t v; return BtLeftmostLeaf(c, n, &v); }},
  };
  for (const Case& c : cases) {
    FaultOpsGuard faults;
    FailNthReadBlock(1, true);
    EXPECT_EQ(c.run(cur, leaf), -1) << c.name;
    EXPECT_EQ(idxErrorCode, kErrRead) << c.name;
    EXPECT_EQ(idxErrorClass, c.cls) << c.name;
  }
  // Nothing stayed pinned: with the faults gone every page reads again.
  EXPECT_EQ(LeafEntries(), (std::vector<BtKv>{{"a", 1}, {"b", 2}}));
}

// ---------------------------------------------------------------------------
// Page validation: each kind of damage is refused with code 25 and the
// caller's class, and the page is not left pinned.
// ---------------------------------------------------------------------------
struct DamageCase {
  const char* name;
  void (*damage)(uint8_t* page, int32_t self);
};

const DamageCase kDamage[] = {
    {"kind -5", [](uint8_t* p, int32_t) { PgSetLeftmostChild(p, -5); }},
    {"free when a tree page is wanted", [](uint8_t* p, int32_t) { PgSetLeftmostChild(p, 0); }},
    {"child past the end", [](uint8_t* p, int32_t) { PgSetLeftmostChild(p, 50); }},
    {"prev past the end", [](uint8_t* p, int32_t) { PgSetPrevPage(p, 50); }},
    {"negative next", [](uint8_t* p, int32_t) { PgSetNextPage(p, -2); }},
    {"next links to itself", [](uint8_t* p, int32_t self) { PgSetNextPage(p, self); }},
    {"leaf with -1 slots", [](uint8_t* p, int32_t) { PgSetSlotCount(p, -1); }},
    {"more slots than fit", [](uint8_t* p, int32_t) { PgSetSlotCount(p, 70); }},
    {"key area over the slots", [](uint8_t* p, int32_t) { PgSetKeyAreaStart(p, 20); }},
    {"key area past the page", [](uint8_t* p, int32_t) { PgSetKeyAreaStart(p, 600); }},
    {"key past the page end", [](uint8_t* p, int32_t) { SlotSetKeyLength(p, 1, 40); }},
    {"negative key length", [](uint8_t* p, int32_t) { SlotSetKeyLength(p, 0, -3); }},
    {"key below the key area", [](uint8_t* p, int32_t) { SlotSetKeyOffset(p, 0, 50); }},
    {"keys out of slot order",
     [](uint8_t* p, int32_t) {
       const int32_t a = SlotKeyOffset(p, 0);
       SlotSetKeyOffset(p, 0, SlotKeyOffset(p, 1));
       SlotSetKeyOffset(p, 1, a);
     }},
    {"offset huge", [](uint8_t* p, int32_t) { SlotSetKeyOffset(p, 1, 0xFFF0); }},
    {"keys end before the page end", [](uint8_t* p, int32_t) { SlotSetKeyLength(p, 2, 2); }},
    {"gap between keys",
     [](uint8_t* p, int32_t) {
       SlotSetKeyOffset(p, 0, SlotKeyOffset(p, 0) - 1);
       PgSetKeyAreaStart(p, PgKeyAreaStart(p) - 1);
     }},
};

TEST_F(BtPageTest, DamagedLeafPagesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Open(92, 92, 3));
  const int32_t leaf = MakeLeaf({{"abc", 1}, {"de", 2}, {"fgh", 3}}, 0, 0);
  ASSERT_NE(leaf, 0);
  SetTree(leaf, 1, leaf, leaf, 3);
  uint8_t* page = GetPage(leaf);
  ASSERT_NE(page, nullptr);
  const std::vector<uint8_t> good(page, page + 92);
  PutPage(page, false);
  ASSERT_TRUE(BtPageSound(cur, good.data()));
  for (const DamageCase& d : kDamage) {
    page = GetPage(leaf);
    ASSERT_NE(page, nullptr);
    std::memcpy(page, good.data(), good.size());
    d.damage(page, leaf);
    EXPECT_FALSE(BtPageSound(cur, page) && PgNextPage(page) != leaf) << d.name;
    PutPage(page, true);
    for (int32_t attempt = 0; attempt < 4; ++attempt) {
      idxErrorCode = 0;
      EXPECT_EQ(BtGetPage(cur, leaf, kClsBtDelete), nullptr) << d.name;
      EXPECT_EQ(idxErrorCode, kErrDamaged) << d.name;
      EXPECT_EQ(idxErrorClass, kClsBtDelete) << d.name;
    }
    // The search through the damaged root fails cleanly too.
    EXPECT_EQ(BtSearch(cur, reinterpret_cast<const uint8_t*>("de"), 2, 2, &cur->position, 1), -1)
        << d.name;
    EXPECT_EQ(idxErrorClass, kClsBtSearch) << d.name;
  }
  EXPECT_EQ(PinnedFrames(), 0) << "a refusal left the page pinned";
  page = GetPage(leaf);
  std::memcpy(page, good.data(), good.size());
  PutPage(page, true);
  uint8_t* fine = BtGetPage(cur, leaf, kClsBtSearch);
  ASSERT_NE(fine, nullptr);
  EXPECT_EQ(BtReleasePage(cur, fine, kClsBtSearch), 1);
}

TEST_F(BtPageTest, DamagedInternalPagesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const int32_t root = BuildTree({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}}, 4);
  ASSERT_NE(root, 0);
  struct Case {
    const char* name;
    void (*damage)(uint8_t* p);
  } cases[] = {
      {"separator child past the end", [](uint8_t* p) { SlotSetChild(p, 1, 40); }},
      {"separator child 0", [](uint8_t* p) { SlotSetChild(p, 0, 0); }},
      {"slot count below -1", [](uint8_t* p) { PgSetSlotCount(p, -2); }},
      {"leftmost child is itself", [](uint8_t* p) { PgSetLeftmostChild(p, 4); }},
  };
  ASSERT_EQ(root, 4);
  for (const auto& c : cases) {
    uint8_t* page = GetPage(root);
    ASSERT_NE(page, nullptr);
    const std::vector<uint8_t> good(page, page + 92);
    c.damage(page);
    PutPage(page, true);
    EXPECT_EQ(BtGetPage(cur, root, kClsBtInsert), nullptr) << c.name;
    EXPECT_EQ(idxErrorCode, kErrDamaged) << c.name;
    page = GetPage(root);
    std::memcpy(page, good.data(), good.size());
    PutPage(page, true);
  }
  // Sound with -1 slots (a page being filled), and not past the highest page.
  uint8_t* page = GetPage(root);
  PgSetSlotCount(page, -1);
  PgSetKeyAreaStart(page, 92);
  PutPage(page, true);
  uint8_t* got = BtGetPage(cur, root, kClsBtInsert);
  EXPECT_NE(got, nullptr);
  if (got != nullptr) BtReleasePage(cur, got, kClsBtInsert);
  for (int32_t n : {0, -1, 5}) {
    EXPECT_EQ(BtGetPage(cur, n, kClsBtInsert), nullptr) << n;
    EXPECT_EQ(idxErrorCode, kErrDamaged) << n;
  }
}

}  // namespace
