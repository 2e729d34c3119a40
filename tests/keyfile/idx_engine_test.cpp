// Start and stop of the index file manager and its error reporting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keyfile_fixture.h"
#include "test_support/fault_ops.h"

namespace {

int32_t FrameCount() {
  int32_t n = 0;
  for (CachePage* p = idxCache->firstFrame; p != nullptr; p = p->next) ++n;
  return n;
}

int32_t TestSink(const char*) { return 1; }

using EngineTest = KeyfileTest;

struct InitCase {
  int32_t count;
  int32_t size;
  int32_t wantCount;
  int32_t wantSize;
};

class InitRulesTest : public EngineTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitRulesTest, StartsWithTheAdjustedCache) {
  const InitCase& k = GetParam();
  ASSERT_EQ(IdxInit(k.count, k.size), 1);
  EXPECT_EQ(IdxLastOperation(), kOpInit);
  EXPECT_EQ(IdxPageSize(), k.wantSize);
  EXPECT_EQ(IdxLastOperation(), kOpPageSize);
  EXPECT_EQ(idxCachePageCount, k.wantCount);
  EXPECT_EQ(idxCache->pageSize, k.wantSize);
  EXPECT_EQ(FrameCount(), k.wantCount);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, InitRulesTest,
    ::testing::Values(InitCase{0, 0, 16, 512},     // both defaults
                      InitCase{3, 20, 6, 512},     // too few pages, too small a size
                      InitCase{5, 35, 6, 512},     // just under both bounds
                      InitCase{6, 36, 6, 36},      // exactly at both bounds
                      InitCase{-4, 1024, 6, 1024}, // negative count is below 6
                      InitCase{20, 2048, 20, 2048}));

TEST_F(EngineTest, NegativePageSizeMakesNoCache) {
  EXPECT_EQ(IdxInit(16, -512), -1);
  EXPECT_EQ(IdxErrorClass(), kClsInit);
  EXPECT_EQ(IdxErrorCode(), kErrNoMemory);
  EXPECT_FALSE(IdxStarted());
  EXPECT_EQ(IdxPageSize(), 0);
}

TEST_F(EngineTest, SecondStartFailsAndKeepsTheFirstCache) {
  ASSERT_EQ(IdxInit(8, 1024), 1);
  PageCache* first = idxCache;
  EXPECT_EQ(IdxInit(0, 0), -1);
  EXPECT_EQ(IdxErrorClass(), kClsInit);
  EXPECT_EQ(IdxErrorCode(), kErrStartStop);
  EXPECT_EQ(IdxLastOperation(), kOpInit);
  EXPECT_EQ(idxCache, first);
  EXPECT_EQ(IdxPageSize(), 1024);
  EXPECT_EQ(FrameCount(), 8);
}

TEST_F(EngineTest, StartInstallsTheDefaultSlotsAndAFailedStartDoesNot) {
  SetMessageSink(TestSink);
  ASSERT_EQ(IdxInit(0, 0), 1);
  EXPECT_EQ(fileOps.message, &StdoutMessageSink);

  SetMessageSink(TestSink);
  EXPECT_EQ(IdxInit(0, 0), -1);
  EXPECT_EQ(fileOps.message, &TestSink);
  SetMessageSink(StdoutMessageSink);
}

TEST_F(EngineTest, ShutdownWhenNotStarted) {
  EXPECT_EQ(IdxShutdown(), -1);
  EXPECT_EQ(IdxErrorClass(), kClsShutdownNotStarted);
  EXPECT_EQ(IdxErrorCode(), kErrNotStarted);
  EXPECT_EQ(IdxLastOperation(), kOpShutdown);
}

TEST_F(EngineTest, ShutdownClosesEveryCursorWritesTheirFilesAndStops) {
  ASSERT_EQ(IdxInit(0, 0), 1);
  const std::string a = dir.Path("a.idx");
  const std::string b = dir.Path("b.idx");
  IndexCursor* a1 = IdxCreate(a.c_str(), nullptr, 0);
  ASSERT_NE(a1, nullptr);
  IndexCursor* a2 = IdxOpen(a.c_str(), nullptr, 0, 0);
  ASSERT_NE(a2, nullptr);
  IndexCursor* b1 = IdxCreate(b.c_str(), nullptr, 0);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(a1->file, a2->file);
  EXPECT_EQ(a1->file->openCount, 2);
  DirtyPageOne(a1, 0x5A);

  ASSERT_EQ(IdxShutdown(), 1);
  EXPECT_EQ(IdxLastOperation(), kOpClose);  // left behind by the closes
  EXPECT_EQ(idxCursors, nullptr);
  EXPECT_EQ(idxOpenFiles, nullptr);
  EXPECT_FALSE(IdxStarted());
  EXPECT_EQ(IdxPageSize(), 0);

  // The dirty page and the header that counts it reached the file.
  const std::vector<uint8_t> bytes = ReadBytes(a);
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrHighestPage), 1);
  EXPECT_TRUE(IdxHeaderValid(bytes.data()));
  EXPECT_EQ(bytes[512], 0x5A);
  EXPECT_EQ(bytes[1023], 0x5A);

  // The platform files were closed: both open again exclusively.
  ASSERT_EQ(IdxInit(0, 0), 1);
  EXPECT_NE(IdxOpen(a.c_str(), nullptr, 0, 0), nullptr);
  EXPECT_NE(IdxOpen(b.c_str(), nullptr, 0, 0), nullptr);
}

TEST_F(EngineTest, FailedCloseKeepsTheEngineStartedForAnotherTry) {
  ASSERT_EQ(IdxInit(0, 0), 1);
  const std::string a = dir.Path("a.idx");
  IndexCursor* c = IdxCreate(a.c_str(), nullptr, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(IdxCreate(dir.Path("b.idx").c_str(), nullptr, 0), nullptr);
  DirtyPageOne(c, 1);
  // b, made last, heads the list and closes cleanly; then a's close fails.
  {
    FaultOpsGuard faults;
    FailNthWriteBlock(1, true);
    EXPECT_EQ(IdxShutdown(), -1);
    EXPECT_EQ(IdxErrorClass(), kClsWriteHeader);
    EXPECT_EQ(IdxErrorCode(), kErrWrite);
  }
  EXPECT_TRUE(IdxStarted());
  EXPECT_EQ(idxCursors, nullptr);  // the failing close still freed its cursor
  EXPECT_EQ(IdxShutdown(), 1);
}

TEST_F(EngineTest, FailedCacheFreeStillStops) {
  ASSERT_EQ(IdxInit(0, 0), 1);
  const std::string a = dir.Path("a.idx");
  IndexCursor* c = IdxCreate(a.c_str(), nullptr, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(IdxClose(c), 1);
  // A frame left dirty outside the manager's files, which the cache then
  // cannot write when it is freed.
  CacheFile* stray = CacheAttach(a.c_str(), idxCache, 0, 0);
  ASSERT_NE(stray, nullptr);
  uint8_t* page = CacheNewPage(stray, 1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(CacheReleaseChanged(stray, page, 0), 1);
  {
    FaultOpsGuard faults;
    FailNthWriteBlock(1, true);
    EXPECT_EQ(IdxShutdown(), -1);
  }
  EXPECT_EQ(IdxErrorClass(), kClsShutdownFree);
  EXPECT_EQ(IdxErrorCode(), kErrStartStop);
  EXPECT_FALSE(IdxStarted());
  EXPECT_EQ(IdxPageSize(), 0);
  EXPECT_EQ(idxCachePageCount, 0);
  stray->cache = nullptr;  // its cache is gone; only the handle and record remain
  CacheDetach(stray);

  // Starting afresh works.
  ASSERT_EQ(IdxInit(0, 0), 1);
  EXPECT_NE(IdxOpen(a.c_str(), nullptr, 0, 0), nullptr);
}

TEST_F(EngineTest, ErrorGettersChangeNothing) {
  EXPECT_EQ(IdxOpen(dir.Path("x.idx").c_str(), nullptr, 0, 0), nullptr);  // not started
  EXPECT_EQ(IdxLastOperation(), kOpOpen);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(IdxErrorClass(), kClsOpen);
    EXPECT_EQ(IdxErrorCode(), kErrNotStarted);
    EXPECT_EQ(IdxLastOperation(), kOpOpen);
  }
}

}  // namespace
