// Reading key operations: searching, stepping and reading the entry a cursor
// stands on. Each takes the operation's read lock through ReloadHeader and
// gives it back before returning, on every outcome.
#include <cstring>

#include "btree/btree.h"
#include "keyfile/idx_internal.h"
#include "keyfile/idx_ops_steps.h"

namespace {

// Ends a reading operation: releases the operation's locks. A failed release
// turns the result into -1 (a lock left behind would block other processes).
int32_t EndRead(IndexFile* f, int32_t result) {
  if (ReleaseOperationLocks(f) != kOk) return kFail;
  return result;
}

// Start of a reading operation on a checked cursor: a current header. On
// failure the operation's locks are released and the reload's failure kept.
int32_t BeginRead(IndexFile* f) {
  if (ReloadHeader(f) == kOk) return kOk;
  return IdxFailReleasing(f);
}

// Brings the current position up to date and hands out its data: the state
// when not on an entry; code 31 when the entry had gone and the position now
// stands on the one after it.
int32_t ReadPositionData(IndexCursor* c, int32_t* data) {
  IndexPosition* p = &c->tree.position;
  if (p->state != kOnEntry) return p->state;
  const int32_t r = BtRevalidate(&c->tree, p);
  if (r == kFail) {
    idxErrorClass = kClsRevalidateRead;
    return kFail;
  }
  if (r == kNotFound) idxErrorCode = kWarnEntryMoved;
  if (p->state == kOnEntry && data != nullptr) *data = p->data;
  return p->state;
}

// Search shared by IdxFind and IdxFindEntry: positions the cursor on the
// first entry not smaller than (key, data) and loads it.
int32_t SearchFrom(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data) {
  if (!IdxSearchKeyOk(key, keyLength, kClsBtSearch)) return kFail;
  IndexFile* f = c->file;
  if (BeginRead(f) != kOk) return kFail;
  const int32_t r = BtSearch(&c->tree, key, keyLength, data, &c->tree.position, 1);
  return EndRead(f, r);
}

}  // namespace

int32_t IdxFind(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t* data) {
  if (IdxCheckCursor(cursor, kOpFind) != kOk) return kFail;
  const int32_t r = SearchFrom(cursor, key, keyLength, kFindStartData);
  if (r != kFound && r != kNotFound) return r;
  const IndexPosition* p = &cursor->tree.position;
  if (data != nullptr) *data = p->data;
  if (r == kNotFound && cursor->tree.compare(key, keyLength, p->key, p->keyLength) == 0) {
    return kFound;
  }
  return r;
}

int32_t IdxFindEntry(IndexCursor* cursor, const uint8_t* key, int32_t keyLength, int32_t* data) {
  if (IdxCheckCursor(cursor, kOpFindEntry) != kOk) return kFail;
  const int32_t wanted = data != nullptr ? *data : 0;
  const int32_t r = SearchFrom(cursor, key, keyLength, wanted);
  if ((r == kFound || r == kNotFound) && data != nullptr) *data = cursor->tree.position.data;
  return r;
}

int32_t IdxNext(IndexCursor* cursor, int32_t* data) {
  if (IdxCheckCursorFile(cursor, kOpNext) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (BeginRead(f) != kOk) return kFail;
  int32_t r = BtRevalidate(&cursor->tree, &cursor->tree.position);
  if (r == kOk) {
    r = BtNext(&cursor->tree);
    if (r == kOk) r = ReadPositionData(cursor, data);
  } else if (r == kNotFound) {
    // The entry went; the one the position moved to is the next one.
    idxErrorCode = kWarnEntryMoved;
    r = ReadPositionData(cursor, data);
  }
  return EndRead(f, r);
}

int32_t IdxPrev(IndexCursor* cursor, int32_t* data) {
  if (IdxCheckCursorFile(cursor, kOpPrev) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (BeginRead(f) != kOk) return kFail;
  int32_t r = BtRevalidate(&cursor->tree, &cursor->tree.position);
  if (r != kFail) {
    // Also when the entry went: stepping back from the entry after it gives
    // the entry before the one that went.
    r = BtPrev(&cursor->tree);
    if (r == kOk) r = ReadPositionData(cursor, data);
  }
  return EndRead(f, r);
}

int32_t IdxLast(IndexCursor* cursor, int32_t* data) {
  if (IdxCheckCursorFile(cursor, kOpLast) != kOk) return kFail;
  IndexFile* f = cursor->file;
  if (BeginRead(f) != kOk) return kFail;
  int32_t r = BtLast(&cursor->tree);
  if (r == kOk) r = ReadPositionData(cursor, data);
  return EndRead(f, r);
}

int32_t IdxCurrent(IndexCursor* cursor, int32_t* data) {
  if (IdxCheckCursor(cursor, kOpCurrent) != kOk) return kFail;
  if (cursor->tree.position.state != kOnEntry) return cursor->tree.position.state;
  IndexFile* f = cursor->file;
  if (BeginRead(f) != kOk) return kFail;
  return EndRead(f, ReadPositionData(cursor, data));
}

int32_t IdxReadKey(IndexCursor* cursor, uint8_t* buffer, int32_t bufferLength) {
  if (IdxCheckCursorFile(cursor, kOpReadKey) != kOk) return kFail;
  IndexPosition* p = &cursor->tree.position;
  if (p->state != kOnEntry) return p->state;
  IndexFile* f = cursor->file;
  if (BeginRead(f) != kOk) return kFail;
  const int32_t r = BtRevalidate(&cursor->tree, p);
  if (EndRead(f, kOk) != kOk) return kFail;
  if (r == kFail) {
    idxErrorClass = kClsReload;
    return kFail;
  }
  if (p->state != kOnEntry) {
    idxErrorCode = kWarnEntryMoved;
    return p->state;
  }
  if (r == kNotFound) idxErrorCode = kWarnEntryMoved;
  // At most the buffer's length; no terminator.
  int32_t n = p->keyLength < bufferLength ? p->keyLength : bufferLength;
  if (buffer == nullptr || p->key == nullptr) n = 0;
  if (n > 0) std::memcpy(buffer, p->key, static_cast<size_t>(n));
  return kOk;
}

int32_t IdxKeyLength(IndexCursor* cursor, int32_t* length) {
  if (IdxCheckCursor(cursor, kOpKeyLength) != kOk) return kFail;
  IndexPosition* p = &cursor->tree.position;
  if (p->state != kOnEntry) return p->state;
  IndexFile* f = cursor->file;
  if (f->shared != 0 || p->snapshot != f->tree.seenChangeCount) {
    if (BeginRead(f) != kOk) return kFail;
    const int32_t r = BtRevalidate(&cursor->tree, p);
    if (EndRead(f, kOk) != kOk) return kFail;
    if (r == kFail) return kFail;
    if (r == kNotFound) idxErrorCode = kWarnEntryMoved;
    if (p->state != kOnEntry) return p->state;
  }
  if (length != nullptr) *length = p->keyLength;
  return kOk;
}
