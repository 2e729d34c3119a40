// Allocation and release of tree pages. Freed pages form a chain through
// their prevPage field, most recently freed first; without a free page the
// file grows by one page, written at once so the file's length follows the
// header's highest page number. The file never shrinks.
#include <cstdint>
#include <cstring>

#include "btree/bt_alloc.h"
#include "btree/bt_change_notes.h"
#include "btree/bt_page_access.h"

namespace {

// Page numbers must keep every byte of the file below the 32-bit offset limit.
bool PageNumberFits(int32_t pageNumber, int32_t pageSize) {
  return pageSize > 0 &&
         static_cast<uint64_t>(pageNumber) + 1 <= kMaxFileOffset / static_cast<uint32_t>(pageSize);
}

}  // namespace

uint8_t* BtAllocPage(BtCursor* c, int32_t* pageNumber) {
  // The class stays set on success; callers overwrite it on their own failures.
  idxErrorClass = kClsBtAlloc;
  CacheFile* cacheFile = c->file->cacheFile;
  const int32_t head = HdrGet32(c->file, kHdrFreeHead);
  if (head != 0) {
    uint8_t* page = BtGetPageAs(c, head, kClsBtAlloc, kAcceptFreePage);
    if (page == nullptr) return nullptr;
    HdrSet32(c->file, kHdrFreeHead, PgPrevPage(page));
    *pageNumber = head;
    return page;
  }

  const int32_t highest = HdrGet32(c->file, kHdrHighestPage);
  // No page can follow the last page number: a header saying so is damaged.
  if (highest == INT32_MAX) {
    BtFail(kClsBtAlloc, kErrDamaged);
    return nullptr;
  }
  const int32_t number = highest + 1;
  if (highest < 0 || !PageNumberFits(number, BtFilePageSize(c))) {
    BtFail(kClsBtAlloc, kErrNoPage);
    return nullptr;
  }
  uint8_t* page = CacheNewPage(cacheFile, number);
  if (page == nullptr) {
    BtFail(kClsBtAlloc, kErrNoPage);
    return nullptr;
  }
  HdrSet32(c->file, kHdrHighestPage, number);
  // The zeros written here are also the page's copy in the record of the
  // change: nothing of this write needs putting back.
  BtChangeNoteHeld(c->file, page, number);
  if (CacheReleaseChanged(cacheFile, page, 1) != kOk) {
    BtFail(kClsBtAlloc, kErrWrite);
    return nullptr;
  }
  page = CacheGetPage(cacheFile, number);
  if (page == nullptr) {
    BtFail(kClsBtAlloc, kErrRead);
    return nullptr;
  }
  BtChangeNoteHeld(c->file, page, number);
  *pageNumber = number;
  return page;
}

int32_t BtFreePage(BtCursor* c, int32_t pageNumber, uint8_t* page) {
  const int32_t prev = PgPrevPage(page);
  const int32_t next = PgNextPage(page);
  if (PgIsLeaf(page)) {
    if (prev == 0) HdrSet32(c->file, kHdrFirstLeaf, next);
    if (next == 0) HdrSet32(c->file, kHdrLastLeaf, prev);
  }
  // Unlink the page from its level.
  if (prev != 0 && BtSetNextPage(c, prev, next) != kOk) return kFail;
  if (next != 0 && BtSetPrevPage(c, next, prev) != kOk) return kFail;

  std::memset(page + kPageHeaderSize, 0, static_cast<size_t>(BtFilePageSize(c) - kPageHeaderSize));
  PgSetPrevPage(page, HdrGet32(c->file, kHdrFreeHead));
  PgSetLeftmostChild(page, kFreeMarker);
  PgSetSlotCount(page, 0);
  HdrSet32(c->file, kHdrFreeHead, pageNumber);
  return kOk;
}

int32_t BtFreeAppendedPages(BtCursor* c, int32_t first, int32_t last) {
  for (int32_t n = first; n <= last; ++n) {
    // Written as zeros when appended: already a free page at the chain's end.
    uint8_t* page = BtGetPageAs(c, n, kClsBtAlloc, kAcceptFreePage);
    if (page == nullptr) return kFail;
    PgSetPrevPage(page, HdrGet32(c->file, kHdrFreeHead));
    HdrSet32(c->file, kHdrFreeHead, n);
    if (BtReleaseChanged(c, page, kClsBtAlloc) != kOk) return kFail;
  }
  return kOk;
}
