// Storage layer: the table of platform file operations, the page cache of
// keyed-file pages, and the list routines every layer keeps its registries with.
// One header per idea; this one includes them all for the layers above.
#ifndef QMSTORE_STORAGE_STORAGE_H
#define QMSTORE_STORAGE_STORAGE_H

#include <cstdint>
#include <cstring>

#include "storage/error_registers.h"
#include "storage/file_ops.h"
#include "storage/first_creation.h"
#include "storage/list.h"
#include "storage/little_endian.h"
#include "storage/page_cache.h"
#include "storage/results.h"
#include "storage/store_change.h"

#endif  // QMSTORE_STORAGE_STORAGE_H
