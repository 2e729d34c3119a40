// Putting a finished file in place of another in one step: the file at `from`
// takes the name `to`, replacing whatever had that name, so that a reader of
// `to` sees either the old file whole or the new one whole.
#ifndef QMSTORE_STORAGE_REPLACE_FILE_H
#define QMSTORE_STORAGE_REPLACE_FILE_H

#include <cstdint>

// 1 when `from` now has the name `to`; -1 (with lastPlatformError set, and
// both files as they were) otherwise. The new name is made durable before it
// returns where the platform allows it.
int32_t PlatformReplaceFile(const char* from, const char* to);

#ifndef _WIN32
// Makes a change of names in the folder holding `path` durable (best effort:
// some file systems refuse a folder's fsync).
void PlatformSyncFolderOf(const char* path);
#endif

#endif  // QMSTORE_STORAGE_REPLACE_FILE_H
