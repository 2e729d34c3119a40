// The header page: checksum, page size, the file's length against the highest
// page, and the range of the root.
#include <string>

#include "checker/check_context.h"

namespace {

// Loads the header into the shared context and decides whether the rest of the check can run.
// CheckHeader takes the fields over, holds the file's length against the highest page and sizes
// the tables that later steps index by page number. A wrong checksum or length is reported and the
// check goes on; a short or unreadable header or too small a page size ends it.
int32_t XorWords(const uint8_t* header, int32_t words) {
  uint32_t x = 0;
  for (int32_t w = 0; w < words; ++w) x ^= static_cast<uint16_t>(LoadLe16(header + 2 * w));
  return static_cast<int32_t>(x);
}

}  // namespace

bool CheckHeader(CheckContext* ctx) {
  CheckReport* report = ctx->report;
  if (ctx->fileSize < static_cast<uint32_t>(kHeaderSize)) {
    ctx->Problem("file is %u bytes, shorter than the %d-byte header", ctx->fileSize, kHeaderSize);
    return false;
  }
  if (fileOps.readAt(ctx->handle, 0, kHeaderSize, ctx->header) == kOpsFailure) {
    ctx->Problem("header cannot be read");
    return false;
  }
  const uint8_t* h = ctx->header;
  // A matching checksum word brings the XOR of the validated words to 0: 0x1234 and 0x00ff give
  // 0x12cb, and XORing 0x12cb in again gives 0.
  if (XorWords(h, kValidatedWords) != 0) {
    ctx->Problem("header checksum 0x%04x does not match the header (expected 0x%04x)",
                 static_cast<uint16_t>(LoadLe16(h + kHdrChecksum)), XorWords(h, kChecksumWords));
  }
  ctx->pageSize = LoadLe16(h + kHdrPageSize);
  ctx->root = LoadLe32(h + kHdrRoot);
  ctx->highest = LoadLe32(h + kHdrHighestPage);
  ctx->firstLeaf = LoadLe32(h + kHdrFirstLeaf);
  ctx->lastLeaf = LoadLe32(h + kHdrLastLeaf);
  ctx->freeHead = LoadLe32(h + kHdrFreeHead);
  ctx->height = LoadLe16(h + kHdrHeight);
  ctx->keyCount = LoadLe32(h + kHdrKeyCount);
  report->pageSize = ctx->pageSize;
  report->pages = ctx->highest;
  report->keyCount = ctx->keyCount;

  // Must come before the division below and before any page buffer gets this size.
  if (ctx->pageSize < kMinFilePageSize) {
    ctx->Problem("page size %d in the header is below the smallest page size %d", ctx->pageSize,
                 kMinFilePageSize);
    return false;
  }
  const uint32_t pagesInFile = ctx->fileSize / static_cast<uint32_t>(ctx->pageSize);
  if (ctx->highest < 0) {
    ctx->Problem("highest page %d in the header is negative", ctx->highest);
  } else {
    // Page 0 counts too, so highest page 9 with 1024-byte pages means 10240 bytes. 64 bits keep a
    // huge highest page from overflowing.
    const uint64_t expected =
        (static_cast<uint64_t>(ctx->highest) + 1) * static_cast<uint64_t>(ctx->pageSize);
    if (expected != ctx->fileSize) {
      ctx->Problem("file is %u bytes, expected %s for highest page %d of %d bytes", ctx->fileSize,
                   std::to_string(expected).c_str(), ctx->highest, ctx->pageSize);
    }
  }
  // Only pages both claimed and present are read.
  int32_t last = static_cast<int32_t>(pagesInFile) - 1;
  // Eight whole pages give 7; a highest page of 5 lowers that to 5, one of 20 leaves it at 7.
  if (ctx->highest >= 0 && ctx->highest < last) last = ctx->highest;
  ctx->lastPage = last < 0 ? 0 : last;
  const size_t slots = static_cast<size_t>(ctx->lastPage) + 1;
  ctx->owner.assign(slots, kOwnerNone);
  ctx->prevOf.assign(slots, 0);
  ctx->nextOf.assign(slots, 0);
  return true;
}
