// Problem lines, page reads and the entry order of one check run.
#include <cstdarg>
#include <cstdio>

#include "checker/check_context.h"

namespace {
// Gives the checker's steps their shared helpers: recording a problem line in the report, reading
// one page within the file's bounds, and ordering entries by key and then data. Problem lines are
// cut to 319 characters plus the terminator.
constexpr size_t kProblemLineMax = 320;
}

void CheckContext::Problem(const char* format, ...) {
  char line[kProblemLineMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  report->problems.emplace_back(line);
}

bool CheckContext::ReadPage(int32_t n, uint8_t* buffer) const {
  if (!InRange(n)) return false;
  const uint64_t offset = static_cast<uint64_t>(n) * static_cast<uint64_t>(pageSize);
  // The sums are 64-bit, so they cannot wrap, and a page only partly in the file is refused. With
  // 128-byte pages, page 9 needs 1152 + 128 = 1280 bytes.
  if (offset > kMaxFileOffset || offset + static_cast<uint64_t>(pageSize) > fileSize) return false;
  return fileOps.readAt(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(pageSize),
                        buffer) != kOpsFailure;
}

int32_t CheckContext::CompareKeys(const uint8_t* a, int32_t lengthA, const uint8_t* b,
                                  int32_t lengthB) const {
  const int32_t r = compare(a, lengthA, b, lengthB);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t CheckContext::CompareEntries(const CheckEntry& a, const CheckEntry& b) const {
  const int32_t r = CompareKeys(reinterpret_cast<const uint8_t*>(a.key.data()),
                                static_cast<int32_t>(a.key.size()),
                                reinterpret_cast<const uint8_t*>(b.key.data()),
                                static_cast<int32_t>(b.key.size()));
  if (r != 0) return r;
  if (a.data == b.data) return 0;
  // Compared rather than subtracted, since a difference of two int32_t values can overflow.
  return a.data < b.data ? -1 : 1;
}
