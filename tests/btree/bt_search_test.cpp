// Key order, search, and the moves of a position over hand-built trees of one
// to three levels, checked against a sorted model of the entries; revalidation
// after the tree changed under a position; damage and read failures.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bt_fixture.h"
#include "test_support/fault_ops.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t Len(const std::string& s) { return static_cast<int32_t>(s.size()); }

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------
TEST(BtCompare, DefaultCompareFoldsCapitalsAndOrdersUnsignedBytes) {
  struct Case {
    std::string a, b;
    int32_t want;
  } cases[] = {
      {"abc", "ABD", -1},
      {"ab", "abc", -1},
      {"B", "a", 1},
      {"", "a", -1},
      {"a", "", 1},
      {"", "", 0},
      {"a_", "aA", -1},  // A folds to a first; '_' (0x5F) is below 'a'
      {"ABC", "abc", 0},
      {"Zz", "zZ", 0},
      {"[", "a", -1},    // '[' (0x5B) is not a capital: not folded
      {"@", "a", -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // zero bytes are ordinary
      {std::string("a\0", 2), "a", 1},
      {"\xC1", "a", 1},   // bytes above 0x7F are unsigned and not folded
      {"\xE1", "\xC1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BtDefaultCompare(Bytes(c.a), Len(c.a), Bytes(c.b), Len(c.b)), c.want)
        << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(BtDefaultCompare(Bytes(c.b), Len(c.b), Bytes(c.a), Len(c.a)), -c.want)
        << "'" << c.b << "' vs '" << c.a << "'";
  }
}

int32_t LoudCompare(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
  return 7 * BtDefaultCompare(a, la, b, lb);  // any sign, not only -1 / 0 / 1
}

TEST(BtCompare, EntryOrderIsKeyThenSignedData) {
  BtCursor c{};
  for (CompareFn f : {static_cast<CompareFn>(BtDefaultCompare), LoudCompare}) {
    c.compare = f;
    struct Case {
      std::string a;
      int32_t da;
      std::string b;
      int32_t db;
      int32_t want;
    } cases[] = {
        {"k", 5, "k", 9, -1},
        {"k", 9, "K", 9, 0},
        {"k", -1, "k", 0, -1},
        {"k", INT32_MIN, "k", INT32_MAX, -1},
        {"a", 100, "b", -100, -1},
        {"b", -100, "a", 100, 1},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(BtCompareEntry(&c, Bytes(k.a), Len(k.a), k.da, Bytes(k.b), Len(k.b), k.db), k.want)
          << k.a << k.da << " vs " << k.b << k.db;
    }
  }
}

// ---------------------------------------------------------------------------
// Fixture with a model of the entries the tree holds.
// ---------------------------------------------------------------------------
class BtSearchTest : public BtFixture {
 protected:
  std::vector<BtKv> model;

  int32_t Build(const std::vector<std::vector<BtKv>>& leaves, int32_t fanout) {
    model.clear();
    for (const auto& l : leaves) model.insert(model.end(), l.begin(), l.end());
    EXPECT_TRUE(std::is_sorted(model.begin(), model.end()));
    return BuildTree(leaves, fanout);
  }
  // The entry a position stands on, read from its page.
  BtKv At(const IndexPosition& p) {
    std::vector<BtKv> entries = PageEntries(p.page);
    if (p.slot < 0 || p.slot >= static_cast<int32_t>(entries.size())) {
      ADD_FAILURE() << "slot " << p.slot << " outside page " << p.page;
      return BtKv();
    }
    return entries[static_cast<size_t>(p.slot)];
  }
  // Checks that the cursor's position stands on model entry `want`, with its
  // page and slot naming that entry and the copy holding it.
  void ExpectOn(const IndexPosition& p, const BtKv& want, const std::string& what) {
    EXPECT_EQ(p.state, kOnEntry) << what;
    EXPECT_EQ(PosKey(p), want.first) << what;
    EXPECT_EQ(p.data, want.second) << what;
    EXPECT_EQ(At(p), want) << what;
  }
  std::vector<BtKv> WalkForward() {
    std::vector<BtKv> out;
    int32_t r = BtFirst(cur);
    for (size_t guard = 0; r == kOk && guard <= model.size(); ++guard) {
      out.emplace_back(PosKey(cur->position), cur->position.data);
      EXPECT_EQ(At(cur->position), out.back());
      r = BtNext(cur);
    }
    EXPECT_EQ(r, kAfterLast);
    return out;
  }
  std::vector<BtKv> WalkBackward() {
    std::vector<BtKv> out;
    int32_t r = BtLast(cur);
    for (size_t guard = 0; r == kOk && guard <= model.size(); ++guard) {
      out.emplace_back(PosKey(cur->position), cur->position.data);
      EXPECT_EQ(At(cur->position), out.back());
      r = BtPrev(cur);
    }
    EXPECT_EQ(r, kBeforeFirst);
    std::reverse(out.begin(), out.end());
    return out;
  }
};

// Trees of one to three levels with small pages, equal keys across leaf
// boundaries and negative data.
struct ShapeCase {
  const char* name;
  std::vector<std::vector<BtKv>> leaves;
  int32_t fanout;
  int32_t height;
};

std::vector<ShapeCase> Shapes() {
  return {
      {"root_leaf", {{{"b", 1}, {"d", -4}, {"d", 2}, {"f", 0}}}, 4, 1},
      {"two_levels",
       {{{"b", 1}, {"c", 3}}, {{"k", 5}}, {{"k", 9}, {"m", 1}}, {{"p", -2}, {"p", 7}}},
       4,
       2},
      {"three_levels",
       {{{"b", -3}, {"b", 0}},
        {{"b", 4}, {"d", 1}},
        {{"f", 2}},
        {{"h", 8}, {"k", 5}, {"k", 9}},
        {{"k", 10}, {"k", 11}},
        {{"m", 0}},
        {{"q", 1}, {"s", 2}},
        {{"s", 3}},
        {{"u", -9}, {"w", 6}}},
       3,
       3},
  };
}

class BtSearchShapes : public BtSearchTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BtSearchShapes, SearchAgreesWithTheModel) {
  const ShapeCase& shape = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(92));
  ASSERT_NE(Build(shape.leaves, shape.fanout), 0);
  ASSERT_EQ(Hdr16(kHdrHeight), shape.height);
  file->seenChangeCount = 41;
  const int32_t probes[] = {INT32_MIN, -9, -4, -1, 0, 1, 2, 4, 5, 6, 9, 10, 11, 12, INT32_MAX};
  for (char ch = 'a'; ch <= 'x'; ++ch) {
    for (const std::string& key : {std::string(1, ch), std::string(1, char(std::toupper(ch))),
                                   std::string(1, ch) + "a"}) {
      for (int32_t data : probes) {
        const std::string what = key + "/" + std::to_string(data);
        const BtKv probe(Lower(key), data);
        auto it = std::lower_bound(model.begin(), model.end(), probe);
        IndexPosition& p = cur->position;
        p.snapshot = 0;
        const int32_t r = BtSearch(cur, Bytes(key), Len(key), data, &p, 1);
        EXPECT_EQ(p.snapshot, 41) << what;
        if (it == model.end()) {
          ASSERT_EQ(r, kAfterLast) << what;
          EXPECT_EQ(p.state, kAfterLast);
          EXPECT_EQ(p.page, -1);
          EXPECT_EQ(p.slot, -1);
          continue;
        }
        ASSERT_EQ(r, *it == probe ? kFound : kNotFound) << what;
        ExpectOn(p, *it, what);
        // One step each way from the found place, across leaf boundaries.
        const int32_t rn = BtNext(cur);
        if (it + 1 == model.end()) {
          EXPECT_EQ(rn, kAfterLast) << what;
        } else {
          ASSERT_EQ(rn, kOk) << what;
          ExpectOn(p, *(it + 1), what + " next");
        }
        ASSERT_EQ(BtSearch(cur, Bytes(key), Len(key), data, &p, 1), r);
        const int32_t rp = BtPrev(cur);
        if (it == model.begin()) {
          EXPECT_EQ(rp, kBeforeFirst) << what;
          EXPECT_EQ(p.state, kBeforeFirst);
        } else {
          ASSERT_EQ(rp, kOk) << what;
          ExpectOn(p, *(it - 1), what + " prev");
        }
      }
    }
  }
  EXPECT_EQ(PinnedFrames(), 0);
}

TEST_P(BtSearchShapes, WalksVisitEveryEntryAndStopAtBothEnds) {
  const ShapeCase& shape = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(92));
  ASSERT_NE(Build(shape.leaves, shape.fanout), 0);
  // A new cursor stands before the first entry: next gives the first.
  EXPECT_EQ(cur->position.state, kBeforeFirst);
  EXPECT_EQ(BtPrev(cur), kBeforeFirst);
  EXPECT_EQ(WalkForward(), model);
  EXPECT_EQ(BtNext(cur), kAfterLast) << "stays after the last";
  EXPECT_EQ(cur->position.state, kAfterLast);
  // From after the last, previous gives the last entry.
  ASSERT_EQ(BtPrev(cur), kOk);
  ExpectOn(cur->position, model.back(), "prev from after last");
  EXPECT_EQ(WalkBackward(), model);
  EXPECT_EQ(BtPrev(cur), kBeforeFirst) << "stays before the first";
  EXPECT_EQ(cur->position.page, -1);
  ASSERT_EQ(BtNext(cur), kOk);
  ExpectOn(cur->position, model.front(), "next from before first");
  ASSERT_EQ(BtLast(cur), kOk);
  ExpectOn(cur->position, model.back(), "last");

  // BtStep moves any position, here the second one, to the end and stops.
  IndexPosition& second = cur->second;
  ASSERT_EQ(BtSearch(cur, Bytes(model.front().first), Len(model.front().first),
                     model.front().second, &second, 1),
            kFound);
  std::vector<BtKv> stepped = {BtKv(PosKey(second), second.data)};
  int32_t r;
  while ((r = BtStep(cur, &second)) == kOk && stepped.size() <= model.size()) {
    stepped.emplace_back(PosKey(second), second.data);
  }
  EXPECT_EQ(r, kAfterLast);
  EXPECT_EQ(second.state, kAfterLast);
  EXPECT_EQ(stepped, model);
  ExpectOn(cur->position, model.back(), "the current position did not move");
}

INSTANTIATE_TEST_SUITE_P(Trees, BtSearchShapes, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                           return info.param.name;
                         });

TEST_F(BtSearchTest, EmptyTree) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string k = "k";
  EXPECT_EQ(BtSearch(cur, Bytes(k), 1, 0, &cur->position, 1), kAfterLast);
  EXPECT_EQ(cur->position.state, kAfterLast);
  EXPECT_EQ(BtFirst(cur), kAfterLast);
  EXPECT_EQ(cur->position.state, kAfterLast);
  EXPECT_EQ(BtLast(cur), kBeforeFirst);
  EXPECT_EQ(cur->position.state, kBeforeFirst);
  EXPECT_EQ(BtNext(cur), kAfterLast);
  BtCursor* other = NewCursor();
  EXPECT_EQ(BtNext(other), kAfterLast);
  EXPECT_EQ(BtPrev(other), kBeforeFirst);
}

// A root leaf without entries (left by an insertion that failed after
// making it) and empty leaves in the chain read as holding nothing.
TEST_F(BtSearchTest, LeavesWithoutEntriesAreSteppedOver) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const int32_t root = Build({{}}, 4);
  ASSERT_NE(root, 0);
  const std::string k = "k";
  EXPECT_EQ(BtSearch(cur, Bytes(k), 1, 0, &cur->position, 1), kAfterLast);
  EXPECT_EQ(BtFirst(cur), kAfterLast);
  EXPECT_EQ(BtLast(cur), kBeforeFirst);

  ASSERT_NE(Build({{{"a", 1}}, {}, {}, {{"d", 4}}}, 8), 0);
  EXPECT_EQ(WalkForward(), model);
  EXPECT_EQ(WalkBackward(), model);
  // The descent ends in an empty leaf: the answer is in the next one that has entries.
  const std::string c = "c";
  ASSERT_EQ(BtSearch(cur, Bytes(c), 1, 0, &cur->position, 1), kNotFound);
  ExpectOn(cur->position, BtKv("d", 4), "next leaf with an entry");
}

TEST_F(BtSearchTest, SearchWithoutLoadingLeavesTheKeyCopy) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  ASSERT_NE(Build({{{"b", 1}, {"c", 2}}, {{"k", 5}}}, 4), 0);
  IndexPosition& p = cur->position;
  const std::string k = "c";
  ASSERT_EQ(BtSearch(cur, Bytes(k), 1, 2, &p, 0), kFound);
  EXPECT_EQ(p.key, nullptr);
  EXPECT_EQ(At(p), BtKv("c", 2));
  // Past the last slot of a leaf the next leaf's first entry is loaded anyway.
  ASSERT_EQ(BtSearch(cur, Bytes(k), 1, 3, &p, 0), kNotFound);
  EXPECT_EQ(PosKey(p), "k");
  EXPECT_EQ(p.data, 5);
}

TEST_F(BtSearchTest, ChildChoiceGoesRightOnAnExactSeparator) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const int32_t root = Build({{{"b", 1}}, {{"k", 5}}, {{"k", 9}, {"m", 1}}}, 4);
  ASSERT_NE(root, 0);
  struct Case {
    std::string key;
    int32_t data;
    int32_t index;
  } cases[] = {
      {"a", 0, -1}, {"b", 1, -1}, {"k", 4, -1}, {"k", 5, 0},
      {"k", 6, 0},  {"k", 9, 1},  {"z", 0, 1},
  };
  for (const Case& c : cases) {
    IndexEntry e = Entry(c.key, c.data);
    int32_t index = 99;
    const int32_t child = BtChildFor(cur, &e, root, &index);
    EXPECT_EQ(index, c.index) << c.key << c.data;
    EXPECT_EQ(child, leafPages[static_cast<size_t>(c.index + 1)]) << c.key << c.data;
  }
  IndexEntry e = Entry("k", 5);
  int32_t index = 0;
  EXPECT_EQ(BtChildFor(cur, &e, leafPages[0], &index), -1) << "a leaf has no children";
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(idxErrorClass, kClsBtChildFor);
}

TEST_F(BtSearchTest, PageSearchResults) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t leaf = MakeLeaf({{"b", 1}, {"d", 2}, {"d", 5}, {"f", 0}}, 0, 0);
  ASSERT_NE(leaf, 0);
  uint8_t* page = GetPage(leaf);
  ASSERT_NE(page, nullptr);
  struct Case {
    std::string key;
    int32_t data;
    int32_t result;
    int32_t index;
  } cases[] = {
      {"a", 0, -1, 0}, {"b", 1, 0, 0}, {"b", 2, -1, 1}, {"D", 2, 0, 1}, {"d", 3, -1, 2},
      {"d", 5, 0, 2},  {"e", 0, -1, 3}, {"f", 0, 0, 3}, {"f", 1, 1, 4}, {"z", 0, 1, 4},
  };
  for (const Case& c : cases) {
    int32_t index = -7;
    EXPECT_EQ(BtSearchPage(cur, Bytes(c.key), Len(c.key), c.data, page, &index), c.result)
        << c.key << c.data;
    EXPECT_EQ(index, c.index) << c.key << c.data;
  }
  PgSetSlotCount(page, 0);
  int32_t index = -7;
  EXPECT_EQ(BtSearchPage(cur, Bytes(std::string("b")), 1, 1, page, &index), 1);
  EXPECT_EQ(index, 0);
  PgSetSlotCount(page, -1);
  EXPECT_EQ(BtSearchPage(cur, Bytes(std::string("b")), 1, 1, page, &index), 1);
  EXPECT_EQ(index, 0);
  PgSetSlotCount(page, 4);
  PutPage(page, false);
}

TEST_F(BtSearchTest, KeyBufferGrowsWithSlackAndIsReused) {
  ASSERT_NO_FATAL_FAILURE(Open(512));
  const int32_t leaf = MakeLeaf({{"abc", 1}, {std::string(10, 'm'), 2}, {std::string(20, 'z'), 3}},
                                0, 0);
  ASSERT_NE(leaf, 0);
  uint8_t* page = GetPage(leaf);
  ASSERT_NE(page, nullptr);
  IndexPosition& p = cur->position;
  p.slot = 0;
  ASSERT_EQ(BtLoadEntry(page, &p), 1);
  EXPECT_EQ(p.keyCapacity, 3 + 16);
  uint8_t* buffer = p.key;
  p.slot = 1;
  ASSERT_EQ(BtLoadEntry(page, &p), 1);
  EXPECT_EQ(p.key, buffer) << "fits the old buffer";
  EXPECT_EQ(PosKey(p), std::string(10, 'm'));
  p.slot = 2;
  ASSERT_EQ(BtLoadEntry(page, &p), 1);
  EXPECT_EQ(p.keyCapacity, 20 + 16);
  EXPECT_EQ(PosKey(p), std::string(20, 'z'));
  EXPECT_EQ(p.data, 3);
  p.slot = 0;
  ASSERT_EQ(BtLoadEntry(page, &p), 1);
  EXPECT_EQ(p.keyCapacity, 36) << "never shrinks";
  p.slot = 3;
  EXPECT_EQ(BtLoadEntry(page, &p), -1) << "no such slot";
  PutPage(page, false);
}

// ---------------------------------------------------------------------------
// Revalidation after the tree changed under a position. The tree is rewritten
// in place on the same page numbers, as insertion and deletion would leave it.
// ---------------------------------------------------------------------------
class BtRevalidateTest : public BtSearchTest {
 protected:
  // Root with two leaves: leaves[0] and leaves[1], separator = first of the second.
  void Layout(const std::vector<BtKv>& left, const std::vector<BtKv>& right) {
    WriteLeaf(leaves_[0], left, 0, leaves_[1]);
    WriteLeaf(leaves_[1], right, leaves_[0], 0);
    WriteInternal(root_, leaves_[0], {BtSep(right[0].first, right[0].second, leaves_[1])}, 0, 0);
    model = left;
    model.insert(model.end(), right.begin(), right.end());
    BumpChangeCount();
  }
  void SetUpTree() {
    ASSERT_NO_FATAL_FAILURE(Open(92));
    root_ = Build({{{"a", 1}, {"b", 1}, {"c", 1}}, {{"d", 1}, {"e", 1}}}, 4);
    ASSERT_NE(root_, 0);
    leaves_ = leafPages;
    file->seenChangeCount = 7;
    ASSERT_EQ(BtSearch(cur, Bytes(std::string("c")), 1, 1, &cur->position, 1), kFound);
    ASSERT_EQ(cur->position.page, leaves_[0]);
    ASSERT_EQ(cur->position.slot, 2);
  }
  int32_t root_ = 0;
  std::vector<int32_t> leaves_;
};

TEST_F(BtRevalidateTest, UnchangedFileReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  IndexPosition& p = cur->position;
  p.page = 999;  // would be damage if it were read
  p.slot = 55;
  EXPECT_EQ(BtRevalidate(cur, &p), 1);
  EXPECT_EQ(p.page, 999);
  EXPECT_EQ(p.slot, 55);
  // Positions without an entry are valid whatever happened.
  BumpChangeCount();
  for (int32_t state : {kBeforeFirst, kAfterLast}) {
    p.state = state;
    EXPECT_EQ(BtRevalidate(cur, &p), 1);
    EXPECT_EQ(p.state, state);
  }
}

TEST_F(BtRevalidateTest, FindsTheEntryAgainOrTheNextOne) {
  struct Case {
    const char* name;
    std::vector<BtKv> left, right;
    int32_t result;
    int32_t leaf;  // index into the leaves, -1 when after the last
    int32_t slot;
    BtKv entry;
  } cases[] = {
      {"unchanged", {{"a", 1}, {"b", 1}, {"c", 1}}, {{"d", 1}, {"e", 1}}, 1, 0, 2, {"c", 1}},
      {"moved within its leaf", {{"a", 1}, {"b", 1}, {"b", 2}, {"c", 1}}, {{"d", 1}}, 1, 0, 3,
       {"c", 1}},
      {"moved to the next leaf", {{"a", 1}, {"b", 1}}, {{"c", 1}, {"d", 1}, {"e", 1}}, 1, 1, 0,
       {"c", 1}},
      {"same slot, other data", {{"a", 1}, {"b", 1}, {"c", 2}}, {{"d", 1}}, 3, 0, 2, {"c", 2}},
      {"same slot, other key", {{"a", 1}, {"b", 1}, {"x", 1}}, {{"y", 1}}, 3, 0, 2, {"x", 1}},
      {"deleted, next in the next leaf", {{"a", 1}, {"b", 1}}, {{"d", 1}, {"e", 1}}, 3, 1, 0,
       {"d", 1}},
      {"deleted, nothing follows", {{"a", 1}}, {{"b", 1}}, kAfterLast, -1, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUpTree());
    Layout(c.left, c.right);
    IndexPosition& p = cur->position;
    EXPECT_EQ(BtRevalidate(cur, &p), c.result);
    EXPECT_EQ(p.snapshot, file->seenChangeCount);
    if (c.leaf < 0) {
      EXPECT_EQ(p.state, kAfterLast);
      EXPECT_EQ(p.page, -1);
    } else {
      EXPECT_EQ(p.page, leaves_[static_cast<size_t>(c.leaf)]);
      EXPECT_EQ(p.slot, c.slot);
      ExpectOn(p, c.entry, c.name);
      // Confirmed: with nothing changed since, no page is read.
      EXPECT_EQ(BtRevalidate(cur, &p), 1);
    }
    TearDown();
  }
}

// The remembered page was freed, reused as an internal page or lies past the
// file's end: the entry is searched for instead, without a failure.
TEST_F(BtRevalidateTest, UnreadablePageMeansSearchAgain) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  IndexPosition& p = cur->position;
  struct Case {
    const char* name;
    int32_t page;
  } cases[] = {{"internal page", root_}, {"past the end", 40}, {"zero", 0}};
  for (const Case& c : cases) {
    p.page = c.page;
    BumpChangeCount();
    // Not a failure: the error state the caller had is left as it was.
    idxErrorClass = 0;
    idxErrorCode = kErrNone;
    EXPECT_EQ(BtRevalidate(cur, &p), 1) << c.name;
    EXPECT_EQ(p.page, leaves_[0]) << c.name;
    EXPECT_EQ(p.slot, 2) << c.name;
    EXPECT_EQ(idxErrorClass, 0) << c.name;
    EXPECT_EQ(idxErrorCode, kErrNone) << c.name;
  }
  // A freed page: its entries went elsewhere.
  uint8_t* page = GetPage(leaves_[0]);
  ASSERT_NE(page, nullptr);
  std::memset(page, 0, static_cast<size_t>(PageSize()));
  PutPage(page, true);
  WriteLeaf(leaves_[1], {{"a", 1}, {"c", 1}, {"e", 1}}, 0, 0);
  WriteInternal(root_, leaves_[1], {}, 0, 0);
  SetTree(root_, 2, leaves_[1], leaves_[1], 3);
  BumpChangeCount();
  idxErrorClass = 0;
  idxErrorCode = kErrNone;
  EXPECT_EQ(BtRevalidate(cur, &p), 1);
  EXPECT_EQ(p.page, leaves_[1]);
  EXPECT_EQ(p.slot, 1);
  EXPECT_EQ(idxErrorClass, 0) << "the refused free page is no failure";
  EXPECT_EQ(idxErrorCode, kErrNone);
}

// A failed load leaves a position on its entry without a key copy (the
// buffer could not be had). Revalidating it must not read through the
// missing copy: it cannot confirm the slot, so it searches from the smallest
// key with the position's data.
TEST_F(BtRevalidateTest, LostKeyCopyIsSearchedForNotRead) {
  ASSERT_NO_FATAL_FAILURE(SetUpTree());
  IndexPosition& p = cur->position;
  std::free(p.key);
  p.key = nullptr;
  p.keyCapacity = 0;
  ASSERT_EQ(p.keyLength, 1) << "the length of the lost copy stays behind";
  BumpChangeCount();
  EXPECT_EQ(BtRevalidate(cur, &p), kNotFound);
  ExpectOn(p, BtKv("a", 1), "first entry with data 1 or more");
  EXPECT_EQ(p.snapshot, file->seenChangeCount);
}

// ---------------------------------------------------------------------------
// Damage and failures: bounded walks, and moves that fail keep their place.
// ---------------------------------------------------------------------------
TEST_F(BtSearchTest, LoopsInTheTreeEndAsDamage) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  // Two internal pages that are each other's leftmost child.
  const int32_t a = MakeInternal(1, {}, 0, 0);
  const int32_t b = MakeInternal(a, {}, 0, 0);
  WriteInternal(a, b, {}, 0, 0);
  SetTree(a, 2, 0, 0, 0);
  const std::string k = "k";
  EXPECT_EQ(BtSearch(cur, Bytes(k), 1, 0, &cur->position, 1), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(idxErrorClass, kClsBtSearch);

  // Two leaves without entries linked to each other both ways.
  const int32_t c = MakeLeaf({}, 0, 0);
  const int32_t d = MakeLeaf({}, c, c);
  WriteLeaf(c, {}, d, d);
  SetTree(c, 1, c, d, 0);
  EXPECT_EQ(BtFirst(cur), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(idxErrorClass, kClsBtFirst);
  EXPECT_EQ(BtLast(cur), -1);
  EXPECT_EQ(idxErrorClass, kClsBtLast);
  EXPECT_EQ(BtSearch(cur, Bytes(k), 1, 0, &cur->position, 1), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
}

TEST_F(BtSearchTest, FailedMovesKeepTheirPlace) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  ASSERT_NE(Build({{{"a", 1}}, {{"b", 2}, {"c", 3}}, {{"d", 4}}}, 4), 0);
  IndexPosition& p = cur->position;
  struct Case {
    const char* name;
    std::string key;
    int32_t data;
    int32_t (*move)(BtCursor*);
    size_t damagedLeaf;
    int32_t cls;
  } cases[] = {
      {"next into a damaged leaf", "a", 1, BtNext, 1, kClsBtNext},
      {"prev into a damaged leaf", "d", 4, BtPrev, 1, kClsBtPrev},
      {"next from a damaged leaf", "b", 2, BtNext, 1, kClsBtNext},
      {"prev from a damaged leaf", "c", 3, BtPrev, 1, kClsBtPrev},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(BtSearch(cur, Bytes(c.key), Len(c.key), c.data, &p, 1), kFound) << c.name;
    const int32_t page0 = p.page;
    const int32_t slot0 = p.slot;
    uint8_t* page = GetPage(leafPages[c.damagedLeaf]);
    ASSERT_NE(page, nullptr);
    const int32_t slots = PgSlotCount(page);
    PgSetSlotCount(page, 200);
    PutPage(page, true);
    EXPECT_EQ(c.move(cur), -1) << c.name;
    EXPECT_EQ(idxErrorCode, kErrDamaged) << c.name;
    EXPECT_EQ(idxErrorClass, c.cls) << c.name;
    EXPECT_EQ(p.page, page0) << c.name;
    EXPECT_EQ(p.slot, slot0) << c.name;
    EXPECT_EQ(p.state, kOnEntry) << c.name;
    page = GetPage(leafPages[c.damagedLeaf]);
    PgSetSlotCount(page, slots);
    PutPage(page, true);
    // Repaired: the same move now works.
    EXPECT_EQ(c.move(cur), kOk) << c.name;
  }
  // A position on a page that is not a leaf (a damaged or misused position).
  p.page = Hdr32(kHdrRoot);
  p.slot = 0;
  EXPECT_EQ(BtNext(cur), -1);
  EXPECT_EQ(idxErrorCode, kErrDamaged);
  EXPECT_EQ(p.page, Hdr32(kHdrRoot));
}

// Each routine reports a page it cannot read with code 6 and its class.
TEST_F(BtSearchTest, ReadFailuresCarryTheRoutinesClass) {
  ASSERT_NO_FATAL_FAILURE(Open(92));
  const int32_t root = Build({{{"a", 1}}, {{"b", 2}, {"c", 3}}, {{"d", 4}}}, 4);
  ASSERT_NE(root, 0);
  struct Case {
    const char* name;
    int32_t cls;
    int32_t (*run)(BtCursor*, int32_t root);
  } cases[] = {
      {"search", kClsBtSearch,
       [](BtCursor* c, int32_t) {
         return BtSearch(c, Bytes(std::string("b")), 1, 2, &c->position, 1);
       }},
      {"first", kClsBtFirst, [](BtCursor* c, int32_t) { return BtFirst(c); }},
      {"last", kClsBtLast, [](BtCursor* c, int32_t) { return BtLast(c); }},
      {"next", kClsBtNext, [](BtCursor* c, int32_t) { return BtNext(c); }},
      {"prev", kClsBtPrev, [](BtCursor* c, int32_t) { return BtPrev(c); }},
      {"child", kClsBtChildFor,
       [](BtCursor* c, int32_t r) {
         IndexEntry e = Entry("b", 2);
         int32_t i = 0;
         return BtChildFor(c, &e, r, &i);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(BtSearch(cur, Bytes(std::string("b")), 1, 2, &cur->position, 1), kFound);
    ASSERT_EQ(CacheWriteBack(file->cacheFile), 1);
    ASSERT_EQ(CacheDropFile(file->cacheFile), 1);
    {
      FaultOpsGuard faults;
      FailNthReadBlock(1, true);
      EXPECT_EQ(c.run(cur, root), -1) << c.name;
      EXPECT_EQ(idxErrorCode, kErrRead) << c.name;
      EXPECT_EQ(idxErrorClass, c.cls) << c.name;
    }
    EXPECT_EQ(PinnedFrames(), 0) << c.name;
  }
  // A revalidation that cannot read the page searches instead; when the
  // search cannot read either, that is the failure reported, and the position
  // stays unconfirmed: the next use checks it again and puts it right.
  BumpChangeCount();
  cur->position.slot = 1;  // as if the entry had moved
  ASSERT_EQ(CacheDropFile(file->cacheFile), 1);
  {
    FaultOpsGuard faults;
    FailNthReadBlock(1, true);
    EXPECT_EQ(BtRevalidate(cur, &cur->position), -1);
    EXPECT_EQ(idxErrorCode, kErrRead);
    EXPECT_EQ(idxErrorClass, kClsBtSearch);
  }
  EXPECT_EQ(BtRevalidate(cur, &cur->position), 1);
  EXPECT_EQ(cur->position.slot, 0);
  ExpectOn(cur->position, BtKv("b", 2), "after the failure");
}

}  // namespace
