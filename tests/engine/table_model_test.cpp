// Randomised model tests of the table engine: each configuration runs a long
// sequence of inserts (some refused by the unique index), updates that grow,
// shrink, rename or are refused, deletes, seeks with whole and partial keys
// and physical walks against an in-memory model, and stops at the first
// difference, naming its seed (QM_MODEL_SEED repeats a run, QM_MODEL_OPS
// changes its length). The table checker judges the files along the way.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "table_model.h"
#include "tablecheck/table_checker.h"
#include "test_support/fault_ops.h"

namespace {

// name, index page size, shared, population, operations, compare every,
// check every, percent of steps with a failing data file write, a second
// process changing records of its own all along.
const TableModelConfig kConfigs[] = {
    {"Exclusive", 0, false, 120, 8000, 25, 500, 0, false},
    {"SmallIndexPages", 128, false, 200, 6000, 40, 600, 0, false},
    {"Shared", 0, true, 100, 4000, 100, 500, 0, false},
    {"FailingDataWrites", 0, false, 60, 3000, 50, 500, 4, false},
    {"SharedWithAnotherProcess", 0, true, 80, 3000, 100, 3000, 0, true},
};

}  // namespace

// Test names carry the configuration; this keeps gtest from printing the raw bytes.
void PrintTo(const TableModelConfig& config, std::ostream* os) { *os << config.name; }

namespace {

class TableModelTest : public EngineTest, public ::testing::WithParamInterface<TableModelConfig> {};

TEST_P(TableModelTest, MatchesTheModel) {
  const TableModelConfig& config = GetParam();
  TableModelRunner runner(config, ModelSeed(config.name), TablePathOf("model"));
  runner.Run();
}

INSTANTIATE_TEST_SUITE_P(Configurations, TableModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<TableModelConfig>& info) {
                           return std::string(info.param.name);
                         });

// A delete whose data file write fails must leave the record whole (found
// by its keys and by the physical walk) or gone from both; the walk of the
// Physical Index must never show a record the keys no longer reach.
class FailedDeleteTest : public EngineTest {};

TEST_F(FailedDeleteTest, LeavesTheRecordWholeOrGone) {
  for (int32_t failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE("data file write " + std::to_string(failing) + " fails");
    const std::string name = "t" + std::to_string(failing);
    TableHandle* t = CreateTable(name, {"Name", "Note"});
    ASSERT_NE(t, nullptr) << TblLastError();
    TableIndex* byName = CreateIndex(t, "ByName,U", {"Name"});
    ASSERT_NE(byName, nullptr) << TblLastError();
    for (const char* n : {"ann", "bob", "cy"}) {
      RecordValues v;
      v.Text(n).Text(std::string(10, 'x'));
      ASSERT_EQ(Insert(t, v), 1) << TblLastError();
    }
    RecordValues key;
    key.Text("bob");
    ASSERT_EQ(TblSeek(t, byName, key.Get()), 2);
    int32_t result = 0, code = 0;
    {
      FaultOpsGuard faults;
      FailNthWriteAt(failing);
      result = TblDelete(t, byName);
      code = TblLastError();
    }
    const bool keyed = TblSeek(t, byName, key.Get()) == 2;
    TableIndex* physical = TblFindIndex(t, kPhysicalIndexName);
    ASSERT_NE(physical, nullptr);
    int32_t walked = 0;
    for (int32_t r = TblFirst(t, physical); r == 1; r = TblNext(t, physical)) ++walked;
    if (result == 1) {
      EXPECT_FALSE(keyed);
      EXPECT_EQ(walked, 2);
    } else {
      EXPECT_EQ(code, kTblErrDataIo);
      EXPECT_EQ(walked, keyed ? 3 : 2) << (keyed ? "found by its key" : "gone from its key")
                                       << " but the physical walk shows " << walked << " records";
    }
    ASSERT_EQ(TblClose(t), 1) << TblLastError();
    TableCheckReport report;
    EXPECT_TRUE(CheckTable(TablePathOf(name).c_str(), &report)) << TableCheckProblemText(report);
  }
}

}  // namespace
