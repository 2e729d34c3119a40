// State of one check run, shared by the checker's steps.
#ifndef QMSTORE_TOOLS_CHECKER_CHECK_CONTEXT_H
#define QMSTORE_TOOLS_CHECKER_CHECK_CONTEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "checker/checker.h"

// Who a page belongs to, as found by the walks.
constexpr uint8_t kOwnerNone = 0;
constexpr uint8_t kOwnerTree = 1;
constexpr uint8_t kOwnerFree = 2;

// A copy of one entry (or separator): the bounds and the order check keep these.
struct CheckEntry {
  std::string key;
  int32_t data = 0;
};

struct CheckContext {
  FileHandle handle = kInvalidFileHandle;
  CheckCompareFn compare = nullptr;
  CheckReport* report = nullptr;

  // Header fields as read from the file.
  uint8_t header[kHeaderSize] = {};
  int32_t pageSize = 0;
  int32_t root = 0;
  int32_t highest = 0;
  int32_t firstLeaf = 0;
  int32_t lastLeaf = 0;
  int32_t freeHead = 0;
  int32_t height = 0;
  int32_t keyCount = 0;

  uint32_t fileSize = 0;
  // Highest page number that is both claimed by the header and present in the
  // file; every link is judged against it and no page above it is read.
  int32_t lastPage = 0;

  // Per page number 0..lastPage.
  std::vector<uint8_t> owner;
  std::vector<int32_t> prevOf;
  std::vector<int32_t> nextOf;

  // Tree pages by level (0 = root), each level in key order as the walk met it.
  std::vector<std::vector<int32_t>> levels;
  // Depth of the first leaf met, and whether leaves at another depth were met.
  int32_t leafDepth = -1;
  bool leafDepthsDiffer = false;
  // The last entry met in the leaves, for the order check across leaves.
  bool haveLastEntry = false;
  CheckEntry lastEntry;
  int32_t entries = 0;

  // Records one problem line (formatted into a bounded buffer).
  void Problem(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  // Reads page `n` (1..lastPage) into `buffer` (pageSize bytes). False when the
  // read failed; the caller reports it.
  bool ReadPage(int32_t n, uint8_t* buffer) const;

  // True when `n` names a page of the file the checker may read.
  bool InRange(int32_t n) const { return n >= 1 && n <= lastPage; }

  // Entry order: the compare function on the keys, then data as signed 32-bit.
  int32_t CompareKeys(const uint8_t* a, int32_t lengthA, const uint8_t* b, int32_t lengthB) const;
  int32_t CompareEntries(const CheckEntry& a, const CheckEntry& b) const;
};

// The steps of a check, in the order the driver runs them.
// Reads and judges the header; false when the rest cannot be walked.
bool CheckHeader(CheckContext* ctx);
// Walks the tree from the root: page layout, order, bounds, levels, counts.
void CheckTree(CheckContext* ctx);
// Walks the free chain, then reports pages that belong to nobody.
void CheckFreeChain(CheckContext* ctx);
void CheckPageAccounting(CheckContext* ctx);

// Page layout of one tree page (slots, key area, sharing, free gap). Returns the
// number of slots that may be read (0 when the slot count itself is broken) and
// fills keyOk[i] with whether slot i's key lies inside the page.
int32_t CheckPageLayout(CheckContext* ctx, int32_t pageNumber, const uint8_t* page, bool leaf,
                        std::vector<bool>* keyOk);

#endif  // QMSTORE_TOOLS_CHECKER_CHECK_CONTEXT_H
