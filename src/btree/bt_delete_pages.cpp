// Page access for deletion: gets that accept pages freed earlier in the same
// deletion, and key comparison between slots of two pages.
#include "btree/bt_delete_internal.h"
#include "btree/bt_page.h"

// A page freed earlier in the deletion is still read here, which is how BtCollapseRoot recognises
// a freed root.
uint8_t* BtGetPageOrFree(IndexCursor* c, int32_t pageNumber, int32_t errorClass) {
  return BtGetPageAs(c, pageNumber, errorClass, kAcceptTreePage | kAcceptFreePage);
}

// Passes back the leftmost-child field: -1 for a leaf, 0 for a free page, otherwise a child's page
// number. A failed release returns kFail with *kind already set, so test the result first.
int32_t BtReadKind(IndexCursor* c, int32_t pageNumber, int32_t errorClass, int32_t* kind) {
  uint8_t* page = BtGetPageOrFree(c, pageNumber, errorClass);
  if (page == nullptr) return kFail;
  *kind = PgLeftmostChild(page);
  return BtReleasePage(c, page, errorClass);
}

bool BtSlotKeysEqual(const IndexCursor* c, const uint8_t* pageA, int32_t slotA,
                     const uint8_t* pageB, int32_t slotB) {
  // Lengths must match before the cursor's compare function is asked; entry data plays no part.
  if (SlotKeyLength(pageA, slotA) != SlotKeyLength(pageB, slotB)) return false;
  const CompareFn compare = c->compare != nullptr ? c->compare : BtDefaultCompare;
  return compare(SlotKey(pageA, slotA), SlotKeyLength(pageA, slotA), SlotKey(pageB, slotB),
                 SlotKeyLength(pageB, slotB)) == 0;
}

int32_t BtReleaseAfterFailure(IndexCursor* c, uint8_t* page, bool changed) {
  // The release may overwrite the error globals, so the first failure's class and code are put
  // back afterwards.
  const int32_t savedClass = idxErrorClass;
  const uint32_t savedCode = idxErrorCode;
  if (changed) {
    CacheReleaseChanged(c->file->cacheFile, page, 0);
  } else {
    CacheReleasePage(c->file->cacheFile, page);
  }
  idxErrorClass = savedClass;
  idxErrorCode = savedCode;
  return kFail;
}
