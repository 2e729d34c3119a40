// The error registers both keyed-file layers report into.
#include "btree/bt_status.h"

int32_t idxErrorClass = 0;
uint32_t idxErrorCode = 0;
