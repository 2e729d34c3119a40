// Steps shared by the key operations: argument checks, the tree changes run
// inside an operation's write lock, and the end of a change. Internal to the
// key operations (idx_ops*.cpp).
#ifndef QMSTORE_KEYFILE_IDX_OPS_STEPS_H
#define QMSTORE_KEYFILE_IDX_OPS_STEPS_H

#include <cstdint>

#include "keyfile/idx_internal.h"

// IdxFind searches from the smallest data value, so that an equal key with
// negative data is found as well.
constexpr int32_t kFindStartData = INT32_MIN;

// Longest key the file can take: the cache page size less the reserve, and
// no more than the file's own pages less the reserve when they are smaller.
int32_t IdxKeyLimit(const IndexFile* f);

// A key handed to a search: not null unless empty, length not negative.
// Otherwise code 33 with the given class and false.
bool IdxSearchKeyOk(const uint8_t* key, int32_t keyLength, int32_t errorClass);

// A key to be stored: 1 to IdxKeyLimit bytes, not null. Otherwise code 33,
// class 22 and false; nothing is touched.
bool IdxStoreKeyOk(const IndexFile* f, const uint8_t* key, int32_t keyLength);

// Refuses a read-only cursor for a change: code 32, class 10, false.
bool IdxCursorMayChange(const IndexCursor* c);

// Releases the operation's locks after a failure and keeps that failure's
// class and code as the ones reported. Always -1.
int32_t IdxFailReleasing(IndexFile* f);

// Write lock for this operation and a current header; starts the record of
// the change, so that it can be undone if it fails. On failure nothing is
// left locked and -1 is returned.
int32_t IdxBeginChange(IndexFile* f);

// Refuses a change the header cannot count: a key count that an insertion
// (adds) or a deletion would carry past its range, or a highest page number
// that an allocation would. Code 25 with the given class and false; nothing
// is touched.
bool IdxHeaderAllowsChange(const IndexFile* f, int32_t errorClass, bool adds);

// Ends a change on every outcome. A failed change, or one whose commit
// failed, is undone: its pages and the header are as it found them, in the
// cache and in the file (changes of earlier operations not yet written stay
// in the cache as they were). Only a change too large for its record is
// committed as far as it got. Makes sure the operation's locks are gone even
// when the commit failed. Returns `result`, or -1 with code 11 when the
// commit of a change that succeeded failed.
int32_t IdxEndChange(IndexCursor* c, int32_t result);

// Ends a change that changed nothing (the caller releases the locks).
void IdxEndUnchanged(IndexFile* f);

// The entry descriptor of (key, data) for the tree; no child.
IndexEntry IdxMakeEntry(const uint8_t* key, int32_t keyLength, int32_t data,
                        int32_t allowDuplicates);

// Inserts (key, data) into the tree and counts it; no commit. 1 or -1.
int32_t IdxInsertEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data,
                       int32_t allowDuplicates);

// Moves the cursors off (key, data), removes it from the tree and uncounts it;
// no commit. Code 24, class 26 for an empty file. 1 or -1.
int32_t IdxDeleteEntry(IndexCursor* c, const uint8_t* key, int32_t keyLength, int32_t data);

#endif  // QMSTORE_KEYFILE_IDX_OPS_STEPS_H
