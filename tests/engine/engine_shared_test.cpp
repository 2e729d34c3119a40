// Tables shared by two processes (engine_child is the second one): record
// locks held by one are busy in the other, a change in one is seen by the
// next read in the other, an exclusive table takes no locks at all, and
// concurrent inserts, updates and deletes of disjoint and
// overlapping records lose and double nothing, leaving a clean table.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_commands.h"
#include "engine_fixture.h"
#include "tablecheck/table_checker.h"
#include "test_support/child_process.h"
#include "test_support/child_session.h"
#include "test_support/fault_ops.h"

namespace {

// "ok A B" -> A and B; false for anything else.
bool OkCounts(const std::string& answer, int32_t* a, int32_t* b) {
  std::istringstream in(answer);
  std::string ok;
  in >> ok >> *a >> *b;
  return ok == "ok" && !in.fail();
}

struct StoredRecord {
  std::string owner, note;
  int32_t num;
};

class EngineSharedTest : public EngineTest {
 protected:
  void TearDown() override {
    if (child_ != nullptr && child_->Running()) {
      EXPECT_EQ(child_->Quit(), 0);
    }
    child_.reset();
    EngineTest::TearDown();
  }

  // Creates the shared test table with its two indexes and `count` records
  // "a00000"... (owner "init"), and closes it.
  void MakeTable(const std::string& name, int32_t count) {
    path_ = TablePathOf(name);
    TableHandle* t = TblCreate(path_.c_str(), 0, SharedTableFields());
    ASSERT_NE(t, nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(t, kSharedByName, {"Name"}), nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(t, kSharedByOwner, {"Owner", "Num,L"}), nullptr) << TblLastError();
    for (int32_t i = 0; i < count; ++i) {
      SharedRecord r(RangeName("a", i), "init", i, RangeNote("init", i));
      ASSERT_EQ(TblInsert(t, nullptr, r.values), 1) << TblLastError();
    }
    ASSERT_EQ(TblClose(t), 1) << TblLastError();
  }
  void OpenHereAndInChild() {
    ASSERT_TRUE(OpenSharedTable(path_, &here_)) << TblLastError();
    child_.reset(new ChildSession("engine_child", path_, dir.Root()));
    ASSERT_TRUE(child_->Running());
  }
  // Every record along the index, by name; the walk's order is checked by
  // the caller through `names`.
  std::map<std::string, StoredRecord> ReadAll(TableIndex* index, std::vector<std::string>* names) {
    std::map<std::string, StoredRecord> out;
    void* buffers[4] = {std::malloc(1), std::malloc(1), std::malloc(4), std::malloc(1)};
    int32_t sizes[4] = {1, 1, 4, 1};
    int32_t r = TblFirst(here_.table, index);
    while (r == 1) {
      if (TblRead(here_.table, index, buffers, sizes) != 1) {
        ADD_FAILURE() << "read failed with " << TblLastError();
        r = TblNext(here_.table, index);
        continue;
      }
      const std::string name = static_cast<const char*>(buffers[0]);
      StoredRecord s{static_cast<const char*>(buffers[1]), static_cast<const char*>(buffers[3]), 0};
      std::memcpy(&s.num, buffers[2], sizeof s.num);
      EXPECT_TRUE(out.emplace(name, s).second) << "met twice: " << name;
      names->push_back(name);
      r = TblNext(here_.table, index);
    }
    EXPECT_EQ(r, -3) << TblLastError();
    for (void* b : buffers) std::free(b);
    return out;
  }
  void ExpectCleanAfterClose() {
    ASSERT_EQ(TblClose(here_.table), 1) << TblLastError();
    here_ = SharedTable();
    TableCheckReport report;
    EXPECT_TRUE(CheckTable(path_.c_str(), &report)) << TableCheckProblemText(report);
  }

  std::string path_;
  SharedTable here_;
  std::unique_ptr<ChildSession> child_;
};

TEST_F(EngineSharedTest, ARecordLockedInOneProcessIsBusyInTheOther) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("locks", 10));
  ASSERT_NO_FATAL_FAILURE(OpenHereAndInChild());
  SharedTable& s = here_;
  auto seek = [&s](const std::string& name) {
    const void* key[] = {name.c_str(), nullptr};
    return TblSeek(s.table, s.byName, key);
  };

  // The child holds a00003: locking, changing and deleting it here are refused.
  ASSERT_EQ(child_->Ask("lock a00003"), "1 1 0");
  ASSERT_EQ(seek("a00003"), 2);
  int32_t id = 99;
  EXPECT_EQ(TblLockRecord(s.table, s.byName, &id), -4);
  EXPECT_EQ(IdxErrorCode(), kErrLock);
  EXPECT_EQ(id, 99);
  SharedRecord changed("a00003", "here", 3, "changed");
  EXPECT_EQ(TblUpdate(s.table, s.byName, changed.values), -1);
  EXPECT_EQ(TblLastError(), kTblErrLock);
  EXPECT_EQ(TblDelete(s.table, s.byName), -1);
  EXPECT_EQ(TblLastError(), kTblErrLock);
  // Another record is free to lock.
  ASSERT_EQ(seek("a00004"), 2);
  ASSERT_EQ(TblLockRecord(s.table, s.byName, &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(child_->Ask("lock a00004").substr(0, 4), "-4 0") << "busy in the child";
  ASSERT_EQ(TblUnlockRecord(s.table, id), 1);

  // Released in the child, it can be had here; now the child is refused.
  ASSERT_EQ(child_->Ask("unlock 1"), "1 0");
  ASSERT_EQ(seek("a00003"), 2);
  ASSERT_EQ(TblLockRecord(s.table, s.byName, &id), 1);
  EXPECT_EQ(child_->Ask("lock a00003").substr(0, 4), "-4 0") << "busy in the child";
  EXPECT_EQ(child_->Ask("update a00003 fromchild"), "-1 26");
  ASSERT_EQ(TblUnlockRecord(s.table, id), 1);
  EXPECT_EQ(child_->Ask("update a00003 fromchild"), "1 0");

  // Two lock ids on one record: releasing id 1 keeps it locked while id 2 holds it.
  ASSERT_EQ(seek("a00005"), 2);
  int32_t first = 0, second = 0;
  ASSERT_EQ(TblLockRecord(s.table, s.byName, &first), 1);
  ASSERT_EQ(TblLockRecord(s.table, s.byName, &second), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(TblUnlockRecord(s.table, first), 1);
  EXPECT_EQ(child_->Ask("lock a00005").substr(0, 4), "-4 0") << "busy in the child";
  ASSERT_EQ(TblUnlockRecord(s.table, second), 1);
  EXPECT_EQ(child_->Ask("lock a00005"), "1 1 0");
  EXPECT_EQ(TblUnlockRecord(s.table, second), -1);
  EXPECT_EQ(TblLastError(), kTblErrLockId);

  EXPECT_EQ(child_->Quit(), 0);
  // The child's update is seen here; nothing else changed.
  std::vector<std::string> names;
  const std::map<std::string, StoredRecord> all = ReadAll(s.byName, &names);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.at("a00003").note, "fromchild");
  EXPECT_EQ(all.at("a00004").note, RangeNote("init", 4));
  ExpectCleanAfterClose();
}

TEST_F(EngineSharedTest, AChangeInTheOtherProcessIsSeenByTheNextRead) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("seen", 40));
  ASSERT_NO_FATAL_FAILURE(OpenHereAndInChild());
  // The note of `name` as a seek and a read here find it, or "seek <r>".
  auto noteHere = [this](const std::string& name) {
    const void* key[] = {name.c_str(), nullptr};
    const int32_t r = TblSeek(here_.table, here_.byName, key);
    if (r != 2) return "seek " + std::to_string(r);
    void* buffers[4] = {std::malloc(1), std::malloc(1), std::malloc(4), std::malloc(1)};
    int32_t sizes[4] = {1, 1, 4, 1};
    const int32_t read = TblRead(here_.table, here_.byName, buffers, sizes);
    const std::string note =
        read == 1 ? std::string(static_cast<const char*>(buffers[3])) : "read " + std::to_string(read);
    for (void* b : buffers) std::free(b);
    return note;
  };
  // Every page of the index file is cached here before each change.
  std::vector<std::string> names;
  ASSERT_EQ(ReadAll(here_.byName, &names).size(), 40u);
  ASSERT_EQ(noteHere("a00005"), RangeNote("init", 5));

  struct Change {
    const char* what;
    std::string command, name, note;
  };
  const Change changes[] = {
      // Its owner changes too: the index entries change.
      {"rewritten with new keys", "update a00005 first-text", "a00005", "first-text"},
      // Same keys, shorter note: only the data file changes.
      {"rewritten in place", "update a00005 second", "a00005", "second"},
      {"moved by growing", "update a00005 " + std::string(300, 'g'), "a00005", std::string(300, 'g')},
      {"deleted", "delete a00006 x", "a00006", "seek 3"},
      {"added", "insert-range b 0 3 kid", "b00001", RangeNote("kid", 1)},
  };
  for (const Change& c : changes) {
    names.clear();
    ASSERT_FALSE(ReadAll(here_.byName, &names).empty()) << c.what;
    const std::string answer = child_->Ask(c.command);
    EXPECT_TRUE(answer == "1 0" || answer.rfind("ok 3", 0) == 0) << c.what << ": " << answer;
    EXPECT_EQ(noteHere(c.name), c.note) << c.what;
  }
  EXPECT_EQ(child_->Quit(), 0);
  ExpectCleanAfterClose();
}

TEST_F(EngineSharedTest, AnExclusiveTableTakesNoLocks) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("exclusive", 6));
  TableHandle* t = TblOpen(path_.c_str(), 0, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  TableIndex* byName = TblFindIndex(t, kSharedByName);
  ASSERT_NE(byName, nullptr);
  {
    FaultOpsGuard counting;
    const std::string name = "a00002";
    const void* key[] = {name.c_str(), nullptr};
    ASSERT_EQ(TblSeek(t, byName, key), 2);
    int32_t id = 77;
    EXPECT_EQ(TblLockRecord(t, byName, &id), 1);
    EXPECT_EQ(id, 77) << "no lock id is handed out";
    EXPECT_EQ(TblUnlockRecord(t, 5), 1);
    SharedRecord grown("a00002", "here", 2, std::string(300, 'g'));
    EXPECT_EQ(TblUpdate(t, byName, grown.values), 1) << TblLastError();
    SharedRecord added("b00000", "here", 0, "new");
    EXPECT_EQ(TblInsert(t, byName, added.values), 1) << TblLastError();
    EXPECT_EQ(TblDelete(t, byName), 1) << TblLastError();
    for (int32_t r = TblFirst(t, byName); r == 1; r = TblNext(t, byName)) {
    }
    EXPECT_EQ(CallCount(OpsSlot::lock), 0);
    EXPECT_EQ(CallCount(OpsSlot::unlock), 0);
  }
  // Nor can another process open it at all.
  child_.reset(new ChildSession("engine_child", path_, dir.Root()));
  ASSERT_TRUE(child_->Running());
  EXPECT_EQ(child_->WaitExit(), 4);
  ASSERT_EQ(TblClose(t), 1) << TblLastError();
  TableCheckReport report;
  EXPECT_TRUE(CheckTable(path_.c_str(), &report)) << TableCheckProblemText(report);
}

// One phase of the concurrent test: the child runs its command while this
// process runs its own; both answers are returned.
struct PhaseAnswers {
  std::string child, here;
};

TEST_F(EngineSharedTest, ConcurrentChangesLoseAndDoubleNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("concurrent", 0));
  ASSERT_NO_FATAL_FAILURE(OpenHereAndInChild());
  auto phase = [this](const std::string& inChild, const std::string& inHere) {
    PhaseAnswers a;
    if (!child_->Send(inChild)) return a;
    a.here = RunEngineCommand(here_, inHere);
    a.child = child_->Answer();
    return a;
  };
  constexpr int32_t kEach = 120;     // disjoint ranges c (child) and p (here)
  constexpr int32_t kShared = 100;   // the overlapping range o
  int32_t childCount = 0, hereCount = 0, childOther = 0, hereOther = 0;

  // Disjoint and overlapping inserts: each name of o goes in once.
  PhaseAnswers a = phase("insert-range c 0 120 child", "insert-range p 0 120 parent desc");
  EXPECT_EQ(a.child, "ok 120 0");
  EXPECT_EQ(a.here, "ok 120 0");
  a = phase("insert-range o 0 100 child", "insert-range o 0 100 parent desc");
  ASSERT_TRUE(OkCounts(a.child, &childCount, &childOther)) << a.child;
  ASSERT_TRUE(OkCounts(a.here, &hereCount, &hereOther)) << a.here;
  EXPECT_EQ(childCount + hereCount, kShared);
  EXPECT_EQ(childCount + childOther, kShared);
  EXPECT_EQ(hereCount + hereOther, kShared);

  // Disjoint and overlapping updates (notes grow and shrink, records move).
  a = phase("update-range c 0 120 childU", "update-range p 0 120 parentU desc");
  EXPECT_EQ(a.child, "ok 120 0");
  EXPECT_EQ(a.here, "ok 120 0");
  a = phase("update-range o 0 100 childO", "update-range o 0 100 parentO desc");
  EXPECT_EQ(a.child, "ok 100 0");
  EXPECT_EQ(a.here, "ok 100 0");

  // Disjoint and overlapping deletes: each record of o 0..49 goes once.
  a = phase("delete-range c 0 60", "delete-range p 60 60 desc");
  EXPECT_EQ(a.child, "ok 60 0");
  EXPECT_EQ(a.here, "ok 60 0");
  a = phase("delete-range o 0 50", "delete-range o 0 50 desc");
  ASSERT_TRUE(OkCounts(a.child, &childCount, &childOther)) << a.child;
  ASSERT_TRUE(OkCounts(a.here, &hereCount, &hereOther)) << a.here;
  EXPECT_EQ(childCount + hereCount, 50);
  EXPECT_EQ(childCount + childOther, 50);
  EXPECT_EQ(hereCount + hereOther, 50);

  // Physical walks in the child while records go and come here: the record
  // the walk stands on stays locked, so every one it meets can be read.
  ASSERT_TRUE(child_->Send("walk-physical 15"));
  EXPECT_EQ(RunEngineCommand(here_, "delete-range p 30 30"), "ok 30 0");
  EXPECT_EQ(RunEngineCommand(here_, "insert-range q 0 30 parentQ"), "ok 30 0");
  EXPECT_EQ(RunEngineCommand(here_, "delete-range q 0 30 desc"), "ok 30 0");
  EXPECT_EQ(RunEngineCommand(here_, "insert-range p 30 30 parentU"), "ok 30 0");
  const std::string walked = child_->Answer();
  EXPECT_EQ(walked.compare(0, 3, "ok "), 0) << walked;

  // Every record and key accounted for, seen alike from both processes.
  constexpr int32_t kLeft = (kEach - 60) * 2 + (kShared - 50);
  EXPECT_EQ(child_->Ask("count"), std::to_string(kLeft) + " -3");
  EXPECT_EQ(RunEngineCommand(here_, "count"), std::to_string(kLeft) + " -3");
  EXPECT_EQ(child_->Quit(), 0);

  std::vector<std::string> names;
  const std::map<std::string, StoredRecord> all = ReadAll(here_.byName, &names);
  EXPECT_EQ(static_cast<int32_t>(all.size()), kLeft);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto expect = [&all](const std::string& prefix, int32_t from, int32_t to, const char* owner,
                       const char* otherOwner) {
    for (int32_t i = from; i < to; ++i) {
      const std::string name = RangeName(prefix, i);
      auto it = all.find(name);
      if (it == all.end()) {
        ADD_FAILURE() << name << " is missing";
        continue;
      }
      const StoredRecord& r = it->second;
      EXPECT_TRUE(r.owner == owner || (otherOwner != nullptr && r.owner == otherOwner))
          << name << " owner " << r.owner;
      EXPECT_EQ(r.note, RangeNote(r.owner, i)) << name;
      EXPECT_EQ(r.num, i) << name;
    }
  };
  expect("c", 60, kEach, "childU", nullptr);
  expect("p", 0, 60, "parentU", nullptr);
  expect("o", 50, kShared, "childO", "parentO");
  // The second index holds the same records, in owner and number order.
  std::vector<std::string> byOwner;
  const std::map<std::string, StoredRecord> again = ReadAll(here_.byOwner, &byOwner);
  EXPECT_EQ(again.size(), all.size());
  for (size_t i = 1; i < byOwner.size(); ++i) {
    const StoredRecord& x = all.at(byOwner[i - 1]);
    const StoredRecord& y = all.at(byOwner[i]);
    EXPECT_TRUE(x.owner < y.owner || (x.owner == y.owner && x.num <= y.num))
        << byOwner[i - 1] << " before " << byOwner[i];
  }
  std::vector<std::string> physical;
  EXPECT_EQ(ReadAll(TblFindIndex(here_.table, kPhysicalIndexName), &physical).size(), all.size());
  ExpectCleanAfterClose();
}

// A shared copy holds the source's read lock from the first record to the
// last: the other process's inserts wait for it (and then all go in), and
// the copy holds a prefix of them, whole, with every key in place.
TEST_F(EngineSharedTest, ASharedCopyIsASnapshotWhileTheOtherProcessWrites) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("source", 40));
  child_.reset(new ChildSession("engine_child", path_, dir.Root()));
  ASSERT_TRUE(child_->Running());
  ASSERT_EQ(child_->Ask("count"), "40 -3");
  // The first writes are in before the copy starts; the rest run along with it.
  constexpr int32_t kBefore = 100;
  constexpr int32_t kInserted = 1500;
  ASSERT_EQ(child_->Ask("insert-range w 0 100 writer"), "ok 100 0");
  ASSERT_TRUE(child_->Send("insert-range w 100 1400 writer"));
  const std::string copy = TablePathOf("copy");
  ASSERT_EQ(TblCopyShared(path_.c_str(), copy.c_str(), kSharedByName, 0), 1) << TblLastError();
  EXPECT_EQ(child_->Answer(), "ok 1400 0");
  EXPECT_EQ(child_->Quit(), 0);

  TableCheckReport report;
  EXPECT_TRUE(CheckTable(copy.c_str(), &report)) << TableCheckProblemText(report);
  here_.table = TblOpen(copy.c_str(), 0, 1);
  ASSERT_NE(here_.table, nullptr) << TblLastError();
  here_.byName = TblFindIndex(here_.table, kSharedByName);
  here_.byOwner = TblFindIndex(here_.table, kSharedByOwner);
  ASSERT_NE(here_.byName, nullptr);
  ASSERT_NE(here_.byOwner, nullptr);
  std::vector<std::string> names;
  const std::map<std::string, StoredRecord> all = ReadAll(here_.byName, &names);
  int32_t written = 0;
  while (all.count(RangeName("w", written)) != 0) ++written;
  EXPECT_GE(written, kBefore);
  EXPECT_LE(written, kInserted);
  EXPECT_EQ(all.size(), static_cast<size_t>(40 + written)) << "the copy is not a prefix of the writes";
  for (int32_t i = 0; i < 40; ++i) EXPECT_EQ(all.count(RangeName("a", i)), 1u) << i;
  std::vector<std::string> byOwner;
  EXPECT_EQ(ReadAll(here_.byOwner, &byOwner).size(), all.size());
  ASSERT_EQ(TblClose(here_.table), 1);
  here_ = SharedTable();
  // The source holds every record.
  EXPECT_TRUE(CheckTable(path_.c_str(), &report)) << TableCheckProblemText(report);
  EXPECT_EQ(report.records, 40 + kInserted);
}

// A refused update of a shared table (the new name is taken) gives its slot
// back and writes the old values anew; when the slot it gave back is the one
// the old values land in again, the record must survive all the same.
TEST_F(EngineSharedTest, ARefusedUpdateOfASharedTableKeepsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(MakeTable("refused", 3));
  ASSERT_TRUE(OpenSharedTable(path_, &here_)) << TblLastError();
  const std::string name = RangeName("a", 1);
  const void* key[] = {name.c_str(), nullptr};
  ASSERT_EQ(TblSeek(here_.table, here_.byName, key), 2);
  SharedRecord taken(RangeName("a", 2), "x", 1, "");
  EXPECT_EQ(TblUpdate(here_.table, here_.byName, taken.values), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  std::vector<std::string> names;
  const std::map<std::string, StoredRecord> all = ReadAll(here_.byName, &names);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(all.count(name), 1u);
  EXPECT_EQ(all.at(name).note, RangeNote("init", 1));
  EXPECT_EQ(all.at(name).owner, "init");
  ExpectCleanAfterClose();
}

}  // namespace
