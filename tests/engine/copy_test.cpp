// Copying a table: the records in the named index's order, the same fields
// and indexes (unique flags included), both copy forms, and the refusals
// (the same table, an unknown index) that leave no table open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "test_support/fault_ops.h"

namespace {

using CopyFn = int32_t (*)(const char*, const char*, const char*, int32_t);

class CopyTest : public EngineTest {
 protected:
  // The notes table with a second, plain index on the remark.
  void MakeSource() {
    TableHandle* t = CreateTable("src", {"Path", "Remark"});
    ASSERT_NE(t, nullptr);
    ASSERT_NE(CreateIndex(t, "INDX_Path,U", {"Path"}), nullptr);
    ASSERT_NE(CreateIndex(t, "Start", {"Remark:2"}), nullptr);
    for (const auto& n : notes) {
      RecordValues v;
      v.Text(n.first).Text(n.second);
      ASSERT_EQ(Insert(t, v), 1);
    }
    // A hole in the data file, which the copy does not carry over.
    ASSERT_EQ(TblSeek(t, TblFindIndex(t, "INDX_Path,U"), RecordValues().Text("gone").Get()), 2);
    ASSERT_EQ(TblDelete(t, TblFindIndex(t, "INDX_Path,U")), 1);
    ASSERT_EQ(TblClose(t), 1);
  }

  struct Index {
    std::string name;
    int unique;
    std::vector<std::string> references;
    bool operator==(const Index& o) const {
      return name == o.name && unique == o.unique && references == o.references;
    }
  };
  // Every index of the table, by name.
  static std::vector<Index> Indexes(TableHandle* t) {
    std::vector<Index> out;
    for (TableIndex* i = t->indexes; i != nullptr; i = i->next) {
      Index index{i->name, i->unique != 0 ? 1 : 0, {}};
      for (char** r = TblIndexSpec(t, i); r != nullptr && *r != nullptr; ++r) {
        index.references.push_back(*r);
      }
      out.push_back(index);
    }
    std::sort(out.begin(), out.end(),
              [](const Index& a, const Index& b) { return a.name < b.name; });
    return out;
  }

  const std::vector<std::pair<std::string, std::string>> notes = {
      {"c:\\m", "zz second"}, {"gone", "x"}, {"C:\\A", "aa first"}, {"c:\\b", "mm third"}};
};

TEST_F(CopyTest, CopyWritesRecordsInTheNamedIndexsOrderWithTheSameIndexes) {
  MakeSource();
  const struct {
    const char* what;
    CopyFn copy;
    const char* order;
    std::vector<std::string> expected;
  } cases[] = {
      {"by path", TblCopy, "indx_path,u", {"C:\\A|aa first", "c:\\b|mm third", "c:\\m|zz second"}},
      {"by remark start",
       TblCopy,
       "Start",
       {"C:\\A|aa first", "c:\\b|mm third", "c:\\m|zz second"}},
      {"physical", TblCopy, nullptr, {"c:\\m|zz second", "C:\\A|aa first", "c:\\b|mm third"}},
      {"shared, by path",
       TblCopyShared,
       "INDX_Path,U",
       {"C:\\A|aa first", "c:\\b|mm third", "c:\\m|zz second"}},
  };
  TableHandle* source = TblOpen(TablePathOf("src").c_str(), 0, 1);
  ASSERT_NE(source, nullptr);
  const std::vector<Index> sourceIndexes = Indexes(source);
  const std::vector<std::string> fields = {TblFieldNames(source)[0], TblFieldNames(source)[1]};
  ASSERT_EQ(TblClose(source), 1);

  int n = 0;
  for (const auto& c : cases) {
    const std::string destination = TablePathOf("dst" + std::to_string(n++));
    ASSERT_EQ(c.copy(TablePathOf("src").c_str(), destination.c_str(), c.order, 0), 1) << c.what;
    EXPECT_EQ(tblOpenTables, nullptr) << c.what;
    TableHandle* t = TblOpen(destination.c_str(), 0, 1);
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(TblLastError(), 0);
    EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))), c.expected) << c.what;
    EXPECT_EQ(Indexes(t), sourceIndexes) << c.what;
    EXPECT_EQ(TblFieldNames(t)[0], fields[0]);
    EXPECT_EQ(TblFieldNames(t)[1], fields[1]);
    EXPECT_EQ(rows::Check(t), "") << c.what;
    // The unique flag is in force in the copy.
    ASSERT_EQ(TblClose(t), 1);
    t = TblOpen(destination.c_str(), 0, 0);
    ASSERT_NE(t, nullptr);
    RecordValues v;
    v.Text("c:\\a").Text("again");
    EXPECT_EQ(Insert(t, v), -1) << c.what;
    EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
    ASSERT_EQ(TblClose(t), 1);
  }
}

TEST_F(CopyTest, RefusedCopiesLeaveNoTableOpen) {
  MakeSource();
  const std::string src = TablePathOf("src");
  struct Case {
    const char* what;
    std::string destination;
    const char* index;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"onto itself", src, nullptr, kTblErrSameTable},
      {"onto itself with its extension", src + ".db", "INDX_Path,U", kTblErrSameTable},
      {"onto itself with another extension", src + ".txt", nullptr, kTblErrSameTable},
      {"an unknown index", TablePathOf("dst"), "Nope", kTblErrNoIndex},
  };
  for (const Case& c : cases) {
    for (CopyFn copy : {TblCopy, TblCopyShared}) {
      EXPECT_EQ(copy(src.c_str(), c.destination.c_str(), c.index, 0), -1) << c.what;
      EXPECT_EQ(TblLastError(), c.error) << c.what;
      EXPECT_EQ(tblOpenTables, nullptr) << c.what;
    }
  }
  EXPECT_FALSE(PathExists(dir.Path("dst.db")));
  // A source that is not there.
  EXPECT_EQ(TblCopy(TablePathOf("none").c_str(), TablePathOf("dst").c_str(), nullptr, 0), -1);
  EXPECT_EQ(TblLastError(), kTblErrDataOpen);
}

TEST_F(CopyTest, SourceWithoutIndexFileIsCopiedInPhysicalOrder) {
  MakeSource();
  ASSERT_EQ(std::remove(dir.Path("src.idx").c_str()), 0);
  // The index name is not looked for when the source has no index file.
  ASSERT_EQ(TblCopy(TablePathOf("src").c_str(), TablePathOf("dst").c_str(), "INDX_Path,U", 0), 1);
  TableHandle* t = TblOpen(TablePathOf("dst").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))),
            (std::vector<std::string>{"c:\\m|zz second", "C:\\A|aa first", "c:\\b|mm third"}));
  EXPECT_EQ(t->indexCount, 1);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(CopyTest, SharedCopyHoldsTheSourcesReadLockThroughout) {
  constexpr int32_t kRecords = 60;
  TableHandle* t = CreateTable("src", {"Path", "Remark"});
  ASSERT_NE(t, nullptr);
  ASSERT_NE(CreateIndex(t, "INDX_Path,U", {"Path"}), nullptr);
  for (int32_t i = kRecords; i > 0; --i) {
    RecordValues v;
    v.Text("p" + std::to_string(1000 + i)).Text("r");
    ASSERT_EQ(Insert(t, v), 1);
  }
  ASSERT_EQ(TblClose(t), 1);

  // With the read lock held across the copy, which keeps every writer out,
  // neither a step of the walk nor the read of a record takes a lock of its
  // own: what is locked is a few things at open. Without it every step would
  // lock (and unlock) the index file once more, and every record its slot.
  FaultOpsGuard counting;
  ASSERT_EQ(TblCopyShared(TablePathOf("src").c_str(), TablePathOf("dst").c_str(), "INDX_Path,U", 0),
            1);
  EXPECT_LT(CallCount(OpsSlot::lock), kRecords);
  EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock));

  t = TblOpen(TablePathOf("dst").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  const std::vector<rows::Row> copied = rows::Walk(t, rows::Physical(t));
  ASSERT_EQ(copied.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(copied.front().at(0), "p1001");
  EXPECT_EQ(copied.back().at(0), "p" + std::to_string(1000 + kRecords));
  EXPECT_EQ(rows::Check(t), "");
  ASSERT_EQ(TblClose(t), 1);
  // The copy's page size follows the source's index file.
  EXPECT_EQ(IdxFilePageSize(dir.Path("dst.idx").c_str()),
            IdxFilePageSize(dir.Path("src.idx").c_str()));
}

}  // namespace
