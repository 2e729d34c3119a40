// Key operations of the index file manager: search, stepping, reading the
// current entry, insertion, deletion and replacement, with their error codes,
// the cursors' positions while entries come and go, and what a failure in the
// middle of a change leaves behind (no lock, no pinned page).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "checker/checker.h"
#include "keyfile/keyfile.h"
#include "keyfile_fixture.h"
#include "keyfile_keys.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

using Entry = std::pair<std::string, int32_t>;

// Entry order of the files: key by the default comparison, then data.
struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const {
    const int32_t r = BtDefaultCompare(Bytes(a.first), Len(a.first), Bytes(b.first), Len(b.first));
    if (r != 0) return r < 0;
    return a.second < b.second;
  }
};
using Model = std::set<Entry, EntryLess>;

int32_t Insert(IndexCursor* c, const std::string& key, int32_t data, int32_t allowDup = 1) {
  return IdxInsert(c, Bytes(key), Len(key), data, allowDup);
}
int32_t Delete(IndexCursor* c, const std::string& key, int32_t data) {
  return IdxDelete(c, Bytes(key), Len(key), data);
}
int32_t Replace(IndexCursor* c, const Entry& from, const Entry& to, int32_t allowDup = 1) {
  return IdxReplace(c, Bytes(from.first), Len(from.first), from.second, Bytes(to.first),
                    Len(to.first), to.second, allowDup);
}
int32_t Find(IndexCursor* c, const std::string& key, int32_t* data) {
  return IdxFind(c, Bytes(key), Len(key), data);
}

void ExpectFileHolds(IndexCursor* c, const Model& model) {
  const std::vector<Entry> expected(model.begin(), model.end());
  EXPECT_EQ(WalkForward(c, model.size() + 4), expected);
  const std::vector<Entry> backward(model.rbegin(), model.rend());
  EXPECT_EQ(WalkBackward(c, model.size() + 4), backward);
  EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), static_cast<int32_t>(model.size()));
}

int32_t PinnedFrames() {
  int32_t n = 0;
  for (CachePage* p = idxCache->firstFrame; p != nullptr; p = p->next) {
    if (p->pinCount != 0) ++n;
  }
  return n;
}

std::string NumberedKey(const std::string& prefix, int32_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix.c_str(), static_cast<int>(i));
  return buffer;
}

class IdxOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(IdxInit(kFrames, 512), 1); }
  void TearDown() override {
    if (IdxPageSize() != 0) IdxShutdown();
  }

  // A new exclusive file.
  IndexCursor* Create(const std::string& name, int32_t pageSize = 0) {
    IndexCursor* c = IdxCreate(dir_.Path(name).c_str(), nullptr, pageSize);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // A new file, closed and opened again in shared mode.
  IndexCursor* CreateShared(const std::string& name, int32_t pageSize = 0) {
    IndexCursor* c = Create(name, pageSize);
    if (c == nullptr || IdxClose(c) != 1) return nullptr;
    c = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // Another cursor on an open file.
  IndexCursor* Reopen(const std::string& name, int32_t shared, int32_t readOnly = 0) {
    IndexCursor* c = IdxOpen(dir_.Path(name).c_str(), nullptr, shared, readOnly);
    EXPECT_NE(c, nullptr);
    return c;
  }
  void Fill(IndexCursor* c, Model* model, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      ASSERT_EQ(Insert(c, e.first, e.second), 1) << e.first << "/" << e.second;
      model->insert(e);
    }
  }
  // n distinct entries over few distinct keys, in random order, so that many
  // keys are equal and pages of 92 bytes make a tree of several levels.
  static std::vector<Entry> ManyEntries(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Model seen;
    std::vector<Entry> out;
    while (static_cast<int32_t>(out.size()) < n) {
      const int32_t k = static_cast<int32_t>(rng() % 97);
      const Entry e(NumberedKey("key", k), static_cast<int32_t>(rng() % 100000) - 500);
      if (seen.insert(e).second) out.push_back(e);
    }
    return out;
  }
  // A file filled in exclusive mode (fast: nothing is written per change),
  // then opened again in shared mode.
  IndexCursor* BuildShared(const std::string& name, int32_t pageSize, Model* model,
                           const std::vector<Entry>& entries) {
    IndexCursor* c = Create(name, pageSize);
    if (c == nullptr) return nullptr;
    Fill(c, model, entries);
    if (IdxClose(c) != 1) return nullptr;
    c = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
    EXPECT_NE(c, nullptr);
    return c;
  }

  static constexpr int32_t kFrames = 16;
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Empty files and the search results
// ---------------------------------------------------------------------------

TEST_F(IdxOpsTest, EmptyFileGivesItsOwnResults) {
  IndexCursor* c = Create("empty.idx");
  ASSERT_NE(c, nullptr);
  int32_t data = 77;
  EXPECT_EQ(Find(c, "a", &data), -3);
  EXPECT_EQ(c->tree.position.state, -3);
  EXPECT_EQ(IdxLast(c, &data), -2);
  EXPECT_EQ(data, 77) << "no data is handed out without an entry";

  IndexCursor* fresh = Reopen("empty.idx", 0);
  EXPECT_EQ(IdxNext(fresh, &data), -3);
  IndexCursor* fresh2 = Reopen("empty.idx", 0);
  EXPECT_EQ(IdxPrev(fresh2, &data), -2);
  EXPECT_EQ(IdxCurrent(fresh2, &data), -2);
  EXPECT_EQ(IdxReadKey(fresh2, nullptr, 0), -2);

  EXPECT_EQ(Delete(c, "a", 1), -1);
  EXPECT_EQ(IdxErrorCode(), kErrEmptyFile);
  EXPECT_EQ(IdxErrorClass(), kClsDeleteEmpty);
  EXPECT_EQ(IdxLastOperation(), kOpDelete);
}

TEST_F(IdxOpsTest, CurrentOfANewCursorTouchesNoFile) {
  IndexCursor* c = CreateShared("untouched.idx");
  ASSERT_NE(c, nullptr);
  FaultOpsGuard guard;
  int32_t data = 5;
  EXPECT_EQ(IdxCurrent(c, &data), -2);
  EXPECT_EQ(IdxKeyLength(c, &data), -2);
  EXPECT_EQ(data, 5);
  for (int32_t s = 0; s < static_cast<int32_t>(OpsSlot::count); ++s) {
    EXPECT_EQ(CallCount(static_cast<OpsSlot>(s)), 0) << "slot " << s;
  }
}

struct SearchCase {
  const char* what;
  bool exact;       // IdxFindEntry (with data) instead of IdxFind
  const char* key;
  int32_t data;     // searched data for IdxFindEntry
  int32_t result;
  int32_t gotData;  // data handed back on 2 and 3
  const char* gotKey;
};

TEST_F(IdxOpsTest, FindAndFindEntryLandOnTheRightEntry) {
  IndexCursor* c = Create("search.idx");
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(
      Fill(c, &model, {{"b", 7}, {"b", 9}, {"d", -5}, {"d", 3}, {"f", 1}, {"Gh", 4}}));
  const SearchCase cases[] = {
      {"equal key: first by data", false, "b", 0, 2, 7, "b"},
      {"key between: the next greater key", false, "c", 0, 3, -5, "d"},
      {"equal key with negative data first", false, "d", 0, 2, -5, "d"},
      {"case folded equal key", false, "gH", 0, 2, 4, "Gh"},
      {"below every key", false, "a", 0, 3, 7, "b"},
      {"above every key", false, "z", 0, -3, 0, nullptr},
      {"entry between data values", true, "b", 8, 3, 9, "b"},
      {"exact entry", true, "b", 9, 2, 9, "b"},
      {"past the key's last data", true, "b", 10, 3, -5, "d"},
      {"before the key's first data", true, "d", -100, 3, -5, "d"},
      {"past the last entry", true, "gh", 5, -3, 0, nullptr},
  };
  for (const SearchCase& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string key = t.key;
    int32_t data = t.exact ? t.data : 12345;
    const int32_t r = t.exact ? IdxFindEntry(c, Bytes(key), Len(key), &data)
                              : IdxFind(c, Bytes(key), Len(key), &data);
    EXPECT_EQ(r, t.result);
    EXPECT_EQ(IdxLastOperation(), t.exact ? kOpFindEntry : kOpFind);
    if (t.gotKey != nullptr) {
      EXPECT_EQ(data, t.gotData);
      EXPECT_EQ(CurrentKey(c), t.gotKey);
    } else {
      EXPECT_EQ(c->tree.position.state, -3);
    }
  }
}

TEST_F(IdxOpsTest, FindPastTheLastKeyThenPrevGivesTheLastEntry) {
  IndexCursor* c = Create("past.idx", 92);
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(300, 3)));
  int32_t data = 0;
  ASSERT_EQ(Find(c, "zzz", &data), -3);
  ASSERT_EQ(IdxPrev(c, &data), 1);
  EXPECT_EQ(data, model.rbegin()->second);
  EXPECT_EQ(CurrentKey(c), model.rbegin()->first);
}

// ---------------------------------------------------------------------------
// Stepping
// ---------------------------------------------------------------------------

TEST_F(IdxOpsTest, StepsOverEveryEntryBothWaysAndStaysAtTheEnds) {
  IndexCursor* c = Create("steps.idx", 92);
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(400, 11)));
  ASSERT_GE(HdrGet16(c->file, kHdrHeight), 3) << "the walk must cross internal levels";
  ExpectFileHolds(c, model);

  // A new cursor starts before the first entry.
  IndexCursor* d = Reopen("steps.idx", 0);
  int32_t data = 0;
  ASSERT_EQ(IdxNext(d, &data), 1);
  EXPECT_EQ(data, model.begin()->second);
  EXPECT_EQ(IdxPrev(d, &data), -2);
  EXPECT_EQ(IdxPrev(d, &data), -2);
  EXPECT_EQ(IdxCurrent(d, &data), -2);
  ASSERT_EQ(IdxNext(d, &data), 1) << "from before the first entry to the first";
  EXPECT_EQ(data, model.begin()->second);

  ASSERT_EQ(IdxLast(d, &data), 1);
  EXPECT_EQ(IdxNext(d, &data), -3);
  EXPECT_EQ(IdxNext(d, &data), -3);
  EXPECT_EQ(IdxReadKey(d, nullptr, 0), -3);
  ASSERT_EQ(IdxPrev(d, &data), 1) << "from after the last entry to the last";
  EXPECT_EQ(data, model.rbegin()->second);
  EXPECT_EQ(IdxLastOperation(), kOpPrev);
}

TEST_F(IdxOpsTest, ReadKeyCopiesAtMostTheBuffer) {
  IndexCursor* c = Create("readkey.idx");
  ASSERT_NE(c, nullptr);
  const std::string key = "abcdefgh";
  ASSERT_EQ(Insert(c, key, 1), 1);
  int32_t data = 0;
  ASSERT_EQ(Find(c, key, &data), 2);
  const struct {
    int32_t bufferLength;
    int32_t copied;
  } cases[] = {{-4, 0}, {0, 0}, {3, 3}, {8, 8}, {20, 8}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.bufferLength);
    uint8_t buffer[24];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(IdxReadKey(c, buffer, t.bufferLength), 1);
    EXPECT_EQ(std::memcmp(buffer, key.data(), static_cast<size_t>(t.copied)), 0);
    for (size_t i = static_cast<size_t>(t.copied); i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], 0xAA) << "byte " << i << " written past the copy";
    }
  }
  int32_t length = 0;
  EXPECT_EQ(IdxKeyLength(c, &length), 1);
  EXPECT_EQ(length, 8);
}

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------

TEST_F(IdxOpsTest, InsertRefusesPresentEntriesAndDuplicateKeys) {
  IndexCursor* c = Create("refuse.idx");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Insert(c, "a", 1, 0), 1);
  const struct {
    const char* what;
    const char* key;
    int32_t data;
    int32_t allowDup;
    int32_t result;
    uint32_t code;
  } cases[] = {
      {"same entry again", "a", 1, 1, -1, kErrEntryPresent},
      {"same entry, unique", "a", 1, 0, -1, kErrEntryPresent},
      {"equal key other data, unique", "a", 2, 0, -1, kErrDuplicateKey},
      {"case-folded equal key, unique", "A", 3, 0, -1, kErrDuplicateKey},
      {"equal key other data, duplicates allowed", "a", 2, 1, 1, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const int32_t before = HdrGet32(c->file, kHdrKeyCount);
    EXPECT_EQ(Insert(c, t.key, t.data, t.allowDup), t.result);
    EXPECT_EQ(IdxLastOperation(), kOpInsert);
    if (t.result == -1) {
      EXPECT_EQ(IdxErrorCode(), t.code);
      EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), before);
    } else {
      EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), before + 1);
    }
  }
}

TEST_F(IdxOpsTest, InsertAndReplaceMeasureKeysAgainstCacheAndFilePages) {
  // The cache has 512-byte pages; the 92-byte file takes shorter keys.
  const struct {
    int32_t filePageSize;
    int32_t longest;
  } files[] = {{512, 512 - 28}, {92, 92 - 28}};
  for (const auto& t : files) {
    SCOPED_TRACE(t.filePageSize);
    IndexCursor* c = Create("limit" + std::to_string(t.filePageSize) + ".idx", t.filePageSize);
    ASSERT_NE(c, nullptr);
    const std::string longest(static_cast<size_t>(t.longest), 'k');
    const std::string tooLong(static_cast<size_t>(t.longest + 1), 'k');
    ASSERT_EQ(Insert(c, "m", 1), 1);
    const int32_t highest = HdrGet32(c->file, kHdrHighestPage);

    EXPECT_EQ(Insert(c, tooLong, 2), -1);
    EXPECT_EQ(IdxErrorCode(), kErrKeyTooLong);
    EXPECT_EQ(Replace(c, {"m", 1}, {tooLong, 1}), -1);
    EXPECT_EQ(IdxErrorCode(), kErrKeyTooLong);
    EXPECT_EQ(Insert(c, "", 2), -1) << "a key has at least one byte";
    EXPECT_EQ(IdxInsert(c, nullptr, 3, 2, 1), -1);
    EXPECT_EQ(HdrGet32(c->file, kHdrHighestPage), highest);
    EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), 1);
    EXPECT_EQ(WalkForward(c, 4), (std::vector<Entry>{{"m", 1}}));

    EXPECT_EQ(Insert(c, longest, 2), 1);
    EXPECT_EQ(Replace(c, {"m", 1}, {longest, 3}), 1);
    EXPECT_EQ(WalkForward(c, 4), (std::vector<Entry>{{longest, 2}, {longest, 3}}));
  }
}

TEST_F(IdxOpsTest, ReadOnlyCursorReadsButChangesNothing) {
  IndexCursor* w = Create("ro.idx");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Insert(w, "a", 1), 1);
  ASSERT_EQ(Insert(w, "b", 2), 1);
  IndexCursor* r = Reopen("ro.idx", 0, 1);
  ASSERT_NE(r, nullptr);
  const struct {
    const char* what;
    int32_t (*op)(IndexCursor*);
  } changes[] = {
      {"insert", [](IndexCursor* c) { return Insert(c, "c", 3); }},
      {"delete", [](IndexCursor* c) { return Delete(c, "a", 1); }},
      {"replace", [](IndexCursor* c) { return Replace(c, {"a", 1}, {"c", 1}); }},
      {"replace by itself", [](IndexCursor* c) { return Replace(c, {"a", 1}, {"a", 1}); }},
  };
  for (const auto& t : changes) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(t.op(r), -1);
    EXPECT_EQ(IdxErrorCode(), kErrReadOnly);
  }
  EXPECT_EQ(WalkForward(r, 4), (std::vector<Entry>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(HdrGet32(w->file, kHdrKeyCount), 2);
}

// ---------------------------------------------------------------------------
// Deletion and the cursors standing on the deleted entry
// ---------------------------------------------------------------------------

TEST_F(IdxOpsTest, DeleteMovesCursorsOnTheEntryToTheNextOne) {
  IndexCursor* c = Create("fix.idx");
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}}));
  IndexCursor* onB1 = Reopen("fix.idx", 0);
  IndexCursor* onB2 = Reopen("fix.idx", 0);
  IndexCursor* onLast = Reopen("fix.idx", 0);
  IndexCursor* onA = Reopen("fix.idx", 0);
  int32_t data = 2;
  ASSERT_EQ(IdxFindEntry(onB1, Bytes("b"), 1, &data), 2);
  data = 2;
  ASSERT_EQ(IdxFindEntry(onB2, Bytes("b"), 1, &data), 2);
  ASSERT_EQ(IdxLast(onLast, &data), 1);
  ASSERT_EQ(Find(onA, "a", &data), 2);

  idxErrorCode = kErrNone;
  ASSERT_EQ(Delete(c, "b", 2), 1);
  ASSERT_EQ(Delete(c, "c", 4), 1);
  EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), 2);
  for (IndexCursor* moved : {onB1, onB2}) {
    ASSERT_EQ(IdxCurrent(moved, &data), 1);
    EXPECT_EQ(data, 3) << "moved to the entry after the deleted one";
    EXPECT_EQ(CurrentKey(moved), "b");
  }
  EXPECT_EQ(IdxCurrent(onLast, &data), -3) << "the deleted last entry leaves it after the last";
  ASSERT_EQ(IdxCurrent(onA, &data), 1);
  EXPECT_EQ(data, 1);
  EXPECT_NE(IdxErrorCode(), kWarnEntryMoved) << "moved at once, so nothing to warn about";
  ASSERT_EQ(IdxNext(onB1, &data), -3);
  ASSERT_EQ(IdxPrev(onB2, &data), 1);
  EXPECT_EQ(data, 1);
}

TEST_F(IdxOpsTest, DeleteOfAnAbsentEntryChangesNothing) {
  IndexCursor* c = Create("absent.idx");
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, {{"a", 1}, {"b", 2}}));
  const Entry absent[] = {{"a", 2}, {"c", 1}, {"", 1}};
  for (const Entry& e : absent) {
    SCOPED_TRACE(e.first);
    EXPECT_EQ(Delete(c, e.first, e.second), -1);
    EXPECT_EQ(IdxErrorCode(), kErrNotFound);
  }
  ExpectFileHolds(c, model);
}

TEST_F(IdxOpsTest, DeletingEveryEntryEmptiesTheTree) {
  IndexCursor* c = Create("drain.idx", 92);
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(250, 5)));
  std::mt19937 rng(9);
  std::vector<Entry> order(model.begin(), model.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(Delete(c, order[i].first, order[i].second), 1) << i;
    model.erase(order[i]);
    if (i % 50 == 0) ExpectFileHolds(c, model);
  }
  EXPECT_EQ(HdrGet32(c->file, kHdrRoot), 0);
  EXPECT_EQ(HdrGet16(c->file, kHdrHeight), 0);
  int32_t data = 0;
  EXPECT_EQ(IdxLast(c, &data), -2);
  EXPECT_EQ(Delete(c, "key00001", 1), -1);
  EXPECT_EQ(IdxErrorCode(), kErrEmptyFile);
}

// ---------------------------------------------------------------------------
// Replacement
// ---------------------------------------------------------------------------

TEST_F(IdxOpsTest, ReplaceByItselfWritesNothingAndMovesItsCursors) {
  IndexCursor* c = CreateShared("self.idx");
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, {{"a", 1}, {"b", 2}, {"c", 3}}));
  IndexCursor* onB = Reopen("self.idx", 1);
  int32_t data = 0;
  ASSERT_EQ(Find(onB, "b", &data), 2);
  const int32_t counter = HdrGet32(c->file, kHdrChangeCounter);

  FaultOpsGuard guard;
  ASSERT_EQ(Replace(c, {"b", 2}, {"B", 2}, 0), 1) << "equal by the compare function";
  EXPECT_EQ(CallCount(OpsSlot::writeAt), 0);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 0);
  EXPECT_EQ(CallCount(OpsSlot::flush), 0);
  EXPECT_EQ(HdrGet32(c->file, kHdrChangeCounter), counter);
  EXPECT_EQ(IdxLastOperation(), kOpReplace);
  ASSERT_EQ(IdxCurrent(onB, &data), 1);
  EXPECT_EQ(data, 3) << "a cursor on the replaced entry moves on";
  EXPECT_EQ(c->file->lockFlags, 0);

  // The same for an entry that is not there: a failure, still nothing written.
  EXPECT_EQ(Replace(c, {"q", 9}, {"q", 9}), -1);
  EXPECT_EQ(IdxErrorCode(), kErrNotFound);
  EXPECT_EQ(CallCount(OpsSlot::writeAt) + CallCount(OpsSlot::writeBlock), 0);
  EXPECT_EQ(c->file->lockFlags, 0);
  ExpectFileHolds(c, model);
}

TEST_F(IdxOpsTest, ReplaceInOneLeafRewritesOnlyThatLeaf) {
  Model model;
  IndexCursor* c = BuildShared("inplace.idx", 92, &model, ManyEntries(200, 21));
  ASSERT_NE(c, nullptr);
  ASSERT_GE(HdrGet16(c->file, kHdrHeight), 2);
  // An entry whose successor in the same leaf has the same key and a data
  // value more than one above: the entry's data raised by one stays in place.
  IndexCursor* probe = Reopen("inplace.idx", 1);
  int32_t data = 0;
  Entry from, to;
  bool found = false;
  for (int32_t r = IdxFind(probe, Bytes(""), 0, &data); r > 0 && !found;) {
    const Entry here(CurrentKey(probe), data);
    const int32_t leaf = probe->tree.position.page;
    r = IdxNext(probe, &data);
    if (r == 1 && probe->tree.position.page == leaf && CurrentKey(probe) == here.first &&
        data - here.second > 1) {
      from = here;
      to = Entry(here.first, here.second + 1);
      found = true;
    }
  }
  ASSERT_TRUE(found);
  const int32_t highest = HdrGet32(c->file, kHdrHighestPage);
  const int32_t keyCount = HdrGet32(c->file, kHdrKeyCount);

  FaultOpsGuard guard;
  ASSERT_EQ(Replace(c, from, to), 1);
  // One header write (36 bytes) and one page: the leaf.
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);
  EXPECT_EQ(HdrGet32(c->file, kHdrHighestPage), highest);
  EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), keyCount);
  model.erase(from);
  model.insert(to);
  ExpectFileHolds(c, model);
}

TEST_F(IdxOpsTest, ReplaceRefusalsKeepTheOldEntry) {
  IndexCursor* c = Create("replrefuse.idx");
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, {{"a", 1}, {"b", 2}, {"c", 3}}));
  const struct {
    const char* what;
    Entry from, to;
    int32_t allowDup;
    uint32_t code;
  } cases[] = {
      {"new entry present", {"a", 1}, {"b", 2}, 1, kErrEntryPresent},
      {"old entry absent", {"a", 9}, {"d", 1}, 1, kErrNotFound},
      {"old key absent", {"z", 1}, {"d", 1}, 1, kErrNotFound},
      {"new key present, unique", {"a", 1}, {"c", 7}, 0, kErrDuplicateKey},
      {"new key present case folded, unique", {"a", 1}, {"C", 7}, 0, kErrDuplicateKey},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(Replace(c, t.from, t.to, t.allowDup), -1);
    EXPECT_EQ(IdxErrorCode(), t.code);
    EXPECT_EQ(IdxLastOperation(), kOpReplace);
    ExpectFileHolds(c, model);
  }
  // The same key with other data is no duplicate of itself.
  EXPECT_EQ(Replace(c, {"a", 1}, {"a", 5}, 0), 1);
  model.erase({"a", 1});
  model.insert({"a", 5});
  ExpectFileHolds(c, model);
}

// Long runs of replacements against a model: in place, across leaves, and
// into full leaves (which then shift or split), with cursors standing on the
// entries being replaced.
TEST_F(IdxOpsTest, ReplacementsKeepTheFileEqualToTheModel) {
  for (const int32_t pageSize : {92, 512}) {
    SCOPED_TRACE(pageSize);
    const std::string name = "model" + std::to_string(pageSize) + ".idx";
    IndexCursor* c = Create(name, pageSize);
    ASSERT_NE(c, nullptr);
    IndexCursor* watcher = Reopen(name, 0);
    Model model;
    ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(300, 31)));
    std::mt19937 rng(static_cast<uint32_t>(pageSize));
    for (int32_t step = 0; step < 1500; ++step) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const Entry from = *it;
      Entry to;
      switch (rng() % 3) {
        case 0:  // same key, other data: usually the same leaf
          to = Entry(from.first, from.second + static_cast<int32_t>(rng() % 7) - 3);
          break;
        case 1:  // another key anywhere
          to = Entry(NumberedKey("key", static_cast<int32_t>(rng() % 97)), from.second);
          break;
        default:  // a longer key, so that leaves fill up
          to = Entry(NumberedKey(std::string(rng() % 40, 'x'), static_cast<int32_t>(rng() % 97)),
                     static_cast<int32_t>(rng() % 1000));
          break;
      }
      // A cursor on the entry being replaced moves on to the entry after it.
      int32_t data = from.second;
      ASSERT_EQ(IdxFindEntry(watcher, Bytes(from.first), Len(from.first), &data), 2);
      auto after = std::next(model.find(from));
      const bool present = model.count(to) != 0 && !(to == from);
      const int32_t r = Replace(c, from, to);
      ASSERT_EQ(r, present ? -1 : 1) << step;
      if (present) {
        EXPECT_EQ(IdxErrorCode(), kErrEntryPresent);
        continue;
      }
      model.erase(from);
      model.insert(to);
      // The watcher stood on `from`; it now stands on what followed it.
      const int32_t w = IdxCurrent(watcher, &data);
      if (after == model.end()) {
        EXPECT_EQ(w, -3) << step;
      } else {
        ASSERT_EQ(w, 1) << step;
        EXPECT_EQ(Entry(CurrentKey(watcher), data), *after) << step;
      }
      EXPECT_EQ(PinnedFrames(), 0);
      if (step % 250 == 0) ExpectFileHolds(c, model);
    }
    ExpectFileHolds(c, model);
  }
}

// ---------------------------------------------------------------------------
// Failures in the middle of a change
// ---------------------------------------------------------------------------

// A second handle on the same file (another spelling of its path, so another
// IndexFile with its own locks) can take the whole lock region: nothing was
// left locked.
void ExpectNoLockLeft(IndexCursor* c, IndexCursor* other) {
  EXPECT_EQ(c->file->lockFlags, 0);
  EXPECT_EQ(IdxLock(other, 2), 1) << "the lock region must be free";
  EXPECT_EQ(IdxUnlock(other, 2), 1);
}

std::string OtherSpelling(const TempDir& dir, const std::string& name) {
#ifdef _WIN32
  return dir.Root() + "\\.\\" + name;
#else
  return dir.Root() + "/./" + name;
#endif
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() && out.good();
}

struct FaultCase {
  const char* what;
  OpsSlot slot;
  bool change;        // insertions (else deletions)
  int32_t lastFault;  // about the slot's calls in one batch of changes
};

// Every committed change of a shared file, and a flush, reach the device with
// one flush: the write-back of the changed pages ends with it.
TEST_F(IdxOpsTest, EachCommitFlushesTheFileOnce) {
  IndexCursor* c = CreateShared("once.idx", 92);
  ASSERT_NE(c, nullptr);
  Model model;
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(40, 11)));
  const Entry some = *model.begin();
  struct Step {
    const char* what;
    std::function<int32_t()> run;
  };
  const Step steps[] = {
      {"insert", [&] { return Insert(c, "once", 1); }},
      {"replace", [&] { return Replace(c, {"once", 1}, {"twice", 2}); }},
      {"delete", [&] { return Delete(c, some.first, some.second); }},
      {"flush after a change", [&] { return Insert(c, "more", 3) == 1 ? IdxFlush(c) : -1; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    FaultOpsGuard guard;
    EXPECT_EQ(s.run(), 1) << "code " << IdxErrorCode();
    EXPECT_EQ(CallCount(OpsSlot::flush), 1);
  }
  ASSERT_EQ(IdxClose(c), 1);
}

// A header whose key count or highest page stands at the end of its range
// (hand-made, or damaged with its checksum still right) cannot take the
// change: the count or the next page number would overflow. The change is
// refused as damage before anything is written, shared or exclusive.
struct CounterEdgeCase {
  const char* what;
  int32_t field;  // header offset
  int32_t value;
  int32_t op;     // 0 insert, 1 delete, 2 replace
};

TEST_F(IdxOpsTest, ACountAtTheEndOfItsRangeIsRefusedAsDamage) {
  const CounterEdgeCase cases[] = {
      {"key count, insert", kHdrKeyCount, INT32_MAX, 0},
      {"key count, replace", kHdrKeyCount, INT32_MAX, 2},
      {"lowest key count, delete", kHdrKeyCount, INT32_MIN, 1},
      {"highest page, insert", kHdrHighestPage, INT32_MAX, 0},
      {"highest page, replace", kHdrHighestPage, INT32_MAX, 2},
  };
  int32_t fileNumber = 0;
  for (const CounterEdgeCase& t : cases) {
    for (int32_t shared = 0; shared <= 1; ++shared) {
      SCOPED_TRACE(std::string(t.what) + (shared != 0 ? ", shared" : ", exclusive"));
      const std::string name = "edge" + std::to_string(fileNumber++) + ".idx";
      IndexCursor* c = Create(name, 92);
      ASSERT_NE(c, nullptr);
      Model model;
      ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(60, 7)));
      ASSERT_EQ(IdxClose(c), 1);
      std::vector<uint8_t> bytes = ReadBytes(dir_.Path(name));
      ASSERT_GE(bytes.size(), static_cast<size_t>(kHeaderSize));
      StoreLe32(bytes.data() + t.field, t.value);
      IdxStampChecksum(bytes.data());
      WriteBytes(dir_.Path(name), bytes);

      c = Reopen(name, shared);
      ASSERT_NE(c, nullptr);
      const Entry& some = *model.begin();
      int32_t r = 0;
      switch (t.op) {
        case 0: r = Insert(c, "new", 1); break;
        case 1: r = Delete(c, some.first, some.second); break;
        default: r = Replace(c, some, {"new", 1}); break;
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(IdxErrorCode(), kErrDamaged);
      EXPECT_EQ(c->file->lockFlags, 0);
      EXPECT_EQ(HdrGet32(c->file, t.field), t.value);
      ASSERT_EQ(IdxClose(c), 1);
      EXPECT_EQ(ReadBytes(dir_.Path(name)), bytes) << "nothing may be written";
    }
  }
}

TEST_F(IdxOpsTest, FaultsInsideChangesLeaveNoLockAndNoPinnedPage) {
  // Few frames, so that pages are read and written during each change.
  IdxShutdown();
  ASSERT_EQ(IdxInit(6, 512), 1);
  const FaultCase cases[] = {
      {"page read during insertion", OpsSlot::readBlock, true, 16},
      {"page write during insertion", OpsSlot::writeBlock, true, 32},
      {"header read during insertion", OpsSlot::readAt, true, 8},
      {"page read during deletion", OpsSlot::readBlock, false, 12},
      {"page write during deletion", OpsSlot::writeBlock, false, 20},
      {"file flush during deletion", OpsSlot::flush, false, 16},
  };
  constexpr int32_t kBatch = 8;
  // One tree, copied for every case.
  Model model;
  {
    IndexCursor* c = Create("template.idx", 92);
    ASSERT_NE(c, nullptr);
    ASSERT_NO_FATAL_FAILURE(Fill(c, &model, ManyEntries(150, 41)));
    ASSERT_EQ(IdxClose(c), 1);
  }
  int32_t fileNumber = 0;
  for (const FaultCase& t : cases) {
    for (int32_t n = 1; n <= t.lastFault; ++n) {
      SCOPED_TRACE(std::string(t.what) + " #" + std::to_string(n));
      const std::string name = "fault" + std::to_string(fileNumber++) + ".idx";
      ASSERT_TRUE(CopyFile(dir_.Path("template.idx"), dir_.Path(name)));
      IndexCursor* c = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
      ASSERT_NE(c, nullptr);
      IndexCursor* other = IdxOpen(OtherSpelling(dir_, name).c_str(), nullptr, 1, 0);
      ASSERT_NE(other, nullptr);
      ASSERT_NE(other->file, c->file);
      // The other handle changes the file, so c re-reads the header and
      // drops its pages: the next change reads its pages from the file.
      ASSERT_EQ(Insert(other, "zz", 1), 1);

      // Long keys make leaves shift and split; deleting the first entries in
      // a row frees and merges leaves. The n-th call fails somewhere in there.
      {
        FaultOpsGuard guard;
        FailNthCall(t.slot, n);
        auto it = model.begin();
        for (int32_t i = 0; i < kBatch; ++i, ++it) {
          const int32_t r = t.change ? Insert(c, NumberedKey(std::string(55, 'm'), i), i)
                                     : Delete(c, it->first, it->second);
          EXPECT_TRUE(r == 1 || r == -1);
          EXPECT_EQ(PinnedFrames(), 0);
          EXPECT_EQ(c->file->lockFlags, 0);
        }
      }
      EXPECT_EQ(PinnedFrames(), 0);
      ExpectNoLockLeft(c, other);
      // The next operations run again. They fail only where the interrupted
      // change left the tree damaged (the tree undoes nothing), never for a
      // lock or a page left behind; the other handle sees what they did.
      int32_t data = 0;
      const int32_t last = IdxLast(c, &data);
      EXPECT_TRUE(last == 1 || IdxErrorCode() == kErrDamaged) << IdxErrorCode();
      const int32_t inserted = Insert(c, "zzz", 2);
      EXPECT_TRUE(inserted == 1 || IdxErrorCode() == kErrDamaged) << IdxErrorCode();
      const int32_t found = Find(other, "zzz", &data);
      EXPECT_TRUE(found != -1 || IdxErrorCode() == kErrDamaged) << IdxErrorCode();
      EXPECT_EQ(HdrGet32(other->file, kHdrKeyCount), HdrGet32(c->file, kHdrKeyCount));
      EXPECT_EQ(HdrGet32(other->file, kHdrChangeCounter), HdrGet32(c->file, kHdrChangeCounter));
      EXPECT_EQ(PinnedFrames(), 0);
      ExpectNoLockLeft(c, other);
      ASSERT_EQ(IdxClose(other), 1);
      ASSERT_EQ(IdxClose(c), 1);
    }
  }
}

TEST_F(IdxOpsTest, FailedStepsBeforeAChangeLeaveTheFileAsItWas) {
  IdxShutdown();
  ASSERT_EQ(IdxInit(6, 512), 1);
  Model model;
  IndexCursor* c = BuildShared("before.idx", 92, &model, ManyEntries(150, 43));
  ASSERT_NE(c, nullptr);
  IndexCursor* other = IdxOpen(OtherSpelling(dir_, "before.idx").c_str(), nullptr, 1, 0);
  ASSERT_NE(other, nullptr);
  const Entry victim = *std::next(model.begin(), 40);
  const struct {
    const char* what;
    OpsSlot slot;
    uint32_t code;
    int32_t (*op)(IndexCursor*, const Entry&);
  } cases[] = {
      {"insert, header read", OpsSlot::readAt, kErrRead,
       [](IndexCursor* x, const Entry&) { return Insert(x, "new", 1); }},
      {"insert, lock", OpsSlot::lock, kErrLock,
       [](IndexCursor* x, const Entry&) { return Insert(x, "new", 1); }},
      {"delete, first page read", OpsSlot::readBlock, kErrRead,
       [](IndexCursor* x, const Entry& e) { return Delete(x, e.first, e.second); }},
      {"replace, first page read", OpsSlot::readBlock, kErrRead,
       [](IndexCursor* x, const Entry& e) { return Replace(x, e, {"new", 1}); }},
      {"replace, header read", OpsSlot::readAt, kErrRead,
       [](IndexCursor* x, const Entry& e) { return Replace(x, e, {"new", 1}); }},
      {"find, header read", OpsSlot::readAt, kErrRead,
       [](IndexCursor* x, const Entry& e) {
         int32_t d = 0;
         return Find(x, e.first, &d);
       }},
      {"next, lock", OpsSlot::lock, kErrLock,
       [](IndexCursor* x, const Entry&) {
         int32_t d = 0;
         return IdxNext(x, &d);
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Make c's cached pages stale, so it reads the header and then pages.
    ASSERT_EQ(Insert(other, "zz", 2), 1);
    ASSERT_EQ(Delete(other, "zz", 2), 1);
    {
      FaultOpsGuard guard;
      if (t.slot == OpsSlot::lock) UseVirtualTime();
      FailNthCall(t.slot, 1, t.slot == OpsSlot::lock);
      EXPECT_EQ(t.op(c, victim), -1);
      EXPECT_EQ(IdxErrorCode(), t.code);
    }
    EXPECT_EQ(PinnedFrames(), 0);
    ExpectNoLockLeft(c, other);
    ExpectFileHolds(other, model);
    ExpectFileHolds(c, model);
  }
}

// A replacement whose insertion is refused after the old entry left its leaf
// puts the old entry back: a failed replacement loses nothing. Here the new
// entry goes to another leaf and meets an equal key there while duplicates
// are refused.
TEST_F(IdxOpsTest, RefusedInsertionOfAReplacementKeepsTheOldEntry) {
  IndexCursor* c = Create("keep.idx", 92);
  ASSERT_NE(c, nullptr);
  Model model;
  std::vector<Entry> entries;
  for (int32_t d = 1; d <= 61; d += 2) entries.emplace_back("k", d);
  ASSERT_NO_FATAL_FAILURE(Fill(c, &model, entries));
  ASSERT_NE(HdrGet32(c->file, kHdrFirstLeaf), HdrGet32(c->file, kHdrLastLeaf));
  EXPECT_EQ(Replace(c, {"k", 1}, {"k", 100}, 0), -1);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  EXPECT_EQ(IdxLastOperation(), kOpReplace);
  EXPECT_EQ(PinnedFrames(), 0);
  ExpectFileHolds(c, model);
}

// Keys equal when their first bytes are, so equal keys may differ in length.
int32_t FirstByteCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB) {
  const int32_t x = lengthA > 0 ? a[0] : -1;
  const int32_t y = lengthB > 0 ? b[0] : -1;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A replacement in place whose new entry cannot be put into the leaf (here:
// an equal key of another length between two slots sharing one key copy)
// keeps the old entry. Whatever the outcome, the file holds either the old
// entries or the new ones, and the key count agrees.
TEST_F(IdxOpsTest, FailedPutOfAnInPlaceReplacementKeepsTheOldEntry) {
  IndexCursor* c = IdxCreate(dir_.Path("putfail.idx").c_str(), FirstByteCompare, 0);
  ASSERT_NE(c, nullptr);
  for (const Entry& e : std::vector<Entry>{{"a", 1}, {"a", 3}, {"b", 5}}) {
    ASSERT_EQ(Insert(c, e.first, e.second), 1);
  }
  const int32_t r = Replace(c, {"b", 5}, {"ax", 2});
  const std::vector<Entry> before{{"a", 1}, {"a", 3}, {"b", 5}};
  const std::vector<Entry> after{{"a", 1}, {"ax", 2}, {"a", 3}};
  std::vector<Entry> held;
  int32_t data = 0;
  for (int32_t s = IdxFind(c, Bytes(""), 0, &data); s > 0 && held.size() < 8;
       s = IdxNext(c, &data)) {
    held.emplace_back(CurrentKey(c), data);
  }
  EXPECT_EQ(held, r == 1 ? after : before) << "replace gave " << r;
  EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), 3);
  EXPECT_EQ(PinnedFrames(), 0);
}

// A sweep of I/O failures over a workload of insertions (splits), deletions
// (merges) and replacements: the n-th call of one file operation fails, for
// every n the workload reaches. A change that fails, in the tree or in its
// commit, must leave the file as it was: the entries of the changes that
// succeeded, a clean file once written, a cursor that finds a sound place
// again, the cache as it was, and a retry of the change that succeeds. The
// file is shared (each change written), exclusive (changes written only to
// make room and at the close), shared under a write lock taken with IdxLock
// (changes deferred to the unlock), or shared with the pages of deferred
// changes kept back after their write failed: in the last three, changes
// before the failed one are still only in the cache when it begins, and must
// stay there. With a small
// cache, changed pages written out to make room reach the file before the
// change ends; they are put back. Failed changes undone in the tree and in
// the commit are counted apart.
// Shared, exclusive, shared under IdxLock 2, or shared after the write of
// deferred changes failed at IdxUnlock 2 (their header and pages kept back).
enum class SweepMode { shared, exclusive, locked, keptBack };

// Once a page read has failed, every page write fails as well (above the
// fault seam, which does not count them): putting back the pages that a
// failed change wrote out then fails too.
struct WritesStopAfterAFailedRead {
  static bool stopped;
  static int32_t (*readBelow)(FileHandle, uint32_t, uint32_t, void*);
  static int32_t (*writeBelow)(FileHandle, uint32_t, uint32_t, const void*);
  static int32_t Read(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
    const int32_t r = readBelow(h, block, size, buffer);
    if (r == kOpsFailure) stopped = true;
    return r;
  }
  static int32_t Write(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
    return stopped ? kOpsFailure : writeBelow(h, block, size, buffer);
  }
  explicit WritesStopAfterAFailedRead(bool on) : on_(on) {
    if (!on_) return;
    stopped = false;
    readBelow = fileOps.readBlock;
    writeBelow = fileOps.writeBlock;
    fileOps.readBlock = Read;
    fileOps.writeBlock = Write;
  }
  ~WritesStopAfterAFailedRead() {
    if (!on_) return;
    fileOps.readBlock = readBelow;
    fileOps.writeBlock = writeBelow;
  }
  bool on_;
};
bool WritesStopAfterAFailedRead::stopped = false;
int32_t (*WritesStopAfterAFailedRead::readBelow)(FileHandle, uint32_t, uint32_t, void*) = nullptr;
int32_t (*WritesStopAfterAFailedRead::writeBelow)(FileHandle, uint32_t, uint32_t,
                                                  const void*) = nullptr;

// What a change finds in the cache: the pages of its file marked changed,
// with their bytes, and the tree's fields of the in-memory header.
struct CacheState {
  std::map<int32_t, std::vector<uint8_t>> dirty;
  std::vector<int32_t> tree;  // root, first leaf, last leaf, key count, height
};

std::vector<int32_t> TreeFields(const IndexFile* f) {
  return {HdrGet32(f, kHdrRoot), HdrGet32(f, kHdrFirstLeaf), HdrGet32(f, kHdrLastLeaf),
          HdrGet32(f, kHdrKeyCount), HdrGet16(f, kHdrHeight)};
}

CacheState SnapshotCache(const IndexCursor* c) {
  CacheState state;
  const CacheFile* cf = c->file->tree.cacheFile;
  for (const CachePage* p = cf->firstDirty; p != nullptr; p = p->dirtyNext) {
    if (p->fileHandle != cf->fileHandle) continue;
    state.dirty[p->pageNumber].assign(p->buffer, p->buffer + cf->pageSize);
  }
  state.tree = TreeFields(c->file);
  return state;
}

// Empty when every page marked changed before still holds the same bytes,
// marked changed, or was written out with them; else what differs.
std::string CacheDifference(IndexCursor* c, const CacheState& before) {
  const CacheState now = SnapshotCache(c);
  std::string problems;
  if (now.tree != before.tree) problems += " header;";
  CacheFile* cf = c->file->tree.cacheFile;
  for (const auto& [number, bytes] : before.dirty) {
    auto it = now.dirty.find(number);
    if (it != now.dirty.end()) {
      if (it->second != bytes) problems += " page " + std::to_string(number) + " bytes;";
      continue;
    }
    // Written out meanwhile: the file has the bytes.
    uint8_t* page = CacheGetPage(cf, number);
    if (page == nullptr) {
      problems += " page " + std::to_string(number) + " unreadable;";
      continue;
    }
    if (!std::equal(bytes.begin(), bytes.end(), page)) {
      problems += " page " + std::to_string(number) + " written with other bytes;";
    }
    CacheReleasePage(cf, page);
  }
  return problems;
}

TEST_F(IdxOpsTest, FailedChangesLeaveTheFileAndTheCacheAsTheyWere) {
  struct SweepCase {
    const char* what;
    int32_t frames;
    OpsSlot slot;
    SweepMode mode;
    bool writesStop = false;  // page writes fail once a page read failed
  };
  const SweepCase cases[] = {
      {"shared, page reads, large cache", 512, OpsSlot::readBlock, SweepMode::shared},
      {"shared, page writes, large cache", 512, OpsSlot::writeBlock, SweepMode::shared},
      {"shared, header reads, large cache", 512, OpsSlot::readAt, SweepMode::shared},
      {"shared, page reads, small cache", 6, OpsSlot::readBlock, SweepMode::shared},
      {"shared, page writes, small cache", 6, OpsSlot::writeBlock, SweepMode::shared},
      {"shared, flushes, large cache", 512, OpsSlot::flush, SweepMode::shared},
      {"shared, flushes, small cache", 6, OpsSlot::flush, SweepMode::shared},
      {"exclusive, page reads, large cache", 512, OpsSlot::readBlock, SweepMode::exclusive},
      {"exclusive, page writes, large cache", 512, OpsSlot::writeBlock, SweepMode::exclusive},
      {"exclusive, page reads, small cache", 6, OpsSlot::readBlock, SweepMode::exclusive},
      {"exclusive, page writes, small cache", 6, OpsSlot::writeBlock, SweepMode::exclusive},
      {"IdxLock 2, page reads, large cache", 512, OpsSlot::readBlock, SweepMode::locked},
      {"IdxLock 2, page writes, large cache", 512, OpsSlot::writeBlock, SweepMode::locked},
      {"IdxLock 2, page reads, small cache", 6, OpsSlot::readBlock, SweepMode::locked},
      {"IdxLock 2, page writes, small cache", 6, OpsSlot::writeBlock, SweepMode::locked},
      // Pages written out during the change cannot be written back: they
      // wait in the cache, marked changed, for the next write.
      {"exclusive, page reads then no writes, large cache", 512, OpsSlot::readBlock,
       SweepMode::exclusive, true},
      {"exclusive, page reads then no writes, small cache", 6, OpsSlot::readBlock,
       SweepMode::exclusive, true},
      {"IdxLock 2, page reads then no writes, small cache", 6, OpsSlot::readBlock,
       SweepMode::locked, true},
      {"kept back, page reads, large cache", 512, OpsSlot::readBlock, SweepMode::keptBack},
      {"kept back, page writes, large cache", 512, OpsSlot::writeBlock, SweepMode::keptBack},
      {"kept back, header reads, large cache", 512, OpsSlot::readAt, SweepMode::keptBack},
      {"kept back, page writes, small cache", 6, OpsSlot::writeBlock, SweepMode::keptBack},
  };
  constexpr int32_t kMaxRuns = 400;
  constexpr int32_t kChanges = 40;
  int32_t fileNumber = 0;
  for (const SweepCase& t : cases) {
    SCOPED_TRACE(t.what);
    IdxShutdown();
    ASSERT_EQ(IdxInit(t.frames, 512), 1);
    Model start;
    {
      IndexCursor* c = Create("sweep.idx", 92);
      ASSERT_NE(c, nullptr);
      ASSERT_NO_FATAL_FAILURE(Fill(c, &start, ManyEntries(120, 9)));
      ASSERT_EQ(IdxClose(c), 1);
    }
    // Change i of the workload on c; *model becomes what the file holds
    // after it when it succeeds.
    auto change = [&start](IndexCursor* c, int32_t i, Model* after) {
      if (i < 20) {
        const Entry e{NumberedKey(std::string(40, 'k'), i), i};
        after->insert(e);
        return Insert(c, e.first, e.second);
      }
      const Entry old = *std::next(start.begin(), i - 20);
      after->erase(old);
      if (i < 34) return Delete(c, old.first, old.second);
      const Entry to{NumberedKey("r", i), i};
      after->insert(to);
      return Replace(c, old, to);
    };
    const int32_t shared = t.mode == SweepMode::exclusive ? 0 : 1;
    int32_t unchanged = 0, undoneInTree = 0, undoneInCommit = 0, notUndone = 0, retried = 0;
    for (int32_t n = 1; n <= kMaxRuns; ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      const std::string name = "sweep" + std::to_string(fileNumber++) + ".idx";
      ASSERT_TRUE(CopyFile(dir_.Path("sweep.idx"), dir_.Path(name)));
      IndexCursor* c = IdxOpen(dir_.Path(name).c_str(), nullptr, shared, 0);
      ASSERT_NE(c, nullptr);
      IndexCursor* watcher = Reopen(name, shared);
      ASSERT_NE(watcher, nullptr);
      auto middle = std::next(start.begin(), static_cast<long>(start.size() / 2));
      int32_t data = middle->second;
      ASSERT_EQ(IdxFindEntry(watcher, Bytes(middle->first), Len(middle->first), &data), 2);
      if (t.mode == SweepMode::locked) {
        ASSERT_EQ(IdxLock(c, kLockWrite), 1);
      }
      Model model = start;
      if (t.mode == SweepMode::keptBack) {
        ASSERT_EQ(IdxLock(c, kLockWrite), 1);
        ASSERT_EQ(Insert(c, "kept", 7), 1);
        {
          FaultOpsGuard guard;
          FailNthWriteBlock(1);  // the header write of the unlock
          EXPECT_EQ(IdxUnlock(c, kLockWrite), -1);
        }
        ASSERT_TRUE(IdxFileOutOfStep(c->file));
        model.insert(Entry{"kept", 7});
      }

      int32_t failedAt = -1;
      bool fired = false;
      bool commitFailed = false;
      CacheState cacheBefore;
      {
        FaultOpsGuard guard;
        FailNthCall(t.slot, n);
        WritesStopAfterAFailedRead writesStop(t.writesStop);
        for (int32_t i = 0; i < kChanges && failedAt < 0; ++i) {
          cacheBefore = SnapshotCache(c);
          Model after = model;
          if (change(c, i, &after) == 1) {
            model = after;
          } else {
            failedAt = i;
            commitFailed = IdxErrorClass() == kClsCommit && IdxErrorCode() == kErrWriteBack;
          }
        }
        fired = CallCount(t.slot) >= n;
      }
      EXPECT_EQ(PinnedFrames(), 0);
      EXPECT_EQ(c->file->lockFlags, t.mode == SweepMode::locked ? kWriteLockHeld : 0);
      bool sound = true;
      if (failedAt >= 0) {
        // Looked at first: the walk below may write pages out.
        const std::string cacheProblems = CacheDifference(c, cacheBefore);
        const std::vector<Entry> expected(model.begin(), model.end());
        int32_t walked = 0;
        int32_t r = IdxFind(c, Bytes(""), 0, &data);
        std::vector<Entry> seen;
        while ((r == 1 || r == 2 || r == 3) && walked++ <= static_cast<int32_t>(model.size())) {
          seen.emplace_back(CurrentKey(c), data);
          r = IdxNext(c, &data);
        }
        const int32_t w = IdxCurrent(watcher, &data);
        const bool watcherSound =
            (w == 1 && model.count(Entry{CurrentKey(watcher), data}) == 1) || w == -3;
        const bool keyCountRight =
            HdrGet32(c->file, kHdrKeyCount) == static_cast<int32_t>(model.size());
        Model after = model;
        const bool retryWorked = change(c, failedAt, &after) == 1;
        if (retryWorked) {
          ++retried;
          model = after;
        }
        sound = seen == expected && watcherSound && keyCountRight && retryWorked &&
                cacheProblems.empty();
        if (!sound) {
          ADD_FAILURE() << "a failed change must be undone"
                        << (cacheProblems.empty() ? "" : "; cache differs:" + cacheProblems)
                        << (seen == expected ? "" : "; entries differ")
                        << (watcherSound ? "" : "; cursor lost")
                        << (keyCountRight ? "" : "; key count wrong")
                        << (retryWorked ? "" : "; retry failed");
        }
      }
      if (t.mode == SweepMode::locked) {
        EXPECT_EQ(IdxUnlock(c, kLockWrite), 1);
      }
      if (failedAt >= 0 || fired) {
        ExpectFileHolds(c, model);
      }
      EXPECT_EQ(IdxClose(watcher), 1);
      EXPECT_EQ(IdxClose(c), 1);
      if (failedAt >= 0 || fired) {
        CheckReport report;
        const bool clean = CheckKeyedFile(dir_.Path(name).c_str(), &report);
        EXPECT_TRUE(clean) << CheckProblemText(report);
        EXPECT_EQ(report.entries, static_cast<int32_t>(model.size()));
        if (failedAt < 0) {
          ++unchanged;  // a fault that every change survived did no harm
        } else if (sound && clean) {
          ++(commitFailed ? undoneInCommit : undoneInTree);
        } else {
          ++notUndone;
        }
      }
      if (!fired) break;  // the workload makes fewer calls than n
    }
    std::printf("[ sweep    ] %s: failed changes undone: %d in the tree, %d in the commit; "
                "%d not undone; %d retried; %d faults without a failed change\n",
                t.what, undoneInTree, undoneInCommit, notUndone, retried, unchanged);
    EXPECT_GT(undoneInTree + undoneInCommit, 0);
    EXPECT_EQ(notUndone, 0);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A change whose commit fails
// ---------------------------------------------------------------------------

// Watches writeBlock from above the fault seam's wrapper: the number of the
// call (as the seam counts them) that first wrote block 0, the header.
struct HeaderWriteSpy {
  static int32_t calls;
  static int32_t firstHeaderCall;
  static int32_t (*below)(FileHandle, uint32_t, uint32_t, const void*);
  static int32_t Write(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
    ++calls;
    if (block == 0 && firstHeaderCall == 0) firstHeaderCall = calls;
    return below(h, block, size, buffer);
  }
  HeaderWriteSpy() {
    calls = 0;
    firstHeaderCall = 0;
    below = fileOps.writeBlock;
    fileOps.writeBlock = Write;
  }
  ~HeaderWriteSpy() { fileOps.writeBlock = below; }
};
int32_t HeaderWriteSpy::calls = 0;
int32_t HeaderWriteSpy::firstHeaderCall = 0;
int32_t (*HeaderWriteSpy::below)(FileHandle, uint32_t, uint32_t, const void*) = nullptr;

enum class ChangeKind { insert, del, replace };

struct CommitCase {
  const char* what;
  ChangeKind kind;
  Entry entry;        // inserted, deleted, or replaced
  Entry to;           // the replacement
  bool grows;         // the change appends a page (a split)
  bool frees;         // the change frees a page (a merge)
};

int32_t RunChange(IndexCursor* c, const CommitCase& t) {
  switch (t.kind) {
    case ChangeKind::insert: return Insert(c, t.entry.first, t.entry.second);
    case ChangeKind::del: return Delete(c, t.entry.first, t.entry.second);
    default: return Replace(c, t.entry, t.to);
  }
}

Model AfterChange(Model model, const CommitCase& t) {
  if (t.kind != ChangeKind::insert) model.erase(t.entry);
  if (t.kind == ChangeKind::insert) model.insert(t.entry);
  if (t.kind == ChangeKind::replace) model.insert(t.to);
  return model;
}

// How a fault hits the commit: the n-th call of the slot counted from the
// commit's first call of it, and whether every later call fails as well
// (then putting the file back fails too).
struct CommitFault {
  const char* what;
  OpsSlot slot;
  bool fromThenOn;
  bool firstOnly;  // only the commit's first call of the slot
};

}  // namespace

// A change on a shared file whose commit fails (the header write, a page
// write or the flush) is reported as failed, code 11 class 53, and is undone:
// the file on disk checks clean and holds the entries it held before, another
// open file of it sees them, and the same change tried again succeeds. When
// putting the file back fails as well the file is marked, so that its next
// operation takes the file's own header and reads its pages again.
TEST_F(IdxOpsTest, AChangeWhoseCommitFailsIsUndoneAndReportedAsFailed) {
  IdxShutdown();
  ASSERT_EQ(IdxInit(512, 512), 1);
  Model start;
  std::vector<Entry> entries;
  // Inserted in random order, so that leaves are part full; the first entry
  // removed leaves its leaf at the edge of merging.
  for (int32_t i = 0; i < 60; ++i) entries.emplace_back(NumberedKey("key", 2 * i), i);
  std::shuffle(entries.begin(), entries.end(), std::mt19937(5));
  {
    IndexCursor* c = Create("commit.idx", 92);
    ASSERT_NE(c, nullptr);
    ASSERT_NO_FATAL_FAILURE(Fill(c, &start, entries));
    ASSERT_EQ(Delete(c, NumberedKey("key", 0), 0), 1);
    start.erase(Entry{NumberedKey("key", 0), 0});
    ASSERT_EQ(IdxClose(c), 1);
  }
  const CommitCase cases[] = {
      {"insert", ChangeKind::insert, {NumberedKey("key", 1), 7}, {}, false, false},
      {"insert with a split", ChangeKind::insert, {NumberedKey("key", 13), 7}, {}, true, false},
      {"delete with a merge", ChangeKind::del, {NumberedKey("key", 2), 1}, {}, false, true},
      {"replace", ChangeKind::replace, {NumberedKey("key", 40), 20},
       {NumberedKey("key", 41), 20}, false, false},
  };
  // With every write failing from the header write on, nothing reaches the
  // file and the header cannot be written back either; with every flush
  // failing, everything written is put back but not flushed. Either way the
  // file is left as it was and marked.
  const CommitFault faults[] = {
      {"page writes", OpsSlot::writeBlock, false, false},
      {"flush", OpsSlot::flush, false, false},
      {"the header write, and every write after", OpsSlot::writeBlock, true, true},
      {"flush, and every flush after", OpsSlot::flush, true, true},
  };
  int32_t fileNumber = 0;
  int32_t runs = 0;
  for (const CommitCase& t : cases) {
    SCOPED_TRACE(t.what);
    const Model after = AfterChange(start, t);
    // A run without a fault: where the commit's calls begin and end, and
    // whether the change is the kind the case says.
    int32_t firstCall[static_cast<int32_t>(OpsSlot::count)] = {};
    int32_t lastCall[static_cast<int32_t>(OpsSlot::count)] = {};
    {
      const std::string name = "dry" + std::to_string(fileNumber++) + ".idx";
      ASSERT_TRUE(CopyFile(dir_.Path("commit.idx"), dir_.Path(name)));
      IndexCursor* c = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
      ASSERT_NE(c, nullptr);
      const int32_t highest = HdrGet32(c->file, kHdrHighestPage);
      const int32_t freeHead = HdrGet32(c->file, kHdrFreeHead);
      FaultOpsGuard guard;
      HeaderWriteSpy spy;
      ASSERT_EQ(RunChange(c, t), 1);
      ASSERT_GT(spy.firstHeaderCall, 0);
      firstCall[static_cast<int32_t>(OpsSlot::writeBlock)] = spy.firstHeaderCall;
      lastCall[static_cast<int32_t>(OpsSlot::writeBlock)] = CallCount(OpsSlot::writeBlock);
      // The tree flushes nothing; the commit's write-back ends with one.
      firstCall[static_cast<int32_t>(OpsSlot::flush)] = 1;
      lastCall[static_cast<int32_t>(OpsSlot::flush)] = CallCount(OpsSlot::flush);
      EXPECT_EQ(CallCount(OpsSlot::flush), 1);
      EXPECT_EQ(HdrGet32(c->file, kHdrHighestPage) > highest, t.grows);
      EXPECT_EQ(HdrGet32(c->file, kHdrFreeHead) != freeHead, t.frees);
      EXPECT_EQ(IdxClose(c), 1);
    }
    for (const CommitFault& k : faults) {
      SCOPED_TRACE(k.what);
      const int32_t slot = static_cast<int32_t>(k.slot);
      const int32_t lastN = k.firstOnly ? firstCall[slot] : lastCall[slot];
      for (int32_t n = firstCall[slot]; n <= lastN; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        ++runs;
        const std::string name = "commit" + std::to_string(fileNumber++) + ".idx";
        ASSERT_TRUE(CopyFile(dir_.Path("commit.idx"), dir_.Path(name)));
        IndexCursor* c = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
        ASSERT_NE(c, nullptr);
        IndexCursor* other = IdxOpen(OtherSpelling(dir_, name).c_str(), nullptr, 1, 0);
        ASSERT_NE(other, nullptr);
        ASSERT_NE(c->file, other->file);
        // The other open file holds the old pages in its cache.
        ASSERT_NO_FATAL_FAILURE(ExpectFileHolds(other, start));
        {
          FaultOpsGuard guard;
          FailNthCall(k.slot, n, k.fromThenOn);
          EXPECT_EQ(RunChange(c, t), -1);
          ExpectError(kClsCommit, kErrWriteBack);
          EXPECT_EQ(IdxFileMustReload(c->file), k.fromThenOn);
        }
        EXPECT_EQ(PinnedFrames(), 0);
        EXPECT_EQ(c->file->lockFlags, 0);
        EXPECT_EQ(CacheHasDirty(c->file->tree.cacheFile), 0);
        CheckReport report;
        if (k.fromThenOn && t.grows) {
          // Marked: a page the change appended stays behind the file's last
          // page (the next page appended takes its place); nothing else.
          EXPECT_FALSE(CheckKeyedFile(dir_.Path(name).c_str(), &report));
          EXPECT_EQ(report.problems.size(), 1u) << CheckProblemText(report);
        } else {
          EXPECT_TRUE(CheckKeyedFile(dir_.Path(name).c_str(), &report))
              << CheckProblemText(report);
        }
        EXPECT_EQ(report.entries, static_cast<int32_t>(start.size()));
        EXPECT_NO_FATAL_FAILURE(ExpectFileHolds(other, start));
        EXPECT_NO_FATAL_FAILURE(ExpectFileHolds(c, start));
        // Tried again, the same change goes through, and both see it.
        EXPECT_EQ(RunChange(c, t), 1);
        EXPECT_NO_FATAL_FAILURE(ExpectFileHolds(other, after));
        EXPECT_NO_FATAL_FAILURE(ExpectFileHolds(c, after));
        EXPECT_EQ(IdxClose(other), 1);
        EXPECT_EQ(IdxClose(c), 1);
        EXPECT_TRUE(CheckKeyedFile(dir_.Path(name).c_str(), &report)) << CheckProblemText(report);
        EXPECT_EQ(report.entries, static_cast<int32_t>(after.size()));
      }
    }
  }
  std::printf("[ commit   ] %d failed commits undone\n", runs);
}

// Inside a write lock taken with IdxLock the changes are written once, at
// IdxUnlock 2, at IdxFlush or at the last close: a write failing there is
// reported by that call.
TEST_F(IdxOpsTest, AFailedWriteOfDeferredChangesIsReportedWhereTheyAreWritten) {
  enum class Writer { unlock, flush, close };
  struct Case {
    const char* what;
    Writer writer;
    OpsSlot slot;
  };
  const Case cases[] = {
      {"unlock, header write", Writer::unlock, OpsSlot::writeBlock},
      {"flush, header write", Writer::flush, OpsSlot::writeBlock},
      {"last close, header write", Writer::close, OpsSlot::writeBlock},
      {"unlock, flush", Writer::unlock, OpsSlot::flush},
      {"flush, flush", Writer::flush, OpsSlot::flush},
      {"last close, flush", Writer::close, OpsSlot::flush},
  };
  int32_t fileNumber = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string name = "deferred" + std::to_string(fileNumber++) + ".idx";
    IndexCursor* c = CreateShared(name);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(IdxLock(c, kLockWrite), 1);
    ASSERT_EQ(Insert(c, "a", 1), 1);
    ASSERT_EQ(Insert(c, "b", 2), 1);
    EXPECT_EQ(c->file->headerWritePending, 1);
    FaultOpsGuard guard;
    FailNthCall(t.slot, 1);
    switch (t.writer) {
      case Writer::unlock: EXPECT_EQ(IdxUnlock(c, kLockWrite), -1); break;
      case Writer::flush: EXPECT_EQ(IdxFlush(c), -1); break;
      default: EXPECT_EQ(IdxClose(c), -1); break;
    }
    EXPECT_GE(CallCount(t.slot), 1);
    if (t.writer != Writer::close) {
      if (t.writer == Writer::flush) {
        EXPECT_EQ(IdxUnlock(c, kLockWrite), 1);
      }
      EXPECT_EQ(c->file->lockFlags, 0);
      EXPECT_EQ(IdxClose(c), 1);
    }
  }
}

// A change that begins while changed pages of its file are still in the cache
// (here: deferred changes whose write failed at IdxUnlock 2) and whose commit
// fails is undone too: reported as failed, the file keeps the header it had
// and the earlier change's page, which stays in the cache marked changed to
// go with the next commit, and a retry succeeds.
TEST_F(IdxOpsTest, AFailedCommitOfAChangeAfterKeptBackPagesIsUndone) {
  IndexCursor* c = CreateShared("kept.idx");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(IdxLock(c, kLockWrite), 1);
  ASSERT_EQ(Insert(c, "a", 1), 1);
  {
    FaultOpsGuard guard;
    FailNthWriteBlock(2);  // the header goes, the page does not
    EXPECT_EQ(IdxUnlock(c, kLockWrite), -1);
  }
  ASSERT_EQ(CacheHasDirty(c->file->tree.cacheFile), 1);
  const std::vector<uint8_t> fileBefore = ReadBytes(dir_.Path("kept.idx"));
  {
    FaultOpsGuard guard;
    FailNthWriteBlock(2);
    EXPECT_EQ(Insert(c, "b", 2), -1);
    ExpectError(kClsCommit, kErrWriteBack);
  }
  EXPECT_EQ(c->file->lockFlags, 0);
  EXPECT_EQ(PinnedFrames(), 0);
  EXPECT_EQ(CacheHasDirty(c->file->tree.cacheFile), 1)
      << "the earlier change is still to be written";
  std::vector<uint8_t> fileAfter = ReadBytes(dir_.Path("kept.idx"));
  // The undo wrote the page back with the earlier change's entry in it.
  ASSERT_EQ(fileAfter.size(), fileBefore.size());
  EXPECT_TRUE(std::equal(fileAfter.begin(), fileAfter.begin() + 36, fileBefore.begin()))
      << "the file keeps the header it had";
  ExpectFileHolds(c, Model{{"a", 1}});
  ASSERT_EQ(Insert(c, "b", 2), 1);
  ExpectFileHolds(c, Model{{"a", 1}, {"b", 2}});
  ASSERT_EQ(IdxClose(c), 1);
  CheckReport report;
  EXPECT_TRUE(CheckKeyedFile(dir_.Path("kept.idx").c_str(), &report)) << CheckProblemText(report);
  EXPECT_EQ(report.entries, 2);
}
