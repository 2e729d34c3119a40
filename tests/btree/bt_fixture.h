// Test fixture for the tree routines: one keyed file on disk, attached to a
// page cache, with cursors on it, set up without the index file manager, and
// helpers that write tree pages directly so a test can build any tree shape.
#ifndef QMSTORE_TESTS_BTREE_BT_FIXTURE_H
#define QMSTORE_TESTS_BTREE_BT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "btree/bt_alloc.h"
#include "btree/bt_delete_internal.h"
#include "btree/bt_insert_steps.h"
#include "btree/bt_page.h"
#include "btree/bt_page_access.h"
#include "btree/bt_search.h"
#include "btree/btree.h"
#include "test_support/temp_dir.h"

// One leaf entry as tests write it: key bytes and data.
using BtKv = std::pair<std::string, int32_t>;

// Bytes a leaf holding these entries (in order) uses; byte-identical
// neighbours share one copy of the key.
int32_t LeafBytes(const std::vector<BtKv>& entries);

// One separator of an internal page: key bytes, data, child page.
using BtSep = std::tuple<std::string, int32_t, int32_t>;

// A keyed file with a cache and cursors. Open() makes the fixture's own cache,
// writes a file whose header page is
// a full zero-padded page (page size, marker, checksum; root 0, highest 0,
// height 0), builds its BtFile in memory, attaches it with CacheAttach and
// links the first cursor into the file's cursors. Call Open() at the start of each
// test (ASSERT_NO_FATAL_FAILURE(Open(...)) where a failed set-up must stop it).
class BtFixture : public ::testing::Test {
 protected:
  // filePageSize: the file's page size; cachePageSize: the cache's; frames: cache frames.
  void Open(int32_t filePageSize = 512, int32_t cachePageSize = 512, int32_t frames = 64);
  // Frees the cursors (and their key buffers, with std::free), detaches the
  // file, frees the cache and resets the engine globals and the file ops table.
  void TearDown() override;
  // One more cursor on the same file (default compare when none is given).
  BtCursor* NewCursor(CompareFn compare = nullptr);

  // Raw page access through the cache (no checks); GetPage fails the test
  // when the page cannot be had. Every GetPage needs one PutPage.
  uint8_t* GetPage(int32_t n);
  void PutPage(uint8_t* page, bool changed);

  // Hand-built trees: pages come from BtAllocPage and are written directly
  // (keys packed at the page end in slot order; byte-identical neighbouring
  // keys share one copy). Return the page number, 0 when it does not fit.
  int32_t MakeLeaf(const std::vector<BtKv>& entries, int32_t prev, int32_t next);
  int32_t MakeInternal(int32_t leftmost, const std::vector<BtSep>& seps, int32_t prev,
                       int32_t next);
  // Rewrite an already allocated page with the given contents.
  void WriteLeaf(int32_t n, const std::vector<BtKv>& entries, int32_t prev, int32_t next);
  void WriteInternal(int32_t n, int32_t leftmost, const std::vector<BtSep>& seps, int32_t prev,
                     int32_t next);
  // Header fields describing the tree (in memory, as the tree routines see them).
  void SetTree(int32_t root, int32_t height, int32_t firstLeaf, int32_t lastLeaf,
               int32_t keyCount);
  // Builds a whole tree bottom-up: one leaf per group (in order, chained both
  // ways), internal levels of at most `fanout` children whose separators are
  // the first entries under each child, and sets the header. Returns the root.
  // Pages are numbered in the order leaves, then each level upwards.
  int32_t BuildTree(const std::vector<std::vector<BtKv>>& leaves, int32_t fanout);
  // Page numbers of the leaves BuildTree made, in chain order.
  std::vector<int32_t> leafPages;

  // Forward walk of all leaf entries (key, data) along the leaf chain from the
  // header's first leaf, checking each leaf's layout and back links and that
  // the walk ends at the header's last leaf. Bounded by the highest page.
  std::vector<BtKv> LeafEntries();
  // The same walk backwards from the last leaf (result in ascending order).
  std::vector<BtKv> LeafEntriesBackward();
  // Entries of one page (leaf: key, data; internal: key, data of separators).
  std::vector<BtKv> PageEntries(int32_t n);
  // Checks the layout of a page the tree routines left behind: slot count
  // within the page, key bytes contiguous from keyAreaStart to the page end in
  // slot order, sharing only between neighbours with the same bytes, and the
  // free gap zero. Adds test failures naming `what`; returns true when sound.
  bool ExpectPageLayout(const uint8_t* page, const std::string& what = "page");
  // Checks the page's layout by number.
  bool ExpectPageLayoutAt(int32_t n);

  // Entry descriptor over a key the caller keeps alive (a named string or a
  // string literal; a temporary string would leave the descriptor dangling).
  static IndexEntry Entry(const std::string& key, int32_t data, int16_t allowDuplicates = 1,
                          int32_t child = 0);
  static IndexEntry Entry(const char* key, int32_t data, int16_t allowDuplicates = 1,
                          int32_t child = 0);
  static IndexEntry Entry(std::string&& key, int32_t data, int16_t allowDuplicates = 1,
                          int32_t child = 0) = delete;
  // The position's key copy as a string (empty when it has none).
  static std::string PosKey(const IndexPosition& p);
  // Header fields of the in-memory header.
  int32_t Hdr32(int32_t offset) const { return HdrGet32(file, offset); }
  int32_t Hdr16(int32_t offset) const { return HdrGet16(file, offset); }
  int32_t PageSize() const { return HdrGet16(file, kHdrPageSize); }
  // Frames of the cache pinned now (any file). Every page got must have been
  // given back when a routine returns, so tests expect 0 between calls;
  // TearDown checks it unless checkPinsAtTearDown is cleared.
  int32_t PinnedFrames() const;
  bool checkPinsAtTearDown = true;
  // Pretends another change was committed: positions become stale.
  void BumpChangeCount() { ++file->seenChangeCount; }
  // The file's bytes on disk (after writing back the cache when asked).
  std::vector<uint8_t> FileBytes(bool writeBackFirst = true);

  BtCursor* cur = nullptr;  // the first cursor
  PageCache* cache = nullptr;
  int32_t cacheFrames = 0;
  BtFile* file = nullptr;
  TempDir dir;
  std::string path;

 private:
  std::vector<BtCursor*> cursors_;
};

#endif  // QMSTORE_TESTS_BTREE_BT_FIXTURE_H
