// The page cache over real files: hits and pins, least-recently-used reuse
// with dirty write-back, running out of frames, releases, write-back order,
// drop, attach and detach, and freeing the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/cache_internal.h"
#include "storage/storage.h"
#include "storage_test_util.h"
#include "test_support/fault_ops.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int32_t kPageSize = 128;
constexpr int32_t kFilePages = 12;
constexpr int32_t kShared = 1;
constexpr int32_t kReadWrite = 0;

// The frame behind a page pointer, looked for through the frame list.
const CachePage* FrameOf(const PageCache* cache, const uint8_t* page) {
  for (const CachePage* frame = cache->firstFrame; frame != nullptr; frame = frame->next) {
    if (frame->buffer == page) return frame;
  }
  return nullptr;
}

// Page numbers of the frames from least to most recently used (-1 for free).
std::vector<int32_t> UseOrder(const PageCache* cache) {
  std::vector<int32_t> pages;
  for (const CachePage* frame = cache->firstFrame; frame != nullptr; frame = frame->next) {
    pages.push_back(frame->pageNumber);
  }
  return pages;
}

// A cache of `frames` frames and one attached paged file (opened shared so
// the test can read the file behind the cache's back).
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(6); }
  void TearDown() override {
    if (file_ != nullptr) CacheDetach(file_);
    if (cache_ != nullptr) CacheFree(cache_);
  }

  void Make(int32_t frames, int32_t filePageSize = kPageSize) {
    TearDown();
    path_ = dir_.Path("pages" + std::to_string(++made_));
    ASSERT_TRUE(WriteFileBytes(path_, PagedFileBytes(filePageSize, kFilePages)));
    cache_ = CacheCreate(kPageSize, frames);
    ASSERT_NE(cache_, nullptr);
    file_ = CacheAttach(path_.c_str(), cache_, kShared, kReadWrite);
    ASSERT_NE(file_, nullptr);
  }

  // Gets a page, checks it holds what the file holds, and releases it.
  void Touch(int32_t page) {
    uint8_t* bytes = CacheGetPage(file_, page);
    ASSERT_NE(bytes, nullptr) << "page " << page << " cacheError " << cacheError;
    CacheReleasePage(file_, bytes);
  }

  // Gets a page, writes `fill` over it and releases it as changed.
  void Change(int32_t page, uint8_t fill, int32_t writeNow = 0) {
    uint8_t* bytes = CacheGetPage(file_, page);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, fill, kPageSize);
    ASSERT_EQ(CacheReleaseChanged(file_, bytes, writeNow), kOpsSuccess);
  }

  // After the cache was freed under it: the attached file has no cache any
  // more, serves no page, and its detach only closes it.
  void DetachAfterFree() {
    EXPECT_EQ(file_->cache, nullptr);
    EXPECT_EQ(CacheGetPage(file_, 1), nullptr);
    EXPECT_EQ(cacheError, kCacheErrUnknownCache);
    EXPECT_EQ(CacheDetach(file_), kOpsSuccess);
    file_ = nullptr;
    EXPECT_EQ(fileOps.remove(path_.c_str()), kOpsSuccess);  // closed
  }

  Bytes FilePage(int32_t page, int32_t pageSize = kPageSize) const {
    return PageOf(ReadFileBytes(path_), pageSize, page);
  }

  TempDir dir_;
  std::string path_;
  int made_ = 0;
  PageCache* cache_ = nullptr;
  CacheFile* file_ = nullptr;
};

TEST_F(PageCacheTest, CreateMakesFreeFramesOfThePageSize) {
  EXPECT_EQ(cache_->pageSize, kPageSize);
  EXPECT_EQ(UseOrder(cache_), std::vector<int32_t>(6, -1));
  const CachePage* last = nullptr;
  for (const CachePage* frame = cache_->firstFrame; frame != nullptr; frame = frame->next) {
    EXPECT_EQ(frame->previous, last);
    EXPECT_EQ(frame->pinCount, 0);
    EXPECT_EQ(frame->fileHandle, kInvalidFileHandle);
    EXPECT_EQ(frame->dirty, 0);
    EXPECT_EQ(frame->buffer, reinterpret_cast<const uint8_t*>(frame + 1));
    EXPECT_EQ(Bytes(frame->buffer, frame->buffer + kPageSize), Bytes(kPageSize, 0));
    last = frame;
  }
  EXPECT_EQ(cache_->lastFrame, last);
  EXPECT_EQ(file_->pageSize, kPageSize);
  EXPECT_EQ(file_->modified, 0);
}

TEST(PageCacheCreateTest, RefusesPageSizesNoFrameCanHave) {
  for (int32_t pageSize : {0, -1}) {
    cacheError = kCacheErrNone;
    EXPECT_EQ(CacheCreate(pageSize, 4), nullptr);
    EXPECT_EQ(cacheError, kCacheErrNoMemory);
  }
}

TEST(PageCacheCreateTest, FreeOfAnUnknownCacheFails) {
  PageCache* cache = CacheCreate(64, 2);
  ASSERT_NE(cache, nullptr);
  PageCache stranger = {};
  EXPECT_EQ(CacheFree(&stranger), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrUnknownCache);
  EXPECT_EQ(CacheFree(cache), kOpsSuccess);
  EXPECT_EQ(cacheError, kCacheErrNone);
  EXPECT_EQ(CacheFree(cache), kOpsFailure);  // already gone from the list
  EXPECT_EQ(cacheError, kCacheErrUnknownCache);
}

TEST_F(PageCacheTest, GetReadsThePageAndPinsItPerGet) {
  FaultOpsGuard faults;
  uint8_t* first = CacheGetPage(file_, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(first, first + kPageSize), Bytes(kPageSize, PageFill(3)));
  uint8_t* again = CacheGetPage(file_, 3);
  EXPECT_EQ(again, first);
  EXPECT_EQ(CallCount(OpsSlot::readBlock), 1);  // the second get was a hit
  const CachePage* frame = FrameOf(cache_, first);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->pinCount, 2);
  EXPECT_EQ(frame->pageNumber, 3);
  EXPECT_EQ(frame->fileHandle, file_->fileHandle);
  EXPECT_EQ(frame->transferSize, kPageSize);
  EXPECT_EQ(CacheReleasePage(file_, first), kOpsSuccess);
  EXPECT_EQ(frame->pinCount, 1);
  EXPECT_EQ(CacheReleasePage(file_, first), kOpsSuccess);
  EXPECT_EQ(frame->pinCount, 0);
  EXPECT_EQ(CacheReleasePage(file_, first), kOpsSuccess);  // never below 0
  EXPECT_EQ(frame->pinCount, 0);
  EXPECT_EQ(CacheReleaseChanged(file_, first, 0), kOpsSuccess);
  EXPECT_EQ(frame->pinCount, 0);
}

// Every kind of release makes the frame the most recently used, even when it
// was got before others still held.
TEST_F(PageCacheTest, ReleasesMoveTheFrameToTheMostRecentEnd) {
  struct Case {
    const char* what;
    int kind;  // 0 unchanged, 1 changed, 2 changed and written now
  };
  const Case cases[] = {{"unchanged", 0}, {"changed", 1}, {"written now", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* first = CacheGetPage(file_, 1);
    uint8_t* second = CacheGetPage(file_, 2);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(cache_->lastFrame, FrameOf(cache_, second));
    const int32_t result = c.kind == 0 ? CacheReleasePage(file_, first)
                                       : CacheReleaseChanged(file_, first, c.kind == 2);
    EXPECT_EQ(result, kOpsSuccess);
    EXPECT_EQ(cache_->lastFrame, FrameOf(cache_, first));
    EXPECT_EQ(cache_->lastFrame->previous, FrameOf(cache_, second));
    EXPECT_EQ(FrameOf(cache_, first)->next, nullptr);
    CacheReleasePage(file_, second);
    EXPECT_EQ(cache_->lastFrame, FrameOf(cache_, second));
  }
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
}

TEST_F(PageCacheTest, EveryFramePinnedLeavesNoFrameUntilOneIsReleased) {
  std::vector<uint8_t*> held;
  for (int32_t page = 1; page <= 6; ++page) {
    held.push_back(CacheGetPage(file_, page));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(CacheGetPage(file_, 7), nullptr);
  EXPECT_EQ(cacheError, kCacheErrNoFrame);
  EXPECT_EQ(CacheNewPage(file_, 20), nullptr);
  EXPECT_EQ(cacheError, kCacheErrNoFrame);
  // A hit still works while every frame is pinned.
  uint8_t* hit = CacheGetPage(file_, 4);
  EXPECT_EQ(hit, held[3]);
  CacheReleasePage(file_, hit);

  CacheReleasePage(file_, held[1]);  // page 2
  uint8_t* seven = CacheGetPage(file_, 7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven, held[1]);
  EXPECT_EQ(seven[5], PageFill(7));
  CacheReleasePage(file_, seven);
  for (size_t i = 0; i < held.size(); ++i) {
    if (i != 1) CacheReleasePage(file_, held[i]);
  }
}

TEST_F(PageCacheTest, LeastRecentlyUsedUnpinnedFrameIsReused) {
  for (int32_t page = 1; page <= 6; ++page) Touch(page);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  uint8_t* pinned = CacheGetPage(file_, 1);
  for (int32_t page = 2; page <= 6; ++page) Touch(page);
  // 1 is the least recently used but pinned, so 2's frame is taken.
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  Touch(7);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{1, 3, 4, 5, 6, 7}));
  CacheReleasePage(file_, pinned);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{3, 4, 5, 6, 7, 1}));

  FaultOpsGuard faults;
  for (int32_t page : {3, 4, 5, 6, 7, 1}) Touch(page);  // all hits
  EXPECT_EQ(CallCount(OpsSlot::readBlock), 0);
  Touch(2);  // a miss again, reusing page 3's frame
  EXPECT_EQ(CallCount(OpsSlot::readBlock), 1);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{4, 5, 6, 7, 1, 2}));
}

TEST_F(PageCacheTest, DirtyVictimIsWrittenBackBeforeReuseAndReadBackLater) {
  Change(2, 0xC2);
  EXPECT_EQ(FilePage(2), Bytes(kPageSize, PageFill(2)));  // not written yet
  EXPECT_EQ(CacheHasDirty(file_), 1);
  EXPECT_EQ(file_->modified, kCacheFileModified);

  FaultOpsGuard faults;
  for (int32_t page = 3; page <= 8; ++page) Touch(page);  // six more pages: 2 is the victim
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 1);
  EXPECT_EQ(FilePage(2), Bytes(kPageSize, 0xC2));
  EXPECT_EQ(CacheHasDirty(file_), 0);

  uint8_t* back = CacheGetPage(file_, 2);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Bytes(back, back + kPageSize), Bytes(kPageSize, 0xC2));
  CacheReleasePage(file_, back);
}

TEST_F(PageCacheTest, VictimWhoseWriteFailsStaysDirtyAndTheSearchGoesOn) {
  Change(1, 0xD1);
  for (int32_t page = 2; page <= 6; ++page) Touch(page);
  FaultOpsGuard faults;
  FailNthWriteBlock(1);
  uint8_t* seven = CacheGetPage(file_, 7);
  ASSERT_NE(seven, nullptr);  // page 2's frame was taken instead
  EXPECT_EQ(seven[0], PageFill(7));
  CacheReleasePage(file_, seven);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(CacheHasDirty(file_), 1);
  EXPECT_EQ(FilePage(1), Bytes(kPageSize, PageFill(1)));

  // When every unpinned frame is dirty and cannot be written, there is no frame.
  for (int32_t page : {3, 4, 5, 6, 7}) Change(page, 0xEE);
  FailNthWriteBlock(1, true);
  EXPECT_EQ(CacheGetPage(file_, 9), nullptr);
  EXPECT_EQ(cacheError, kCacheErrNoFrame);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{1, 3, 4, 5, 6, 7}));
  FailNthWriteBlock(0);
  uint8_t* nine = CacheGetPage(file_, 9);
  ASSERT_NE(nine, nullptr);  // page 1 written at last and its frame reused
  CacheReleasePage(file_, nine);
  EXPECT_EQ(FilePage(1), Bytes(kPageSize, 0xD1));
}

TEST_F(PageCacheTest, FailedReadOnAMissLeavesTheFrameFree) {
  FaultOpsGuard faults;
  FailNthReadBlock(1);
  EXPECT_EQ(CacheGetPage(file_, 4), nullptr);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(UseOrder(cache_), std::vector<int32_t>(6, -1));
  // A page past the end of the file cannot be read either.
  EXPECT_EQ(CacheGetPage(file_, kFilePages), nullptr);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(CacheGetPage(file_, -1), nullptr);
  EXPECT_EQ(cacheError, kCacheErrIo);
  Touch(4);
  EXPECT_EQ(cacheError, kCacheErrNone);
}

TEST_F(PageCacheTest, ReleaseChangedWithWriteNowWritesAtOnce) {
  FaultOpsGuard faults;
  Change(5, 0xA5, 1);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 1);
  EXPECT_EQ(FilePage(5), Bytes(kPageSize, 0xA5));
  EXPECT_EQ(CacheHasDirty(file_), 0);
  EXPECT_EQ(file_->modified, kCacheFileModified);

  // A failed immediate write still releases the pin and keeps the frame's
  // dirty state as it was.
  uint8_t* page = CacheGetPage(file_, 6);
  ASSERT_NE(page, nullptr);
  page[0] = 0x66;
  ASSERT_EQ(CacheReleaseChanged(file_, page, 0), kOpsSuccess);  // dirty now
  page = CacheGetPage(file_, 6);
  FailNthWriteBlock(1);
  EXPECT_EQ(CacheReleaseChanged(file_, page, 1), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(FrameOf(cache_, page)->pinCount, 0);
  EXPECT_EQ(FrameOf(cache_, page)->dirty, 1);
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
  EXPECT_EQ(FilePage(6)[0], 0x66);
}

TEST_F(PageCacheTest, NewPageIsZeroFilledAndNotRead) {
  for (int32_t page = 1; page <= 6; ++page) Touch(page);  // every frame holds data
  FaultOpsGuard faults;
  uint8_t* fresh = CacheNewPage(file_, kFilePages);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(CallCount(OpsSlot::readBlock), 0);
  EXPECT_EQ(Bytes(fresh, fresh + kPageSize), Bytes(kPageSize, 0));
  const CachePage* frame = FrameOf(cache_, fresh);
  EXPECT_EQ(frame->pinCount, 1);
  EXPECT_EQ(frame->dirty, 0);
  EXPECT_EQ(frame->pageNumber, kFilePages);
  fresh[0] = 0x77;
  ASSERT_EQ(CacheReleaseChanged(file_, fresh, 1), kOpsSuccess);  // the file grows
  EXPECT_EQ(ReadFileBytes(path_).size(), static_cast<size_t>(kFilePages + 1) * kPageSize);
  uint8_t* again = CacheGetPage(file_, kFilePages);  // now found in the cache
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(CallCount(OpsSlot::readBlock), 0);
  CacheReleasePage(file_, again);
  EXPECT_EQ(CacheNewPage(file_, -1), nullptr);
}

// A second new page of a number whose first frame never reached the file
// reuses that frame: one frame per page, so the stale copy can neither be
// found nor written later. A frame still held is not replaced.
TEST_F(PageCacheTest, NewPageOfANumberStillCachedReusesItsFrame) {
  FaultOpsGuard faults;
  uint8_t* fresh = CacheNewPage(file_, kFilePages);
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 0x77, kPageSize);
  FailNthWriteBlock(1);
  ASSERT_EQ(CacheReleaseChanged(file_, fresh, 1), kOpsFailure);

  uint8_t* again = CacheNewPage(file_, kFilePages);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(Bytes(again, again + kPageSize), Bytes(kPageSize, 0));
  const std::vector<int32_t> order = UseOrder(cache_);
  EXPECT_EQ(std::count(order.begin(), order.end(), kFilePages), 1);
  EXPECT_EQ(FrameOf(cache_, again)->pinCount, 1);

  EXPECT_EQ(CacheNewPage(file_, kFilePages), nullptr);  // held
  EXPECT_EQ(cacheError, kCacheErrNoFrame);
  again[0] = 0x78;
  ASSERT_EQ(CacheReleaseChanged(file_, again, 1), kOpsSuccess);
  for (int32_t page = 1; page <= 6; ++page) Touch(page);  // push it out of the cache
  uint8_t* back = CacheGetPage(file_, kFilePages);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back[0], 0x78);
  EXPECT_EQ(back[1], 0);
  CacheReleasePage(file_, back);
}

// A page dropped while held and then released as changed: the change cannot
// be kept, and the free frame must stay usable rather than turn into a dirty
// frame of no file that no victim search could ever write.
TEST_F(PageCacheTest, ChangedReleaseOfAPageDroppedWhileHeldFails) {
  for (int32_t writeNow : {0, 1}) {
    SCOPED_TRACE(writeNow);
    Make(1);
    uint8_t* page = CacheGetPage(file_, 2);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(CacheDropFile(file_), kOpsFailure);
    EXPECT_EQ(cacheError, kCacheErrDroppedPinned);
    page[0] = 0xAB;
    EXPECT_EQ(CacheReleaseChanged(file_, page, writeNow), kOpsFailure);
    EXPECT_EQ(cacheError, kCacheErrIo);
    EXPECT_EQ(cache_->firstFrame->dirty, 0);
    EXPECT_EQ(cache_->firstFrame->pinCount, 0);
    Touch(3);  // the only frame is reused
    EXPECT_EQ(FilePage(2), Bytes(kPageSize, PageFill(2)));
    EXPECT_EQ(CacheFree(cache_), kOpsSuccess);
    cache_ = nullptr;
    DetachAfterFree();
  }
}

namespace order {
std::vector<uint32_t> written;
int32_t Recording(FileHandle handle, uint32_t block, uint32_t size, const void* buffer) {
  written.push_back(block);
  return FileOpsDefaults().writeBlock(handle, block, size, buffer);
}
}  // namespace order

TEST_F(PageCacheTest, WriteBackGoesInUseOrderAndAlwaysFlushes) {
  Change(4, 0x44);
  Change(1, 0x11);
  Touch(2);
  Change(3, 0x33);
  Touch(4);  // 4 becomes the most recently used
  FaultOpsGuard faults;
  order::written.clear();
  fileOps.writeBlock = order::Recording;
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
  EXPECT_EQ(order::written, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(CallCount(OpsSlot::flush), 1);
  EXPECT_EQ(FilePage(1), Bytes(kPageSize, 0x11));
  EXPECT_EQ(FilePage(3), Bytes(kPageSize, 0x33));
  EXPECT_EQ(FilePage(4), Bytes(kPageSize, 0x44));

  order::written.clear();
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);  // nothing dirty: flush only
  EXPECT_TRUE(order::written.empty());
  EXPECT_EQ(CallCount(OpsSlot::flush), 2);
  EXPECT_EQ(file_->modified, kCacheFileModified);  // never cleared while attached
}

TEST_F(PageCacheTest, WriteBackReportsFailuresAndWritesTheRest) {
  Change(1, 0x11);
  Change(2, 0x22);
  Change(3, 0x33);
  FaultOpsGuard faults;
  FailNthWriteBlock(2);
  EXPECT_EQ(CacheWriteBack(file_), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 3);
  EXPECT_EQ(CallCount(OpsSlot::flush), 1);
  EXPECT_EQ(FilePage(1), Bytes(kPageSize, 0x11));
  EXPECT_EQ(FilePage(2), Bytes(kPageSize, PageFill(2)));
  EXPECT_EQ(FilePage(3), Bytes(kPageSize, 0x33));
  EXPECT_EQ(CacheHasDirty(file_), 1);  // page 2 is still dirty

  FailNthCall(OpsSlot::flush, 1);
  EXPECT_EQ(CacheWriteBack(file_), kOpsFailure);  // page 2 written, the flush fails
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(FilePage(2), Bytes(kPageSize, 0x22));
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
}

TEST_F(PageCacheTest, DropForgetsPagesAndReportsDirtyOrPinnedOnes) {
  Touch(1);
  EXPECT_EQ(CacheDropFile(file_), kOpsSuccess);
  EXPECT_EQ(cacheError, kCacheErrNone);
  EXPECT_EQ(UseOrder(cache_), std::vector<int32_t>(6, -1));

  Change(2, 0xBB);
  EXPECT_EQ(CacheDropFile(file_), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrDroppedDirty);
  EXPECT_EQ(CacheHasDirty(file_), 0);
  uint8_t* page = CacheGetPage(file_, 2);  // the change is gone: the file's contents
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Bytes(page, page + kPageSize), Bytes(kPageSize, PageFill(2)));
  // Dropped while pinned: reported, and the frame is free all the same.
  EXPECT_EQ(CacheDropFile(file_), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrDroppedPinned);
  const CachePage* frame = FrameOf(cache_, page);
  EXPECT_EQ(frame->pinCount, 0);
  EXPECT_EQ(frame->pageNumber, -1);
  CacheReleasePage(file_, page);
  EXPECT_EQ(frame->pinCount, 0);
  Touch(2);  // read afresh
}

TEST_F(PageCacheTest, FilesWhosePagesShareAHashChainStayApart) {
  constexpr int32_t kOtherPages = 70;
  const std::string otherPath = dir_.Path("other");
  Bytes other = PagedFileBytes(kPageSize, kOtherPages);
  for (size_t i = 2; i < other.size(); ++i) other[i] = static_cast<uint8_t>(0x80 + i / kPageSize);
  ASSERT_TRUE(WriteFileBytes(otherPath, other));
  CacheFile* second = CacheAttach(otherPath.c_str(), cache_, kShared, kReadWrite);
  ASSERT_NE(second, nullptr);
  // Page 1 of this file, the page of the other file on the same chain, and
  // page 1 of the other file.
  const uint32_t distance = static_cast<uint32_t>(file_->fileHandle - second->fileHandle);
  const int32_t theirs = 1 + static_cast<int32_t>(distance % kCacheHashChains);
  uint8_t* mine = CacheGetPage(file_, 1);
  uint8_t* collide = CacheGetPage(second, theirs);
  uint8_t* same = CacheGetPage(second, 1);
  ASSERT_TRUE(mine != nullptr && collide != nullptr && same != nullptr);
  EXPECT_EQ(mine[10], PageFill(1));
  EXPECT_EQ(collide[10], 0x80 + theirs);
  EXPECT_EQ(same[10], 0x81);
  EXPECT_EQ(CacheGetPage(file_, 1), mine);
  EXPECT_EQ(CacheGetPage(second, theirs), collide);
  EXPECT_EQ(CacheGetPage(second, 1), same);
  for (int i = 0; i < 2; ++i) {
    CacheReleasePage(file_, mine);
    CacheReleasePage(second, collide);
    CacheReleasePage(second, same);
  }
  // Write-back, dirty test and drop look at their own file's frames only.
  std::memset(same, 0x99, kPageSize);
  ASSERT_EQ(CacheReleaseChanged(second, CacheGetPage(second, 1), 0), kOpsSuccess);
  EXPECT_EQ(CacheHasDirty(file_), 0);
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
  EXPECT_EQ(CacheHasDirty(second), 1);
  EXPECT_EQ(PageOf(ReadFileBytes(otherPath), kPageSize, 1)[10], 0x81);
  EXPECT_EQ(CacheDropFile(file_), kOpsSuccess);
  EXPECT_EQ(CacheHasDirty(second), 1);
  EXPECT_EQ(CacheGetPage(second, 1), same);
  CacheReleasePage(second, same);
  EXPECT_EQ(CacheDetach(second), kOpsSuccess);
  EXPECT_EQ(PageOf(ReadFileBytes(otherPath), kPageSize, 1)[10], 0x99);
}

namespace alias {
FileHandle fake = kInvalidFileHandle;
FileHandle real = kInvalidFileHandle;
// Reads of the made-up handle go to the real handle of the other file.
int32_t Redirect(FileHandle handle, uint32_t block, uint32_t size, void* buffer) {
  return FileOpsDefaults().readBlock(handle == fake ? real : handle, block, size, buffer);
}
}  // namespace alias

// A handle 64 above this file's puts equal page numbers of both files on one
// chain; lookups must still tell the files apart by handle.
TEST_F(PageCacheTest, EqualPageNumbersOfTwoFilesOnOneChainStayApart) {
  const std::string otherPath = dir_.Path("alias");
  Bytes other(static_cast<size_t>(kPageSize) * 4, 0xF0);
  StoreLe16(other.data(), kPageSize);
  ASSERT_TRUE(WriteFileBytes(otherPath, other));
  CacheFile* second = CacheAttach(otherPath.c_str(), cache_, kShared, kReadWrite);
  ASSERT_NE(second, nullptr);
  CacheFile aliased = *second;
  aliased.fileHandle = file_->fileHandle + kCacheHashChains;
  FaultOpsGuard faults;
  alias::fake = aliased.fileHandle;
  alias::real = second->fileHandle;
  fileOps.readBlock = alias::Redirect;

  uint8_t* mine = CacheGetPage(file_, 2);
  uint8_t* theirs = CacheGetPage(&aliased, 2);
  ASSERT_TRUE(mine != nullptr && theirs != nullptr);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine[10], PageFill(2));
  EXPECT_EQ(theirs[10], 0xF0);
  CacheReleasePage(&aliased, theirs);
  CacheReleasePage(file_, mine);
  EXPECT_EQ(CacheGetPage(&aliased, 2), theirs);
  EXPECT_EQ(CacheGetPage(file_, 2), mine);
  CacheReleasePage(&aliased, theirs);
  CacheReleasePage(file_, mine);
  EXPECT_EQ(CacheDropFile(&aliased), kOpsSuccess);
  EXPECT_EQ(CacheGetPage(file_, 2), mine);  // only the aliased file's page went
  CacheReleasePage(file_, mine);
  EXPECT_EQ(CacheDetach(second), kOpsSuccess);
}

TEST_F(PageCacheTest, SmallerFilePagesTransferOnlyTheFilesPageSize) {
  constexpr int32_t kSmall = 92;
  Make(6, kSmall);
  EXPECT_EQ(file_->pageSize, kSmall);
  uint8_t* page = CacheGetPage(file_, 2);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Bytes(page, page + kSmall), Bytes(kSmall, PageFill(2)));
  std::memset(page, 0x5A, kPageSize);
  ASSERT_EQ(CacheReleaseChanged(file_, page, 0), kOpsSuccess);
  EXPECT_EQ(CacheWriteBack(file_), kOpsSuccess);
  const Bytes file = ReadFileBytes(path_);
  EXPECT_EQ(file.size(), static_cast<size_t>(kFilePages) * kSmall);
  EXPECT_EQ(PageOf(file, kSmall, 2), Bytes(kSmall, 0x5A));
  EXPECT_EQ(PageOf(file, kSmall, 3), Bytes(kSmall, PageFill(3)));
}

TEST_F(PageCacheTest, AttachRefusesFilesItCannotServe) {
  struct Case {
    const char* what;
    Bytes contents;  // empty vector with missing = true: no file at all
    bool missing;
    int32_t error;
  };
  Bytes tooLarge = PagedFileBytes(kPageSize, 1);
  StoreLe16(tooLarge.data(), kPageSize + 1);
  Bytes zero = PagedFileBytes(kPageSize, 1);
  StoreLe16(zero.data(), 0);
  Bytes negative = PagedFileBytes(kPageSize, 1);
  StoreLe16(negative.data(), -512);
  const Case cases[] = {
      {"missing file", Bytes(), true, kCacheErrIo},
      {"one byte long", Bytes(1, 0x40), false, kCacheErrIo},
      {"page size above the cache's", tooLarge, false, kCacheErrPageTooLarge},
      {"page size 0", zero, false, kCacheErrPageTooLarge},
      {"negative page size", negative, false, kCacheErrPageTooLarge},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Path("refused" + std::to_string(n++));
    if (!c.missing) {
      ASSERT_TRUE(WriteFileBytes(path, c.contents));
    }
    FaultOpsGuard faults;
    EXPECT_EQ(CacheAttach(path.c_str(), cache_, 0, 0), nullptr);
    EXPECT_EQ(cacheError, c.error);
    // Whatever was opened was closed again.
    EXPECT_EQ(CallCount(OpsSlot::close), c.missing ? 0 : 1);
    if (!c.missing) {
      EXPECT_EQ(fileOps.remove(path.c_str()), kOpsSuccess);
    }
  }
  // A page size equal to the cache's is fine.
  EXPECT_EQ(file_->pageSize, kPageSize);
}

TEST_F(PageCacheTest, AttachOpensWithTheAccessAndShareModeAsked) {
  // The fixture's file is attached shared: a second shared attach works, an
  // exclusive one does not.
  CacheFile* again = CacheAttach(path_.c_str(), cache_, kShared, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CacheAttach(path_.c_str(), cache_, 0, 0), nullptr);
  EXPECT_EQ(cacheError, kCacheErrIo);

  // The read-only attach cannot write its pages.
  uint8_t* page = CacheGetPage(again, 1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(CacheReleaseChanged(again, page, 1), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(CacheDropFile(again), kOpsSuccess);  // the failed write left it clean
  // Nothing to flush on a read-only file: write-back and detach succeed.
  FaultOpsGuard faults;
  EXPECT_EQ(CacheWriteBack(again), kOpsSuccess);
  EXPECT_EQ(CacheDetach(again), kOpsSuccess);
  EXPECT_EQ(CallCount(OpsSlot::flush), 0);
  EXPECT_EQ(CallCount(OpsSlot::close), 1);
}

TEST_F(PageCacheTest, DetachWritesBackDropsAndCloses) {
  Change(3, 0x33);
  Change(4, 0x44);
  FaultOpsGuard faults;
  EXPECT_EQ(CacheDetach(file_), kOpsSuccess);
  file_ = nullptr;
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);
  EXPECT_EQ(CallCount(OpsSlot::close), 1);
  EXPECT_EQ(UseOrder(cache_), std::vector<int32_t>(6, -1));
  EXPECT_EQ(FilePage(3), Bytes(kPageSize, 0x33));
  EXPECT_EQ(FilePage(4), Bytes(kPageSize, 0x44));
  EXPECT_EQ(fileOps.remove(path_.c_str()), kOpsSuccess);  // closed
}

TEST_F(PageCacheTest, DetachWhoseWriteBackFailsStillClosesAndFrees) {
  Change(3, 0x33);
  FaultOpsGuard faults;
  FailNthWriteBlock(1);
  EXPECT_EQ(CacheDetach(file_), kOpsFailure);
  file_ = nullptr;
  EXPECT_EQ(CallCount(OpsSlot::close), 1);
  EXPECT_EQ(UseOrder(cache_), std::vector<int32_t>(6, -1));  // the change was dropped
  EXPECT_EQ(FilePage(3), Bytes(kPageSize, PageFill(3)));
  EXPECT_EQ(fileOps.remove(path_.c_str()), kOpsSuccess);
}

TEST_F(PageCacheTest, FreeWritesDirtyFramesWithTheirOwnTransferSize) {
  constexpr int32_t kSmall = 100;
  Make(4, kSmall);
  Change(1, 0x11);
  Change(2, 0x22);
  FaultOpsGuard faults;
  EXPECT_EQ(CacheFree(cache_), kOpsSuccess);
  cache_ = nullptr;
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);
  const Bytes file = ReadFileBytes(path_);
  EXPECT_EQ(file.size(), static_cast<size_t>(kFilePages) * kSmall);
  EXPECT_EQ(PageOf(file, kSmall, 1), Bytes(kSmall, 0x11));
  EXPECT_EQ(PageOf(file, kSmall, 2), Bytes(kSmall, 0x22));
  DetachAfterFree();
}

TEST_F(PageCacheTest, FreeReportsAFailedWriteButFreesAnyway) {
  Change(1, 0x11);
  Change(2, 0x22);
  FaultOpsGuard faults;
  FailNthWriteBlock(1);
  EXPECT_EQ(CacheFree(cache_), kOpsFailure);
  EXPECT_EQ(cacheError, kCacheErrIo);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);
  EXPECT_EQ(CacheFree(cache_), kOpsFailure);  // no longer known
  EXPECT_EQ(cacheError, kCacheErrUnknownCache);
  cache_ = nullptr;
  DetachAfterFree();
}

TEST_F(PageCacheTest, AddAndRemoveFrames) {
  EXPECT_EQ(CacheAddFrames(cache_, 2), 2);
  EXPECT_EQ(UseOrder(cache_).size(), 8u);
  // New frames go to the least recently used end.
  Touch(1);
  EXPECT_EQ(UseOrder(cache_).back(), 1);
  std::vector<uint8_t*> pinned;
  for (int32_t page = 2; page <= 4; ++page) pinned.push_back(CacheGetPage(file_, page));
  Change(5, 0x55);
  // Only unpinned frames can go; the dirty one is written first.
  FaultOpsGuard faults;
  EXPECT_EQ(CacheRemoveFrames(cache_, 10), 5);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 1);
  EXPECT_EQ(UseOrder(cache_), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(FilePage(5), Bytes(kPageSize, 0x55));
  for (uint8_t* page : pinned) CacheReleasePage(file_, page);
}

// The page hash grows with the cache, so that a large cache finds its pages as
// fast as a small one: every frame full of consecutive pages of one file sits
// alone on its chain.
TEST(PageCacheHashTest, ChainCountFollowsTheFrameCount) {
  struct Case {
    int32_t frames;
    int32_t chains;
  };
  const Case cases[] = {{1, 64}, {6, 64}, {64, 64}, {65, 128}, {1000, 1024}, {1024, 1024},
                        {1025, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(CacheChainCountFor(c.frames), c.chains);
    PageCache* cache = CacheCreate(64, c.frames);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->chainCount, c.chains);
    EXPECT_EQ(CacheFree(cache), kOpsSuccess);
  }
  EXPECT_EQ(CacheChainCountFor(INT32_MAX), kCacheMaxHashChains);
}

TEST(PageCacheHashTest, EveryFrameOfALargeCacheIsFoundOnAChainOfItsOwn) {
  constexpr int32_t kFrames = 1024;
  constexpr int32_t kSmallPage = 64;
  TempDir dir;
  const std::string path = dir.Path("large");
  ASSERT_TRUE(WriteFileBytes(path, PagedFileBytes(kSmallPage, kFrames + 1)));
  PageCache* cache = CacheCreate(kSmallPage, kFrames);
  ASSERT_NE(cache, nullptr);
  CacheFile* file = CacheAttach(path.c_str(), cache, kShared, kReadWrite);
  ASSERT_NE(file, nullptr);
  for (int32_t page = 1; page <= kFrames; ++page) {
    uint8_t* bytes = CacheGetPage(file, page);
    ASSERT_NE(bytes, nullptr);
    CacheReleasePage(file, bytes);
  }
  int32_t longest = 0;
  for (int32_t chain = 0; chain < cache->chainCount; ++chain) {
    int32_t length = 0;
    for (const CachePage* frame = cache->chains[chain]; frame != nullptr; frame = frame->hashNext) {
      ++length;
    }
    longest = std::max(longest, length);
  }
  EXPECT_EQ(longest, 1);
  {
    FaultOpsGuard faults;
    for (int32_t page = kFrames; page >= 1; --page) {
      uint8_t* bytes = CacheGetPage(file, page);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes[kSmallPage - 1], PageFill(page));
      CacheReleasePage(file, bytes);
    }
    EXPECT_EQ(CallCount(OpsSlot::readBlock), 0);
  }
  EXPECT_EQ(CacheDetach(file), kOpsSuccess);
  EXPECT_EQ(CacheFree(cache), kOpsSuccess);
}

namespace model {

// Blocks handed to writeBlock, in order, with the file they went to.
std::vector<std::pair<FileHandle, uint32_t>> written;
int32_t (*forward)(FileHandle, uint32_t, uint32_t, const void*) = nullptr;
int32_t Recording(FileHandle handle, uint32_t block, uint32_t size, const void* buffer) {
  written.emplace_back(handle, block);
  return forward(handle, block, size, buffer);
}

// The dirty frames of a file as a walk of the whole frame list finds them,
// least recently used first: what a write-back must write, in this order.
std::vector<const CachePage*> DirtyByFrameList(const PageCache* cache, const CacheFile* file) {
  std::vector<const CachePage*> frames;
  for (const CachePage* frame = cache->firstFrame; frame != nullptr; frame = frame->next) {
    if (frame->fileHandle == file->fileHandle && frame->dirty != 0) frames.push_back(frame);
  }
  return frames;
}

// The file's dirty list, checked link by link in both directions.
std::vector<const CachePage*> DirtyList(const CacheFile* file) {
  std::vector<const CachePage*> frames;
  const CachePage* previous = nullptr;
  for (const CachePage* frame = file->firstDirty; frame != nullptr; frame = frame->dirtyNext) {
    EXPECT_EQ(frame->dirtyPrevious, previous);
    EXPECT_EQ(frame->dirtyOwner, file);
    frames.push_back(frame);
    previous = frame;
    if (frames.size() > 100000) break;  // a loop
  }
  EXPECT_EQ(file->lastDirty, previous);
  return frames;
}

std::vector<uint32_t> PagesOf(const std::vector<const CachePage*>& frames) {
  std::vector<uint32_t> pages;
  for (const CachePage* frame : frames) pages.push_back(static_cast<uint32_t>(frame->pageNumber));
  return pages;
}

}  // namespace model

// Each file's dirty frames are kept on a list of their own. Under a random mix
// of gets, hits, changed and unchanged releases, immediate writes, victims
// written back (some failing), write-backs and drops, over two files and a
// small and a large cache, that list always holds exactly the frames a walk of
// the frame list finds dirty, in the same order, and a write-back writes them
// in that order.
TEST(PageCacheDirtyListTest, DirtyListsFollowTheFrameListUnderRandomUse) {
  struct Case {
    int32_t frames;
    int32_t pages;
    int32_t steps;
  };
  const Case cases[] = {{8, 40, 4000}, {1024, 1500, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    TempDir dir;
    PageCache* cache = CacheCreate(kPageSize, c.frames);
    ASSERT_NE(cache, nullptr);
    CacheFile* files[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      const std::string path = dir.Path("random" + std::to_string(i));
      ASSERT_TRUE(WriteFileBytes(path, PagedFileBytes(kPageSize, c.pages)));
      files[i] = CacheAttach(path.c_str(), cache, kShared, kReadWrite);
      ASSERT_NE(files[i], nullptr);
    }
    FaultOpsGuard faults;
    model::forward = fileOps.writeBlock;
    fileOps.writeBlock = model::Recording;
    std::mt19937 rng(2024u + static_cast<uint32_t>(c.frames));
    std::vector<std::pair<CacheFile*, uint8_t*>> held;
    const auto check = [&](const char* after) {
      for (CacheFile* file : files) {
        SCOPED_TRACE(after);
        const std::vector<const CachePage*> expected = model::DirtyByFrameList(cache, file);
        ASSERT_EQ(model::DirtyList(file), expected);
        ASSERT_EQ(CacheHasDirty(file), expected.empty() ? 0 : 1);
      }
    };
    for (int32_t step = 0; step < c.steps; ++step) {
      CacheFile* file = files[rng() % 2];
      const uint32_t action = rng() % 100;
      if (rng() % 25 == 0) FailNthWriteBlock(1);  // the next write fails, whichever it is
      if (action < 45 || held.empty()) {
        uint8_t* page = CacheGetPage(file, 1 + static_cast<int32_t>(rng() % (c.pages - 1)));
        if (page != nullptr) held.emplace_back(file, page);
        if (held.size() > 4 || page == nullptr) {
          // Let go of the oldest hold.
          if (!held.empty()) {
            CacheReleasePage(held.front().first, held.front().second);
            held.erase(held.begin());
          }
        }
        check("get");
      } else if (action < 85) {
        const size_t index = rng() % held.size();
        const std::pair<CacheFile*, uint8_t*> hold = held[index];
        held.erase(held.begin() + static_cast<long>(index));
        const uint32_t kind = rng() % 10;
        if (kind < 3) {
          CacheReleasePage(hold.first, hold.second);
        } else {
          hold.second[0] = static_cast<uint8_t>(step);
          CacheReleaseChanged(hold.first, hold.second, kind == 9 ? 1 : 0);
        }
        check("release");
      } else if (action < 95) {
        const std::vector<uint32_t> expected = model::PagesOf(model::DirtyByFrameList(cache, file));
        model::written.clear();
        CacheWriteBack(file);
        std::vector<uint32_t> pages;
        for (const std::pair<FileHandle, uint32_t>& write : model::written) {
          EXPECT_EQ(write.first, file->fileHandle);
          pages.push_back(write.second);
        }
        ASSERT_EQ(pages, expected);
        check("write-back");
      } else {
        // Drop a file none of whose pages is held.
        const bool holding = std::any_of(held.begin(), held.end(), [&](const auto& hold) {
          return hold.first == file;
        });
        if (!holding) CacheDropFile(file);
        check("drop");
      }
    }
    for (const auto& hold : held) CacheReleasePage(hold.first, hold.second);
    FailNthWriteBlock(0);
    for (CacheFile* file : files) {
      EXPECT_EQ(CacheDetach(file), kOpsSuccess);
    }
    EXPECT_EQ(CacheFree(cache), kOpsSuccess);
  }
}

// Freeing the cache under an attached file with dirty frames leaves the file
// with no dirty list pointing into the freed frames.
TEST_F(PageCacheTest, FreeUnderAnAttachedFileEmptiesItsDirtyList) {
  Change(1, 0x11);
  Change(2, 0x22);
  ASSERT_NE(file_->firstDirty, nullptr);
  EXPECT_EQ(CacheFree(cache_), kOpsSuccess);
  cache_ = nullptr;
  EXPECT_EQ(file_->firstDirty, nullptr);
  EXPECT_EQ(file_->lastDirty, nullptr);
  EXPECT_EQ(CacheHasDirty(file_), 0);
  EXPECT_EQ(FilePage(2), Bytes(kPageSize, 0x22));  // written by the free
  DetachAfterFree();
}

TEST(PageCacheNullTest, NullArgumentsFailWithoutCrashing) {
  EXPECT_EQ(CacheGetPage(nullptr, 1), nullptr);
  EXPECT_EQ(CacheNewPage(nullptr, 1), nullptr);
  EXPECT_EQ(CacheReleaseChanged(nullptr, nullptr, 0), kOpsFailure);
  EXPECT_EQ(CacheReleasePage(nullptr, nullptr), kOpsSuccess);
  EXPECT_EQ(CacheWriteBack(nullptr), kOpsFailure);
  EXPECT_EQ(CacheDropFile(nullptr), kOpsFailure);
  EXPECT_EQ(CacheHasDirty(nullptr), 0);
  EXPECT_EQ(CacheDetach(nullptr), kOpsFailure);
  EXPECT_EQ(CacheFree(nullptr), kOpsFailure);
  EXPECT_EQ(CacheAttach("x", nullptr, 0, 0), nullptr);
}

}  // namespace
