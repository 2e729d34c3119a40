// The record of the change in progress: which pages of its file it marked
// changed, and whether any of them reached the file before the change ended.
// A change that failed with all its changed pages still in the cache can be
// undone by dropping them (see the index file manager's change steps).
//
// The tree knows a page by number only while it holds it, so the record
// keeps the numbers of the pages held (by buffer) and looks a changed page
// up there. It holds a bounded number of pages; a change that needs more is
// simply not undoable.
#include "btree/bt_page_access.h"

namespace {

constexpr int32_t kRecordedPages = 256;

struct HeldPage {
  const uint8_t* buffer;
  int32_t number;
};

struct ChangeRecord {
  const IndexFile* file;
  int32_t highestAtBegin;
  bool lost;      // the record cannot tell, or a changed page reached the file
  int32_t heldCount;
  HeldPage held[kRecordedPages];
  int32_t changedCount;
  int32_t changed[kRecordedPages];
};

ChangeRecord record;

bool Recording(const IndexFile* f) { return f != nullptr && record.file == f; }

bool WasChanged(int32_t number) {
  for (int32_t i = 0; i < record.changedCount; ++i) {
    if (record.changed[i] == number) return true;
  }
  return false;
}

// Whether the cache frame with this buffer is marked changed. Searched from
// the most recently used end, where a page changed in this change stays.
bool FrameChanged(const CacheFile* cf, const uint8_t* buffer) {
  for (const CachePage* frame = cf->cache->lastFrame; frame != nullptr; frame = frame->previous) {
    if (frame->buffer == buffer) return frame->dirty != 0;
  }
  return false;
}

}  // namespace

void BtChangeBegin(const IndexFile* f) {
  record.file = f;
  record.highestAtBegin = HdrGet32(f, kHdrHighestPage);
  record.lost = false;
  record.heldCount = 0;
  record.changedCount = 0;
}

void BtChangeEnd() { record.file = nullptr; }

int32_t BtChangeHighestAtBegin() { return record.highestAtBegin; }

void BtChangeNoteHeld(const IndexFile* f, const uint8_t* page, int32_t number) {
  if (!Recording(f) || record.lost) return;
  // A page changed earlier in this change and got again from a frame that is
  // no longer marked changed was written out (to make room) meanwhile.
  if (WasChanged(number) && !FrameChanged(f->cacheFile, page)) {
    record.lost = true;
    return;
  }
  for (int32_t i = 0; i < record.heldCount; ++i) {
    if (record.held[i].buffer == page) {
      record.held[i].number = number;
      return;
    }
  }
  if (record.heldCount == kRecordedPages) {
    record.lost = true;
    return;
  }
  record.held[record.heldCount++] = HeldPage{page, number};
}

void BtChangeNoteChanged(const IndexFile* f, const uint8_t* page, bool writtenNow) {
  if (!Recording(f) || record.lost) return;
  int32_t number = -1;
  for (int32_t i = 0; i < record.heldCount; ++i) {
    if (record.held[i].buffer == page) number = record.held[i].number;
  }
  if (number < 0) {
    record.lost = true;
    return;
  }
  if (writtenNow) {
    // A page appended by this change reaches the file as zeros when it is
    // made: it was no page of the file before. Any other is a change written.
    if (number <= record.highestAtBegin) record.lost = true;
    return;
  }
  if (WasChanged(number)) return;
  if (record.changedCount == kRecordedPages) {
    record.lost = true;
    return;
  }
  record.changed[record.changedCount++] = number;
}

bool BtChangeStayedInCache(const IndexFile* f) {
  if (!Recording(f) || record.lost || f->cacheFile == nullptr || f->cacheFile->cache == nullptr) {
    return false;
  }
  // No frame of the file was changed when the change began, so every frame
  // marked changed now is one of its pages; one missing was written out.
  const CacheFile* cf = f->cacheFile;
  int32_t changedFrames = 0;
  for (const CachePage* frame = cf->cache->firstFrame; frame != nullptr; frame = frame->next) {
    if (frame->fileHandle == cf->fileHandle && frame->dirty != 0) ++changedFrames;
  }
  return changedFrames == record.changedCount;
}
