// The insertion fixture's tree check and helpers.
#include "bt_insert_fixture.h"

#include <cstdio>

namespace {

// Bytes outside 0x20 to 0x7E appear as \x and two hex digits, so binary keys stay readable in
// failure messages.
std::string Show(const BtKv& kv) {
  std::string out = "(";
  for (char ch : kv.first) {
    if (ch >= 0x20 && ch < 0x7F) {
      out += ch;
    } else {
      char hex[8];
      // Without the cast to unsigned char, a negative char would be widened and print as eight hex
      // digits instead of two.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(ch));
      out += hex;
    }
  }
  return out + ", " + std::to_string(kv.second) + ")";
}

// Compares two entry lists, naming the first difference only.
bool ExpectSameEntries(const std::vector<BtKv>& got, const std::vector<BtKv>& want,
                       const char* what) {
  // The common part is compared before the sizes, so an entry missing from the middle is named
  // where the lists part, not just as a wrong count.
  const size_t n = got.size() < want.size() ? got.size() : want.size();
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << what << ": entry " << i << " is " << Show(got[i]) << ", expected "
                    << Show(want[i]);
      return false;
    }
  }
  if (got.size() != want.size()) {
    ADD_FAILURE() << what << ": " << got.size() << " entries, expected " << want.size();
    return false;
  }
  return true;
}

}  // namespace

// Orders by the tree's default key comparison and then by data, so an expected list sorted with it
// puts equal keys in ascending data order.
bool BtEntryLess::operator()(const BtKv& a, const BtKv& b) const {
  const int32_t r = BtDefaultCompare(reinterpret_cast<const uint8_t*>(a.first.data()),
                                     static_cast<int32_t>(a.first.size()),
                                     reinterpret_cast<const uint8_t*>(b.first.data()),
                                     static_cast<int32_t>(b.first.size()));
  if (r != 0) return r < 0;
  return a.second < b.second;
}

// An empty tree has no root page to descend from, so the first entry goes through BtInsertFirst.
// The descriptor only borrows the key, which lives until the call returns.
int32_t BtInsertFixture::Insert(const std::string& key, int32_t data, int16_t allowDuplicates) {
  const IndexEntry e = Entry(key, data, allowDuplicates);
  return Root() == 0 ? BtInsertFirst(cur, &e) : BtInsert(cur, &e);
}

// Stops at the first failure, since later inserts would run on a tree that lacks an entry.
void BtInsertFixture::InsertAll(const std::vector<BtKv>& entries, int16_t allowDuplicates) {
  for (const BtKv& kv : entries) {
    if (Insert(kv.first, kv.second, allowDuplicates) != kOk) {
      ADD_FAILURE() << "insert " << Show(kv) << " failed: class " << idxErrorClass << ", code "
                    << idxErrorCode;
      return;
    }
  }
}

int32_t BtInsertFixture::PinnedFrames() const {
  int32_t pinned = 0;
  for (CachePage* f = cache->firstFrame; f != nullptr; f = f->next) {
    if (f->pinCount != 0) ++pinned;
  }
  return pinned;
}

// The -1 for a page that cannot be had is no possible byte count, so it cannot pass for a real
// result.
int32_t BtInsertFixture::UsedBytes(int32_t n) {
  uint8_t* page = GetPage(n);
  if (page == nullptr) return -1;
  const int32_t used = BtUsedBytes(cur, page);
  PutPage(page, false);
  return used;
}

// The range excludes to. Zero padding makes byte order follow number order: prefix "k", 8 to 11,
// width 3 gives k008, k009, k010, whereas unpadded k10 would sort before k9. Choose a width that
// holds the largest number.
std::vector<BtKv> BtInsertFixture::Run(const std::string& prefix, int32_t from, int32_t to,
                                       int32_t width) {
  std::vector<BtKv> out;
  for (int32_t i = from; i < to; ++i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(width), static_cast<int>(i));
    out.emplace_back(prefix + digits, i);
  }
  return out;
}

// Checks the subtree under page n depth first, left to right. It appends leaf entries to entries
// and reports the subtree's first entry through first, which the caller compares with its
// separator. False ends the whole descent.
bool BtInsertFixture::Visit(int32_t n, int32_t depth, std::set<int32_t>* seen, BtKv* first,
                            std::vector<BtKv>* entries) {
  const int32_t height = Height();
  // Tested before the page is got, so the recursion is never deeper than the header's height, even
  // if child links form a loop.
  if (depth >= height) {
    ADD_FAILURE() << "page " << n << " lies deeper than the height " << height;
    return false;
  }
  // The insert both records the page and detects a second visit, which would mean two parents or a
  // cycle.
  if (n < 1 || n > Highest() || !seen->insert(n).second) {
    ADD_FAILURE() << "page " << n << " is outside the file or reached twice";
    return false;
  }
  uint8_t* page = GetPage(n);
  if (page == nullptr) return false;
  const std::string what = "page " + std::to_string(n);
  const bool leaf = PgIsLeaf(page);
  bool sound = !PgIsFree(page) && ExpectPageLayout(page, what);
  if (static_cast<int32_t>(levels.size()) <= depth) levels.resize(static_cast<size_t>(depth) + 1);
  levels[static_cast<size_t>(depth)].push_back(n);
  // Child numbers are copied out so the page can be given back before the recursion. That way the
  // descent holds no page while it visits children, however tall the tree is.
  std::vector<int32_t> children;
  if (sound && leaf) {
    if (depth != height - 1) {
      ADD_FAILURE() << what << " is a leaf at depth " << depth << " of a tree of height " << height;
      sound = false;
    }
    // Only a root leaf may be empty.
    if (PgSlotCount(page) < 1 && n != Root()) {
      ADD_FAILURE() << what << " is a leaf without entries";
      sound = false;
    }
  } else if (sound) {
    if (PgSlotCount(page) < 0) {
      ADD_FAILURE() << what << " is an internal page without children";
      sound = false;
    } else {
      // There is one child more than there are slots, so a count of 0 still means one child.
      children.push_back(PgLeftmostChild(page));
      for (int32_t j = 0; j < PgSlotCount(page); ++j) children.push_back(SlotChild(page, j));
    }
  } else {
    ADD_FAILURE() << what << " is free or not sound";
  }
  PutPage(page, false);
  if (!sound) return false;

  const std::vector<BtKv> slots = PageEntries(n);
  if (leaf) {
    if (!slots.empty()) *first = slots.front();
    entries->insert(entries->end(), slots.begin(), slots.end());
    return true;
  }
  for (size_t k = 0; k < children.size(); ++k) {
    BtKv childFirst;
    if (!Visit(children[k], depth + 1, seen, &childFirst, entries)) return false;
    // Child k is matched with separator k - 1: children starting at a, c and e need separators c
    // and e. The first child has none here, so its first entry is passed up for an ancestor to
    // check.
    if (k == 0) {
      *first = childFirst;
    } else if (slots[k - 1] != childFirst) {
      ADD_FAILURE() << what << " separator " << (k - 1) << " is " << Show(slots[k - 1])
                    << " but the first entry under child " << children[k] << " is "
                    << Show(childFirst);
      return false;
    }
  }
  return true;
}

// The descent comes first because it fills levels, which the link and header checks then use. Most
// later checks run on after a mismatch, so one call can report several faults.
bool BtInsertFixture::ExpectTree(const std::vector<BtKv>& expected) {
  levels.clear();
  bool ok = true;
  if (PinnedFrames() != 0) {
    ADD_FAILURE() << PinnedFrames() << " frames are still pinned";
    ok = false;
  }
  if (Root() == 0) {
    ok = Height() == 0 && Hdr32(kHdrFirstLeaf) == 0 && Hdr32(kHdrLastLeaf) == 0 && ok;
    if (!ok) ADD_FAILURE() << "empty tree with a stale header";
    // The comparison stands before ok so that it runs, and reports, even when the header check has
    // failed.
    return ExpectSameEntries({}, expected, "empty tree") && ok;
  }

  std::set<int32_t> seen;
  BtKv first;
  std::vector<BtKv> byDescent;
  // After a failed descent levels may be incomplete, so nothing below could be judged by it.
  if (!Visit(Root(), 0, &seen, &first, &byDescent)) return false;
  ok = ExpectSameEntries(byDescent, expected, "entries in tree order") && ok;
  if (static_cast<int32_t>(levels.size()) != Height()) {
    ADD_FAILURE() << "tree has " << levels.size() << " levels, header height " << Height();
    ok = false;
  }

  // Each level chained both ways in the order the descent met its pages.
  for (size_t d = 0; d < levels.size(); ++d) {
    const std::vector<int32_t>& level = levels[d];
    for (size_t k = 0; k < level.size(); ++k) {
      uint8_t* page = GetPage(level[k]);
      if (page == nullptr) return false;
      const int32_t prev = k == 0 ? 0 : level[k - 1];
      const int32_t next = k + 1 == level.size() ? 0 : level[k + 1];
      if (PgPrevPage(page) != prev || PgNextPage(page) != next) {
        ADD_FAILURE() << "level " << d << " page " << level[k] << " links (" << PgPrevPage(page)
                      << ", " << PgNextPage(page) << "), expected (" << prev << ", " << next
                      << ")";
        ok = false;
      }
      PutPage(page, false);
    }
  }
  // The descent accepts leaves only at the lowest level, so the last list holds them all in key
  // order.
  const std::vector<int32_t>& leaves = levels.back();
  if (Hdr32(kHdrFirstLeaf) != leaves.front() || Hdr32(kHdrLastLeaf) != leaves.back()) {
    ADD_FAILURE() << "header first/last leaf " << Hdr32(kHdrFirstLeaf) << "/"
                  << Hdr32(kHdrLastLeaf) << ", tree has " << leaves.front() << "/"
                  << leaves.back();
    ok = false;
  }
  // Insertion never frees pages: every allocated page is in the tree.
  if (Hdr32(kHdrFreeHead) == 0 && static_cast<int32_t>(seen.size()) != Highest()) {
    ADD_FAILURE() << "tree holds " << seen.size() << " pages, file has " << Highest();
    ok = false;
  }
  // Reading the leaves by chain in both directions must give the same list as the descent, which
  // ties the sibling links to the child links.
  ok = ExpectSameEntries(LeafEntries(), expected, "leaf chain forward") && ok;
  ok = ExpectSameEntries(LeafEntriesBackward(), expected, "leaf chain backward") && ok;
  return ok;
}
