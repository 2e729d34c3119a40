// Layout of one tree page: slot count, key offsets inside the page, the key
// area packed in slot order with sharing only between equal neighbours, and a
// zero free gap between the slot array and the key area.
#include "checker/check_context.h"

// Checks how one tree page is laid out and tells the caller which of its keys can be read. A true
// keyOk[i] means that the key of slot i lies inside the page, which callers test before they copy
// key bytes. The slot count is returned even after other layout problems, so that the usable slots
// still get checked; an impossible count returns 0 and leaves keyOk empty. The packing check
// relies on the earlier ones and runs only if they found the key area start and all keys in place.
int32_t CheckPageLayout(CheckContext* ctx, int32_t pageNumber, const uint8_t* page, bool leaf,
                        std::vector<bool>* keyOk) {
  const int32_t pageSize = ctx->pageSize;
  const int32_t slotSize = leaf ? kLeafSlotSize : kInternalSlotSize;
  const int32_t slotCount = LoadLe16(page + kPgSlotCount);
  keyOk->clear();
  if (slotCount < 0 || slotCount > (pageSize - kPageHeaderSize) / slotSize) {
    ctx->Problem("page %d: slot count %d does not fit the page", pageNumber, slotCount);
    return 0;
  }
  const int32_t slotEnd = kPageHeaderSize + slotCount * slotSize;
  // Read unsigned, so that 0x9C40 is taken as 40000 and not as a negative offset.
  const int32_t keyAreaStart = static_cast<uint16_t>(LoadLe16(page + kPgKeyAreaStart));
  // Both ends are allowed: slotEnd means there is no free gap, pageSize means there are no key
  // bytes.
  const bool keyAreaOk = keyAreaStart >= slotEnd && keyAreaStart <= pageSize;
  if (!keyAreaOk) {
    ctx->Problem("page %d: key area start %d lies outside %d..%d", pageNumber, keyAreaStart,
                 slotEnd, pageSize);
  }

  // Every key inside the page, below the slot array.
  keyOk->assign(static_cast<size_t>(slotCount), false);
  int32_t badKeys = 0;
  int32_t firstBad = -1;
  for (int32_t i = 0; i < slotCount; ++i) {
    const uint8_t* slot = page + kPageHeaderSize + i * slotSize;
    const int32_t offset = static_cast<uint16_t>(LoadLe16(slot + kSlotKeyOffset));
    const int32_t length = LoadLe16(slot + kSlotKeyLength);
    const bool ok = length >= 0 && offset >= slotEnd && offset + length <= pageSize;
    (*keyOk)[static_cast<size_t>(i)] = ok;
    if (!ok && badKeys++ == 0) firstBad = i;
  }
  if (badKeys > 0) {
    const uint8_t* slot = page + kPageHeaderSize + firstBad * slotSize;
    ctx->Problem("page %d: %d keys lie outside the key area, first slot %d (offset %d, length %d)",
                 pageNumber, badKeys, firstBad,
                 static_cast<uint16_t>(LoadLe16(slot + kSlotKeyOffset)),
                 LoadLe16(slot + kSlotKeyLength));
  }

  // Packing in slot order; a slot may reuse its left neighbour's bytes only
  // when the two keys are equal.
  if (keyAreaOk && badKeys == 0) {
    if (slotCount == 0 && keyAreaStart != pageSize) {
      ctx->Problem("page %d: no keys, but key area start %d is not the page end %d", pageNumber,
                   keyAreaStart, pageSize);
    }
    // `expected` is where the next unshared key must start. With 1024-byte pages and a key area
    // from 1000, slots (1000, 10), (1000, 10), (1010, 14) pass: the second shares the first's
    // bytes, the third starts at 1010 and ends at 1024.
    int32_t expected = keyAreaStart;
    int32_t prevOffset = -1;
    int32_t prevLength = 0;
    bool packed = true;
    bool sharingReported = false;
    for (int32_t i = 0; i < slotCount; ++i) {
      const uint8_t* slot = page + kPageHeaderSize + i * slotSize;
      const int32_t offset = static_cast<uint16_t>(LoadLe16(slot + kSlotKeyOffset));
      const int32_t length = LoadLe16(slot + kSlotKeyLength);
      // An empty key shares nothing: its right neighbour rightly starts at the same offset and is
      // tested against `expected` instead.
      if (i > 0 && offset == prevOffset && prevLength > 0) {
        const bool equal = length == prevLength &&
                           ctx->CompareKeys(page + prevOffset, prevLength, page + offset, length) == 0;
        if (!equal && !sharingReported) {
          ctx->Problem("page %d: slots %d and %d share key bytes but their keys are not equal",
                       pageNumber, i - 1, i);
          sharingReported = true;
        }
      } else if (offset != expected) {
        ctx->Problem("page %d: key of slot %d starts at %d, expected %d: keys not packed in slot order",
                     pageNumber, i, offset, expected);
        // After a break in the packing `expected` no longer tells where the keys end, so the page
        // end test is skipped.
        packed = false;
        break;
      }
      expected = offset + length;
      prevOffset = offset;
      prevLength = length;
    }
    if (packed && slotCount > 0 && expected != pageSize) {
      ctx->Problem("page %d: keys end at %d, not at the page end %d", pageNumber, expected,
                   pageSize);
    }
  }

  // The free gap stays zero.
  if (keyAreaOk) {
    for (int32_t b = slotEnd; b < keyAreaStart; ++b) {
      if (page[b] != 0) {
        ctx->Problem("page %d: free gap not zero at offset %d", pageNumber, b);
        break;
      }
    }
  }
  return slotCount;
}
