// The index file manager's process-wide state: the cache, its page size and
// count, the open files and cursors.
#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"

PageCache* idxCache = nullptr;
int32_t idxCachePageSize = 0;
int32_t idxCachePageCount = 0;
IndexFile* idxOpenFiles = nullptr;
IndexCursor* idxCursors = nullptr;
