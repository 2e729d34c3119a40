// On-disk layout of a keyed file: the header at the start of the file and the
// tree pages behind it. Shared by the tree and the integrity checker, which
// reads files on its own.
#ifndef QMSTORE_BTREE_BT_FORMAT_H
#define QMSTORE_BTREE_BT_FORMAT_H

#include <cstdint>

// ---------------------------------------------------------------------------
// Keyed-file header (36 bytes at offset 0 of the file, little-endian)
// ---------------------------------------------------------------------------
constexpr int32_t kHeaderSize = 36;
constexpr int32_t kHdrPageSize = 0;       // 16-bit
constexpr int32_t kHdrRoot = 2;           // 32-bit
constexpr int32_t kHdrHighestPage = 6;    // 32-bit
constexpr int32_t kHdrFirstLeaf = 10;     // 32-bit
constexpr int32_t kHdrLastLeaf = 14;      // 32-bit
constexpr int32_t kHdrFreeHead = 18;      // 32-bit
constexpr int32_t kHdrHeight = 22;        // 16-bit
constexpr int32_t kHdrChecksum = 24;      // 16-bit
constexpr int32_t kHdrMarker = 26;        // 16-bit, written as kHeaderMarkerValue
constexpr int32_t kHdrChangeCounter = 28; // 32-bit
constexpr int32_t kHdrKeyCount = 32;      // 32-bit
constexpr int32_t kHeaderMarkerValue = 300;
constexpr int32_t kChecksumWords = 12;    // words 0..22 make the checksum
constexpr int32_t kValidatedWords = 13;   // words 0..24 xor to 0 in a valid header

constexpr int32_t kDefaultPageSize = 512;
constexpr int32_t kMinFilePageSize = 92;
// A key may be at most the cache page size less this.
constexpr int32_t kKeyLengthReserve = 28;
// The first byte of the lock region behind the header.
constexpr int32_t kLockRegionStart = kHeaderSize;

// ---------------------------------------------------------------------------
// Tree pages
// ---------------------------------------------------------------------------
constexpr int32_t kPageHeaderSize = 16;
constexpr int32_t kPgLeftmostChild = 0;  // 32-bit: -1 leaf, 0 free, >0 internal
constexpr int32_t kPgPrevPage = 4;       // 32-bit (on a free page: next free page)
constexpr int32_t kPgNextPage = 8;       // 32-bit
constexpr int32_t kPgSlotCount = 12;     // 16-bit
constexpr int32_t kPgKeyAreaStart = 14;  // 16-bit
constexpr int32_t kLeafSlotSize = 8;
constexpr int32_t kInternalSlotSize = 12;
constexpr int32_t kSlotKeyOffset = 0;    // 16-bit
constexpr int32_t kSlotKeyLength = 2;    // 16-bit
constexpr int32_t kSlotData = 4;         // 32-bit
constexpr int32_t kSlotChild = 8;        // 32-bit, internal slots only
constexpr int32_t kLeafMarker = -1;      // `leftmostChild` of a leaf
constexpr int32_t kFreeMarker = 0;       // `leftmostChild` of a free page
constexpr int32_t kNoChildSlotCount = -1;  // internal page without any child

#endif  // QMSTORE_BTREE_BT_FORMAT_H
