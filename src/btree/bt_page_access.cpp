// Checked access to tree pages: every page the tree reads from a file is
// validated before any routine walks it, so a damaged file is reported as
// damage (code 25) instead of sending a routine outside its page or around a
// loop. Pages are given back here too, after success and after failure. Also
// the readers and writers of single page fields by page number and the walks
// to the leftmost leaf under a page.
#include "btree/bt_change_notes.h"
#include "btree/bt_page_access.h"

namespace {

int32_t HighestPage(const BtCursor* c) { return HdrGet32(c->file, kHdrHighestPage); }

bool LinkInRange(int32_t link, int32_t highest) { return link >= 0 && link <= highest; }
bool ChildInRange(int32_t child, int32_t highest) { return child >= 1 && child <= highest; }

// Slot array and key area of a leaf or internal page: every slot's key lies
// inside the page and the keys are packed in slot order up to the page end.
bool SlotsSound(const uint8_t* page, int32_t pageSize, int32_t highest) {
  const bool leaf = PgIsLeaf(page);
  const int32_t count = PgSlotCount(page);
  if (count < (leaf ? 0 : kNoChildSlotCount)) return false;
  const int32_t slots = count < 0 ? 0 : count;
  const int32_t slotEnd = kPageHeaderSize + slots * PgSlotSize(page);
  if (slotEnd > pageSize) return false;
  const int32_t keyStart = PgKeyAreaStart(page);
  if (keyStart < slotEnd || keyStart > pageSize) return false;
  int32_t expected = keyStart;
  for (int32_t i = 0; i < slots; ++i) {
    const int32_t offset = SlotKeyOffset(page, i);
    const int32_t length = SlotKeyLength(page, i);
    if (length < 0 || offset < keyStart || offset + length > pageSize) return false;
    const bool shared = i > 0 && offset == SlotKeyOffset(page, i - 1) &&
                        length == SlotKeyLength(page, i - 1);
    if (!shared) {
      if (offset != expected) return false;
      expected = offset + length;
    }
    if (!leaf && !ChildInRange(SlotChild(page, i), highest)) return false;
  }
  return expected == pageSize;
}

}  // namespace

bool BtPageSound(const BtCursor* c, const uint8_t* page) {
  const int32_t pageSize = BtFilePageSize(c);
  const int32_t highest = HighestPage(c);
  if (pageSize < kPageHeaderSize) return false;
  const int32_t leftmost = PgLeftmostChild(page);
  if (leftmost != kLeafMarker && !ChildInRange(leftmost, highest)) return false;
  if (!LinkInRange(PgPrevPage(page), highest) || !LinkInRange(PgNextPage(page), highest)) {
    return false;
  }
  return SlotsSound(page, pageSize, highest);
}

bool BtFreePageSound(const BtCursor* c, const uint8_t* page, int32_t pageNumber) {
  const int32_t next = PgPrevPage(page);
  return PgIsFree(page) && LinkInRange(next, HighestPage(c)) && next != pageNumber;
}

uint8_t* BtGetPageAs(BtCursor* c, int32_t pageNumber, int32_t errorClass, int32_t accept) {
  if (pageNumber < 1 || pageNumber > HighestPage(c)) {
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  uint8_t* page = CacheGetPage(c->file->cacheFile, pageNumber);
  if (page == nullptr) {
    BtFail(errorClass, kErrRead);
    return nullptr;
  }
  BtChangeNoteHeld(c->file, page, pageNumber);
  bool sound;
  if (PgIsFree(page)) {
    sound = (accept & kAcceptFreePage) != 0 && BtFreePageSound(c, page, pageNumber);
  } else {
    // A tree page never links to itself: that would turn a walk into a loop.
    sound = (accept & kAcceptTreePage) != 0 && BtPageSound(c, page) &&
            PgLeftmostChild(page) != pageNumber && PgPrevPage(page) != pageNumber &&
            PgNextPage(page) != pageNumber;
  }
  if (!sound) {
    CacheReleasePage(c->file->cacheFile, page);
    BtFail(errorClass, kErrDamaged);
    return nullptr;
  }
  return page;
}

uint8_t* BtGetPage(BtCursor* c, int32_t pageNumber, int32_t errorClass) {
  return BtGetPageAs(c, pageNumber, errorClass, kAcceptTreePage);
}

int32_t BtReleasePage(BtCursor* c, uint8_t* page, int32_t errorClass) {
  if (CacheReleasePage(c->file->cacheFile, page) != kOk) {
    return BtFail(errorClass, kErrRelease);
  }
  return kOk;
}

int32_t BtReleaseChanged(BtCursor* c, uint8_t* page, int32_t errorClass) {
  BtChangeNoteChanged(c->file, page, false);
  if (CacheReleaseChanged(c->file->cacheFile, page, 0) != kOk) {
    return BtFail(errorClass, kErrWrite);
  }
  return kOk;
}

uint8_t* BtGetPageOrFree(BtCursor* c, int32_t pageNumber, int32_t errorClass) {
  return BtGetPageAs(c, pageNumber, errorClass, kAcceptTreePage | kAcceptFreePage);
}

int32_t BtReleaseAfterFailure(BtCursor* c, uint8_t* page, bool changed) {
  ErrorKeeper keep;
  if (changed) {
    BtChangeNoteChanged(c->file, page, false);
    CacheReleaseChanged(c->file->cacheFile, page, 0);
  } else {
    CacheReleasePage(c->file->cacheFile, page);
  }
  return kFail;
}

int32_t BtGiveBack(BtCursor* c, uint8_t* page, int32_t errorClass, int32_t result) {
  if (result == kFail) return BtReleaseAfterFailure(c, page, false);
  return BtReleasePage(c, page, errorClass) == kOk ? result : kFail;
}

int32_t BtGiveBackChanged(BtCursor* c, uint8_t* page, int32_t errorClass, int32_t result) {
  if (result == kFail) return BtReleaseAfterFailure(c, page, true);
  return BtReleaseChanged(c, page, errorClass) == kOk ? result : kFail;
}

namespace {

// Reads one header field of a page by number; free pages are accepted only
// where the caller asks (the kind reader, whose 0 says "free").
int32_t ReadField(BtCursor* c, int32_t pageNumber, int32_t errorClass, int32_t accept,
                  int32_t (*field)(const uint8_t*), int32_t* value) {
  uint8_t* page = BtGetPageAs(c, pageNumber, errorClass, accept);
  if (page == nullptr) return kFail;
  *value = field(page);
  return BtReleasePage(c, page, errorClass);
}

int32_t WriteField(BtCursor* c, int32_t pageNumber, int32_t errorClass,
                   void (*field)(uint8_t*, int32_t), int32_t value) {
  uint8_t* page = BtGetPage(c, pageNumber, errorClass);
  if (page == nullptr) return kFail;
  field(page, value);
  return BtReleaseChanged(c, page, errorClass);
}

}  // namespace

int32_t BtReadLeftmostChild(BtCursor* c, int32_t pageNumber, int32_t* value) {
  return ReadField(c, pageNumber, kClsBtReadLeftmost, kAcceptTreePage | kAcceptFreePage,
                   PgLeftmostChild, value);
}

int32_t BtReadNextPage(BtCursor* c, int32_t pageNumber, int32_t* value) {
  return ReadField(c, pageNumber, kClsBtReadNext, kAcceptTreePage, PgNextPage, value);
}

int32_t BtReadKind(BtCursor* c, int32_t pageNumber, int32_t errorClass, int32_t* kind) {
  return ReadField(c, pageNumber, errorClass, kAcceptTreePage | kAcceptFreePage, PgLeftmostChild,
                   kind);
}

int32_t BtReadSlotCount(BtCursor* c, int32_t pageNumber, int32_t* value) {
  return ReadField(c, pageNumber, kClsBtReadSlotCount, kAcceptTreePage, PgSlotCount, value);
}

int32_t BtSetNextPage(BtCursor* c, int32_t pageNumber, int32_t value) {
  return WriteField(c, pageNumber, kClsBtSetNext, PgSetNextPage, value);
}

int32_t BtSetPrevPage(BtCursor* c, int32_t pageNumber, int32_t value) {
  return WriteField(c, pageNumber, kClsBtSetPrev, PgSetPrevPage, value);
}

int32_t BtLeftmostLeaf(BtCursor* c, int32_t pageNumber, int32_t* leaf) {
  // At most one page per level: a tree deeper than its recorded height, or a
  // loop of leftmost children, ends here instead of walking on.
  const int32_t height = HdrGet16(c->file, kHdrHeight);
  for (int32_t level = 0; level < height; ++level) {
    uint8_t* page = BtGetPage(c, pageNumber, kClsBtLeftmostLeaf);
    if (page == nullptr) return kFail;
    *leaf = pageNumber;
    const int32_t leftmost = PgLeftmostChild(page);
    if (BtReleasePage(c, page, kClsBtLeftmostLeaf) != kOk) return kFail;
    if (leftmost == kLeafMarker) return kOk;
    pageNumber = leftmost;
  }
  return kFail;
}

uint8_t* BtGetFirstLeaf(BtCursor* c, int32_t pageNumber, int32_t errorClass) {
  // The walk stays quiet when it runs out of levels; tell that apart from
  // its page failures, and leave the registers alone when all goes well.
  int32_t leafNumber = 0;
  {
    ErrorKeeper keep;
    idxErrorCode = kErrNone;
    if (BtLeftmostLeaf(c, pageNumber, &leafNumber) != kOk) {
      keep.Forget();
      if (idxErrorCode == kErrNone) BtFail(errorClass, kErrDamaged);
      return nullptr;
    }
  }
  uint8_t* leaf = BtGetPage(c, leafNumber, errorClass);
  if (leaf == nullptr) return nullptr;
  if (!PgIsLeaf(leaf) || PgSlotCount(leaf) < 1) {
    BtFail(errorClass, kErrDamaged);
    BtReleaseAfterFailure(c, leaf, false);
    return nullptr;
  }
  return leaf;
}
