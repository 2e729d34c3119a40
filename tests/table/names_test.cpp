// The name lists of the table class: the case-folding comparison, the
// quicksort of a name list and the search for the first of equal names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "table/db_names.h"

namespace {

// Checks the comparison, the sort and the first-match search that work on lists of names. The
// comparison fixes the order for the other two: the sort arranges a list by it, and the search,
// given a list sorted that way, must return the lowest index among equal names, or -1. Lists are
// arrays of char pointers into std::string objects, so the strings have to stay in place while a
// list is used. Only the sign of a comparison result counts, and the random generators have fixed
// seeds.
int Sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

struct CompareCase {
  const char* a;
  const char* b;
  int sign;
};

TEST(NameCompareTest, FoldsOnlyAsciiLettersToLowerCaseAndComparesUnsigned) {
  // The bytes must be compared unsigned: 0xE9 is 233 and sorts after z (122), while as a signed
  // char it would be -23 and sort before it.
  const CompareCase cases[] = {
      {"", "", 0},
      {"Path", "path", 0},
      {"PATH", "pAtH", 0},
      {"a", "B", -1},      // folded: a < b
      {"B", "a", 1},
      {"ab", "abc", -1},   // a prefix sorts first
      {"abc", "AB", 1},
      {"_", "a", -1},      // 0x5F below 'a': letters fold down, not up
      {"[", "A", -1},      // 0x5B below folded 'a' (0x61)
      {"\xC9", "\xE9", -1},  // only A-Z fold; bytes above 0x7F compare unsigned
      {"\xE9", "z", 1},
      {"Physical Index", "INDX_Path,U", 1},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(Sign(DbCompareNames(c.a, c.b)), c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the arguments must flip the sign, which a sort relies on; equal names stay at 0.
    EXPECT_EQ(Sign(DbCompareNames(c.b, c.a)), -c.sign) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

// Sorts copies of the strings through a pointer list and checks that the
// result is ordered and holds exactly the same pointers.
void ExpectSorts(std::vector<std::string> names) {
  std::vector<char*> list;
  for (std::string& s : names) list.push_back(&s[0]);
  std::vector<char*> before = list;
  list.push_back(nullptr);  // a list end the sort must not touch
  DbSortNames(list.data(), static_cast<int32_t>(names.size()));
  EXPECT_EQ(list.back(), nullptr);
  list.pop_back();
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_LE(DbCompareNames(list[i - 1], list[i]), 0) << "at " << i << ": " << list[i - 1]
                                                        << " before " << list[i];
  }
  // Addresses are compared here, not texts: in a list of four equal names, a text check would miss
  // one pointer lost and another doubled.
  std::sort(before.begin(), before.end());
  std::vector<char*> after = list;
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after) << "not a permutation of the input";
}

TEST(NameSortTest, OrdersListsOfEveryShape) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"only"},
      {"b", "a"},
      {"a", "b"},
      {"c", "b", "a"},
      {"a", "a", "a", "a"},
      {"x", "X", "x", "X", "x"},
      {"B", "a", "C", "b", "A", "c"},
      {"Physical Index", "INDX_Path,U"},
      {"Zed", "Physical Index", "AAA", "mid", "physical index2"},
      {"d", "d", "a", "d", "b", "d", "c", "d"},
      {"", "a", "", "A", ""},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(::testing::PrintToString(names));
    ExpectSorts(names);
  }
}

TEST(NameSortTest, OrdersLargeListsSortedReversedAndFullOfDuplicates) {
  std::mt19937 random(20261224);
  std::vector<std::string> ascending;
  // Adding 100000 gives each number six digits, so text order equals numeric order and the list is
  // sorted from the start.
  for (int i = 0; i < 5000; ++i) ascending.push_back("name" + std::to_string(100000 + i));
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::string> few;
  for (int i = 0; i < 5000; ++i) {
    const char letters[] = "aAbBc";
    // Five letters fold to three names, so nearly all of the 5000 entries are duplicates, a load
    // that can drive a careless quicksort partition into quadratic time or deep recursion.
    few.push_back(std::string(1, letters[random() % 5]));
  }
  std::vector<std::string> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const auto* names : {&ascending, &descending, &few, &shuffled}) ExpectSorts(*names);
}

struct FindCase {
  std::vector<std::string> list;  // sorted
  int32_t n;                      // entries searched (-1: all)
  const char* name;
  int32_t expected;
};

TEST(NameFindTest, GivesTheFirstOfEqualNamesOrMinusOne) {
  const std::vector<FindCase> cases = {
      {{}, -1, "a", -1},
      {{"a"}, -1, "A", 0},
      {{"a"}, -1, "b", -1},
      {{"b"}, -1, "a", -1},
      {{"a", "b", "B", "b", "c"}, -1, "b", 1},
      {{"x", "X", "x"}, -1, "X", 0},
      {{"a", "b", "c", "c"}, -1, "C", 2},
      {{"a", "b", "c", "d", "e"}, -1, "e", 4},
      {{"a", "b", "c", "d", "e"}, -1, "a", 0},
      {{"a", "c", "e"}, -1, "b", -1},
      {{"a", "c", "e"}, -1, "f", -1},
      {{"a", "c", "e"}, -1, "", -1},
      {{"a", "c", "e"}, 2, "e", -1},  // only the first n entries count
      {{"INDX_Path,U", "Physical Index"}, -1, "physical index", 1},
      {{"Path", "Path", "Path", "Path", "Path", "Path", "Remark"}, -1, "path", 0},
  };
  for (const FindCase& c : cases) {
    std::vector<std::string> names = c.list;
    std::vector<char*> list;
    for (std::string& s : names) list.push_back(&s[0]);
    list.push_back(nullptr);
    const int32_t n = c.n < 0 ? static_cast<int32_t>(names.size()) : c.n;
    // In a, b, B, b, c a search for b must give 1: a binary search that meets the middle entry,
    // index 2, still has to look further left. With n of 2, the e in a, c, e is out of reach and
    // the result is -1.
    EXPECT_EQ(DbFindFirstName(c.name, list.data(), n), c.expected)
        << '"' << c.name << "\" in " << ::testing::PrintToString(c.list);
  }
  EXPECT_EQ(DbFindFirstName("a", nullptr, 0), -1);
}

TEST(NameFindTest, AgreesWithALinearSearchOnSortedLists) {
  std::mt19937 random(4242);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names;
    const int count = static_cast<int>(random() % 40);
    // Ten letters fold to five names, so the longer lists, of up to 39 entries, are full of
    // repeats; a count of 0 tests the empty list.
    for (int i = 0; i < count; ++i) names.push_back(std::string(1, "abcdeABCDE"[random() % 10]));
    std::vector<char*> list;
    for (std::string& s : names) list.push_back(&s[0]);
    DbSortNames(list.data(), count);
    // f sorts after all the names and 0 before them, so both must give -1 whatever the list holds.
    for (const char* probe : {"a", "B", "c", "D", "e", "f", "0"}) {
      int32_t expected = -1;
      for (int i = 0; i < count; ++i) {
        if (DbCompareNames(probe, list[i]) == 0) {
          expected = i;
          break;
        }
      }
      ASSERT_EQ(DbFindFirstName(probe, list.data(), count), expected)
          << "probe " << probe << " in round " << round;
    }
  }
}

}  // namespace
