// The error registers' keeper and first-failure note: what a clean-up after
// a failure may and may not leave behind.
#include <gtest/gtest.h>

#include <string>

#include "storage/storage.h"

namespace {

std::string Describe(const ErrorRegisters& r) {
  return "platform " + std::to_string(r.storage.platformError) + ", cache " +
         std::to_string(r.storage.cacheError) + ", class " +
         std::to_string(r.index.errorClass) + ", code " + std::to_string(r.index.errorCode) +
         ", operation " + std::to_string(r.index.operation) + ", table " +
         std::to_string(r.table.lastError);
}

// Distinct values in every register, `base` apart.
ErrorRegisters Filled(int32_t base) {
  return ErrorRegisters{{base + 1, base + 2},
                        {base + 3, static_cast<uint32_t>(base + 4), base + 5},
                        {base + 6}};
}

class ErrorRegistersTest : public ::testing::Test {
 protected:
  void SetUp() override { outside_ = errorRegisters; }
  void TearDown() override { errorRegisters = outside_; }

 private:
  ErrorRegisters outside_{};
};

TEST_F(ErrorRegistersTest, TheKeeperPutsEveryRegisterBackButNotTheDiskFullCount) {
  errorRegisters = Filled(10);
  const uint32_t fullBefore = diskFullFailures;
  {
    ErrorKeeper keep;
    // A clean-up that fails in every layer, once on a full disk.
    errorRegisters = Filled(20);
    FileOpsFail(kPlatformDiskFullError, true);
  }
  EXPECT_EQ(Describe(errorRegisters), Describe(Filled(10)));
  // The count only grows: the layers above tell a full disk by its moving.
  EXPECT_EQ(diskFullFailures, fullBefore + 1);
}

TEST_F(ErrorRegistersTest, AKeeperForgottenOrMadeInactiveLetsTheCleanUpStand) {
  struct Case {
    const char* name;
    bool active;
    bool forget;
    int32_t left;  // the base of the registers left
  };
  const Case cases[] = {
      {"kept", true, false, 10},
      {"forgotten", true, true, 20},
      {"inactive", false, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errorRegisters = Filled(10);
    {
      ErrorKeeper keep(c.active);
      errorRegisters = Filled(20);
      if (c.forget) keep.Forget();
    }
    EXPECT_EQ(Describe(errorRegisters), Describe(Filled(c.left)));
  }
}

TEST_F(ErrorRegistersTest, TheNotePutsBackTheFirstOrTheLatestFailure) {
  struct Case {
    const char* name;
    bool latest;
    int32_t told;
  };
  const Case cases[] = {{"first", false, 10}, {"latest", true, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureNote note;
    for (int32_t base : {10, 20, 30}) {
      errorRegisters = Filled(base);
      if (c.latest) {
        note.RememberLatest();
      } else {
        note.Remember();
      }
    }
    errorRegisters = Filled(40);  // a later step that worked
    EXPECT_TRUE(note.Failed());
    EXPECT_EQ(note.Result(), kOpsFailure);
    EXPECT_EQ(Describe(errorRegisters), Describe(Filled(c.told)));
  }
}

TEST_F(ErrorRegistersTest, ANoteOfNoFailureSucceedsAndLeavesTheRegistersAlone) {
  FailureNote note;
  errorRegisters = Filled(10);
  EXPECT_FALSE(note.Failed());
  EXPECT_EQ(note.Result(), kOpsSuccess);
  EXPECT_EQ(Describe(errorRegisters), Describe(Filled(10)));
}

}  // namespace
