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

namespace {

// name, index page size, shared, population, operations, compare every, check every.
const TableModelConfig kConfigs[] = {
    {"Exclusive", 0, false, 120, 8000, 25, 500},
    {"SmallIndexPages", 128, false, 200, 6000, 40, 600},
    {"Shared", 0, true, 100, 6000, 100, 500},
};

}  // namespace

// Test names carry the configuration; this keeps gtest from printing the raw bytes.
void PrintTo(const TableModelConfig& config, std::ostream* os) { *os << config.name; }

namespace {

class TableModelTest : public EngineTest, public ::testing::WithParamInterface<TableModelConfig> {};

TEST_P(TableModelTest, MatchesTheModel) {
  const TableModelConfig& config = GetParam();
  TableModelRunner runner(config, TableModelSeed(config.name), TablePathOf("model"));
  runner.Run();
}

INSTANTIATE_TEST_SUITE_P(Configurations, TableModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<TableModelConfig>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
