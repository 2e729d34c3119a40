// Randomised model tests of the key operations: each configuration runs a long
// sequence of inserts, deletes and replaces against an in-memory model and
// stops at the first difference, naming its seed (QM_MODEL_SEED repeats a run,
// QM_MODEL_OPS shortens it, QM_MODEL_SHAPE prints the tree's pages and slots
// per level at every full check).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keyfile/keyfile.h"
#include "model_runner.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int32_t kOperations = 100000;
constexpr int32_t kCheckEvery = 500;

// name, cache page size, cache frames, file page size, allow duplicates, key
// order, capitals, two open files, grow to, check every, operations.
const ModelConfig kConfigs[] = {
    {"P512RandomDuplicates", 512, 16, 512, 1, KeyOrder::kRandom, false, false, 1500, kCheckEvery, kOperations},
    {"P512RandomUniqueCapitals", 512, 16, 512, 0, KeyOrder::kRandom, true, false, 1500, kCheckEvery, kOperations},
    {"P512AscendingDuplicates", 512, 16, 512, 1, KeyOrder::kAscending, false, false, 1500, kCheckEvery, kOperations},
    {"P512DescendingUnique", 512, 16, 512, 0, KeyOrder::kDescending, false, false, 1500, kCheckEvery, kOperations},
    {"P512FewKeysDuplicates", 512, 16, 512, 1, KeyOrder::kFewKeys, false, false, 1500, kCheckEvery, kOperations},
    {"P512LongKeysDuplicates", 512, 16, 512, 1, KeyOrder::kLong, false, false, 400, kCheckEvery, kOperations},
    {"P512LongKeysUnique", 512, 16, 512, 0, KeyOrder::kLong, false, false, 400, kCheckEvery, kOperations},
    {"File92Cache512RandomDuplicates", 512, 16, 92, 1, KeyOrder::kRandom, false, false, 800, kCheckEvery, kOperations},
    {"File92Cache512RandomUniqueCapitals", 512, 16, 92, 0, KeyOrder::kRandom, true, false, 800, kCheckEvery, kOperations},
    {"File92Cache512AscendingUnique", 512, 16, 92, 0, KeyOrder::kAscending, false, false, 800, kCheckEvery, kOperations},
    {"File92Cache512DescendingDuplicates", 512, 16, 92, 1, KeyOrder::kDescending, false, false, 800, kCheckEvery, kOperations},
    {"File92Cache512FewKeysDuplicates", 512, 16, 92, 1, KeyOrder::kFewKeys, false, false, 800, kCheckEvery, kOperations},
    // The smallest cache the engine takes: every page a change pins must fit.
    {"P512LongKeysDuplicatesSixFrames", 512, 6, 512, 1, KeyOrder::kLong, false, false, 400, kCheckEvery, kOperations},
    {"File92Cache92LongKeysDuplicates", 92, 16, 92, 1, KeyOrder::kLong, false, false, 600, kCheckEvery, kOperations},
    {"File92Cache92RandomUnique", 92, 16, 92, 0, KeyOrder::kRandom, false, false, 800, kCheckEvery, kOperations},
    {"SharedTwoFilesP512RandomDuplicates", 512, 16, 512, 1, KeyOrder::kRandom, false, true, 1000, kCheckEvery, kOperations},
    {"SharedTwoFilesFile92AscendingCapitals", 512, 16, 92, 1, KeyOrder::kAscending, true, true, 600, kCheckEvery, kOperations},
};

}  // namespace

// Test names carry the configuration; this keeps gtest from printing the raw bytes.
void PrintTo(const ModelConfig& config, std::ostream* os) { *os << config.name; }

namespace {

class ModelTest : public ::testing::TestWithParam<ModelConfig> {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ASSERT_EQ(IdxInit(GetParam().cacheFrames, GetParam().cachePageSize), 1);
  }
  void TearDown() override { IdxShutdown(); }
  std::unique_ptr<TempDir> dir_;
};

TEST_P(ModelTest, MatchesTheModel) {
  const ModelConfig& config = GetParam();
  const std::string path = dir_->Path("model.idx");
  // The same file under a second spelling of its path: a second open file.
  const char separator = path[dir_->Root().size()];
  const std::string alias = dir_->Path(std::string(".") + separator + "model.idx");
  ModelRunner runner(config, ModelSeed(config.name), path, alias);
  runner.Run();
}

INSTANTIATE_TEST_SUITE_P(Configurations, ModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
