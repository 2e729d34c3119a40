// The keyed-file header: its checksum, the checks a header read from a file
// must pass, and reading and writing it.
#include <cstdint>
#include <cstring>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

// Builds and checks the keyed-file header and moves it between memory and block 0 of the file. The
// checksum is an XOR of words, so folding in the stored sum as one more word gives zero for an
// intact header. A write stamps the sum first; a read changes the in-memory header only after the
// checks pass.
uint16_t IdxHeaderChecksum(const uint8_t* header) {
  uint16_t x = 0;
  for (int32_t i = 0; i < kChecksumWords; ++i) {
    x = static_cast<uint16_t>(x ^ static_cast<uint16_t>(LoadLe16(header + 2 * i)));
  }
  return x;
}

bool IdxHeaderValid(const uint8_t* header) {
  uint16_t x = 0;
  for (int32_t i = 0; i < kValidatedWords; ++i) {
    x = static_cast<uint16_t>(x ^ static_cast<uint16_t>(LoadLe16(header + 2 * i)));
  }
  return x == 0;
}

bool IdxHeaderUsable(const uint8_t* header, const CacheFile* cf) {
  if (!IdxHeaderValid(header)) return false;
  // An all-zero header also XORs to zero; the page size minimum rejects it.
  const int32_t pageSize = LoadLe16(header + kHdrPageSize);
  return pageSize >= kMinFilePageSize && cf != nullptr && pageSize == cf->pageSize;
}

void IdxStampChecksum(uint8_t* header) {
  StoreLe16(header + kHdrChecksum, IdxHeaderChecksum(header));
}

void IdxFillNewHeader(uint8_t* header, int32_t pageSize) {
  std::memset(header, 0, kHeaderSize);
  StoreLe16(header + kHdrPageSize, pageSize);
  StoreLe16(header + kHdrMarker, kHeaderMarkerValue);
  // Comes last because the sum covers the page size and marker set above.
  IdxStampChecksum(header);
}

int32_t IdxWriteHeader(IndexFile* f) {
  if (!IdxFileIsOpen(f)) return BtFail(kClsWriteHeader, kErrFileNotOpen);
  if (f->tree.cacheFile == nullptr) return BtFail(kClsWriteHeader, kErrWrite);
  IdxStampChecksum(f->tree.header);
  if (StoreWriteBlock(f->tree.cacheFile->fileHandle, 0, kHeaderSize, f->tree.header) ==
      kOpsFailure) {
    return BtFail(kClsWriteHeader, kErrWrite);
  }
  IdxNoteFileHeader(f, f->tree.header);
  return kOk;
}

int32_t IdxReadHeader(IndexFile* f) {
  bool tookLock = false;
  if (f->shared != 0 && (f->lockFlags & (kReadLockMask | kWriteLockMask)) == 0) {
    if (TakeReadLock(f) != kOk) {
      idxErrorClass = kClsReadHeader;
      return kFail;
    }
    tookLock = true;
  }
  uint8_t buffer[kHeaderSize];
  if (StoreReadAt(f->tree.cacheFile->fileHandle, 0, kHeaderSize, buffer) == kOpsFailure) {
    return BtFail(kClsReadHeader, kErrRead);
  }
  if (!IdxHeaderUsable(buffer, f->tree.cacheFile)) return BtFail(kClsReadHeader, kErrChecksum);
  f->headerCurrent = 1;
  std::memcpy(f->tree.header, buffer, kHeaderSize);
  IdxNoteFileHeader(f, buffer);
  f->tree.seenChangeCount = HdrGet32(f, kHdrChangeCounter);
  if (tookLock && ReleaseOperationLocks(f) != kOk) {
    return BtFail(kClsReleaseHeaderLock, kErrNoPage);
  }
  return kOk;
}
