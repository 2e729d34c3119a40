// Cursors: making, checking and freeing them, and the engine's list of them.
#include <cstdint>
#include <cstdlib>

#include "keyfile/idx_internal.h"

namespace {

// Drops any key pointer without freeing it, so it is only for a position in fresh memory;
// IdxResetPosition is for one already in use.
void InitPosition(IndexPosition* p, int32_t state) {
  p->page = -1;
  p->state = state;
  p->slot = -1;
  p->key = nullptr;
  p->keyLength = 0;
  p->data = 0;
  p->keyCapacity = 0;
  p->snapshot = 0;
}

}  // namespace

int32_t IdxPositionKey(const IndexCursor* cursor, const uint8_t** key, int32_t* length) {
  const IndexPosition& p = cursor->tree.position;
  *key = p.key;
  *length = p.key != nullptr ? p.keyLength : 0;
  return p.state;
}

bool IdxCursorIsOpen(const IndexCursor* c) {
  return c != nullptr && ListContains(&idxCursors, c) != 0;
}

// The operation is recorded before the checks, so a refused call is also the last operation on
// record.
int32_t IdxCheckCursor(IndexCursor* c, int32_t op) {
  idxCurrentOperation = op;
  if (!IdxStarted() || !IdxCursorIsOpen(c)) return BtFail(kClsCheckOpen, kErrCursorNotOpen);
  return kOk;
}

int32_t IdxCheckCursorFile(IndexCursor* c, int32_t op) {
  if (IdxCheckCursor(c, op) != kOk) return kFail;
  if (!IdxFileIsOpen(c->file)) return BtFail(kClsCheckOpen, kErrFileNotOpen);
  return kOk;
}

void IdxRevalidateCursors(const IndexFile* f) {
  const int32_t stale = static_cast<int32_t>(static_cast<uint32_t>(f->tree.seenChangeCount) - 1u);
  for (IndexCursor* k = idxCursors; k != nullptr; k = k->next) {
    if (k->file != f) continue;
    k->tree.position.snapshot = stale;
    k->tree.second.snapshot = stale;
  }
}

IndexCursor* IdxMakeCursor(IndexFile* f, CompareFn compare) {
  auto* c = static_cast<IndexCursor*>(std::malloc(sizeof(IndexCursor)));
  if (c == nullptr) {
    BtFail(kClsAllocCursor, kErrNoMemory);
    return nullptr;
  }
  c->next = nullptr;
  c->file = f;
  c->tree.nextOnFile = nullptr;
  c->tree.file = &f->tree;
  c->tree.compare = compare != nullptr ? compare : BtDefaultCompare;
  InitPosition(&c->tree.position, kBeforeFirst);
  InitPosition(&c->tree.second, kNeverPositioned);
  c->readOnly = 0;
  ListPush(&idxCursors, c);
  ListPush(&f->tree.cursors, &c->tree);
  return c;
}

int32_t IdxFreeCursor(IndexCursor* c) {
  if (!IdxCursorIsOpen(c)) return BtFail(kClsFreeCursor, kErrCursorNotOpen);
  ListRemove(&idxCursors, c);
  ListRemove(&c->file->tree.cursors, &c->tree);
  IdxFreePositionKey(&c->tree.position);
  IdxFreePositionKey(&c->tree.second);
  std::free(c);
  return kOk;
}

// Keeps the key buffer and its capacity, which IdxFreePositionKey releases.
void IdxResetPosition(IndexPosition* p, int32_t state) {
  p->page = -1;
  p->slot = -1;
  p->state = state;
}

void IdxFreePositionKey(IndexPosition* p) {
  std::free(p->key);
  p->key = nullptr;
  p->keyLength = 0;
  p->keyCapacity = 0;
}
