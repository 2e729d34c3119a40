// The one tear-down of a table handle: every step is taken after a failure,
// and the policy says whether the first failure or the latest is told, with
// the registers of that failure.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "test_support/fault_ops.h"

namespace {

// Every close reaches the file (so nothing stays open) and then reports a
// failure with a platform code of its own: 1001 for the first, 1002, ...
int32_t (*underlyingClose)(FileHandle) = nullptr;
int32_t closesSeen = 0;
constexpr int32_t kFirstCloseError = 1001;

int32_t CloseThenFail(FileHandle handle) {
  underlyingClose(handle);
  return FileOpsFail(kFirstCloseError + closesSeen++, false);
}

class TearDownTest : public EngineTest {};

TEST_F(TearDownTest, EveryStepIsTakenAndThePolicySaysWhichFailureIsTold) {
  // With every flush failing, the index side fails first (its cursors cannot
  // write the file back); then the data file's close fails.
  struct Case {
    const char* name;
    const char* table;
    TearDownPolicy policy;
    int32_t told;
    int32_t platformError;
    uint32_t indexCode;
  };
  const Case cases[] = {
      {"a close tells the latest", "closed", kCloseTearDown, kTblErrDataIo, kFirstCloseError + 1,
       kErrNone},
      {"a repair tells the first", "repaired", kRepairTearDown, kTblErrIndexFile,
       kInjectedFaultError, kErrWriteBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableHandle* table = CreateTable(c.table, {"Name", "Note"});
    ASSERT_NE(table, nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(table, "ByName", {"Name"}), nullptr) << TblLastError();
    FailureNote note;
    {
      FaultOpsGuard faults;
      FailNthCall(OpsSlot::flush, 1, true);
      underlyingClose = fileOps.close;
      closesSeen = 0;
      fileOps.close = CloseThenFail;
      DiscardHandle(table, c.policy, &note);
      EXPECT_GE(CallCount(OpsSlot::flush), 1);
    }
    EXPECT_EQ(closesSeen, 2) << "both files are closed after the index side failed";
    EXPECT_EQ(TblCheckTable(table), false) << "the handle is off the registry";
    ASSERT_TRUE(note.Failed());
    TblClearError();
    lastPlatformError = 0;
    EXPECT_EQ(TblNoteResult(note), -1);
    EXPECT_EQ(TblLastError(), c.told);
    EXPECT_EQ(lastPlatformError, c.platformError);
    if (c.indexCode != kErrNone) {
      EXPECT_EQ(IdxErrorCode(), c.indexCode);
    }
  }
}

}  // namespace
