// The index file manager's process-wide state. It lives with the tree because
// the tree records its failures here and walks the list of cursors.
#include "btree/btree.h"

PageCache* idxCache = nullptr;
int32_t idxCachePageSize = 0;
int32_t idxCachePageCount = 0;
IndexFile* idxOpenFiles = nullptr;
IndexCursor* idxCursors = nullptr;
int32_t idxCurrentOperation = 0;
int32_t idxErrorClass = 0;
uint32_t idxErrorCode = 0;
