// The process-wide list of open keyed files that all cursors of one path
// share.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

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

bool IdxFileOpenedReadOnly(const IndexFile* f) { return f->platformReadOnly != 0; }

bool IdxFileOutOfStep(const IndexFile* f) { return f->outOfStep != 0; }

void IdxSetOutOfStep(IndexFile* f, bool outOfStep) { f->outOfStep = outOfStep ? 1 : 0; }

bool IdxFileMustReload(const IndexFile* f) { return f->mustReload != 0; }

void IdxSetMustReload(IndexFile* f, bool mustReload) {
  f->mustReload = mustReload ? 1 : 0;
}

void IdxNoteFileHeader(IndexFile* f, const uint8_t* header) {
  std::memcpy(f->fileHeader, header, kHeaderSize);
}

bool IdxFileHeaderUnchanged(const IndexFile* f, const uint8_t* header) {
  return std::memcmp(f->fileHeader, header, kHeaderSize) == 0;
}

void IdxCopyFileHeader(const IndexFile* f, uint8_t* header) {
  std::memcpy(header, f->fileHeader, kHeaderSize);
}

void IdxSetOpenedReadOnly(IndexFile* f, bool readOnly) {
  f->platformReadOnly = readOnly ? 1 : 0;
}

IndexFile* IdxMakeFile(const char* path, int32_t shared) {
  const size_t length = std::strlen(path);
  auto* f = static_cast<IndexFile*>(std::malloc(sizeof(IndexFile) + length + 1));
  if (f == nullptr) {
    BtFail(kClsAllocFile, kErrNoMemory);
    return nullptr;
  }
  f->next = nullptr;
  IdxFillNewHeader(f->tree.header, 0);
  f->tree.cacheFile = nullptr;
  f->tree.seenChangeCount = 0;
  f->tree.cursors = nullptr;
  f->openCount = 0;
  f->shared = shared;
  f->lockFlags = 0;
  f->lockSlot = kLockRegionStart;
  f->headerCurrent = 0;
  f->headerWritePending = 0;
  f->platformReadOnly = 0;
  f->outOfStep = 0;
  f->mustReload = 0;
  std::memset(f->fileHeader, 0, kHeaderSize);
  f->path = reinterpret_cast<char*>(f + 1);
  std::memcpy(f->path, path, length + 1);
  ListPush(&idxOpenFiles, f);
  return f;
}

int32_t IdxForgetFile(IndexFile* f) {
  if (!IdxFileIsOpen(f)) return BtFail(kClsCheckOpen, kErrFileNotOpen);
  ListRemove(&idxOpenFiles, f);
  std::free(f);
  return kOk;
}
