// The owner of a store's bytes during a change. While a change is open every
// write the layers above make to the store's data file or index file is held
// in memory and every read sees those writes; nothing reaches the files. At
// commit the change's byte ranges go to the commit log as one record, the log
// is flushed to the device once, and only then are the ranges written into
// the two files (the index file's header last), without a flush of their
// own. Outside a change the Store* calls are the file operations themselves.
// See docs/commit-log.md for the states and the invariants.
#ifndef QMSTORE_STORAGE_STORE_CHANGE_H
#define QMSTORE_STORAGE_STORE_CHANGE_H

#include <cstdint>

#include "storage/file_ops.h"

// The two files of a store, as a record names them.
constexpr uint32_t kStoreDataFile = 0;
constexpr uint32_t kStoreIndexFile = 1;

// The log passes this size: the next commit checkpoints.
constexpr uint32_t kStoreCheckpointSize = 256 * 1024;

// The file operations, through an open change when the handle is one of its
// files.
int32_t StoreReadAt(FileHandle handle, uint32_t offset, uint32_t count, void* buffer);
int32_t StoreWriteAt(FileHandle handle, uint32_t offset, uint32_t count, const void* buffer);
int32_t StoreReadBlock(FileHandle handle, uint32_t block, uint32_t blockSize, void* buffer);
int32_t StoreWriteBlock(FileHandle handle, uint32_t block, uint32_t blockSize,
                        const void* buffer);
int32_t StoreGetSize(FileHandle handle, uint32_t* size);
// A flush inside a change is the commit's business: nothing to do.
int32_t StoreFlush(FileHandle handle);

// Opens a change over the store's files (the caller holds the store's write
// lock). One change at a time. 1 / -1.
int32_t StoreChangeBegin(FileHandle log, FileHandle dataFile, FileHandle indexFile);
// True while a change is open.
bool StoreChangeOpen();
// Commits the open change: the log record, its flush, the ranges. The change
// is durable when this returns 1. -1 when the record could not be made
// durable: nothing reached the store files. -2 when it is durable but its
// ranges could not all be written: the next change or open brings the files
// up to the log. The change is closed in every case.
constexpr int32_t kStoreRangesFailed = -2;
int32_t StoreChangeCommit();
// Closes the open change without writing anything.
void StoreChangeAbort();

// Brings the files up to the log under the caller's write lock: every whole
// record past the ones known to be in the files is written into them, in
// order; a torn tail is ignored and later appends go over it. `all` replays
// every record of the log (at open, when an earlier power loss may have lost
// ranges the log says were written). *replayed tells whether anything was
// written. 1 / -1.
int32_t StoreLogRecover(FileHandle log, FileHandle dataFile, FileHandle indexFile, bool all,
                        bool* replayed);
// Under the caller's read lock: whether the log holds a whole record that
// is not yet in the files, so that what the files hold is not a whole change.
// Reads the log's header (and the record, when one starts past it). 1 / -1.
int32_t StoreLogPending(FileHandle log, bool* pending);
// Flushes both files and empties the log (a new epoch in its header, flushed),
// under the caller's write lock. 1 / -1.
int32_t StoreLogCheckpoint(FileHandle log, FileHandle dataFile, FileHandle indexFile);
// True when the log has grown past kStoreCheckpointSize.
bool StoreLogWantsCheckpoint(FileHandle log);

#endif  // QMSTORE_STORAGE_STORE_CHANGE_H
