// The checker on hand-built images: clean trees stay clean, and each single
// damage is reported with its own line.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "checker/checker.h"
#include "keyed_image.h"
#include "test_support/temp_dir.h"

namespace {

// Writes small index files from memory, runs the checker over them and compares the problem lines
// it reports. A test can fill a KeyedImage by hand, set its header fields and call Seal before
// Check, or take the ready ThreeLevelImage, damage it and hand its raw bytes to CheckBytes. Both
// helpers write to the fixture's one path, so a check replaces the file of the check before it.
// The table of single damages looks for exact wording, while the last two tests change bytes by
// position or at random and need the checker to return from each call.
std::string Bytes(const char* text) { return std::string(text); }

// Matches a part of a line, so an expected text can leave out numbers that don't matter to the
// test: "header checksum" is found whatever values the line goes on to give.
bool HasProblem(const CheckReport& report, const std::string& part) {
  for (const std::string& p : report.problems) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

class CheckerImageTest : public ::testing::Test {
 protected:
  // A null compare makes the checker use its default order. The write is checked with EXPECT
  // because ASSERT can't be used in a function that returns a value. The checker's own result is
  // dropped, since the callers judge by the problem lines in the report.
  CheckReport Check(const KeyedImage& image, CompareFn compare = nullptr) {
    EXPECT_TRUE(image.WriteTo(path_));
    CheckReport report;
    CheckKeyedFileWith(path_.c_str(), compare, &report);
    return report;
  }
  // Takes plain bytes instead of an image, so the file can have a length that is no whole number
  // of pages, or no bytes at all.
  CheckReport CheckBytes(const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(WriteWholeFile(path_, bytes));
    CheckReport report;
    CheckKeyedFile(path_.c_str(), &report);
    return report;
  }

  // Must stay declared before path_, whose initializer calls it; members are initialized in the
  // order of their declaration.
  TempDir dir_;
  std::string path_ = dir_.Path("image.idx");
};

TEST(CheckDefaultCompareTest, OrdersLikeTheTreeDefault) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  };
  // The pairs pin down the folding and the byte order. "B" against "a" gives 1 because B folds to
  // b (0x62), above a (0x61), while the raw B (0x42) would be below it. "\xff" is above "a" only
  // if bytes are compared unsigned. Where one key is the start of the other, the shorter one comes
  // first.
  const Case cases[] = {
      {"abc", "ABD", -1}, {"ab", "abc", -1}, {"B", "a", 1},   {"", "a", -1},
      {"", "", 0},        {"a_", "aA", -1},  {"AbC", "aBc", 0}, {"\xff", "a", 1},
      {"[", "A", -1},  // '[' (0x5B) is below the folded 'a' (0x61), not above 'A'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const std::string a = Bytes(c.a), b = Bytes(c.b);
    const int32_t expected = c.expected;
    // The result is compared with -1, 0 or 1 exactly, so a compare function that returned some
    // other negative or positive number would fail here.
    EXPECT_EQ(CheckDefaultCompare(reinterpret_cast<const uint8_t*>(a.data()),
                                  static_cast<int32_t>(a.size()),
                                  reinterpret_cast<const uint8_t*>(b.data()),
                                  static_cast<int32_t>(b.size())),
              expected);
  }
  // Zero bytes are ordinary bytes.
  const uint8_t withZero[] = {'a', 0, 'b'};
  const uint8_t withOne[] = {'a', 1};
  // The second byte decides, 0 against 1, although the first key is the longer one. The keys are
  // arrays with explicit lengths because a string made by Bytes would end at the zero.
  EXPECT_EQ(CheckDefaultCompare(withZero, 3, withOne, 2), -1);
}

TEST_F(CheckerImageTest, CleanImagesAreClean) {
  ThreeLevelImage t;
  CheckReport r = Check(t.image);
  EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
  EXPECT_FALSE(r.unreadable);
  EXPECT_EQ(r.pageSize, 128);
  // The header page is not counted: the 7 tree pages and 2 free pages make up the 9.
  EXPECT_EQ(r.pages, 9);
  EXPECT_EQ(r.treePages, 7);
  EXPECT_EQ(r.freePages, 2);
  // This number is counted in the leaves and the next one is read from the header, so the two can
  // differ in a damaged file.
  EXPECT_EQ(r.entries, 12);
  EXPECT_EQ(r.keyCount, 12);
  EXPECT_EQ(r.height, 3);

  // A new file: the header page alone.
  KeyedImage fresh(512);
  // No page was added, so root, first leaf, last leaf and height keep their starting values, which
  // have to pass as an empty tree.
  fresh.Seal();
  r = Check(fresh);
  EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
  EXPECT_EQ(r.height, 0);
  EXPECT_EQ(r.entries, 0);

  // An emptied tree: every page on the free chain.
  KeyedImage emptied(92);
  emptied.AddFree();
  emptied.AddFree();
  emptied.Seal();
  r = Check(emptied);
  EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
  EXPECT_EQ(r.freePages, 2);

  // A root leaf with the longest key its page takes (page size - 28).
  KeyedImage single(128);
  // 128 - 28 = 100 bytes is the last length allowed; KeyLongerThanThePageAllows tries 101.
  single.root = single.firstLeaf = single.lastLeaf = single.AddLeaf({{std::string(100, 'k'), 1}});
  single.height = 1;
  single.keyCount = 1;
  single.Seal();
  r = Check(single);
  EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
}

// Entry order inside one root leaf: keys by the compare function (capitals
// folded), then data as signed numbers.
TEST_F(CheckerImageTest, LeafOrder) {
  struct Case {
    const char* name;
    std::vector<ImageEntry> entries;
    bool clean;
  };
  // Data counts only between equal keys. Under "k", 7 followed by -5 is a fall, though as unsigned
  // numbers -5 would be the larger. Folding goes to small letters: '_' (0x5F) lies below 'a'
  // (0x61) but above 'A' (0x41), so "a_" has to come before "aA". "ab" with 9 stands before "abc"
  // with 1 because the keys already differ and the data is not looked at.
  const Case cases[] = {
      {"data ascending under one key", {{"k", -5}, {"k", 0}, {"k", 7}}, true},
      {"data is signed", {{"k", 7}, {"k", -5}}, false},
      {"same entry twice", {{"k", 3}, {"k", 3}}, false},
      {"capitals fold: AB equals ab", {{"AB", 1}, {"ab", 2}}, true},
      {"capitals fold: ab 2 before AB 1", {{"ab", 2}, {"AB", 1}}, false},
      {"underscore below folded A", {{"a_", 1}, {"aA", 1}}, true},
      {"underscore after folded A", {{"aA", 1}, {"a_", 1}}, false},
      {"shorter key first", {{"ab", 9}, {"abc", 1}}, true},
      {"longer key first", {{"abc", 1}, {"ab", 9}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedImage image(128);
    image.root = image.firstLeaf = image.lastLeaf = image.AddLeaf(c.entries);
    image.height = 1;
    // Kept equal to the real number of entries, so that a clean case doesn't fail on the key
    // count.
    image.keyCount = static_cast<int32_t>(c.entries.size());
    image.Seal();
    const CheckReport r = Check(image);
    if (c.clean) {
      EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
    } else {
      // The text names one entry at slot 1, so a case that is not clean must hold exactly one
      // fall, at its second entry.
      EXPECT_TRUE(HasProblem(r, "page 1: 1 entries not above the entry before them, first at slot 1"))
          << CheckProblemText(r);
    }
  }
}

// Swaps each key together with its length, which turns the order round and leaves equal keys
// equal.
int32_t ReverseCompare(const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) {
  return CheckDefaultCompare(b, lb, a, la);
}

TEST_F(CheckerImageTest, UsesTheGivenCompareFunction) {
  KeyedImage image(128);
  // The keys fall in the default order and rise in the reversed one. By default both "b" after "c"
  // and "a" after "b" are out of place, which gives the 2 entries expected below; each entry is
  // compared with the one just before it, not with the largest so far.
  image.root = image.firstLeaf = image.lastLeaf = image.AddLeaf({{"c", 1}, {"b", 1}, {"a", 1}});
  image.height = 1;
  image.keyCount = 3;
  image.Seal();
  CheckReport r = Check(image, ReverseCompare);
  EXPECT_TRUE(r.problems.empty()) << CheckProblemText(r);
  r = Check(image);
  EXPECT_TRUE(HasProblem(r, "2 entries not above")) << CheckProblemText(r);
}

// One row of the damage table: apply changes a fresh image in place, and expected is a part of one
// line that the report must contain. Other lines may appear beside it, as one damage can break
// several rules.
struct Damage {
  const char* name;
  std::function<void(ThreeLevelImage&)> apply;
  const char* expected;
};

// Slot field offsets inside a page of the three-level image.
int32_t LeafSlot(int32_t i, int32_t field) { return kPageHeaderSize + i * kLeafSlotSize + field; }
// An internal slot also carries a child page number and so has its own size; using LeafSlot on an
// inner page would hit the wrong field from slot 1 on.
int32_t InternalSlot(int32_t i, int32_t field) {
  return kPageHeaderSize + i * kInternalSlotSize + field;
}

// Page numbers of ThreeLevelImage: leaves 1, 2, 4, 5; internal pages 6, 7;
// root 8; free pages 9 -> 3.
TEST_F(CheckerImageTest, EachDamageIsReported) {
  // Fields such as root, keyCount and freeHead are members of the image and reach the file's bytes
  // through Seal, so rows that change them call it. Set16, Set32 and Page write straight into the
  // bytes; on tree and free pages that needs no Seal, because the checksum covers header words
  // only. Two rows with the same damage look for two different lines of its report.
  const Damage damages[] = {
      {"checksum word changed", [](ThreeLevelImage& t) { t.image.bytes[kHdrChecksum] ^= 1; },
       "header checksum"},
      {"header field changed without its checksum",
       [](ThreeLevelImage& t) { t.image.bytes[kHdrHeight] ^= 4; }, "header checksum"},
      {"key count", [](ThreeLevelImage& t) { t.image.keyCount = 11; t.image.Seal(); },
       "key count 11 in the header, 12 entries in the leaves"},
      {"root out of range", [](ThreeLevelImage& t) { t.image.root = 40; t.image.Seal(); },
       "root page 40 is not a page of the file"},
      {"root is an inner page",
       [](ThreeLevelImage& t) { t.image.root = t.internals[0]; t.image.Seal(); },
       "last leaf 5 in the header, the rightmost leaf is 2"},
      {"root is an inner page: the rest is lost",
       [](ThreeLevelImage& t) { t.image.root = t.internals[0]; t.image.Seal(); },
       "pages 7 to 8: neither in the tree nor on the free chain"},
      {"first leaf", [](ThreeLevelImage& t) { t.image.firstLeaf = t.leaves[1]; t.image.Seal(); },
       "first leaf 2 in the header, the leftmost leaf is 1"},
      {"height", [](ThreeLevelImage& t) { t.image.height = 2; t.image.Seal(); },
       "height 2 in the header, the tree has 3 levels"},
      {"empty tree claimed with pages in use",
       [](ThreeLevelImage& t) { t.image.root = 0; t.image.Seal(); },
       "empty tree (root 0), but first leaf 1, last leaf 5, height 3"},
      {"leaf next link skips a leaf",
       [](ThreeLevelImage& t) { t.image.Set32(t.leaves[1], kPgNextPage, t.leaves[3]); },
       "level 2: page 2 has nextPage 5, expected 4"},
      {"leaf prev link cut",
       [](ThreeLevelImage& t) { t.image.Set32(t.leaves[2], kPgPrevPage, 0); },
       "level 2: page 4 has prevPage 0, expected 2"},
      {"inner level prev link cut",
       [](ThreeLevelImage& t) { t.image.Set32(t.internals[1], kPgPrevPage, 0); },
       "level 1: page 7 has prevPage 0, expected 6"},
      {"root with a neighbour",
       [](ThreeLevelImage& t) { t.image.Set32(t.rootPage, kPgNextPage, t.internals[0]); },
       "level 0: page 8 has nextPage 6, expected 0"},
      {"free gap byte", [](ThreeLevelImage& t) { t.image.Page(t.leaves[0])[42] = 0x55; },
       "page 1: free gap not zero at offset 42"},
      {"key offset off by one",
       [](ThreeLevelImage& t) {
         // Moves the offset from 118 to 117 and leaves the length alone, so the key no longer
         // starts where the packing puts it.
         t.image.Set16(t.leaves[1], LeafSlot(0, kSlotKeyOffset),
                       t.image.Get16(t.leaves[1], LeafSlot(0, kSlotKeyOffset)) - 1);
       },
       "page 2: key of slot 0 starts at 117, expected 118: keys not packed in slot order"},
      {"key length past the page",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[3], LeafSlot(2, kSlotKeyLength), 200); },
       "page 5: 1 keys lie outside the key area, first slot 2"},
      {"negative key length",
       [](ThreeLevelImage& t) { t.image.Set16(t.internals[0], InternalSlot(0, kSlotKeyLength), -3); },
       "page 6: 1 keys lie outside the key area, first slot 0"},
      {"key area start inside the slots",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[0], kPgKeyAreaStart, 20); },
       "page 1: key area start 20 lies outside 40..128"},
      {"sharing between unequal keys",
       [](ThreeLevelImage& t) {
         // berry's slot points at the shared copy of apple with another length.
         t.image.Set16(t.leaves[0], LeafSlot(2, kSlotKeyOffset),
                       t.image.Get16(t.leaves[0], LeafSlot(1, kSlotKeyOffset)));
         // The length has to change too. "berry" is as long as "apple", so with the offset alone
         // slot 2 would read a whole "apple", which is permitted sharing; with length 3 it reads
         // "app".
         t.image.Set16(t.leaves[0], LeafSlot(2, kSlotKeyLength), 3);
       },
       "page 1: slots 1 and 2 share key bytes but their keys are not equal"},
      {"empty key",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[1], LeafSlot(1, kSlotKeyLength), 0); },
       "page 2: 1 empty keys, first at slot 1"},
      {"keys stop short of the page end",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[3], LeafSlot(2, kSlotKeyLength), 4); },
       "page 5: keys end at 127, not at the page end 128"},
      {"equal data under one key",
       [](ThreeLevelImage& t) { t.image.Set32(t.leaves[0], LeafSlot(1, kSlotData), 1); },
       "page 1: 1 entries not above the entry before them, first at slot 1"},
      {"order across leaves",
       [](ThreeLevelImage& t) { t.image.Page(t.leaves[1])[t.image.Get16(t.leaves[1], LeafSlot(0, 0))] = 'a'; },
       "page 2: 1 entries not above the entry before them, first at slot 0"},
      {"entry below its separator",
       [](ThreeLevelImage& t) { t.image.Set32(t.internals[0], InternalSlot(0, kSlotData), 5); },
       "page 2: 1 entries below the separator over the page, first at slot 0"},
      {"entries not below the next separator",
       [](ThreeLevelImage& t) {
         // This separator divides page 4 from page 5. Once it begins with 'a' it sorts no higher
         // than any of the three entries of page 4, so all three are counted.
         t.image.Page(t.internals[1])[t.image.Get16(t.internals[1], InternalSlot(0, 0))] = 'a';
       },
       "page 4: 3 entries not below the next separator, first at slot 0"},
      {"separator outside the bounds from above",
       [](ThreeLevelImage& t) {
         // The same change seen from the root: the separator now sorts below the root's separator
         // over page 7, so it is out of bounds for its own page as well.
         t.image.Page(t.internals[1])[t.image.Get16(t.internals[1], InternalSlot(0, 0))] = 'a';
       },
       "page 7: 1 separators outside the bounds of the separators above, first at slot 0"},
      {"free chain cycle",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[1], kPgPrevPage, t.freePages[0]); },
       "free chain: cycle back to page 9"},
      {"free chain into itself",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[0], kPgPrevPage, t.freePages[0]); },
       "free chain: cycle back to page 9"},
      {"free page body not zero",
       [](ThreeLevelImage& t) { t.image.Page(t.freePages[1])[100] = 1; },
       "free page 3: byte 100 not zero"},
      {"free page with slots",
       [](ThreeLevelImage& t) { t.image.Set16(t.freePages[0], kPgSlotCount, 2); },
       "free page 9: slot count 2, expected 0"},
      {"free page not marked free",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[0], kPgLeftmostChild, -1); },
       "free page 9: not marked free (leftmost child -1)"},
      {"free page not marked free: the rest of the chain is lost",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[0], kPgLeftmostChild, -1); },
       "page 3: neither in the tree nor on the free chain"},
      {"free chain head out of range",
       [](ThreeLevelImage& t) { t.image.freeHead = 77; t.image.Seal(); },
       "free chain head 77 is not a page of the file"},
      {"free chain link out of range",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[1], kPgPrevPage, -4); },
       "free page 3: next free page -4 is not a page of the file"},
      {"tree page on the free chain",
       [](ThreeLevelImage& t) { t.image.Set32(t.freePages[1], kPgPrevPage, t.leaves[0]); },
       "page 1: both in the tree and on the free chain"},
      {"tree leads into a free page",
       [](ThreeLevelImage& t) { t.image.Set32(t.internals[1], kPgLeftmostChild, t.freePages[1]); },
       "page 3: free page (leftmost child 0) inside the tree"},
      {"page reached twice",
       [](ThreeLevelImage& t) {
         // Page 4 is already the leftmost child of page 7, so the slot leads to it a second time.
         t.image.Set32(t.internals[1], InternalSlot(0, kSlotChild), t.leaves[2]);
       },
       "page 4: reached twice in the tree"},
      {"loop back to the root",
       [](ThreeLevelImage& t) {
         // The tree now contains a ring, 8 to 7 and back to 8. The checker has to remember the
         // pages it has visited, or its descent would not end.
         t.image.Set32(t.internals[1], InternalSlot(0, kSlotChild), t.rootPage);
       },
       "page 8: reached twice in the tree"},
      {"child 0", [](ThreeLevelImage& t) { t.image.Set32(t.internals[0], InternalSlot(0, kSlotChild), 0); },
       "page 6: child 0 of slot 0 is not a page of the file"},
      {"leftmost child past the file",
       [](ThreeLevelImage& t) { t.image.Set32(t.rootPage, kPgLeftmostChild, 1000); },
       "page 8: leftmost child 1000 is not a page of the file"},
      {"unknown page kind",
       [](ThreeLevelImage& t) { t.image.Set32(t.leaves[3], kPgLeftmostChild, -9); },
       "page 5: unknown page kind (leftmost child -9)"},
      {"inner page without children",
       [](ThreeLevelImage& t) { t.image.Set16(t.internals[1], kPgSlotCount, kNoChildSlotCount); },
       "page 7: internal page without any child (slot count -1)"},
      {"slot count too large",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[0], kPgSlotCount, 400); },
       "page 1: slot count 400 does not fit the page"},
      {"negative leaf slot count",
       [](ThreeLevelImage& t) { t.image.Set16(t.leaves[0], kPgSlotCount, -1); },
       "page 1: slot count -1 does not fit the page"},
      {"leaves on two levels",
       [](ThreeLevelImage& t) { t.image.Set32(t.rootPage, kPgLeftmostChild, t.leaves[0]); },
       "page 4: leaf on level 2, the first leaf is on level 1"},
      {"leaf without entries",
       [](ThreeLevelImage& t) {
         // Makes page 5 a consistent empty leaf: slots and keys are zeroed so that the free gap
         // holds no leftover bytes, and the key area starts at the page end, 128.
         uint8_t* p = t.image.Page(t.leaves[3]);
         std::fill(p + kPageHeaderSize, p + 128, 0);
         t.image.Set16(t.leaves[3], kPgSlotCount, 0);
         t.image.Set16(t.leaves[3], kPgKeyAreaStart, 128);
         // The leaf held 3 of the 12 entries, so 9 remain and the key count agrees with the
         // leaves.
         t.image.keyCount = 9;
         t.image.Seal();
       },
       "page 5: leaf without entries"},
      {"page owned by nobody",
       [](ThreeLevelImage& t) {
         // Adds a page of zeros behind page 9. Seal then brings the header in line with the longer
         // file, so page 10 counts as a page of it and is missed in both the tree and the free
         // chain.
         t.image.bytes.resize(t.image.bytes.size() + 128, 0);
         t.image.Seal();
       },
       "page 10: neither in the tree nor on the free chain"},
      {"file cut short",
       [](ThreeLevelImage& t) { t.image.bytes.resize(t.image.bytes.size() - 128); },
       "file is 1152 bytes, expected 1280 for highest page 9 of 128 bytes"},
      {"file cut short: the last page is gone",
       [](ThreeLevelImage& t) { t.image.bytes.resize(t.image.bytes.size() - 128); },
       "free chain head 9 is not a page of the file"},
      {"file longer than its pages",
       [](ThreeLevelImage& t) { t.image.bytes.push_back(0); },
       "file is 1281 bytes, expected 1280"},
      {"highest page negative",
       [](ThreeLevelImage& t) {
         // The word is written into the header bytes by hand, and only the checksum is redone, so
         // that it agrees with the bad value.
         t.image.Set32(0, kHdrHighestPage, -1);
         t.image.FixChecksum();
       },
       "highest page -1 in the header is negative"},
      {"highest page beyond the file",
       [](ThreeLevelImage& t) {
         // Highest page 2147483647 means 2147483648 pages with the header page, and times 128 that
         // is 274877906944 bytes. The number doesn't fit in 32 bits, so the expected size has to
         // be worked out in a wider type.
         t.image.Set32(0, kHdrHighestPage, 0x7FFFFFFF);
         t.image.FixChecksum();
       },
       "expected 274877906944 for highest page 2147483647"},
      {"page size below the smallest",
       [](ThreeLevelImage& t) {
         // A file can't be divided into pages of 0 bytes, so the size has to be checked against
         // the minimum before it is used.
         t.image.Set16(0, kHdrPageSize, 0);
         t.image.FixChecksum();
       },
       "page size 0 in the header is below the smallest page size 92"},
      {"page size larger than the file",
       [](ThreeLevelImage& t) {
         // The file has 1280 bytes, less than one page of 30000, so no page number in the header
         // can be valid, the root's 8 included.
         t.image.Set16(0, kHdrPageSize, 30000);
         t.image.FixChecksum();
       },
       "root page 8 is not a page of the file"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // A new image for each row, because apply changes it and the damages must not add up.
    ThreeLevelImage t;
    d.apply(t);
    const CheckReport r = CheckBytes(t.image.bytes);
    // Damage is not the same as a file that can't be read: unreadable stays false even when the
    // header makes no sense.
    EXPECT_FALSE(r.unreadable);
    EXPECT_TRUE(HasProblem(r, d.expected)) << "expected: " << d.expected << "\ngot:\n"
                                           << CheckProblemText(r);
  }
}

TEST_F(CheckerImageTest, SeparatorsOutOfOrder) {
  KeyedImage image(128);
  const int32_t a = image.AddLeaf({{"a", 1}});
  const int32_t b = image.AddLeaf({{"b", 1}});
  const int32_t c = image.AddLeaf({{"c", 1}});
  image.LinkLevel({a, b, c});
  // The leaves 1, 2 and 3 are linked in rising order, so the leaf level is sound and the fall from
  // "c" to "b" exists only in the root. The root is added last and becomes page 4.
  const int32_t root = image.AddInternal(a, {{"c", 1, b}, {"b", 1, c}});
  image.root = root;
  image.firstLeaf = a;
  image.lastLeaf = c;
  image.height = 2;
  image.keyCount = 3;
  image.Seal();
  const CheckReport r = Check(image);
  EXPECT_TRUE(HasProblem(r, "page 4: 1 separators not above the separator before them, first at slot 1"))
      << CheckProblemText(r);
}

TEST_F(CheckerImageTest, KeyLongerThanThePageAllows) {
  KeyedImage image(128);
  // One byte more than the 128 - 28 = 100 that the page size allows.
  image.root = image.firstLeaf = image.lastLeaf = image.AddLeaf({{std::string(101, 'k'), 1}});
  image.height = 1;
  image.keyCount = 1;
  image.Seal();
  const CheckReport r = Check(image);
  EXPECT_TRUE(HasProblem(r, "page 1: 1 keys longer than page size - 28, first at slot 0"))
      << CheckProblemText(r);
}

TEST_F(CheckerImageTest, EmptyTreeHeaderWithLeaves) {
  KeyedImage image(92);
  // The root is left at 0, which says the tree is empty, while the first leaf names page 1, a page
  // that is really on the free chain.
  image.firstLeaf = 1;
  image.AddFree();
  image.Seal();
  const CheckReport r = Check(image);
  EXPECT_TRUE(HasProblem(r, "empty tree (root 0), but first leaf 1")) << CheckProblemText(r);
}

TEST_F(CheckerImageTest, UnreadableAndTinyFiles) {
  CheckReport r;
  // Only a file that can't be opened sets unreadable. The empty file below can be read and gets a
  // problem line instead.
  EXPECT_FALSE(CheckKeyedFile(dir_.Path("missing.idx").c_str(), &r));
  EXPECT_TRUE(r.unreadable);

  r = CheckBytes({});
  EXPECT_TRUE(HasProblem(r, "file is 0 bytes, shorter than the 36-byte header"));
  EXPECT_FALSE(r.unreadable);
  // One byte short of the 36-byte header, the longest file that must still be turned down for its
  // length.
  r = CheckBytes(std::vector<uint8_t>(35, 0));
  EXPECT_TRUE(HasProblem(r, "shorter than the 36-byte header"));
}

// Bytes of the clean three-level image whose change the checker must always
// notice: the checksummed header words and the key count, every page header
// and slot field except the entry data of tree pages, the free gaps, and all
// of a free page except the two fields that mean nothing there.
std::vector<bool> MustDetect(ThreeLevelImage& t) {
  KeyedImage& im = t.image;
  const int32_t p = im.PageSize();
  std::vector<bool> must(im.bytes.size(), false);
  // The bytes from kHdrMarker up to kHdrKeyCount are left unmarked: a change there need not be
  // reported.
  for (int32_t b = 0; b < kHdrMarker; ++b) must[b] = true;
  for (int32_t b = kHdrKeyCount; b < kHeaderSize; ++b) must[b] = true;
  for (int32_t n = 1; n <= im.HighestPage(); ++n) {
    const size_t base = static_cast<size_t>(n) * p;
    const int32_t kind = im.Get32(n, kPgLeftmostChild);
    if (kind == kFreeMarker) {
      for (int32_t b = 0; b < p; ++b) {
        // A free page keeps its link to the next free page in kPgPrevPage, so that field stays
        // marked. kPgNextPage and kPgKeyAreaStart are the two fields without a meaning here.
        if (b >= kPgNextPage && b < kPgNextPage + 4) continue;
        if (b >= kPgKeyAreaStart && b < kPgKeyAreaStart + 2) continue;
        must[base + b] = true;
      }
      continue;
    }
    const int32_t slotSize = kind == kLeafMarker ? kLeafSlotSize : kInternalSlotSize;
    const int32_t count = im.Get16(n, kPgSlotCount);
    const int32_t slotEnd = kPageHeaderSize + count * slotSize;
    for (int32_t b = 0; b < kPageHeaderSize; ++b) must[base + b] = true;
    for (int32_t i = 0; i < count; ++i) {
      for (int32_t b = 0; b < slotSize; ++b) {
        // Another data value can still be in order: if the first entry's data goes from 1 to 0,
        // the leaf still rises and nothing is wrong to report.
        if (b >= kSlotData && b < kSlotData + 4) continue;
        must[base + kPageHeaderSize + i * slotSize + b] = true;
      }
    }
    // From the end of the slots to the start of the keys all bytes must be zero; in a leaf with
    // three slots the gap begins at offset 40. Key bytes behind it stay unmarked, since a changed
    // letter can leave the order intact.
    for (int32_t b = slotEnd; b < im.Get16(n, kPgKeyAreaStart); ++b) must[base + b] = true;
  }
  return must;
}

TEST_F(CheckerImageTest, EverySingleByteChangeIsSafeAndStructuralOnesAreFound) {
  ThreeLevelImage t;
  const std::vector<bool> must = MustDetect(t);
  for (size_t at = 0; at < t.image.bytes.size(); ++at) {
    // The masks change the lowest bit, the highest bit (the sign, in the top byte of a number) and
    // all eight bits. None is zero, so the byte always differs from the clean one.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> damaged = t.image.bytes;
      damaged[at] ^= mask;
      const CheckReport r = CheckBytes(damaged);
      // Nothing is expected of an unmarked byte beyond the checker coming back; it may or may not
      // report the change.
      if (must[at]) {
        EXPECT_FALSE(r.problems.empty()) << "byte " << at << " mask " << int{mask}
                                         << " went unnoticed";
      }
    }
  }
}

TEST_F(CheckerImageTest, RandomDamageNeverCrashes) {
  ThreeLevelImage t;
  const uint32_t seed = 20240611u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = t.image.bytes;
    const int flips = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < flips; ++k) {
      // The new value is drawn freely, so it can equal the old one, and a position can be drawn
      // twice. A round may therefore change fewer bytes than flips says.
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    }
    // About one round in eight also cuts the file, to between 0 and 1279 bytes, so page numbers
    // that were valid can point past its end and even the header can be incomplete.
    if (rng() % 8 == 0) damaged.resize(rng() % damaged.size());
    const CheckReport r = CheckBytes(damaged);
    (void)r;
  }
}

}  // namespace
