// Before an entry is deleted, every cursor of the same file that stands on it
// is moved to the entry after it. The following entry is still in the tree
// at that moment, so the cursors stay on it after the deletion.
#include "btree/bt_page_access.h"
#include "btree/bt_search.h"

namespace {

// True when the position stands on the entry (key, length, data) by the
// cursor's own compare function.
bool StandsOn(const BtCursor* k, const IndexPosition* p, const uint8_t* key, int32_t length,
              int32_t data) {
  if (p->state != kOnEntry || p->key == nullptr || p->data != data) return false;
  const CompareFn compare = BtCompareOf(k);
  return compare(key, length, p->key, p->keyLength) == 0;
}

// Moves one position of cursor k off the entry. `current` tells whether it is
// the cursor's current position (moved with BtNext) or its second one.
int32_t MoveOff(BtCursor* k, IndexPosition* p, bool current) {
  const int32_t r = BtRevalidate(k, p);
  if (r == kFail) return kFail;
  // 3: the entry was already gone and the position now stands on the entry
  // after it; -3: nothing follows. Stepping again would skip an entry.
  if (r != kOk) return kOk;
  const int32_t s = current ? BtNext(k) : BtStep(k, p);
  return s == kFail ? kFail : kOk;
}

}  // namespace

int32_t BtFixCursors(BtCursor* c, const uint8_t* key, int32_t length, int32_t data) {
  // Only the cursors of c's file: those of other files stand on other trees,
  // even on equal entries.
  for (BtCursor* k = c->file->cursors; k != nullptr; k = k->nextOnFile) {
    if (StandsOn(k, &k->position, key, length, data) && MoveOff(k, &k->position, true) == kFail) {
      return kFail;
    }
    if (StandsOn(k, &k->second, key, length, data) && MoveOff(k, &k->second, false) == kFail) {
      return kFail;
    }
  }
  return kOk;
}
