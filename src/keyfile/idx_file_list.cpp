// The process-wide list of open keyed files that all cursors of one path
// share.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

namespace {

// An open file's record, allocated as one block with its path behind it.
struct FileRecord {
  IndexFile file;            // first, so an IndexFile* is the record's address
  int32_t platformReadOnly;  // the platform file was opened for reading only
  int32_t outOfStep;         // a header write failed: the file has an older header
  int32_t mustReload;        // a failed change could not be undone in the file
  uint8_t fileHeader[kHeaderSize];  // the header as last read from or written to the file
};

FileRecord* RecordOf(const IndexFile* f) {
  return reinterpret_cast<FileRecord*>(const_cast<IndexFile*>(f));
}

}  // namespace

IndexFile* IdxFindFile(const char* path) {
  if (path == nullptr) return nullptr;
  for (IndexFile* f = idxOpenFiles; f != nullptr; f = f->next) {
    if (std::strcmp(f->path, path) == 0) return f;
  }
  return nullptr;
}

bool IdxFileIsOpen(const IndexFile* f) {
  return f != nullptr && ListContains(&idxOpenFiles, f) != 0;
}

bool IdxFileOpenedReadOnly(const IndexFile* f) { return RecordOf(f)->platformReadOnly != 0; }

bool IdxFileOutOfStep(const IndexFile* f) { return RecordOf(f)->outOfStep != 0; }

void IdxSetOutOfStep(IndexFile* f, bool outOfStep) { RecordOf(f)->outOfStep = outOfStep ? 1 : 0; }

bool IdxFileMustReload(const IndexFile* f) { return RecordOf(f)->mustReload != 0; }

void IdxSetMustReload(IndexFile* f, bool mustReload) {
  RecordOf(f)->mustReload = mustReload ? 1 : 0;
}

void IdxNoteFileHeader(IndexFile* f, const uint8_t* header) {
  std::memcpy(RecordOf(f)->fileHeader, header, kHeaderSize);
}

bool IdxFileHeaderUnchanged(const IndexFile* f, const uint8_t* header) {
  return std::memcmp(RecordOf(f)->fileHeader, header, kHeaderSize) == 0;
}

void IdxCopyFileHeader(const IndexFile* f, uint8_t* header) {
  std::memcpy(header, RecordOf(f)->fileHeader, kHeaderSize);
}

void IdxSetOpenedReadOnly(IndexFile* f, bool readOnly) {
  RecordOf(f)->platformReadOnly = readOnly ? 1 : 0;
}

IndexFile* IdxMakeFile(const char* path, int32_t shared) {
  const size_t length = std::strlen(path);
  auto* record = static_cast<FileRecord*>(std::malloc(sizeof(FileRecord) + length + 1));
  if (record == nullptr) {
    BtFail(kClsAllocFile, kErrNoMemory);
    return nullptr;
  }
  IndexFile* f = &record->file;
  f->next = nullptr;
  IdxFillNewHeader(f->header, 0);
  f->openCount = 0;
  f->shared = shared;
  f->lockFlags = 0;
  f->cacheFile = nullptr;
  f->seenChangeCount = 0;
  f->lockSlot = kLockRegionStart;
  f->headerCurrent = 0;
  f->headerWritePending = 0;
  f->path = reinterpret_cast<char*>(record + 1);
  std::memcpy(f->path, path, length + 1);
  record->platformReadOnly = 0;
  record->outOfStep = 0;
  record->mustReload = 0;
  std::memset(record->fileHeader, 0, kHeaderSize);
  ListPush(&idxOpenFiles, f);
  return f;
}

int32_t IdxForgetFile(IndexFile* f) {
  if (!IdxFileIsOpen(f)) return BtFail(kClsCheckOpen, kErrFileNotOpen);
  ListRemove(&idxOpenFiles, f);
  std::free(RecordOf(f));
  return kOk;
}
