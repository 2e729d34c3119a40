// One keyed file open in the process, shared by all its cursors: the tree's
// part of it, and the manager's lock and commit state.
#ifndef QMSTORE_KEYFILE_IDX_FILE_H
#define QMSTORE_KEYFILE_IDX_FILE_H

#include <cstdint>

#include "btree/btree.h"

// Allocated as one block with its path behind it (IdxMakeFile).
struct IndexFile {
  IndexFile* next;                // list of open files (must stay first)
  BtFile tree;                    // header, cache file, seen change count, tree cursors
  int32_t openCount;              // number of cursors
  int32_t shared;                 // fixed by the first opener
  uint8_t lockFlags;              // bits 0-1 read lock, bits 4-5 write lock
  int32_t lockSlot;               // byte used for this process's read lock
  int32_t headerCurrent;
  int32_t headerWritePending;
  int32_t platformReadOnly;       // the platform file was opened for reading only
  int32_t outOfStep;              // a header write failed: the file has an older header
  int32_t mustReload;             // a failed change could not be undone in the file
  uint8_t fileHeader[kHeaderSize];  // the header as last read from or written to the file
  char* path;                     // points into the same allocation
};

// Lock flag values of IndexFile::lockFlags.
constexpr uint8_t kReadLockMask = 0x03;
constexpr uint8_t kReadLockOperation = 0x02;  // held for the current operation
constexpr uint8_t kReadLockHeld = 0x03;       // held by IdxLock until IdxUnlock
constexpr uint8_t kWriteLockMask = 0x30;
constexpr uint8_t kWriteLockOperation = 0x20;
constexpr uint8_t kWriteLockHeld = 0x30;

// In-memory header fields of an open file (its tree part's header).
inline int32_t HdrGet16(const IndexFile* f, int32_t offset) { return HdrGet16(&f->tree, offset); }
inline int32_t HdrGet32(const IndexFile* f, int32_t offset) { return HdrGet32(&f->tree, offset); }
inline void HdrSet32(IndexFile* f, int32_t offset, int32_t v) { HdrSet32(&f->tree, offset, v); }

#endif  // QMSTORE_KEYFILE_IDX_FILE_H
