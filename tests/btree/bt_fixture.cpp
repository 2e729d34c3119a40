// The tree test fixture: a keyed file made by hand (header page written with
// stdio, then attached to a fresh cache) and page writers for hand-built trees.
#include "bt_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds the header block in place. The checksum is taken last, over the words already stored. XOR
// leaves the sum unchanged for a zero word, so the cleared fields add nothing to it. A field set
// after the loop could make the stored checksum stale.
void FillNewHeader(uint8_t* h, int32_t pageSize) {
  std::memset(h, 0, kHeaderSize);
  StoreLe16(h + kHdrPageSize, pageSize);
  StoreLe16(h + kHdrMarker, kHeaderMarkerValue);
  int32_t sum = 0;
  // The cast to 16 bits keeps a word with its top bit set from spreading sign bits through the
  // sum.
  for (int32_t w = 0; w < kChecksumWords; ++w) sum ^= static_cast<uint16_t>(LoadLe16(h + 2 * w));
  StoreLe16(h + kHdrChecksum, sum);
}

}  // namespace

void BtFixture::Open(int32_t filePageSize, int32_t cachePageSize, int32_t frames) {
  path = dir.Path("tree.idx");
  ASSERT_GE(filePageSize, kHeaderSize);
  uint8_t header[kHeaderSize];
  FillNewHeader(header, filePageSize);
  // The rest of the header page is zero.
  const std::vector<uint8_t> padding(static_cast<size_t>(filePageSize - kHeaderSize), 0);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(header, 1, sizeof header, f), sizeof header);
  ASSERT_EQ(std::fwrite(padding.data(), 1, padding.size(), f), padding.size());
  ASSERT_EQ(std::fclose(f), 0);

  cache = CacheCreate(cachePageSize, frames);
  ASSERT_NE(cache, nullptr) << "cacheError " << cacheError;
  cacheFrames = frames;

  file = static_cast<BtFile*>(std::calloc(1, sizeof(BtFile)));
  ASSERT_NE(file, nullptr);
  std::memcpy(file->header, header, kHeaderSize);
  file->cacheFile = CacheAttach(path.c_str(), cache, 0, 0);
  ASSERT_NE(file->cacheFile, nullptr) << "cacheError " << cacheError;
  cur = NewCursor();
}

// Gives 0 when no cache exists, so it can be called after an Open that failed early.
int32_t BtFixture::PinnedFrames() const {
  int32_t pinned = 0;
  if (cache == nullptr) return 0;
  int32_t frames = 0;
  // The walk stops at the end of the list or after cacheFrames steps, so a list that loops back on
  // itself cannot hang a test.
  for (const CachePage* f = cache->firstFrame; f != nullptr && frames < cacheFrames;
       f = f->next, ++frames) {
    if (f->pinCount > 0) ++pinned;
  }
  return pinned;
}

void BtFixture::TearDown() {
  if (checkPinsAtTearDown && !HasFatalFailure()) {
    EXPECT_EQ(PinnedFrames(), 0) << "a page was got and never given back";
  }
  // Faults a test injected must not spoil the clean-up.
  FileOpsInstallDefaults();
  for (BtCursor* c : cursors_) {
    ListRemove(&file->cursors, c);
    std::free(c->position.key);
    std::free(c->second.key);
    std::free(c);
  }
  cursors_.clear();
  cur = nullptr;
  if (file != nullptr) {
    if (file->cacheFile != nullptr) CacheDetach(file->cacheFile);
    std::free(file);
    file = nullptr;
  }
  if (cache != nullptr) CacheFree(cache);
  cache = nullptr;
  cacheFrames = 0;
  idxErrorClass = 0;
  idxErrorCode = 0;
}

BtCursor* BtFixture::NewCursor(CompareFn compare) {
  BtCursor* c = static_cast<BtCursor*>(std::calloc(1, sizeof(BtCursor)));
  if (c == nullptr) {
    ADD_FAILURE() << "no memory for a cursor";
    return nullptr;
  }
  c->file = file;
  c->compare = compare != nullptr ? compare : BtDefaultCompare;
  c->position.page = -1;
  c->position.state = kBeforeFirst;
  c->position.slot = -1;
  c->second.page = -1;
  c->second.state = kNeverPositioned;
  c->second.slot = -1;
  ListPush(&file->cursors, c);
  cursors_.push_back(c);
  return c;
}

// The failure recorded here is not fatal and the test runs on, so callers must check for null
// before touching the page.
uint8_t* BtFixture::GetPage(int32_t n) {
  uint8_t* page = CacheGetPage(file->cacheFile, n);
  if (page == nullptr) ADD_FAILURE() << "cannot get page " << n << ", cacheError " << cacheError;
  return page;
}

// Pass changed as true after any write to the page, since that picks the release call that tells
// the cache about it. Null is ignored, so the result of a failed GetPage may be passed on.
void BtFixture::PutPage(uint8_t* page, bool changed) {
  if (page == nullptr) return;
  if (changed) {
    EXPECT_EQ(CacheReleaseChanged(file->cacheFile, page, 0), 1);
  } else {
    EXPECT_EQ(CacheReleasePage(file->cacheFile, page), 1);
  }
}

namespace {

// Writes a whole tree page: header fields, then slots with keys packed at
// the page end; byte-identical neighbouring keys share one copy.
bool WriteTreePage(uint8_t* page, int32_t pageSize, int32_t leftmost, int32_t prev, int32_t next,
                   const std::vector<BtSep>& slots) {
  // The leftmost child field doubles as the page kind: kLeafMarker there means a leaf, any other
  // value an internal page with wider slots that hold a child.
  const bool leaf = leftmost == kLeafMarker;
  const int32_t slotSize = leaf ? kLeafSlotSize : kInternalSlotSize;
  // Sizes the key area by the same sharing rule as the write loop below; the two must stay in
  // step. Keys "a", "a", "bc" need 1 + 2 = 3 bytes, as the second "a" adds none.
  int32_t keyBytes = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i == 0 || std::get<0>(slots[i]) != std::get<0>(slots[i - 1])) {
      keyBytes += static_cast<int32_t>(std::get<0>(slots[i]).size());
    }
  }
  const int32_t count = static_cast<int32_t>(slots.size());
  // Tested before the first write, so a page that is too small keeps its old contents.
  if (kPageHeaderSize + count * slotSize + keyBytes > pageSize) {
    ADD_FAILURE() << count << " slots with " << keyBytes << " key bytes do not fit a page of "
                  << pageSize;
    return false;
  }
  // Clearing the whole page also zeroes the gap between slots and keys, which ExpectPageLayout
  // insists on.
  std::memset(page, 0, static_cast<size_t>(pageSize));
  PgSetLeftmostChild(page, leftmost);
  PgSetPrevPage(page, prev);
  PgSetNextPage(page, next);
  PgSetSlotCount(page, count);
  PgSetKeyAreaStart(page, pageSize - keyBytes);
  // Keys are laid upwards from here and end exactly at the page end. With 512-byte pages and keys
  // "a", "a", "bc" the area starts at 509, and the slots get offsets 509, 509 and 510.
  int32_t at = pageSize - keyBytes;
  for (int32_t i = 0; i < count; ++i) {
    const std::string& key = std::get<0>(slots[i]);
    const int32_t length = static_cast<int32_t>(key.size());
    if (i > 0 && key == std::get<0>(slots[i - 1])) {
      // Copying the neighbour's offset carries through a run, so any number of equal keys in a row
      // point at one copy.
      SlotSetKeyOffset(page, i, SlotKeyOffset(page, i - 1));
    } else {
      SlotSetKeyOffset(page, i, at);
      std::memcpy(page + at, key.data(), key.size());
      at += length;
    }
    SlotSetKeyLength(page, i, length);
    SlotSetData(page, i, std::get<1>(slots[i]));
    if (!leaf) SlotSetChild(page, i, std::get<2>(slots[i]));
  }
  return true;
}

// The child of 0 is only filler: WriteTreePage skips the child field on leaves.
std::vector<BtSep> AsSlots(const std::vector<BtKv>& entries) {
  std::vector<BtSep> slots;
  for (const BtKv& kv : entries) slots.emplace_back(kv.first, kv.second, 0);
  return slots;
}

}  // namespace

// If the entries do not fit, the failure is recorded inside WriteTreePage and the page is still
// given back, so no pin is left behind.
void BtFixture::WriteLeaf(int32_t n, const std::vector<BtKv>& entries, int32_t prev,
                          int32_t next) {
  uint8_t* page = GetPage(n);
  if (page == nullptr) return;
  WriteTreePage(page, PageSize(), kLeafMarker, prev, next, AsSlots(entries));
  PutPage(page, true);
}

void BtFixture::WriteInternal(int32_t n, int32_t leftmost, const std::vector<BtSep>& seps,
                              int32_t prev, int32_t next) {
  uint8_t* page = GetPage(n);
  if (page == nullptr) return;
  WriteTreePage(page, PageSize(), leftmost, prev, next, seps);
  PutPage(page, true);
}

// BtAllocPage hands over the page already held, so it needs a PutPage but no GetPage. When the
// entries do not fit, 0 is returned but the page stays allocated, which still counts towards the
// highest page.
int32_t BtFixture::MakeLeaf(const std::vector<BtKv>& entries, int32_t prev, int32_t next) {
  int32_t n = 0;
  uint8_t* page = BtAllocPage(cur, &n);
  if (page == nullptr) {
    ADD_FAILURE() << "BtAllocPage failed, code " << idxErrorCode;
    return 0;
  }
  const bool ok = WriteTreePage(page, PageSize(), kLeafMarker, prev, next, AsSlots(entries));
  PutPage(page, true);
  return ok ? n : 0;
}

int32_t BtFixture::MakeInternal(int32_t leftmost, const std::vector<BtSep>& seps, int32_t prev,
                                int32_t next) {
  int32_t n = 0;
  uint8_t* page = BtAllocPage(cur, &n);
  if (page == nullptr) {
    ADD_FAILURE() << "BtAllocPage failed, code " << idxErrorCode;
    return 0;
  }
  const bool ok = WriteTreePage(page, PageSize(), leftmost, prev, next, seps);
  PutPage(page, true);
  return ok ? n : 0;
}

// Stores the numbers as given, without comparing them to the pages. All zeros describe the empty
// tree.
void BtFixture::SetTree(int32_t root, int32_t height, int32_t firstLeaf, int32_t lastLeaf,
                        int32_t keyCount) {
  HdrSet32(file, kHdrRoot, root);
  HdrSet16(file, kHdrHeight, height);
  HdrSet32(file, kHdrFirstLeaf, firstLeaf);
  HdrSet32(file, kHdrLastLeaf, lastLeaf);
  HdrSet32(file, kHdrKeyCount, keyCount);
}

// Works level by level until one page is left. Five leaves with a fanout of 2 give levels of 5, 3,
// 2 and 1 pages, so the height is 4. A single leaf skips the loop and is itself the root at height
// 1.
int32_t BtFixture::BuildTree(const std::vector<std::vector<BtKv>>& leaves, int32_t fanout) {
  leafPages.clear();
  if (leaves.empty()) {
    SetTree(0, 0, 0, 0, 0);
    return 0;
  }
  // With a fanout of 1 a level would never shrink and the loop below would not end; 0 would divide
  // by zero.
  if (fanout < 2) fanout = 2;
  // Allocate every page of a level first so the level's links are known.
  auto allocate = [this](size_t count) {
    std::vector<int32_t> pages;
    for (size_t i = 0; i < count; ++i) {
      int32_t n = 0;
      uint8_t* page = BtAllocPage(cur, &n);
      if (page == nullptr) {
        ADD_FAILURE() << "BtAllocPage failed, code " << idxErrorCode;
        // A short list is the failure signal: callers compare its size with the count they asked
        // for.
        return pages;
      }
      PutPage(page, true);
      pages.push_back(n);
    }
    return pages;
  };
  struct Node {
    int32_t page;
    BtKv first;  // first entry under the page
  };
  std::vector<int32_t> pages = allocate(leaves.size());
  if (pages.size() != leaves.size()) return 0;
  std::vector<Node> level;
  int32_t keyCount = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    WriteLeaf(pages[i], leaves[i], i == 0 ? 0 : pages[i - 1],
              i + 1 == leaves.size() ? 0 : pages[i + 1]);
    keyCount += static_cast<int32_t>(leaves[i].size());
    // An empty leaf is represented by an empty key with data 0, which becomes its separator one
    // level up unless it is a leftmost child.
    level.push_back({pages[i], leaves[i].empty() ? BtKv() : leaves[i].front()});
  }
  leafPages = pages;
  int32_t height = 1;
  while (level.size() > 1) {
    // Division rounded up, so a remainder gets a page of its own: 5 children at a fanout of 2 give
    // (5 + 1) / 2 = 3 groups.
    const size_t groups = (level.size() + fanout - 1) / fanout;
    std::vector<int32_t> upper = allocate(groups);
    if (upper.size() != groups) return 0;
    std::vector<Node> next;
    for (size_t g = 0; g < groups; ++g) {
      const size_t from = g * fanout;
      const size_t to = std::min(level.size(), from + fanout);
      std::vector<BtSep> seps;
      // Starts at the second child because the first goes into the leftmost field without a
      // separator. A last group of one child therefore gives an internal page with no slots.
      for (size_t k = from + 1; k < to; ++k) {
        seps.emplace_back(level[k].first.first, level[k].first.second, level[k].page);
      }
      WriteInternal(upper[g], level[from].page, seps, g == 0 ? 0 : upper[g - 1],
                    g + 1 == groups ? 0 : upper[g + 1]);
      // The first entry under the leftmost child is handed upwards, where it may serve as the
      // separator for this whole page.
      next.push_back({upper[g], level[from].first});
    }
    level = next;
    ++height;
  }
  SetTree(level[0].page, height, pages.front(), pages.back(), keyCount);
  return level[0].page;
}

bool BtFixture::ExpectPageLayout(const uint8_t* page, const std::string& what) {
  const int32_t pageSize = PageSize();
  const int32_t count = PgSlotCount(page);
  // An internal page may carry the negative kNoChildSlotCount; it is treated as having no slots.
  const int32_t slots = count < 0 ? 0 : count;
  const int32_t slotSize = PgSlotSize(page);
  const int32_t slotEnd = kPageHeaderSize + slots * slotSize;
  const int32_t keyStart = PgKeyAreaStart(page);
  // These bounds come first because the loops below read slots and gap bytes by them. A failure
  // here returns before any slot is read.
  if (count < (PgIsLeaf(page) ? 0 : kNoChildSlotCount) || slotEnd > pageSize ||
      keyStart < slotEnd || keyStart > pageSize) {
    ADD_FAILURE() << what << ": slot count " << count << ", keyAreaStart " << keyStart;
    return false;
  }
  bool sound = true;
  // Holds where the next unshared key must begin. With keys "a", "a", "bc" at 509, 509 and 510 it
  // goes from 509 to 510, stays for the shared slot, then reaches 512, the page end.
  int32_t expected = keyStart;
  for (int32_t i = 0; i < slots; ++i) {
    const int32_t offset = SlotKeyOffset(page, i);
    const int32_t length = SlotKeyLength(page, i);
    const bool shared = i > 0 && offset == SlotKeyOffset(page, i - 1);
    if (shared) {
      if (length != SlotKeyLength(page, i - 1)) {
        ADD_FAILURE() << what << ": slot " << i << " shares a key of another length";
        sound = false;
      }
      continue;
    }
    if (offset != expected || length < 0 || offset + length > pageSize) {
      ADD_FAILURE() << what << ": slot " << i << " key at " << offset << " length " << length
                    << ", expected at " << expected;
      // Once a key is out of place, the expected offsets of later slots mean nothing, so checking
      // stops.
      return false;
    }
    // Neighbours with the same bytes that do not share waste room but are
    // allowed; equal neighbours sharing is what put makes.
    expected = offset + length;
  }
  // Also covers a page without slots, whose key area must start right at the page end.
  if (expected != pageSize) {
    ADD_FAILURE() << what << ": keys end at " << expected << ", page size " << pageSize;
    sound = false;
  }
  for (int32_t b = slotEnd; b < keyStart; ++b) {
    if (page[b] != 0) {
      ADD_FAILURE() << what << ": free gap byte " << b << " is " << int(page[b]);
      return false;
    }
  }
  return sound;
}

bool BtFixture::ExpectPageLayoutAt(int32_t n) {
  uint8_t* page = GetPage(n);
  if (page == nullptr) return false;
  const bool sound = ExpectPageLayout(page, "page " + std::to_string(n));
  PutPage(page, false);
  return sound;
}

// Copies the keys into strings while the page is held, so the result stays valid after release.
// For an internal page the leftmost child does not appear, as it has no separator.
std::vector<BtKv> BtFixture::PageEntries(int32_t n) {
  std::vector<BtKv> out;
  uint8_t* page = GetPage(n);
  if (page == nullptr) return out;
  const int32_t count = PgSlotCount(page);
  for (int32_t i = 0; i < count; ++i) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(SlotKey(page, i)),
                                 static_cast<size_t>(SlotKeyLength(page, i))),
                     SlotData(page, i));
  }
  PutPage(page, false);
  return out;
}

std::vector<BtKv> BtFixture::LeafEntries() {
  std::vector<BtKv> out;
  const int32_t highest = Hdr32(kHdrHighestPage);
  int32_t previous = 0;
  int32_t n = Hdr32(kHdrFirstLeaf);
  for (int32_t visited = 0; n != 0; ++visited) {
    // A chain without loops visits at most as many pages as the file has: with a highest page of
    // 3, a fourth visit proves a loop.
    if (visited >= highest || n < 1 || n > highest) {
      ADD_FAILURE() << "leaf chain leaves the file or loops at page " << n;
      return out;
    }
    uint8_t* page = GetPage(n);
    if (page == nullptr) return out;
    const std::string what = "leaf " + std::to_string(n);
    EXPECT_TRUE(PgIsLeaf(page)) << what << " is not a leaf";
    EXPECT_EQ(PgPrevPage(page), previous) << what << " back link";
    // The layout is checked before PageEntries follows the key offsets, since a bad offset could
    // lead it outside the page.
    const bool sound = PgIsLeaf(page) && ExpectPageLayout(page, what);
    const int32_t next = PgNextPage(page);
    PutPage(page, false);
    if (!sound) return out;
    std::vector<BtKv> entries = PageEntries(n);
    out.insert(out.end(), entries.begin(), entries.end());
    previous = n;
    n = next;
  }
  // Holds for an empty chain too: previous is still 0 and the header's last leaf must be 0.
  EXPECT_EQ(previous, Hdr32(kHdrLastLeaf)) << "the walk does not end at the header's last leaf";
  return out;
}

// Checks forward links where LeafEntries checks back links, so the two together cover both
// directions. It does not check the page layout; run LeafEntries first for that.
std::vector<BtKv> BtFixture::LeafEntriesBackward() {
  std::vector<BtKv> out;
  const int32_t highest = Hdr32(kHdrHighestPage);
  int32_t following = 0;
  int32_t n = Hdr32(kHdrLastLeaf);
  for (int32_t visited = 0; n != 0; ++visited) {
    if (visited >= highest || n < 1 || n > highest) {
      ADD_FAILURE() << "leaf chain leaves the file or loops at page " << n;
      break;
    }
    uint8_t* page = GetPage(n);
    if (page == nullptr) break;
    EXPECT_TRUE(PgIsLeaf(page)) << "page " << n << " is not a leaf";
    EXPECT_EQ(PgNextPage(page), following) << "leaf " << n << " forward link";
    const int32_t prev = PgPrevPage(page);
    PutPage(page, false);
    std::vector<BtKv> entries = PageEntries(n);
    // Each leaf goes in front as a block, keeping its own order: leaves [1, 2] and [3] are read as
    // 3, then 1, 2 is put before it.
    out.insert(out.begin(), entries.begin(), entries.end());
    following = n;
    n = prev;
  }
  EXPECT_EQ(following, Hdr32(kHdrFirstLeaf)) << "the walk does not end at the header's first leaf";
  return out;
}

IndexEntry BtFixture::Entry(const std::string& key, int32_t data, int16_t allowDuplicates,
                            int32_t child) {
  IndexEntry e;
  e.key = reinterpret_cast<const uint8_t*>(key.data());
  e.keyLength = static_cast<int16_t>(key.size());
  e.data = data;
  e.allowDuplicates = allowDuplicates;
  e.child = child;
  return e;
}

// The length comes from strlen, so a key containing a zero byte is cut there; use the std::string
// form for such keys.
IndexEntry BtFixture::Entry(const char* key, int32_t data, int16_t allowDuplicates,
                            int32_t child) {
  IndexEntry e;
  e.key = reinterpret_cast<const uint8_t*>(key);
  e.keyLength = static_cast<int16_t>(std::strlen(key));
  e.data = data;
  e.allowDuplicates = allowDuplicates;
  e.child = child;
  return e;
}

std::string BtFixture::PosKey(const IndexPosition& p) {
  if (p.key == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p.key), static_cast<size_t>(p.keyLength));
}

// Pass false to see what has reached the disk so far, without pushing out changed pages. An empty
// result can mean an empty file or a failed read, and the latter also fails the test.
std::vector<uint8_t> BtFixture::FileBytes(bool writeBackFirst) {
  if (writeBackFirst) {
    EXPECT_EQ(CacheWriteBack(file->cacheFile), 1);
  }
  // Read through the open handle: the file is open without sharing.
  std::vector<uint8_t> bytes;
  const FileHandle handle = file->cacheFile->fileHandle;
  uint32_t size = 0;
  if (fileOps.getSize(handle, &size) != kOpsSuccess) {
    ADD_FAILURE() << "cannot get the size of " << path;
    return bytes;
  }
  bytes.resize(size);
  if (size > 0 && fileOps.readAt(handle, 0, size, bytes.data()) != kOpsSuccess) {
    ADD_FAILURE() << "cannot read " << path;
    bytes.clear();
  }
  return bytes;
}

// Counts as WriteTreePage does, so a test can size a leaf to fill a page exactly. Keys "a", "a",
// "bc" cost the page header, three slots and 3 key bytes.
int32_t LeafBytes(const std::vector<BtKv>& entries) {
  int32_t used = kPageHeaderSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    used += kLeafSlotSize;
    if (i == 0 || entries[i].first != entries[i - 1].first) {
      used += static_cast<int32_t>(entries[i].first.size());
    }
  }
  return used;
}
