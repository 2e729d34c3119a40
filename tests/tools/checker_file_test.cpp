// The checker on files made through the key operations: such files are clean,
// a damage to one of them is reported, and random damage crashes neither the
// checker nor the engine reading the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "checker/checker.h"
#include "keyed_image.h"
#include "keyfile/keyfile.h"
#include "test_support/temp_dir.h"

namespace {

std::string Format(const char* format, int32_t a, int32_t b = 0) {
  char line[200];
  std::snprintf(line, sizeof line, format, a, b);
  return line;
}

bool HasProblem(const CheckReport& report, const std::string& part) {
  for (const std::string& p : report.problems) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

class CheckerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(IdxInit(16, 512), 1); }
  void TearDown() override { IdxShutdown(); }

  // Inserts `count` random entries, deletes every `deleteEvery`-th of them
  // (0: none) and closes the file. Returns the entries left.
  size_t Build(int32_t pageSize, int count, int deleteEvery, uint32_t seed) {
    IndexCursor* c = IdxCreate(path_.c_str(), nullptr, pageSize);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return 0;
    std::mt19937 rng(seed);
    std::set<std::pair<std::string, int32_t>> entries;
    std::vector<std::pair<std::string, int32_t>> order;
    while (static_cast<int>(entries.size()) < count) {
      std::string key(1 + rng() % 20, 'a');
      for (char& ch : key) ch = static_cast<char>('a' + rng() % 26);
      const int32_t data = static_cast<int32_t>(rng() % 1000) - 500;
      if (!entries.insert({key, data}).second) continue;
      order.push_back({key, data});
      EXPECT_EQ(IdxInsert(c, reinterpret_cast<const uint8_t*>(key.data()),
                          static_cast<int32_t>(key.size()), data, 1),
                1);
    }
    size_t left = entries.size();
    if (deleteEvery > 0) {
      for (size_t i = 0; i < order.size(); i += static_cast<size_t>(deleteEvery)) {
        EXPECT_EQ(IdxDelete(c, reinterpret_cast<const uint8_t*>(order[i].first.data()),
                            static_cast<int32_t>(order[i].first.size()), order[i].second),
                  1);
        --left;
      }
    }
    EXPECT_EQ(IdxClose(c), 1);
    return left;
  }

  TempDir dir_;
  std::string path_ = dir_.Path("built.idx");
};

TEST_F(CheckerFileTest, BuiltFilesAreClean) {
  struct Case {
    int32_t pageSize;
    int count;
    int deleteEvery;
  };
  const Case cases[] = {{0, 1, 0}, {92, 60, 0}, {92, 600, 3}, {512, 2000, 2}, {200, 900, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE("page size " + std::to_string(k.pageSize) + ", " + std::to_string(k.count) +
                 " entries, delete every " + std::to_string(k.deleteEvery));
    const size_t left = Build(k.pageSize, k.count, k.deleteEvery, 7u + k.count);
    CheckReport r;
    EXPECT_TRUE(CheckKeyedFile(path_.c_str(), &r)) << CheckProblemText(r);
    EXPECT_EQ(r.entries, static_cast<int32_t>(left));
    EXPECT_EQ(r.treePages + r.freePages, r.pages);
    if (k.deleteEvery == 1) {
      EXPECT_EQ(r.treePages, 0);
      EXPECT_EQ(r.height, 0);
    }
  }
}

TEST_F(CheckerFileTest, DamageToABuiltFileIsReported) {
  Build(92, 400, 4, 99u);
  const std::vector<uint8_t> good = ReadWholeFile(path_);
  ASSERT_GT(good.size(), 92u * 20);
  KeyedImage probe(92);
  probe.bytes = good;
  const int32_t root = probe.Get32(0, kHdrRoot);
  const int32_t firstLeaf = probe.Get32(0, kHdrFirstLeaf);
  const int32_t freeHead = probe.Get32(0, kHdrFreeHead);
  const int32_t highest = probe.Get32(0, kHdrHighestPage);
  ASSERT_NE(freeHead, 0) << "deleting a quarter of the entries frees no page";
  // A leaf slot whose key is its own (not shared with a neighbour) and which
  // another slot follows, searched along the leaf chain.
  int32_t leaf = firstLeaf;
  int32_t lone = -1;
  auto offsetOf = [&](int32_t i) {
    return probe.Get16(leaf, kPageHeaderSize + i * kLeafSlotSize + kSlotKeyOffset);
  };
  for (int32_t hops = 0; leaf != 0 && lone < 0 && hops <= highest; ++hops) {
    const int32_t slots = probe.Get16(leaf, kPgSlotCount);
    for (int32_t i = 0; i + 1 < slots && lone < 0; ++i) {
      if (offsetOf(i) != offsetOf(i + 1) && (i == 0 || offsetOf(i) != offsetOf(i - 1))) lone = i;
    }
    if (lone < 0) leaf = probe.Get32(leaf, kPgNextPage);
  }
  ASSERT_GE(lone, 0);

  struct Damage {
    std::string name;
    std::function<void(KeyedImage&)> apply;
    std::string expected;
  };
  const Damage damages[] = {
      {"first leaf's next link",
       [&](KeyedImage& im) { im.Set32(firstLeaf, kPgNextPage, firstLeaf); },
       Format("page %d has nextPage %d", firstLeaf, firstLeaf)},
      {"free page body", [&](KeyedImage& im) { im.Page(freeHead)[60] = 9; },
       Format("free page %d: byte 60 not zero", freeHead)},
      {"key count",
       [&](KeyedImage& im) { im.Set32(0, kHdrKeyCount, im.Get32(0, kHdrKeyCount) + 1); },
       "key count"},
      {"a leaf key raised above the next",
       [&](KeyedImage& im) { im.Page(leaf)[offsetOf(lone)] = 0xFF; },
       Format("page %d: 1 entries not above the entry before them, first at slot %d", leaf,
              lone + 1)},
      {"root's leftmost child",
       [&](KeyedImage& im) { im.Set32(root, kPgLeftmostChild, highest + 1); },
       Format("page %d: leftmost child %d is not a page of the file", root, highest + 1)},
      {"highest page",
       [&](KeyedImage& im) {
         im.Set32(0, kHdrHighestPage, highest + 1);
         im.FixChecksum();
       },
       Format("expected %d for highest page %d", (highest + 2) * 92, highest + 1)},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    KeyedImage im(92);
    im.bytes = good;
    d.apply(im);
    ASSERT_TRUE(im.WriteTo(path_));
    CheckReport r;
    EXPECT_FALSE(CheckKeyedFile(path_.c_str(), &r));
    EXPECT_TRUE(HasProblem(r, d.expected)) << "expected: " << d.expected << "\ngot:\n"
                                           << CheckProblemText(r);
  }
}

// A damaged file whose leaf chain loops (one leaf copied over another, with
// its checksum-free page still sound): a walk to the end must end with code
// 25 instead of handing out entries for ever, whichever way it goes, and the
// checker reports the file.
TEST_F(CheckerFileTest, ALeafChainThatLoopsEndsEveryWalkWithDamage) {
  const size_t entries = Build(92, 400, 0, 17u);
  const std::vector<uint8_t> good = ReadWholeFile(path_);
  KeyedImage probe(92);
  probe.bytes = good;
  std::vector<int32_t> leaves;
  for (int32_t leaf = probe.Get32(0, kHdrFirstLeaf);
       leaf != 0 && leaves.size() <= static_cast<size_t>(probe.HighestPage());
       leaf = probe.Get32(leaf, kPgNextPage)) {
    leaves.push_back(leaf);
  }
  ASSERT_GE(leaves.size(), 4u);
  const int32_t first = leaves[0];
  const int32_t third = leaves[2];

  struct Damage {
    const char* name;
    int32_t keptHeaderBytes;  // bytes of the third leaf's page header kept
  };
  // The whole first leaf over the third: its links now lead back into the
  // chain. Or only its entries: the links agree, the keys go backwards.
  const Damage damages[] = {{"whole page copied", 0},
                            {"entries copied, links kept", kPgSlotCount}};
  const int32_t stepLimit = static_cast<int32_t>(entries) + 50;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    KeyedImage im(92);
    im.bytes = good;
    std::memcpy(im.Page(third) + d.keptHeaderBytes, im.Page(first) + d.keptHeaderBytes,
                static_cast<size_t>(92 - d.keptHeaderBytes));
    ASSERT_TRUE(im.WriteTo(path_));
    CheckReport report;
    EXPECT_FALSE(CheckKeyedFile(path_.c_str(), &report));

    for (int32_t shared = 0; shared <= 1; ++shared) {
      IndexCursor* c = IdxOpen(path_.c_str(), nullptr, shared, 1);
      ASSERT_NE(c, nullptr);
      for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        int32_t data = 0;
        int32_t r = forward ? IdxFind(c, reinterpret_cast<const uint8_t*>(""), 0, &data)
                            : IdxLast(c, &data);
        int32_t steps = 0;
        while ((r == 1 || r == 2 || r == 3) && steps < stepLimit) {
          r = forward ? IdxNext(c, &data) : IdxPrev(c, &data);
          ++steps;
        }
        EXPECT_LT(steps, stepLimit) << "the walk did not end";
        EXPECT_EQ(r, -1);
        EXPECT_EQ(IdxErrorCode(), kErrDamaged);
      }
      EXPECT_EQ(IdxClose(c), 1);
    }
  }
}

// Flips random bytes of a valid multi-level file with free pages.
class RandomDamage {
 public:
  RandomDamage(std::vector<uint8_t> good, uint32_t seed) : good_(std::move(good)), rng_(seed) {}
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> damaged = good_;
    const int flips = 1 + static_cast<int>(rng_() % 8);
    for (int k = 0; k < flips; ++k) {
      // Most flips land in the tree pages; a few in the header.
      const size_t at = rng_() % 6 == 0 ? rng_() % 36 : rng_() % damaged.size();
      damaged[at] ^= static_cast<uint8_t>(1 + rng_() % 255);
    }
    return damaged;
  }

 private:
  std::vector<uint8_t> good_;
  std::mt19937 rng_;
};

TEST_F(CheckerFileTest, RandomDamageNeverCrashesTheChecker) {
  Build(92, 300, 5, 5u);
  const uint32_t seed = 424242u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomDamage damage(ReadWholeFile(path_), seed);
  int noticed = 0;
  const int rounds = 2000;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(WriteWholeFile(path_, damage.Next()));
    CheckReport r;
    if (!CheckKeyedFile(path_.c_str(), &r)) ++noticed;
    EXPECT_FALSE(r.unreadable);
  }
  // Most random damage breaks some invariant (key bytes and data can change
  // without breaking one).
  EXPECT_GT(noticed, rounds / 2);
}

// The engine must read a damaged file without crashing or looping inside one
// call: open it, walk it both ways for a bounded number of steps, search it.
TEST_F(CheckerFileTest, RandomDamageNeverCrashesTheEngine) {
  const size_t entries = Build(92, 300, 5, 6u);
  const uint32_t seed = 777u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomDamage damage(ReadWholeFile(path_), seed);
  const int32_t stepLimit = static_cast<int32_t>(entries) + 50;
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(WriteWholeFile(path_, damage.Next()));
    IndexCursor* c = IdxOpen(path_.c_str(), nullptr, 0, 1);
    if (c == nullptr) continue;  // refused (for example a bad checksum)
    int32_t data = 0;
    for (int32_t s = 0; s < stepLimit && IdxNext(c, &data) == 1; ++s) {
    }
    for (int32_t s = 0; s < stepLimit && IdxPrev(c, &data) == 1; ++s) {
    }
    IdxLast(c, &data);
    for (const char* key : {"a", "m", "zzzz"}) {
      IdxFind(c, reinterpret_cast<const uint8_t*>(key), 1, &data);
      uint8_t buffer[64];
      IdxReadKey(c, buffer, sizeof buffer);
    }
    IdxClose(c);
  }
}

}  // namespace
