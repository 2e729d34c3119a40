// One keyed file shared by two users that do not share memory: a second
// handle in this process (the file's path spelled another way, so another
// open file with its own cache pages and locks, as another process has), and
// a real second process (share_child). Each change of one must be seen by
// the other, cursors must find their entries again or warn with code 31 when
// an entry went, and concurrent changes must lose or double no entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "checker/checker.h"
#include "keyfile/keyfile.h"
#include "keyfile_fixture.h"
#include "keyfile_keys.h"
#include "share_commands.h"
#include "test_support/child_process.h"
#include "test_support/child_session.h"
#include "test_support/ops_hook.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

using Entry = std::pair<std::string, int32_t>;

std::string OtherSpelling(const TempDir& dir, const std::string& name) {
#ifdef _WIN32
  return dir.Root() + "\\.\\" + name;
#else
  return dir.Root() + "/./" + name;
#endif
}

class IdxSharedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(IdxInit(0, 0), 1); }
  void TearDown() override {
    if (IdxPageSize() != 0) IdxShutdown();
  }
  // Makes the file with the entries (exclusive, so quickly) and opens it
  // shared twice: `a` by its path, `b` by the other spelling.
  void OpenBoth(const std::string& name, int32_t pageSize, const std::vector<Entry>& entries) {
    IndexCursor* c = IdxCreate(dir_.Path(name).c_str(), nullptr, pageSize);
    ASSERT_NE(c, nullptr);
    for (const Entry& e : entries) {
      ASSERT_EQ(IdxInsert(c, Bytes(e.first), Len(e.first), e.second, 1), 1);
    }
    ASSERT_EQ(IdxClose(c), 1);
    a_ = IdxOpen(dir_.Path(name).c_str(), nullptr, 1, 0);
    b_ = IdxOpen(OtherSpelling(dir_, name).c_str(), nullptr, 1, 0);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    ASSERT_NE(a_->file, b_->file);
  }

  TempDir dir_;
  IndexCursor* a_ = nullptr;
  IndexCursor* b_ = nullptr;
};

// ---------------------------------------------------------------------------
// A second handle in this process
// ---------------------------------------------------------------------------

struct AfterLossCase {
  const char* what;
  Entry stand;       // the entry the cursor stands on, which b deletes
  int32_t op;        // 0 current, 1 next, 2 prev, 3 read key, 4 key length
  int32_t result;
  const char* key;   // where the cursor ends, nullptr for no entry
  bool warned;       // code 31 left behind
};

TEST_F(IdxSharedTest, ReadingOperationsRevalidateWhenTheOtherHandleDeletes) {
  const AfterLossCase cases[] = {
      {"current, entry followed", {"b", 2}, 0, 1, "c", true},
      {"next, entry followed", {"b", 2}, 1, 1, "c", true},
      {"prev, entry followed", {"b", 2}, 2, 1, "a", false},
      {"read key, entry followed", {"b", 2}, 3, 1, "c", true},
      {"key length, entry followed", {"b", 2}, 4, 1, "c", true},
      {"current, last entry", {"d", 4}, 0, -3, nullptr, false},
      {"next, last entry", {"d", 4}, 1, -3, nullptr, false},
      {"prev, last entry", {"d", 4}, 2, 1, "c", false},
      {"read key, last entry", {"d", 4}, 3, -3, nullptr, true},
      {"key length, last entry", {"d", 4}, 4, -3, nullptr, false},
  };
  int32_t fileNumber = 0;
  for (const AfterLossCase& t : cases) {
    SCOPED_TRACE(t.what);
    ASSERT_NO_FATAL_FAILURE(OpenBoth("loss" + std::to_string(fileNumber++) + ".idx", 0,
                                     {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
    int32_t data = t.stand.second;
    ASSERT_EQ(IdxFindEntry(a_, Bytes(t.stand.first), Len(t.stand.first), &data), 2);
    ASSERT_EQ(IdxDelete(b_, Bytes(t.stand.first), Len(t.stand.first), t.stand.second), 1);

    idxErrorCode = kErrNone;
    data = -99;
    uint8_t key[8] = {0};
    int32_t length = 0;
    int32_t r = 0;
    switch (t.op) {
      case 0: r = IdxCurrent(a_, &data); break;
      case 1: r = IdxNext(a_, &data); break;
      case 2: r = IdxPrev(a_, &data); break;
      case 3: r = IdxReadKey(a_, key, sizeof key); break;
      default: r = IdxKeyLength(a_, &length); break;
    }
    EXPECT_EQ(r, t.result);
    EXPECT_EQ(IdxErrorCode() == kWarnEntryMoved, t.warned) << "code " << IdxErrorCode();
    if (t.key != nullptr) {
      ASSERT_EQ(a_->tree.position.state, 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a_->tree.position.key),
                            static_cast<size_t>(a_->tree.position.keyLength)),
                t.key);
      if (t.op <= 2) {
        EXPECT_EQ(data, a_->tree.position.data);
      } else if (t.op == 3) {
        EXPECT_EQ(key[0], static_cast<uint8_t>(t.key[0]));
      } else {
        EXPECT_EQ(length, 1);
      }
    } else {
      EXPECT_EQ(a_->tree.position.state, -3);
      EXPECT_EQ(data, -99) << "no data is handed out without an entry";
    }
    EXPECT_EQ(a_->file->lockFlags, 0);
    EXPECT_EQ(b_->file->lockFlags, 0);
    ASSERT_EQ(IdxClose(a_), 1);
    ASSERT_EQ(IdxClose(b_), 1);
  }
}

TEST_F(IdxSharedTest, AnEntryMovedByTheOtherHandleIsFoundAgainWithoutWarning) {
  ASSERT_NO_FATAL_FAILURE(OpenBoth("moved.idx", 92, {{"m", 5}, {"n", 6}}));
  int32_t data = 0;
  ASSERT_EQ(IdxFind(a_, Bytes("m"), 1, &data), 2);
  const int32_t page = a_->tree.position.page;
  // Enough entries around it that its leaf splits and it changes page or slot.
  for (int32_t i = 0; i < 120; ++i) {
    const std::string key = RangeKey(i % 2 == 0 ? "a" : "z", i);
    ASSERT_EQ(IdxInsert(b_, Bytes(key), Len(key), i, 0), 1);
  }
  idxErrorCode = kErrNone;
  data = 0;
  ASSERT_EQ(IdxCurrent(a_, &data), 1);
  EXPECT_EQ(data, 5);
  EXPECT_NE(IdxErrorCode(), kWarnEntryMoved);
  EXPECT_NE(a_->tree.position.page, page) << "the entry was to change page";
  ASSERT_EQ(IdxNext(a_, &data), 1);
  EXPECT_EQ(CurrentKey(a_), "n");
  ASSERT_EQ(IdxPrev(a_, &data), 1);
  ASSERT_EQ(IdxPrev(a_, &data), 1);
  EXPECT_EQ(CurrentKey(a_), RangeKey("a", 118));
}

// Random changes through either handle, each checked through the other.
// A change whose header write failed is reported as failed and undone: its
// pages never reach the file, nor stay behind to go with a later commit, and
// no user's copy is written over another's, whether the file is left alone
// or changed by another user before the next change. The file checks out.
TEST_F(IdxSharedTest, AChangeWhoseHeaderWriteFailedNeverOverwritesTheOthers) {
  struct Case {
    const char* what;
    bool otherChangesFirst;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"file left alone", false, {{"a", 1}, {"z", 4}}},
      {"other changes first", true, {{"a", 1}, {"y", 3}, {"z", 4}}},
  };
  int32_t fileNumber = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string name = "failed" + std::to_string(fileNumber++) + ".idx";
    ASSERT_NO_FATAL_FAILURE(OpenBoth(name, 0, {{"a", 1}}));
    {
      FaultOpsGuard faults;
      FailNthWriteBlock(1);  // a's header
      EXPECT_EQ(IdxInsert(a_, Bytes("x"), 1, 2, 0), -1);
      EXPECT_EQ(IdxErrorClass(), kClsCommit);
      EXPECT_EQ(IdxErrorCode(), kErrWriteBack);
    }
    if (t.otherChangesFirst) {
      ASSERT_EQ(IdxInsert(b_, Bytes("y"), 1, 3, 0), 1);
    }
    ASSERT_EQ(IdxInsert(a_, Bytes("z"), 1, 4, 0), 1);
    EXPECT_EQ(WalkForward(a_, t.expected.size() + 2), t.expected);
    EXPECT_EQ(WalkForward(b_, t.expected.size() + 2), t.expected);
    ASSERT_EQ(IdxClose(a_), 1);
    ASSERT_EQ(IdxClose(b_), 1);
    CheckReport report;
    EXPECT_TRUE(CheckKeyedFile(dir_.Path(name).c_str(), &report)) << CheckProblemText(report);
    EXPECT_EQ(report.keyCount, static_cast<int32_t>(t.expected.size()));
  }
}

TEST_F(IdxSharedTest, EveryChangeOfOneHandleIsSeenByTheOther) {
  ASSERT_NO_FATAL_FAILURE(OpenBoth("seen.idx", 92, {}));
  std::set<Entry> model;
  std::mt19937 rng(17);
  for (int32_t step = 0; step < 400; ++step) {
    IndexCursor* doer = rng() % 2 == 0 ? a_ : b_;
    IndexCursor* seer = doer == a_ ? b_ : a_;
    const Entry e(RangeKey("k", static_cast<int32_t>(rng() % 60)), static_cast<int32_t>(rng() % 3));
    const bool present = model.count(e) != 0;
    int32_t data = e.second;
    if (!present) {
      ASSERT_EQ(IdxInsert(doer, Bytes(e.first), Len(e.first), e.second, 1), 1) << step;
      model.insert(e);
      ASSERT_EQ(IdxFindEntry(seer, Bytes(e.first), Len(e.first), &data), 2) << step;
    } else if (rng() % 2 == 0) {
      ASSERT_EQ(IdxDelete(doer, Bytes(e.first), Len(e.first), e.second), 1) << step;
      model.erase(e);
      const int32_t r = IdxFindEntry(seer, Bytes(e.first), Len(e.first), &data);
      EXPECT_TRUE(r == 3 || r == -3) << step;
      EXPECT_FALSE(r == 3 && data == e.second && CurrentKey(seer) == e.first) << step;
    } else {
      const Entry to(RangeKey("k", static_cast<int32_t>(rng() % 60)), e.second + 10);
      const int32_t r =
          IdxReplace(doer, Bytes(e.first), Len(e.first), e.second, Bytes(to.first),
                     Len(to.first), to.second, 1);
      if (model.count(to) != 0) {
        ASSERT_EQ(r, -1) << step;
        continue;
      }
      ASSERT_EQ(r, 1) << step;
      model.erase(e);
      model.insert(to);
      data = to.second;
      ASSERT_EQ(IdxFindEntry(seer, Bytes(to.first), Len(to.first), &data), 2) << step;
    }
    EXPECT_EQ(HdrGet32(seer->file, kHdrKeyCount), static_cast<int32_t>(model.size())) << step;
    if (step % 100 == 99) {
      const std::vector<Entry> expected(model.begin(), model.end());
      EXPECT_EQ(WalkForward(a_, model.size() + 2), expected);
      EXPECT_EQ(WalkForward(b_, model.size() + 2), expected);
    }
  }
}

// ---------------------------------------------------------------------------
// A second process
// ---------------------------------------------------------------------------

class IdxTwoProcessTest : public IdxSharedTest {
 protected:
  // Creates the file with the entries and opens it shared here; the child
  // opens it too.
  void StartBoth(const std::vector<Entry>& entries) {
    path_ = dir_.Path("two.idx");
    IndexCursor* c = IdxCreate(path_.c_str(), nullptr, 0);
    ASSERT_NE(c, nullptr);
    for (const Entry& e : entries) {
      ASSERT_EQ(IdxInsert(c, Bytes(e.first), Len(e.first), e.second, 1), 1);
    }
    ASSERT_EQ(IdxClose(c), 1);
    a_ = IdxOpen(path_.c_str(), nullptr, 1, 0);
    ASSERT_NE(a_, nullptr);
    child_.reset(new ChildSession("share_child", path_, dir_.Root()));
    ASSERT_TRUE(child_->Running());
  }
  void TearDown() override {
    if (child_ != nullptr && child_->Running()) {
      EXPECT_EQ(child_->Quit(), 0);
    }
    IdxSharedTest::TearDown();
  }

  std::string path_;
  std::unique_ptr<ChildSession> child_;
};

struct ScriptStep {
  bool inChild;
  const char* command;
  const char* answer;
};

TEST_F(IdxTwoProcessTest, EachChangeOfOneProcessIsSeenByTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}));
  // Answers: "<result> <code>" for changes; "<result> <data> <warned> <key>"
  // for positions.
  const ScriptStep script[] = {
      {false, "find b", "2 2 0 b"},
      {true, "find b", "2 2 0 b"},
      {true, "delete b 2", "1 0"},
      // The parent's entry went in the other process: it warns and stands on
      // the entry after it.
      {false, "current", "1 3 1 c"},
      {false, "insert bb 7 1", "1 0"},
      // The child's own cursor was moved at once by its delete.
      {true, "current", "1 3 0 c"},
      {true, "prev", "1 7 0 bb"},
      {false, "find e", "2 5 0 e"},
      {true, "delete e 5", "1 0"},
      {false, "current", "-3 0 0 -"},
      {false, "prev", "1 4 0 d"},
      {true, "replace d 4 dd 9", "1 0"},
      {false, "current", "1 9 1 dd"},
      {false, "next", "-3 0 0 -"},
      {true, "insert-range x 0 300", "ok"},
      {false, "prev", "1 299 0 x00299"},
      {false, "find c", "2 3 0 c"},
      {false, "next", "1 9 0 dd"},
      {false, "delete x00150 150", "1 0"},
      {true, "find x00150", "3 151 0 x00151"},
      {true, "insert a 8 0", "-1 22"},
      {true, "insert a 1 1", "-1 23"},
      {false, "insert x00150 150 1", "1 0"},
      {true, "current", "1 151 0 x00151"},
      {true, "prev", "1 150 0 x00150"},
  };
  int32_t n = 0;
  for (const ScriptStep& s : script) {
    SCOPED_TRACE(std::to_string(++n) + (s.inChild ? " child: " : " parent: ") + s.command);
    const std::string got = s.inChild ? child_->Ask(s.command) : RunCursorCommand(a_, s.command);
    EXPECT_EQ(got, s.answer);
    EXPECT_EQ(a_->file->lockFlags, 0);
  }
}

TEST_F(IdxTwoProcessTest, ConcurrentChangesLoseAndDoubleNoEntry) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({}));
  constexpr int32_t kEach = 2000;
  constexpr int32_t kGone = 250;  // deleted by each in the second round
  const std::string each = std::to_string(kEach);
  const std::string gone = std::to_string(kGone);
  const std::string kept = std::to_string(kEach - kGone);

  // Both insert disjoint key sets at the same time.
  ASSERT_TRUE(child_->Send("insert-range c 0 " + each));
  for (int32_t i = 0; i < kEach; ++i) {
    const std::string key = RangeKey("p", i);
    ASSERT_EQ(ChangeRetrying(a_, true, key, i), 1) << i << " code " << IdxErrorCode();
  }
  ASSERT_EQ(child_->Answer(), "ok");
  EXPECT_EQ(child_->Ask("verify c 0 " + each + " p 0 " + each), "ok");
  std::vector<Entry> expected;
  for (int32_t i = 0; i < kEach; ++i) expected.emplace_back(RangeKey("c", i), i);
  for (int32_t i = 0; i < kEach; ++i) expected.emplace_back(RangeKey("p", i), i);
  EXPECT_EQ(WalkForward(a_, expected.size() + 2), expected);

  // Both change at the same time: the child deletes the top of its keys,
  // this process deletes the bottom of its own and inserts new ones.
  ASSERT_TRUE(child_->Send("delete-range c " + kept + " " + gone));
  for (int32_t i = 0; i < kGone; ++i) {
    const std::string old = RangeKey("p", i);
    ASSERT_EQ(ChangeRetrying(a_, false, old, i), 1) << i << " code " << IdxErrorCode();
    const std::string added = RangeKey("q", i);
    ASSERT_EQ(ChangeRetrying(a_, true, added, i), 1) << i << " code " << IdxErrorCode();
  }
  ASSERT_EQ(child_->Answer(), "ok");
  EXPECT_EQ(child_->Ask("verify c 0 " + kept + " p " + gone + " " + kept + " q 0 " + gone), "ok");
  expected.clear();
  for (int32_t i = 0; i < kEach - kGone; ++i) expected.emplace_back(RangeKey("c", i), i);
  for (int32_t i = kGone; i < kEach; ++i) expected.emplace_back(RangeKey("p", i), i);
  for (int32_t i = 0; i < kGone; ++i) expected.emplace_back(RangeKey("q", i), i);
  EXPECT_EQ(WalkForward(a_, expected.size() + 2), expected);
  EXPECT_EQ(HdrGet32(a_->file, kHdrKeyCount), static_cast<int32_t>(expected.size()));
}

// A header read before another user's changes must never be written over
// theirs. The one that holds the file's write lock (taken with IdxLock 2)
// made one change earlier; the other then makes many (splits, new pages, a
// new root) before the write lock is taken. Whatever the holder then does,
// every entry of both stays reachable, later allocations take fresh pages,
// and the file checks out.
enum class HolderEnd { kFlush, kClose, kUnlock, kChangeFlushUnlock };

struct StaleHeaderCase {
  const char* name;
  bool otherProcess;  // the other user is share_child, else another spelling here
  HolderEnd end;
};

TEST_F(IdxTwoProcessTest, AHeaderReadBeforeTheOthersChangesIsNeverWrittenOverThem) {
  const StaleHeaderCase cases[] = {
      {"process, flush", true, HolderEnd::kFlush},
      {"process, close", true, HolderEnd::kClose},
      {"process, unlock", true, HolderEnd::kUnlock},
      {"process, change then flush", true, HolderEnd::kChangeFlushUnlock},
      {"two spellings, flush", false, HolderEnd::kFlush},
      {"two spellings, close", false, HolderEnd::kClose},
      {"two spellings, unlock", false, HolderEnd::kUnlock},
      {"two spellings, change then flush", false, HolderEnd::kChangeFlushUnlock},
  };
  constexpr int32_t kMany = 200;
  constexpr int32_t kAfter = 50;
  int32_t fileNumber = 0;
  for (const StaleHeaderCase& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string name = "stale" + std::to_string(fileNumber++) + ".idx";
    const std::string path = dir_.Path(name);
    IndexCursor* made = IdxCreate(path.c_str(), nullptr, 0);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(IdxClose(made), 1);

    IndexCursor* holder = IdxOpen(path.c_str(), nullptr, 1, 0);
    ASSERT_NE(holder, nullptr);
    IndexCursor* other = nullptr;
    TempDir session;  // each child numbers its commands from 1
    if (t.otherProcess) {
      child_.reset(new ChildSession("share_child", path, session.Root()));
      ASSERT_TRUE(child_->Running());
    } else {
      other = IdxOpen(OtherSpelling(dir_, name).c_str(), nullptr, 1, 0);
      ASSERT_NE(other, nullptr);
      ASSERT_NE(other->file, holder->file);
    }
    auto otherInserts = [&](const char* prefix, int32_t count) {
      if (t.otherProcess) {
        EXPECT_EQ(child_->Ask(std::string("insert-range ") + prefix + " 0 " +
                              std::to_string(count)),
                  "ok");
        return;
      }
      for (int32_t i = 0; i < count; ++i) {
        const std::string key = RangeKey(prefix, i);
        ASSERT_EQ(ChangeRetrying(other, true, key, i), 1) << key << " code " << IdxErrorCode();
      }
    };

    const std::string first = RangeKey("b", 0);
    ASSERT_EQ(IdxInsert(holder, Bytes(first), Len(first), 0, 0), 1);
    otherInserts("p", kMany);
    ASSERT_EQ(IdxLock(holder, kLockWrite), 1);
    int32_t holderKeys = 1;
    switch (t.end) {
      case HolderEnd::kFlush:
        EXPECT_EQ(IdxFlush(holder), 1) << "code " << IdxErrorCode();
        EXPECT_EQ(IdxUnlock(holder, kLockWrite), 1);
        break;
      case HolderEnd::kClose:
        EXPECT_EQ(IdxClose(holder), 1) << "code " << IdxErrorCode();
        holder = nullptr;
        break;
      case HolderEnd::kUnlock:
        EXPECT_EQ(IdxUnlock(holder, kLockWrite), 1) << "code " << IdxErrorCode();
        break;
      case HolderEnd::kChangeFlushUnlock: {
        const std::string second = RangeKey("b", 1);
        EXPECT_EQ(IdxInsert(holder, Bytes(second), Len(second), 1, 0), 1);
        holderKeys = 2;
        EXPECT_EQ(IdxFlush(holder), 1) << "code " << IdxErrorCode();
        EXPECT_EQ(IdxUnlock(holder, kLockWrite), 1);
        break;
      }
    }
    // Later changes of the other user must find free pages, not reuse live ones.
    otherInserts("q", kAfter);

    std::vector<Entry> expected;
    for (int32_t i = 0; i < holderKeys; ++i) expected.emplace_back(RangeKey("b", i), i);
    for (int32_t i = 0; i < kMany; ++i) expected.emplace_back(RangeKey("p", i), i);
    for (int32_t i = 0; i < kAfter; ++i) expected.emplace_back(RangeKey("q", i), i);
    if (holder != nullptr) {
      EXPECT_EQ(WalkForward(holder, expected.size() + 2), expected);
      ASSERT_EQ(IdxClose(holder), 1);
    }
    if (t.otherProcess) {
      EXPECT_EQ(child_->Ask("verify b 0 " + std::to_string(holderKeys) + " p 0 " +
                            std::to_string(kMany) + " q 0 " + std::to_string(kAfter)),
                "ok");
      EXPECT_EQ(child_->Quit(), 0);
      child_.reset();
    } else {
      EXPECT_EQ(WalkForward(other, expected.size() + 2), expected);
      ASSERT_EQ(IdxClose(other), 1);
    }
    CheckReport report;
    EXPECT_TRUE(CheckKeyedFile(path.c_str(), &report)) << CheckProblemText(report);
    EXPECT_EQ(report.entries, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(report.keyCount, static_cast<int32_t>(expected.size()));
  }
}

}  // namespace

// A process that goes from its write lock back to the read lock it held
// under it has a moment with no lock at all, between giving up the write
// region and taking a read byte of its own. A change the other process
// commits in that moment must be seen: the header is read again.
TEST_F(IdxTwoProcessTest, AChangeCommittedBetweenWriteAndReadLockIsSeen) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({{"a", 1}, {"b", 2}}));
  ASSERT_EQ(IdxLock(a_, kLockWrite), 1);
  ASSERT_EQ(IdxLock(a_, kLockRead), 1);
  ASSERT_EQ(RunCursorCommand(a_, "insert c 3 1"), "1 0");
  std::string inGap;
  {
    bool unlocked = false;
    OpsHookGuard hook([&](OpsSlot slot) {
      if (slot == OpsSlot::unlock) unlocked = true;
      if (slot == OpsSlot::lock && unlocked && inGap.empty()) {
        inGap = child_->Ask("insert zz 9 1");
      }
    });
    ASSERT_EQ(IdxUnlock(a_, kLockWrite), 1);
  }
  EXPECT_EQ(inGap, "1 0") << "the other process commits while neither lock is held";
  EXPECT_EQ(RunCursorCommand(a_, "find zz"), "2 9 0 zz");
  EXPECT_EQ(RunCursorCommand(a_, "find c"), "2 3 0 c");
  ASSERT_EQ(IdxUnlock(a_, kLockRead), 1);
  EXPECT_EQ(child_->Ask("find c"), "2 3 0 c");
}
