// Fixture for the insertion tests: inserts as the index file manager does
// (first entry into an empty tree, later ones through the descent) and checks
// a whole tree after the fact: every page's layout, levels of equal depth
// chained both ways in key order, separators equal to the first entry under
// their child, the leaf chain both ways against the expected entries, and
// the header's root, height, first and last leaf and page count.
#ifndef QMSTORE_TESTS_BTREE_BT_INSERT_FIXTURE_H
#define QMSTORE_TESTS_BTREE_BT_INSERT_FIXTURE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bt_fixture.h"

// Model order of entries: the default key comparison, then data.
struct BtEntryLess {
  bool operator()(const BtKv& a, const BtKv& b) const;
};
using BtModel = std::set<BtKv, BtEntryLess>;

class BtInsertFixture : public BtFixture {
 protected:
  // Inserts (key, data): BtInsertFirst into an empty tree, else BtInsert.
  int32_t Insert(const std::string& key, int32_t data, int16_t allowDuplicates = 0);
  // Inserts every entry, failing the test at the first refusal.
  void InsertAll(const std::vector<BtKv>& entries, int16_t allowDuplicates = 1);

  // The full check described above; `expected` in ascending entry order.
  // Also expects no page to be left pinned. Returns true when all held.
  bool ExpectTree(const std::vector<BtKv>& expected);
  bool ExpectModel(const BtModel& model) {
    return ExpectTree(std::vector<BtKv>(model.begin(), model.end()));
  }
  // Pages of each level (0 = root) in key order, as the last ExpectTree found them.
  std::vector<std::vector<int32_t>> levels;

  int32_t PinnedFrames() const;
  int32_t Root() const { return Hdr32(kHdrRoot); }
  int32_t Height() const { return Hdr16(kHdrHeight); }
  int32_t Highest() const { return Hdr32(kHdrHighestPage); }
  // Bytes page n uses (header, slots, keys).
  int32_t UsedBytes(int32_t n);
  // Entries ("<prefix><number padded to width>", data = number) for numbers
  // from..to-1.
  static std::vector<BtKv> Run(const std::string& prefix, int32_t from, int32_t to,
                               int32_t width = 4);

 private:
  bool Visit(int32_t n, int32_t depth, std::set<int32_t>* seen, BtKv* first,
             std::vector<BtKv>* entries);
};

#endif  // QMSTORE_TESTS_BTREE_BT_INSERT_FIXTURE_H
