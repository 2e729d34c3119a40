// What the layers above ask of the engine outside its table operations: the
// index file manager's detail behind error 9, whether the engine runs, and
// facts of an open table (its index file, an index's name) that they cannot
// read from the handle. None of these changes the last error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine_fixture.h"

namespace {

class QueriesTest : public EngineTest {};

// An error left standing before each query, to see that none replaces it.
constexpr int32_t kStandingError = kTblErrLock;

TEST_F(QueriesTest, StartedFollowsStartAndShutdown) {
  EXPECT_EQ(TblStarted(), 0);
  ASSERT_EQ(TblInit(16, 512), 1);
  EXPECT_EQ(TblStarted(), 1);
  ASSERT_EQ(TblShutdown(), 1);
  EXPECT_EQ(TblStarted(), 0);
  // A create starts the engine by itself.
  ASSERT_NE(CreateTable("t", {"Name"}), nullptr) << TblLastError();
  EXPECT_EQ(TblStarted(), 1);
}

TEST_F(QueriesTest, IndexFileAndIndexNamesOfOpenTablesOnly) {
  TableHandle* t = CreateTable("t", {"Name", "Age,I"});
  ASSERT_NE(t, nullptr) << TblLastError();
  TableIndex* names = CreateIndex(t, "Names,U", {"Name"});
  ASSERT_NE(names, nullptr) << TblLastError();
  TableIndex* physical = TblFindIndex(t, kPhysicalIndexName);
  ASSERT_NE(physical, nullptr);

  // A table whose index file is gone has the Physical Index alone.
  TableHandle* bare = CreateTable("bare", {"Name"});
  ASSERT_NE(bare, nullptr) << TblLastError();
  ASSERT_EQ(TblClose(bare), 1);
  ASSERT_EQ(std::remove((TablePathOf("bare") + ".idx").c_str()), 0);
  bare = TblOpen(TablePathOf("bare").c_str(), 0, 0);
  ASSERT_NE(bare, nullptr) << TblLastError();

  struct HasCase {
    const char* what;
    TableHandle* table;
    int32_t expected;
  };
  const HasCase hasCases[] = {
      {"a table with its index file", t, 1},
      {"a table without one", bare, 0},
      {"no table", nullptr, 0},
  };
  for (const HasCase& c : hasCases) {
    SCOPED_TRACE(c.what);
    TblSetError(kStandingError);
    EXPECT_EQ(TblHasIndexFile(c.table), c.expected);
    EXPECT_EQ(TblLastError(), kStandingError);
  }

  struct NameCase {
    const char* what;
    TableHandle* table;
    TableIndex* index;
    const char* expected;  // null: no name
  };
  const NameCase nameCases[] = {
      {"a keyed index, flags included", t, names, "Names,U"},
      {"the Physical Index", t, physical, kPhysicalIndexName},
      {"another table's index", bare, names, nullptr},
      {"no index", t, nullptr, nullptr},
      {"no table", nullptr, names, nullptr},
  };
  for (const NameCase& c : nameCases) {
    SCOPED_TRACE(c.what);
    TblSetError(kStandingError);
    const char* name = TblIndexName(c.table, c.index);
    if (c.expected == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      EXPECT_STREQ(name, c.expected);
    }
    EXPECT_EQ(TblLastError(), kStandingError);
  }

  // A closed table tells nothing.
  ASSERT_EQ(TblClose(t), 1);
  EXPECT_EQ(TblHasIndexFile(t), 0);
  EXPECT_EQ(TblIndexName(t, names), nullptr);
}

TEST_F(QueriesTest, IndexFileDetailIsTheManagersOwnFailure) {
  TableHandle* t = CreateTable("t", {"Name"});
  ASSERT_NE(t, nullptr) << TblLastError();
  TableIndex* names = CreateIndex(t, "Names,U", {"Name"});
  ASSERT_NE(names, nullptr) << TblLastError();
  RecordValues v;
  v.Text("Ann");
  ASSERT_EQ(Insert(t, v, names), 1);
  // The unique index refuses the same key again.
  ASSERT_EQ(Insert(t, v, names), -1);
  ASSERT_EQ(TblLastError(), kTblErrIndexFile);

  int32_t errorClass = 0;
  uint32_t errorCode = 0;
  int32_t operation = 0;
  TblIndexFileError(&errorClass, &errorCode, &operation);
  EXPECT_EQ(errorClass, IdxErrorClass());
  EXPECT_NE(errorClass, 0);
  EXPECT_EQ(errorCode, kErrDuplicateKey);
  EXPECT_EQ(operation, kOpInsert);
  // Parts not wanted are skipped; nothing is changed by asking.
  uint32_t codeOnly = 0;
  TblIndexFileError(nullptr, &codeOnly, nullptr);
  EXPECT_EQ(codeOnly, kErrDuplicateKey);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
}

}  // namespace
