// Record storage and free space: room found in the largest free block or at
// the end of the file, blocks taken whole or split, freed slots merged with
// their free neighbours, the free-space entries always matching the data
// file's free blocks, and records read only where a live record is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support/fault_ops.h"
#include "test_support/model_settings.h"

namespace {

class FreeSpaceTest : public EngineTest {
 protected:
  void SetUp() override {
    // "Path" and "Remark": minSlot 4; a record of payload L is written as an
    // empty path and a remark of L - 2 characters.
    table = CreateTable("t", {"Path", "Remark"});
    ASSERT_NE(table, nullptr) << TblLastError();
    ASSERT_EQ(table->minSlot, 4);
  }
  void TearDown() override {
    std::free(image.bytes);
    std::free(image.fields);
    EngineTest::TearDown();
  }

  // Writes a record of exactly `payload` bytes (at least 2); its position.
  int32_t Write(int32_t payload, char fill = 'r') {
    RecordValues v;
    v.Text("").Text(std::string(static_cast<size_t>(payload - 2), fill));
    return WriteRecord(table, v.Get());
  }
  int32_t SlotLength(int32_t position) {
    int32_t length = 0;
    EXPECT_EQ(ReadSlotLength(table, position, &length), 1);
    return length;
  }
  uint32_t FileSize() { return static_cast<uint32_t>(ReadDataBytes(table).size()); }

  // The data file's slots tile it, and its free blocks are exactly the
  // blocks the size entries and the position entries list.
  void ExpectSpaceMatches(const std::string& when) {
    bool tiles = false;
    const std::vector<uint8_t> bytes = ReadDataBytes(table);
    SlotsOf(bytes, &tiles);
    EXPECT_TRUE(tiles) << when;
    std::vector<FreeBlock> blocks = FreeBlocksOf(bytes);
    std::sort(blocks.begin(), blocks.end());
    bool ok = false;
    const SpaceEntries entries = ReadSpaceEntries(table, &ok);
    EXPECT_TRUE(ok) << when;
    EXPECT_EQ(entries.bySize, blocks) << when << ": size entries";
    EXPECT_EQ(entries.byPosition, blocks) << when << ": position entries";
  }
  std::vector<FreeBlock> Blocks() {
    std::vector<FreeBlock> blocks = FreeBlocksOf(ReadDataBytes(table));
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  }

  TableHandle* table = nullptr;
  RecordImage image = {nullptr, 0, 0, nullptr, 0};
};

TEST_F(FreeSpaceTest, FreedSlotIsReusedWithoutGrowth) {
  const int32_t a = Write(10);
  const int32_t b = Write(10);
  const int32_t c = Write(10);
  EXPECT_EQ(a, table->dataStart);
  EXPECT_EQ(b, a + 12);
  EXPECT_EQ(c, b + 12);
  const uint32_t size = FileSize();
  ASSERT_EQ(FreeSlot(table, c, 10), 1);
  EXPECT_EQ(SlotLength(c), -10);
  EXPECT_EQ(Blocks(), (std::vector<FreeBlock>{{c, 10}}));
  ExpectSpaceMatches("after the free");

  // 8 bytes and 10 free: less than minSlot would be left, so it is all taken.
  EXPECT_EQ(Write(8), c);
  EXPECT_EQ(SlotLength(c), 10);
  EXPECT_EQ(FileSize(), size);
  EXPECT_TRUE(Blocks().empty());
  ExpectSpaceMatches("after the reuse");
}

TEST_F(FreeSpaceTest, AdjacentFreesMergeInEitherOrder) {
  struct Case {
    const char* what;
    std::vector<int> order;  // records freed, by number
    std::vector<FreeBlock> blocks;  // relative to the first record
  };
  // Records of 10, 20 and 30 bytes at 0, 12 and 34; a fourth after them.
  const Case cases[] = {
      {"first then second", {0, 1}, {{0, 32}}},
      {"second then first", {1, 0}, {{0, 32}}},
      {"second then third", {1, 2}, {{12, 52}}},
      {"first, third, then the one between", {0, 2, 1}, {{0, 64}}},
      {"third, first, then the one between", {2, 0, 1}, {{0, 64}}},
      {"first and third only", {0, 2}, {{0, 10}, {34, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t start = static_cast<int32_t>(FileSize());
    const int32_t sizes[3] = {10, 20, 30};
    int32_t positions[3];
    for (int i = 0; i < 3; ++i) positions[i] = Write(sizes[i]);
    const int32_t after = Write(5);
    for (int i : c.order) {
      ASSERT_EQ(FreeSlot(table, positions[i], sizes[i]), 1) << TblLastError();
      ExpectSpaceMatches("after freeing record " + std::to_string(i));
    }
    std::vector<FreeBlock> expected;
    for (const FreeBlock& b : c.blocks) expected.push_back({start + b.position, b.size});
    std::vector<FreeBlock> got;
    for (const FreeBlock& b : Blocks()) {
      if (b.position >= start) got.push_back(b);
    }
    EXPECT_EQ(got, expected);
    EXPECT_GT(SlotLength(after), 0) << "the record after the blocks is untouched";
    // Leave nothing free for the next case: fill the blocks again, largest
    // first, since the largest block is the one handed out.
    std::sort(got.begin(), got.end(),
              [](const FreeBlock& x, const FreeBlock& y) { return x.size > y.size; });
    for (const FreeBlock& b : got) ASSERT_EQ(Write(b.size), b.position);
    ExpectSpaceMatches("refilled");
  }
}

// A block of exactly L + minSlot - 1 bytes is taken whole for a record of L
// bytes; one of L + minSlot bytes is split.
TEST_F(FreeSpaceTest, WholeBlockBelowLPlusMinSlotSplitFromThereOn) {
  const int32_t before = Write(6);
  const int32_t block = Write(20);
  const int32_t after = Write(6);
  ASSERT_EQ(FreeSlot(table, block, 20), 1);

  int32_t length = 17;  // 17 + 4 - 1 = 20
  EXPECT_EQ(AllocateSlot(table, &length), block);
  EXPECT_EQ(length, 20);
  EXPECT_TRUE(ReadSpaceEntries(table).bySize.empty());
  // The record written into it keeps the whole block as its stored length.
  ASSERT_EQ(WriteSlotLength(table, block, length), 1);
  ASSERT_EQ(FreeSlot(table, block, 20), 1);
  EXPECT_EQ(Write(17), block);
  EXPECT_EQ(SlotLength(block), 20);
  ExpectSpaceMatches("taken whole");

  ASSERT_EQ(FreeSlot(table, block, 20), 1);
  EXPECT_EQ(Write(16), block);  // 16 + 4 = 20: split
  EXPECT_EQ(SlotLength(block), 16);
  EXPECT_EQ(Blocks(), (std::vector<FreeBlock>{{block + 18, 2}}));
  ExpectSpaceMatches("split");
  EXPECT_EQ(SlotLength(before), 6);
  EXPECT_EQ(SlotLength(after), 6);
}

TEST_F(FreeSpaceTest, OnlyTheLargestBlockIsConsidered) {
  const int32_t small = Write(10);
  Write(5);
  const int32_t large = Write(30);
  Write(5);
  ASSERT_EQ(FreeSlot(table, small, 10), 1);
  ASSERT_EQ(FreeSlot(table, large, 30), 1);
  // 8 bytes would fit the small block whole; the large one is split instead.
  EXPECT_EQ(Write(8), large);
  EXPECT_EQ(Blocks(), (std::vector<FreeBlock>{{small, 10}, {large + 10, 20}}));
  ExpectSpaceMatches("split of the largest");
  // Larger than every block: appended.
  const uint32_t end = FileSize();
  EXPECT_EQ(Write(25), static_cast<int32_t>(end));
  ExpectSpaceMatches("appended");
}

TEST_F(FreeSpaceTest, MergesNeverPassTheLargestSlotLength) {
  const int32_t a = Write(20000);
  const int32_t b = Write(20000);
  const int32_t c = Write(12000);
  ASSERT_EQ(FreeSlot(table, a, 20000), 1);
  ASSERT_EQ(FreeSlot(table, b, 20000), 1);
  EXPECT_EQ(Blocks(), (std::vector<FreeBlock>{{a, 20000}, {b, 20000}}));
  ExpectSpaceMatches("two blocks side by side");
  // The record after them joins the block before it: the sum stays in range.
  ASSERT_EQ(FreeSlot(table, c, 12000), 1);
  EXPECT_EQ(Blocks(), (std::vector<FreeBlock>{{a, 20000}, {b, 32002}}));
  ExpectSpaceMatches("joined the block before");
}

TEST_F(FreeSpaceTest, FailedRecordWriteGivesItsSlotBack) {
  const int32_t keep = Write(10);
  const int32_t reused = Write(30);
  ASSERT_EQ(FreeSlot(table, reused, 30), 1);
  const uint32_t size = FileSize();
  {
    FaultOpsGuard faults;
    // The slot length, then the first field: both inside a reused block.
    for (int32_t nth : {1, 2, 3}) {
      ResetCallCounts();
      FailNthWriteAt(nth);
      EXPECT_EQ(Write(12), -1) << nth;
      EXPECT_EQ(TblLastError(), kTblErrDataIo);
      EXPECT_EQ(FileSize(), size) << nth;
      ExpectSpaceMatches("failed write into a reused block");
    }
    // Appended room (larger than the block): the slot still ends the file.
    ResetCallCounts();
    FailNthWriteAt(2);
    EXPECT_EQ(Write(100), -1);
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
    ExpectSpaceMatches("failed append");
  }
  EXPECT_EQ(SlotLength(keep), 10);
  // The abandoned room is used again.
  EXPECT_GT(Write(100), 0);
  ExpectSpaceMatches("after a good write");
}

TEST_F(FreeSpaceTest, RecordsAreReadOnlyWhereALiveRecordIs) {
  const int32_t live = Write(10, 'x');
  const int32_t freed = Write(10);
  const int32_t last = Write(8, 'z');
  ASSERT_EQ(FreeSlot(table, freed, 10), 1);

  ASSERT_EQ(ReadRecord(table, live, &image), 1) << TblLastError();
  EXPECT_EQ(image.length, 10);
  EXPECT_STREQ(reinterpret_cast<char*>(image.fields[0]), "");
  EXPECT_STREQ(reinterpret_cast<char*>(image.fields[1]), "xxxxxxxx");

  const int32_t end = static_cast<int32_t>(FileSize());
  struct Case {
    const char* what;
    int32_t position;
    int32_t error;
  };
  const Case cases[] = {
      {"a free block", freed, kTblErrNoCurrent},
      {"the end of the file", end, kTblErrNoCurrent},
      {"past the end", end + 100, kTblErrNoCurrent},
      {"the last byte", end - 1, kTblErrNoCurrent},
      {"inside the header", 2, kTblErrNoCurrent},
      {"position 0", 0, kTblErrNoCurrent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadRecord(table, c.position, &image), -1) << c.what;
    EXPECT_EQ(TblLastError(), c.error) << c.what;
  }
  // A slot whose length runs past the end of the file is not followed.
  ASSERT_EQ(WriteSlotLength(table, last, 9), 1);
  EXPECT_EQ(ReadRecord(table, last, &image), -1);
  EXPECT_EQ(TblLastError(), kTblErrDamaged);
  ASSERT_EQ(WriteSlotLength(table, last, 8), 1);
  EXPECT_EQ(ReadRecord(table, last, &image), 1);
}

TEST_F(FreeSpaceTest, FieldsBeyondTheBytesReadAreNull) {
  TableHandle* t = CreateTable("typed", {"Name", "N,L", "When,D"});
  ASSERT_NE(t, nullptr);
  struct Case {
    std::vector<uint8_t> payload;
    int present;
  };
  const Case cases[] = {
      {{'a', 'b', 0, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}, 3},
      {{'a', 'b', 0, 1, 2, 3, 4, 1, 2, 3}, 2},      // the D field runs past the end
      {{'a', 'b', 0, 1, 2}, 1},
      {{'a', 'b'}, 0},                               // text without its zero byte
      {{}, 0},
  };
  for (const Case& c : cases) {
    image.length = static_cast<int32_t>(c.payload.size());
    image.bytes = static_cast<uint8_t*>(std::realloc(image.bytes, c.payload.size() + 1));
    image.capacity = image.length + 1;
    std::copy(c.payload.begin(), c.payload.end(), image.bytes);
    ASSERT_EQ(SplitRecord(t, &image), 1);
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(image.fields[f] != nullptr, f < c.present) << c.payload.size() << " field " << f;
    }
  }
}

TEST_F(FreeSpaceTest, DamagedFreeSpaceIsNotWrittenInto) {
  const int32_t a = Write(10);
  const int32_t b = Write(20);
  ASSERT_EQ(FreeSlot(table, b, 20), 1);
  // Freeing a listed block again would list it twice.
  EXPECT_EQ(FreeSlot(table, b, 20), -1);
  EXPECT_EQ(TblLastError(), kTblErrDamaged);
  EXPECT_EQ(FreeSlot(table, a, 0), -1);
  EXPECT_EQ(TblLastError(), kTblErrDamaged);
  ExpectSpaceMatches("after the refused frees");

  // The listed block is live in the data file: not handed out.
  ASSERT_EQ(WriteSlotLength(table, b, 20), 1);
  int32_t length = 5;
  EXPECT_EQ(AllocateSlot(table, &length), -1);
  EXPECT_EQ(TblLastError(), kTblErrDamaged);
  EXPECT_EQ(SlotLength(b), 20);
}

// Random writes, frees and in-place rewrites; after every step the free-space
// entries match the data file's free blocks exactly, and every live record
// reads back as written.
TEST_F(FreeSpaceTest, RandomSequenceKeepsEntriesAndBlocksInStep) {
  const uint32_t seed = ModelSeedOr(20261224);
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pick = [&](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random);
  };
  std::map<int32_t, std::string> live;  // position -> remark
  int32_t serial = 0;
  for (int step = 0; step < 600; ++step) {
    const std::string when = "step " + std::to_string(step);
    const int action = pick(0, 9);
    if (action < 5 || live.empty()) {
      const int32_t size = pick(0, 9) == 0 ? pick(200, 2000) : pick(0, 60);
      std::string remark = std::to_string(serial++) + std::string(static_cast<size_t>(size), '.');
      RecordValues v;
      v.Text("").Text(remark);
      const int32_t position = WriteRecord(table, v.Get());
      ASSERT_GT(position, 0) << when << ": " << TblLastError();
      ASSERT_EQ(live.count(position), 0u) << when;
      live[position] = remark;
    } else {
      auto it = live.begin();
      std::advance(it, pick(0, static_cast<int32_t>(live.size()) - 1));
      const int32_t stored = SlotLength(it->first);
      ASSERT_GT(stored, 0) << when;
      if (action < 8) {
        ASSERT_EQ(FreeSlot(table, it->first, stored), 1) << when << ": " << TblLastError();
        live.erase(it);
      } else {
        // Shrinks in place: the rest becomes free when it is worth keeping.
        const std::string shorter = it->second.substr(0, it->second.size() / 2);
        RecordValues v;
        v.Text("").Text(shorter);
        const int32_t newLength = static_cast<int32_t>(shorter.size()) + 2;
        ASSERT_EQ(RewriteInPlace(table, it->first, v.Get(), stored, newLength), 1) << when;
        it->second = shorter;
      }
    }
    ExpectSpaceMatches(when);
    if (::testing::Test::HasFailure()) break;
    if (step % 50 == 49) {
      for (const auto& [position, remark] : live) {
        ASSERT_EQ(ReadRecord(table, position, &image), 1) << when;
        ASSERT_NE(image.fields[1], nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(image.fields[1])), remark) << when;
      }
    }
  }
  // Every live slot in the file is one of ours.
  std::vector<int32_t> slotsLive;
  for (const DataSlot& s : SlotsOf(ReadDataBytes(table))) {
    if (s.length >= 0) slotsLive.push_back(s.position);
  }
  std::vector<int32_t> ours;
  for (const auto& entry : live) ours.push_back(entry.first);
  EXPECT_EQ(slotsLive, ours);
}

// Free-space steps with the n-th index page read or the n-th data file write
// failing, n = 1, 2, ... until the step no longer makes n of them (on a cold
// cache of a few pages, the entries spread over several index pages). A
// step that fails leaves the data file's slots and the free-space entries as
// they were; one that works leaves them in agreement.
class FreeSpaceFaultTest : public FreeSpaceTest {
 protected:
  static constexpr int32_t kCachePages = 4;
  static constexpr int32_t kFiller = 120;
  static int32_t FillerSize(int32_t i) { return 10 + i % 25; }
  static constexpr int32_t kMaxFaultCall = 60;

  void SetUp() override {
    ASSERT_EQ(TblInit(kCachePages, 0), 1);
    FreeSpaceTest::SetUp();
    // Blocks of 10 to 34 bytes between live records: the size entries of a
    // block of 40 and of what a split leaves of it lie on different pages.
    std::vector<int32_t> filler;
    for (int32_t i = 0; i < kFiller; ++i) filler.push_back(Write(FillerSize(i)));
    for (int32_t i = 0; i < kFiller; i += 2) {
      ASSERT_EQ(FreeSlot(table, filler[static_cast<size_t>(i)], FillerSize(i)), 1);
    }
    // Records 0 to 4 after them; record 1 (40 bytes) becomes the largest block.
    for (int32_t size : {10, 40, 10, 10, 10}) {
      target.push_back(Write(size));
      sizes.push_back(size);
    }
    path = DataPathOf(table);
    path.resize(path.size() - 3);  // without ".db"
    ASSERT_EQ(TblClose(table), 1);
    table = nullptr;
  }
  // Opens the table from the files' bytes (a cold cache).
  bool OpenFrom(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index) {
    if (!WriteFileBytes(path + ".db", data) || !WriteFileBytes(path + ".idx", index)) return false;
    table = TblOpen(path.c_str(), 0, 0);
    return table != nullptr;
  }
  bool Close() {
    const bool closed = TblClose(table) == 1;
    table = nullptr;
    return closed;
  }

  std::string path;
  std::vector<int32_t> target;
  std::vector<int32_t> sizes;
};

TEST_F(FreeSpaceFaultTest, AFailedStepLeavesTheFreeSpaceAsItWas) {
  enum class Step { kWrite, kFree, kRewrite };
  struct Case {
    const char* what;
    std::vector<int> freedFirst;  // records freed before the step
    Step step;
    int32_t record;               // the record freed or rewritten
    int32_t length;               // payload written, or rewritten to
  };
  const Case cases[] = {
      {"a write splitting the largest block", {1}, Step::kWrite, 0, 10},
      {"a write taking the largest block whole", {1}, Step::kWrite, 0, 38},
      {"a free joining the block before", {1}, Step::kFree, 2, 0},
      {"a free joining the block after", {2}, Step::kFree, 1, 0},
      {"a free joining the blocks on both sides", {1, 3}, Step::kFree, 2, 0},
      {"a free of a block on its own", {}, Step::kFree, 2, 0},
      {"a rewrite giving back the rest", {}, Step::kRewrite, 1, 10},
      {"a rewrite giving back the rest into the block after", {2}, Step::kRewrite, 1, 10},
  };
  const std::vector<uint8_t> baseData = ReadFileBytes(path + ".db");
  const std::vector<uint8_t> baseIndex = ReadFileBytes(path + ".idx");
  for (const Case& c : cases) {
    ASSERT_TRUE(OpenFrom(baseData, baseIndex)) << c.what;
    for (int r : c.freedFirst) ASSERT_EQ(FreeSlot(table, target[r], sizes[r]), 1) << c.what;
    ASSERT_TRUE(Close());
    const std::vector<uint8_t> data = ReadFileBytes(path + ".db");
    const std::vector<uint8_t> index = ReadFileBytes(path + ".idx");
    const std::vector<DataSlot> slotsBefore = SlotsOf(data);
    for (OpsSlot slot : {OpsSlot::readBlock, OpsSlot::writeAt}) {
      int32_t n = 1;
      for (; n <= kMaxFaultCall; ++n) {
        const std::string where = std::string(c.what) + ", call " + std::to_string(n) +
                                  " of slot " + std::to_string(static_cast<int>(slot)) + " fails";
        ASSERT_TRUE(OpenFrom(data, index)) << where;
        int32_t result = 0;
        bool fired = false;
        {
          FaultOpsGuard faults;
          FailNthCall(slot, n);
          if (c.step == Step::kWrite) {
            result = Write(c.length) > 0 ? 1 : -1;
          } else if (c.step == Step::kFree) {
            result = FreeSlot(table, target[c.record], sizes[c.record]);
          } else {
            RecordValues v;
            v.Text("").Text(std::string(static_cast<size_t>(c.length - 2), 's'));
            result = RewriteInPlace(table, target[c.record], v.Get(), sizes[c.record], c.length);
          }
          fired = CallCount(slot) >= n;
        }
        ExpectSpaceMatches(where);
        if (result == 1) {
          if (c.step == Step::kRewrite) {
            EXPECT_EQ(SlotLength(target[c.record]), c.length) << where;
          }
        } else {
          EXPECT_TRUE(fired) << where << ": failed without a fault, error " << TblLastError();
          EXPECT_EQ(SlotsOf(ReadDataBytes(table)), slotsBefore) << where;
        }
        ASSERT_TRUE(Close()) << where;
        if (!fired) break;
      }
      EXPECT_LE(n, kMaxFaultCall) << c.what << ": the step never got past its faults";
    }
  }
}

}  // namespace
