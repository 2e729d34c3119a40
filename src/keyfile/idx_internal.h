// Internal interface of the index file manager: what its parts (engine, open
// files, cursors, locking, key operations) call in one another. Not for the
// layers above; they use keyfile.h.
//
// Key buffers of positions are heap blocks from std::malloc / std::realloc and
// are given back with std::free, here and in the tree alike.
#ifndef QMSTORE_KEYFILE_IDX_INTERNAL_H
#define QMSTORE_KEYFILE_IDX_INTERNAL_H

#include <cstdint>

#include "btree/btree.h"
#include "keyfile/idx_file.h"
#include "keyfile/keyfile.h"
#include "storage/storage.h"

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

// The manager's process-wide state (idx_state.cpp).
extern PageCache* idxCache;          // null while the engine is not started
extern int32_t idxCachePageSize;     // 0 while not started
extern int32_t idxCachePageCount;    // 0 while not started
extern IndexFile* idxOpenFiles;

// Defaults and lower bounds of IdxInit's arguments.
constexpr int32_t kDefaultCachePageCount = 16;
constexpr int32_t kDefaultCachePageSize = 512;
constexpr int32_t kMinCachePageCount = 6;
constexpr uint32_t kMinCachePageSize = 36;  // compared unsigned

// The largest page size the header's signed 16-bit field can hold.
constexpr int32_t kMaxFilePageSize = 32767;

// Deferred header writing inside a write lock taken with IdxLock: always on.
constexpr bool kDeferHeaderWrites = true;

// True while the engine is started (the cache exists).
inline bool IdxStarted() { return idxCache != nullptr; }

// Clears class and code (the operations that reset them on entry).
inline void IdxClearError() {
  idxErrorClass = 0;
  idxErrorCode = kErrNone;
}

// A failure note's result in an operation that clears class and code on
// entry: -1 with the first failure put back, or 1 with class and code
// cleared again (steps that failed and were retried leave theirs).
inline int32_t IdxNoteResult(const FailureNote& note) {
  if (note.Failed()) return note.Result();
  IdxClearError();
  return kOk;
}

// ---------------------------------------------------------------------------
// Cursors and positions
// ---------------------------------------------------------------------------

// Sets idxCurrentOperation to op, then checks that the engine is started and
// the cursor is on the engine's list (else code 19, class 10). 1 or -1.
int32_t IdxCheckCursor(IndexCursor* c, int32_t op);
// As IdxCheckCursor, and also that the cursor's file is on the list of open
// files (else code 18, class 10). 1 or -1.
int32_t IdxCheckCursorFile(IndexCursor* c, int32_t op);
// True when the cursor is on the engine's list. Changes nothing.
bool IdxCursorIsOpen(const IndexCursor* c);

// Makes a cursor on file f at the front of the list: current position before
// the first entry, second position never positioned, not read-only. A null
// compare means BtDefaultCompare. Null with code 5, class 12 on failure.
IndexCursor* IdxMakeCursor(IndexFile* f, CompareFn compare);
// Unlinks the cursor and frees it with both key buffers; code 19, class 13
// and -1 when it is not on the list.
int32_t IdxFreeCursor(IndexCursor* c);

// Makes every position on f look again at its entry at its next use (the
// pages it was confirmed against may be gone).
void IdxRevalidateCursors(const IndexFile* f);

// Puts a position in a state with no entry (page -1, slot -1); keeps its key
// buffer for reuse. The snapshot is left alone.
void IdxResetPosition(IndexPosition* p, int32_t state);
// Frees a position's key buffer and zeroes its key fields.
void IdxFreePositionKey(IndexPosition* p);

// ---------------------------------------------------------------------------
// Open files and the header
// ---------------------------------------------------------------------------

// XOR of the twelve 16-bit words at offsets 0..22 (the value stored at 24).
uint16_t IdxHeaderChecksum(const uint8_t* header);
// True when the thirteen words at offsets 0..24 XOR to zero.
bool IdxHeaderValid(const uint8_t* header);
// True when a header read from the file may be used: it checks out, and its
// page size is at least the smallest this system makes and is the page size
// the cache attached the file with.
bool IdxHeaderUsable(const uint8_t* header, const CacheFile* cf);
// Stores a fresh checksum at offset 24.
void IdxStampChecksum(uint8_t* header);
// Fills a header for a new file: page size, zero tree fields, marker 300,
// counters 0, checksum.
void IdxFillNewHeader(uint8_t* header, int32_t pageSize);

// The first open file with exactly this path (byte comparison), or null.
IndexFile* IdxFindFile(const char* path);
// True when f is on the list of open files.
bool IdxFileIsOpen(const IndexFile* f);
// True when the platform file behind f was opened for reading only (by the
// first opener); every cursor of such a file is then read-only.
bool IdxFileOpenedReadOnly(const IndexFile* f);
// Records whether the platform file behind f was opened for reading only.
void IdxSetOpenedReadOnly(IndexFile* f, bool readOnly);
// True after a header write of a shared file failed: the file still has the
// older header, and the changed pages that go with the newer one were kept
// back in the cache. Until a header write succeeds, the next operation keeps
// this process's header and pages only if the file is still as this process
// last saw it (see ReloadHeader).
bool IdxFileOutOfStep(const IndexFile* f);
void IdxSetOutOfStep(IndexFile* f, bool outOfStep);
// True after a failed change could not be undone in the file (putting back
// its pages or the header failed too): the next operation reads the header
// again and forgets the file's cached pages whatever the change counter says.
bool IdxFileMustReload(const IndexFile* f);
void IdxSetMustReload(IndexFile* f, bool mustReload);
// The header as this process last read it from or wrote it to the file.
void IdxNoteFileHeader(IndexFile* f, const uint8_t* header);
bool IdxFileHeaderUnchanged(const IndexFile* f, const uint8_t* header);
// Copies the header as this process last read it from or wrote it to the file.
void IdxCopyFileHeader(const IndexFile* f, uint8_t* header);
// Makes an IndexFile (with its path copied behind it) at the front of the
// list; code 5, class 6 and null on failure.
IndexFile* IdxMakeFile(const char* path, int32_t shared);
// Unlinks and frees f (its cache file must be detached); code 18, class 10
// and -1 when it is not on the list.
int32_t IdxForgetFile(IndexFile* f);

// Writes the in-memory header with a fresh checksum as block 0 of size 36;
// code 8, class 8 on failure, code 18, class 8 for a file not on the list.
int32_t IdxWriteHeader(IndexFile* f);
// Reads and checks the header at the first open of a file (taking and
// releasing a read lock for it when shared). 1 or -1 (codes 29, 6, 16, 7).
int32_t IdxReadHeader(IndexFile* f);
// The flush shared by IdxFlush and IdxClose (clears class and code first).
int32_t IdxFlushFile(IndexFile* f);

// ---------------------------------------------------------------------------
// Locking and header synchronisation (files opened shared; for a file opened
// exclusive they take no lock and succeed)
// ---------------------------------------------------------------------------

// Lock flag bits beside the read (0-1) and write (4-5) bits of idx_file.h.
// The read lock was granted while the whole region was already locked, so no
// byte of its own is locked for it.
constexpr uint8_t kReadLockNoByte = 0x04;
// The write lock was taken around the byte at lockSlot (in the parts before
// and after it). With the read bits clear that byte stays locked for the
// write lock and goes with it.
constexpr uint8_t kWriteLockSplit = 0x40;

// One byte of the lock region for this operation, found by sweeping from
// lockSlot; read flags become 2. Nothing when a lock is already held.
// Code 29, class 54 after all sweeps failed.
int32_t TakeReadLock(IndexFile* f);
// The whole lock region (around the own read byte when one is held); write
// flags become 2. Nothing when a write lock is held. Code 29, class 54.
int32_t TakeWriteLock(IndexFile* f);
// Releases the locks held for the current operation only; header current
// stays 1 while a lock taken with IdxLock is held. Code 30, class 53.
int32_t ReleaseOperationLocks(IndexFile* f);
// At the last close: commits a pending header write, then releases every lock
// of the file. Code 30, class 53.
int32_t ReleaseAllLocks(IndexFile* f);
// Start of every operation on a shared file: takes a read lock when none is
// held and re-reads the header unless it is current; when another process
// changed the file, forgets its cached pages and takes the new counter as the
// seen change count. Codes 29/6/10, class 52. The caller releases the
// operation's locks when this fails.
int32_t ReloadHeader(IndexFile* f);
// End of every change: raises the change counter when countChange, takes it
// as the seen change count and, for a shared file, writes the header, the
// dirty pages and flushes, then releases the operation's locks. Inside a
// write lock taken with IdxLock (and mayDefer) only marks the write pending.
int32_t CommitChange(IndexFile* f, int32_t countChange, int32_t mayDefer);

// How far CommitChangeKeepingLocks got.
constexpr int32_t kCommitWritten = 0;       // written (or nothing to write: exclusive)
constexpr int32_t kCommitDeferred = 1;      // marked pending inside IdxLock 2
constexpr int32_t kCommitHeaderFailed = 2;  // the header write failed; no page was tried
constexpr int32_t kCommitPagesFailed = 3;   // the header went; a page write or the flush failed
// CommitChange up to its writes: the operation's locks stay held and a
// pending header write stays marked, so that a failed commit can still be
// undone before any other process looks. *stage says how far it got.
int32_t CommitChangeKeepingLocks(IndexFile* f, int32_t countChange, int32_t mayDefer,
                                 int32_t* stage);

#endif  // QMSTORE_KEYFILE_IDX_INTERNAL_H
