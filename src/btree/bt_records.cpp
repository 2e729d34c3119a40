// The process-wide list of cursors.
#include "btree/bt_records.h"

IndexCursor* idxCursors = nullptr;
