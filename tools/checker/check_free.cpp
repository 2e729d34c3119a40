// The free chain (acyclic, inside the file, every page marked free with its
// body zeroed) and the accounting of every page 1..highest to exactly one of
// the tree and the free chain.
#include "checker/check_context.h"

void CheckFreeChain(CheckContext* ctx) {
  std::vector<uint8_t> page(static_cast<size_t>(ctx->pageSize));
  int32_t link = ctx->freeHead;
  int32_t from = 0;  // the page whose link is followed; 0 for the header
  while (link != 0) {
    if (!ctx->InRange(link)) {
      if (from == 0) {
        ctx->Problem("free chain head %d is not a page of the file", link);
      } else {
        ctx->Problem("free page %d: next free page %d is not a page of the file", from, link);
      }
      return;
    }
    uint8_t& owner = ctx->owner[static_cast<size_t>(link)];
    if (owner == kOwnerFree) {
      ctx->Problem("free chain: cycle back to page %d", link);
      return;
    }
    if (owner == kOwnerTree) {
      ctx->Problem("page %d: both in the tree and on the free chain", link);
      return;
    }
    owner = kOwnerFree;
    ++ctx->report->freePages;
    if (!ctx->ReadPage(link, page.data())) {
      ctx->Problem("free page %d: cannot be read", link);
      return;
    }
    const int32_t kind = LoadLe32(page.data() + kPgLeftmostChild);
    if (kind != kFreeMarker) {
      // Its link field is not a free-chain link then; stop here.
      ctx->Problem("free page %d: not marked free (leftmost child %d)", link, kind);
      return;
    }
    const int32_t slotCount = LoadLe16(page.data() + kPgSlotCount);
    if (slotCount != 0) {
      ctx->Problem("free page %d: slot count %d, expected 0", link, slotCount);
    }
    for (int32_t b = kPageHeaderSize; b < ctx->pageSize; ++b) {
      if (page[static_cast<size_t>(b)] != 0) {
        ctx->Problem("free page %d: byte %d not zero", link, b);
        break;
      }
    }
    from = link;
    link = LoadLe32(page.data() + kPgPrevPage);
  }
}

void CheckPageAccounting(CheckContext* ctx) {
  // Runs of unowned pages give one line each.
  int32_t runStart = 0;
  for (int32_t n = 1; n <= ctx->lastPage + 1; ++n) {
    const bool unowned = n <= ctx->lastPage && ctx->owner[static_cast<size_t>(n)] == kOwnerNone;
    if (unowned && runStart == 0) runStart = n;
    if (!unowned && runStart != 0) {
      if (runStart == n - 1) {
        ctx->Problem("page %d: neither in the tree nor on the free chain", runStart);
      } else {
        ctx->Problem("pages %d to %d: neither in the tree nor on the free chain", runStart, n - 1);
      }
      runStart = 0;
    }
  }
}
