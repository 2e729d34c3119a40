// The record of the change in progress: the pages of its file it got, with a
// copy of each page's bytes as the change first found them and whether its
// frame was then marked changed (by an earlier change not yet written), which
// of them it marked changed, and which of them reached the file before the
// change ended. A failed change is undone from it: every page it got gets the
// bytes it found back, in the file where a changed version reached the file,
// and in its frame with the frame's changed mark as it was (see the index
// file manager's change steps).
//
// The tree knows a page by number only while it holds it, so the record
// keeps the numbers of the pages held (by buffer) and looks a changed page
// up there. It holds a bounded number of pages; a change that needs more is
// simply not undoable.
#include <cstdlib>
#include <cstring>

#include "btree/bt_page_access.h"

namespace {

constexpr int32_t kRecordedPages = 256;
// Copies are kept in one block that grows by this many pages at a time.
constexpr int32_t kImageGrowth = 16;

struct HeldPage {
  const uint8_t* buffer;
  int32_t number;
};

// A page of the file as the change first found it.
struct PageImage {
  int32_t number;
  bool reached;   // a changed version of it was written to the file
  bool wasDirty;  // its frame held changes not yet written when first got
};

struct ChangeRecord {
  const BtFile* file;
  int32_t highestAtBegin;
  int32_t pageSize;
  bool lost;  // the record cannot tell what the change did
  int32_t heldCount;
  HeldPage held[kRecordedPages];
  int32_t changedCount;
  int32_t changed[kRecordedPages];
  int32_t imageCount;
  PageImage images[kRecordedPages];
  uint8_t* imageBytes;  // imageCount copies of pageSize bytes, in images order
  size_t imageCapacity; // bytes
};

ChangeRecord record;

bool Recording(const BtFile* f) { return f != nullptr && record.file == f; }

bool WasChanged(int32_t number) {
  for (int32_t i = 0; i < record.changedCount; ++i) {
    if (record.changed[i] == number) return true;
  }
  return false;
}

PageImage* ImageOf(int32_t number) {
  for (int32_t i = 0; i < record.imageCount; ++i) {
    if (record.images[i].number == number) return &record.images[i];
  }
  return nullptr;
}

uint8_t* ImageBytes(int32_t index) {
  return record.imageBytes + static_cast<size_t>(index) * static_cast<size_t>(record.pageSize);
}

// Keeps a copy of a page the change has not got before. False when there is
// no room for it (the record is then lost).
bool KeepImage(const uint8_t* page, int32_t number) {
  if (ImageOf(number) != nullptr) return true;
  if (record.imageCount == kRecordedPages || record.pageSize <= 0) return false;
  const size_t pageBytes = static_cast<size_t>(record.pageSize);
  const size_t needed = static_cast<size_t>(record.imageCount + 1) * pageBytes;
  if (needed > record.imageCapacity) {
    const size_t grown = needed + static_cast<size_t>(kImageGrowth - 1) * pageBytes;
    void* bytes = std::realloc(record.imageBytes, grown);
    if (bytes == nullptr) return false;
    record.imageBytes = static_cast<uint8_t*>(bytes);
    record.imageCapacity = grown;
  }
  std::memcpy(ImageBytes(record.imageCount), page, pageBytes);
  record.images[record.imageCount++] = PageImage{number, false, CachePageIsDirty(page) != 0};
  return true;
}

// Whether some frame of the file holds this page marked changed.
bool PageDirtyInCache(const CacheFile* cf, int32_t number) {
  for (const CachePage* frame = cf->firstDirty; frame != nullptr; frame = frame->dirtyNext) {
    if (frame->fileHandle == cf->fileHandle && frame->pageNumber == number) return true;
  }
  return false;
}

}  // namespace

void BtChangeBegin(const BtFile* f) {
  record.file = f;
  record.highestAtBegin = HdrGet32(f, kHdrHighestPage);
  record.pageSize = f->cacheFile != nullptr ? f->cacheFile->pageSize : 0;
  record.lost = false;
  record.heldCount = 0;
  record.changedCount = 0;
  record.imageCount = 0;
}

void BtChangeEnd() { record.file = nullptr; }

void BtChangeRelease() {
  record.file = nullptr;
  std::free(record.imageBytes);
  record.imageBytes = nullptr;
  record.imageCapacity = 0;
  record.imageCount = 0;
}

int32_t BtChangeHighestAtBegin() { return record.highestAtBegin; }

void BtChangeNoteHeld(const BtFile* f, const uint8_t* page, int32_t number) {
  if (!Recording(f) || record.lost) return;
  if (!KeepImage(page, number)) {
    record.lost = true;
    return;
  }
  // A page changed earlier in this change and got again from a frame that is
  // no longer marked changed was written out (to make room) meanwhile.
  if (WasChanged(number) && CachePageIsDirty(page) == 0) ImageOf(number)->reached = true;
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

void BtChangeNoteChanged(const BtFile* f, const uint8_t* page, bool writtenNow) {
  if (!Recording(f) || record.lost) return;
  int32_t number = -1;
  for (int32_t i = 0; i < record.heldCount; ++i) {
    if (record.held[i].buffer == page) number = record.held[i].number;
  }
  PageImage* image = number < 0 ? nullptr : ImageOf(number);
  if (image == nullptr) {
    record.lost = true;
    return;
  }
  if (writtenNow) {
    image->reached = true;
    return;
  }
  if (WasChanged(number)) return;
  if (record.changedCount == kRecordedPages) {
    record.lost = true;
    return;
  }
  record.changed[record.changedCount++] = number;
}

bool BtChangeUndoable(const BtFile* f) {
  return Recording(f) && !record.lost && f->cacheFile != nullptr &&
         f->cacheFile->cache != nullptr;
}

int32_t BtChangeRestorePages(const BtFile* f, bool commitTried, int32_t* written,
                             bool* allInFile) {
  *written = 0;
  *allInFile = true;
  if (!BtChangeUndoable(f)) return kFail;
  CacheFile* cf = f->cacheFile;
  bool failed = false;
  for (int32_t i = 0; i < record.imageCount; ++i) {
    const PageImage& image = record.images[i];
    bool reached = image.reached;
    if (!reached && WasChanged(image.number)) {
      // A page the change marked changed that is no longer marked so was
      // written out (to make room). A commit that wrote pages tried every
      // one of them; one whose write failed may have reached the file in part.
      reached = commitTried || !PageDirtyInCache(cf, image.number);
    }
    bool inFile = true;  // the file holds what it held when the change began
    if (reached) {
      if (StoreWriteBlock(cf->fileHandle, static_cast<uint32_t>(image.number),
                             static_cast<uint32_t>(record.pageSize),
                             ImageBytes(i)) == kOpsFailure) {
        inFile = false;
        *allInFile = false;
      } else {
        ++*written;
      }
    }
    // The frame gets the bytes the change found and its mark back; a page
    // whose bytes could not be written back stays in the cache, marked
    // changed, so that the next write puts them back.
    const bool dirty = image.wasDirty || !inFile;
    if (CacheRestorePage(cf, image.number, ImageBytes(i), dirty ? 1 : 0, inFile ? 0 : 1) !=
        kOpsSuccess) {
      failed = true;
    }
  }
  return failed ? kFail : kOk;
}
