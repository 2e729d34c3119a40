// Walk of the tree from the header's root: every page once, depth-limited;
// entries ascending across all leaves and inside their separators' bounds;
// leaves on one level; both-way level chains; header against what was found.
#include "checker/check_context.h"

namespace {

// Walks the tree depth first from the root, then holds the level chains and the header against
// what the walk found. WalkPage claims a page, notes its level and neighbours and passes it to
// CheckLeaf or CheckInternal; the latter calls WalkPage for each child in range, with bounds
// narrowed by its separators. Children are taken from left to right, so one last entry kept in the
// context is enough to check the order across leaves. SlotEntry copies key bytes without a range
// check, so it may be called only for slots that keyOk marks as readable.
CheckEntry SlotEntry(const uint8_t* page, int32_t slotSize, int32_t i) {
  const uint8_t* slot = page + kPageHeaderSize + i * slotSize;
  const int32_t offset = static_cast<uint16_t>(LoadLe16(slot + kSlotKeyOffset));
  const int32_t length = LoadLe16(slot + kSlotKeyLength);
  CheckEntry e;
  e.key.assign(reinterpret_cast<const char*>(page + offset), static_cast<size_t>(length));
  e.data = LoadLe32(slot + kSlotData);
  return e;
}

// Counts slots that break one rule and remembers the first, so that a page
// gives one line per rule however many slots break it.
struct SlotTally {
  int32_t count = 0;
  int32_t first = -1;
  void Add(int32_t i) {
    if (count++ == 0) first = i;
  }
};

// Slots with an unreadable key are passed over, since CheckPageLayout has already reported them.
// With the reserve of 28, a 1024-byte page allows keys of up to 996 bytes.
void CheckKeyLengths(CheckContext* ctx, int32_t pageNumber, const std::vector<bool>& keyOk,
                    const uint8_t* page, int32_t slotSize) {
  // A key is 1 to page size - 28 bytes: with a page's header and one
  // internal slot beside it, it fits any page of the file.
  const int32_t limit = ctx->pageSize - kKeyLengthReserve;
  SlotTally tooLong, empty;
  for (size_t i = 0; i < keyOk.size(); ++i) {
    if (!keyOk[i]) continue;
    const int32_t length =
        LoadLe16(page + kPageHeaderSize + static_cast<int32_t>(i) * slotSize + kSlotKeyLength);
    if (length > limit) tooLong.Add(static_cast<int32_t>(i));
    if (length == 0) empty.Add(static_cast<int32_t>(i));
  }
  if (tooLong.count > 0) {
    ctx->Problem("page %d: %d keys longer than page size - %d, first at slot %d", pageNumber,
                 tooLong.count, kKeyLengthReserve, tooLong.first);
  }
  if (empty.count > 0) {
    ctx->Problem("page %d: %d empty keys, first at slot %d", pageNumber, empty.count, empty.first);
  }
}

// The first leaf the walk meets sets the level that later leaves are compared with; until then
// leafDepth is negative. Once two leaves differ, CheckTree no longer compares the header's height.
void NoteLeafDepth(CheckContext* ctx, int32_t pageNumber, int32_t depth) {
  if (ctx->leafDepth < 0) {
    ctx->leafDepth = depth;
  } else if (depth != ctx->leafDepth) {
    ctx->leafDepthsDiffer = true;
    ctx->Problem("page %d: leaf on level %d, the first leaf is on level %d", pageNumber, depth,
                 ctx->leafDepth);
  }
}

// Entries must lie in the range from `lower` inclusive to `upper` exclusive: one equal to the
// separator over the page belongs here, one equal to the next separator does not. A null bound
// leaves that side open.
void CheckLeaf(CheckContext* ctx, int32_t pageNumber, const uint8_t* page, int32_t depth,
               const CheckEntry* lower, const CheckEntry* upper) {
  NoteLeafDepth(ctx, pageNumber, depth);
  std::vector<bool> keyOk;
  const int32_t count = CheckPageLayout(ctx, pageNumber, page, true, &keyOk);
  // The stored count is tested, not `count`, which is also 0 when the layout check rejected an
  // impossible slot count.
  if (LoadLe16(page + kPgSlotCount) == 0) {
    ctx->Problem("page %d: leaf without entries", pageNumber);
  }
  CheckKeyLengths(ctx, pageNumber, keyOk, page, kLeafSlotSize);
  SlotTally outOfOrder, belowLower, notBelowUpper;
  for (int32_t i = 0; i < count; ++i) {
    // Slots with an unreadable key count as well, so a damaged key does not also cause a key count
    // mismatch.
    ++ctx->entries;
    if (!keyOk[static_cast<size_t>(i)]) continue;
    CheckEntry e = SlotEntry(page, kLeafSlotSize, i);
    // For the first slot this compares with the last readable entry of the leaf before. Equal
    // entries are out of order too.
    if (ctx->haveLastEntry && ctx->CompareEntries(ctx->lastEntry, e) >= 0) outOfOrder.Add(i);
    if (lower != nullptr && ctx->CompareEntries(e, *lower) < 0) belowLower.Add(i);
    if (upper != nullptr && ctx->CompareEntries(e, *upper) >= 0) notBelowUpper.Add(i);
    // Moves on even after an entry out of order, so one step back is counted once: in 5, 9, 7, 8
    // only 7 is reported.
    ctx->lastEntry = std::move(e);
    ctx->haveLastEntry = true;
  }
  if (outOfOrder.count > 0) {
    ctx->Problem("page %d: %d entries not above the entry before them, first at slot %d",
                 pageNumber, outOfOrder.count, outOfOrder.first);
  }
  if (belowLower.count > 0) {
    ctx->Problem("page %d: %d entries below the separator over the page, first at slot %d",
                 pageNumber, belowLower.count, belowLower.first);
  }
  if (notBelowUpper.count > 0) {
    ctx->Problem("page %d: %d entries not below the next separator, first at slot %d",
                 pageNumber, notBelowUpper.count, notBelowUpper.first);
  }
}

// Declared ahead because CheckInternal and WalkPage call each other.
void WalkPage(CheckContext* ctx, int32_t pageNumber, int32_t depth, const CheckEntry* lower,
              const CheckEntry* upper);

// The separators are collected in full before any child is visited, because the children get
// pointers into that vector as their bounds. It must keep its size and stay alive until the last
// child returns.
void CheckInternal(CheckContext* ctx, int32_t pageNumber, const uint8_t* page, int32_t depth,
                   const CheckEntry* lower, const CheckEntry* upper) {
  // Tested before the layout check, which would report this count as one that does not fit the
  // page.
  if (LoadLe16(page + kPgSlotCount) == kNoChildSlotCount) {
    ctx->Problem("page %d: internal page without any child (slot count -1)", pageNumber);
    return;
  }
  std::vector<bool> keyOk;
  const int32_t count = CheckPageLayout(ctx, pageNumber, page, false, &keyOk);
  CheckKeyLengths(ctx, pageNumber, keyOk, page, kInternalSlotSize);

  // Separators ascend strictly and stay inside the bounds given from above.
  std::vector<CheckEntry> separators(static_cast<size_t>(count));
  SlotTally outOfOrder, outsideBounds;
  // Index of the last readable separator. If slot 1 is unreadable, slot 2 is compared with slot 0.
  int32_t previous = -1;
  for (int32_t j = 0; j < count; ++j) {
    if (!keyOk[static_cast<size_t>(j)]) continue;
    separators[static_cast<size_t>(j)] = SlotEntry(page, kInternalSlotSize, j);
    const CheckEntry& s = separators[static_cast<size_t>(j)];
    if (previous >= 0 && ctx->CompareEntries(separators[static_cast<size_t>(previous)], s) >= 0) {
      outOfOrder.Add(j);
    }
    if ((lower != nullptr && ctx->CompareEntries(s, *lower) < 0) ||
        (upper != nullptr && ctx->CompareEntries(s, *upper) >= 0)) {
      outsideBounds.Add(j);
    }
    previous = j;
  }
  if (outOfOrder.count > 0) {
    ctx->Problem("page %d: %d separators not above the separator before them, first at slot %d",
                 pageNumber, outOfOrder.count, outOfOrder.first);
  }
  if (outsideBounds.count > 0) {
    ctx->Problem("page %d: %d separators outside the bounds of the separators above, first at "
                 "slot %d", pageNumber, outsideBounds.count, outsideBounds.first);
  }

  // Children in key order, each bounded by the separators on either side; a
  // separator whose key is unreadable gives way to the bound from above.
  for (int32_t j = -1; j < count; ++j) {
    // Index -1 stands for the leftmost child, so a page with n slots has n + 1 children, and one
    // with no slots still has one.
    const int32_t child = j < 0 ? LoadLe32(page + kPgLeftmostChild)
                                : LoadLe32(page + kPageHeaderSize + j * kInternalSlotSize +
                                           kSlotChild);
    if (!ctx->InRange(child)) {
      if (j < 0) {
        ctx->Problem("page %d: leftmost child %d is not a page of the file", pageNumber, child);
      } else {
        ctx->Problem("page %d: child %d of slot %d is not a page of the file", pageNumber, child,
                     j);
      }
      continue;
    }
    // Two separators s0 and s1 give the children the ranges lower to s0, s0 to s1 and s1 to upper.
    // If s1 is unreadable, the second child gets s0 to upper and the third lower to upper.
    const CheckEntry* childLower =
        (j >= 0 && keyOk[static_cast<size_t>(j)]) ? &separators[static_cast<size_t>(j)] : lower;
    const CheckEntry* childUpper = (j + 1 < count && keyOk[static_cast<size_t>(j + 1)])
                                       ? &separators[static_cast<size_t>(j + 1)]
                                       : upper;
    WalkPage(ctx, child, depth + 1, childLower, childUpper);
  }
}

// The caller must have range-checked pageNumber, since it indexes the per-page tables directly.
// Depth is 0 for the root.
void WalkPage(CheckContext* ctx, int32_t pageNumber, int32_t depth, const CheckEntry* lower,
              const CheckEntry* upper) {
  if (depth >= kCheckMaxLevels) {
    ctx->Problem("page %d: tree deeper than %d levels", pageNumber, kCheckMaxLevels);
    return;
  }
  uint8_t& owner = ctx->owner[static_cast<size_t>(pageNumber)];
  if (owner == kOwnerTree) {
    ctx->Problem("page %d: reached twice in the tree", pageNumber);
    return;
  }
  // Marked before the descent, so a link back to an ancestor ends at the test above instead of
  // recursing. CheckFreeChain later uses the mark to find pages that are in both structures.
  owner = kOwnerTree;
  ++ctx->report->treePages;
  if (ctx->levels.size() <= static_cast<size_t>(depth)) ctx->levels.resize(depth + 1);
  // Pages are added in walk order, from left to right; CheckLevelChains and the first and last
  // leaf tests in CheckTree depend on that order.
  ctx->levels[static_cast<size_t>(depth)].push_back(pageNumber);
  CheckReport* report = ctx->report;
  if (report->levelPages.size() <= static_cast<size_t>(depth)) {
    report->levelPages.resize(depth + 1, 0);
    report->levelSlots.resize(depth + 1, 0);
  }
  ++report->levelPages[static_cast<size_t>(depth)];

  // Each call has its own buffer, because CheckInternal goes on reading child links from its page
  // after a deeper call has read another one.
  std::vector<uint8_t> page(static_cast<size_t>(ctx->pageSize));
  if (!ctx->ReadPage(pageNumber, page.data())) {
    ctx->Problem("page %d: cannot be read", pageNumber);
    return;
  }
  report->levelSlots[static_cast<size_t>(depth)] += LoadLe16(page.data() + kPgSlotCount);
  ctx->prevOf[static_cast<size_t>(pageNumber)] = LoadLe32(page.data() + kPgPrevPage);
  ctx->nextOf[static_cast<size_t>(pageNumber)] = LoadLe32(page.data() + kPgNextPage);
  // The leftmost child field also tells the kind of page. Whatever is neither the free marker nor
  // at or below the leaf marker is taken as a child's page number, which CheckInternal
  // range-checks.
  const int32_t kind = LoadLe32(page.data() + kPgLeftmostChild);
  if (kind == kFreeMarker) {
    ctx->Problem("page %d: free page (leftmost child 0) inside the tree", pageNumber);
  } else if (kind < kLeafMarker) {
    ctx->Problem("page %d: unknown page kind (leftmost child %d)", pageNumber, kind);
  } else if (kind == kLeafMarker) {
    CheckLeaf(ctx, pageNumber, page.data(), depth, lower, upper);
  } else {
    CheckInternal(ctx, pageNumber, page.data(), depth, lower, upper);
  }
}

// prevPage and nextPage of every level agree with the order the walk met the
// pages in, and both ends of a level are 0.
void CheckLevelChains(CheckContext* ctx) {
  for (size_t level = 0; level < ctx->levels.size(); ++level) {
    const std::vector<int32_t>& pages = ctx->levels[level];
    for (size_t k = 0; k < pages.size(); ++k) {
      const int32_t p = pages[k];
      // For a level met as 4, 7, 9, page 7 must link back to 4 and on to 9, page 4 back to 0 and
      // page 9 on to 0. A page the walk could not reach is missing from the list, so its
      // neighbours are reported too.
      const int32_t wantPrev = k == 0 ? 0 : pages[k - 1];
      const int32_t wantNext = k + 1 == pages.size() ? 0 : pages[k + 1];
      const int32_t prev = ctx->prevOf[static_cast<size_t>(p)];
      const int32_t next = ctx->nextOf[static_cast<size_t>(p)];
      if (prev != wantPrev) {
        ctx->Problem("level %d: page %d has prevPage %d, expected %d", static_cast<int>(level), p,
                     prev, wantPrev);
      }
      if (next != wantNext) {
        ctx->Problem("level %d: page %d has nextPage %d, expected %d", static_cast<int>(level), p,
                     next, wantNext);
      }
    }
  }
}

// The key count needs no test here, as CheckTree compares it with the entries found for an empty
// tree as well.
void CheckEmptyTreeHeader(CheckContext* ctx) {
  if (ctx->firstLeaf != 0 || ctx->lastLeaf != 0 || ctx->height != 0) {
    ctx->Problem("empty tree (root 0), but first leaf %d, last leaf %d, height %d", ctx->firstLeaf,
                 ctx->lastLeaf, ctx->height);
  }
}

}  // namespace

void CheckTree(CheckContext* ctx) {
  if (ctx->root == 0) {
    CheckEmptyTreeHeader(ctx);
  } else if (!ctx->InRange(ctx->root)) {
    ctx->Problem("root page %d is not a page of the file", ctx->root);
  } else {
    WalkPage(ctx, ctx->root, 0, nullptr, nullptr);
    CheckLevelChains(ctx);
    if (ctx->leafDepth < 0) {
      ctx->Problem("no leaf reachable from the root %d", ctx->root);
    } else {
      // Not empty, since WalkPage lists a page before NoteLeafDepth records its level; front() and
      // back() are therefore valid.
      const std::vector<int32_t>& leaves = ctx->levels[static_cast<size_t>(ctx->leafDepth)];
      const int32_t levels = ctx->leafDepth + 1;
      ctx->report->height = levels;
      // With leaves on several levels there is no single height to compare with.
      if (!ctx->leafDepthsDiffer && ctx->height != levels) {
        ctx->Problem("height %d in the header, the tree has %d levels", ctx->height, levels);
      }
      if (ctx->firstLeaf != leaves.front()) {
        ctx->Problem("first leaf %d in the header, the leftmost leaf is %d", ctx->firstLeaf,
                     leaves.front());
      }
      if (ctx->lastLeaf != leaves.back()) {
        ctx->Problem("last leaf %d in the header, the rightmost leaf is %d", ctx->lastLeaf,
                     leaves.back());
      }
    }
  }
  ctx->report->entries = ctx->entries;
  if (ctx->keyCount != ctx->entries) {
    ctx->Problem("key count %d in the header, %d entries in the leaves", ctx->keyCount,
                 ctx->entries);
  }
}
