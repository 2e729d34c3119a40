// Small helpers of the storage tests: whole-file bytes and paged files whose
// pages carry recognisable contents.
#ifndef QMSTORE_TESTS_STORAGE_TEST_UTIL_H
#define QMSTORE_TESTS_STORAGE_TEST_UTIL_H

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/storage.h"

#ifdef _WIN32
#include <windows.h>
#endif

using Bytes = std::vector<uint8_t>;

// Platform error codes the tests expect in lastPlatformError.
#ifdef _WIN32
constexpr int32_t kErrNotFound = ERROR_FILE_NOT_FOUND;
constexpr int32_t kErrExists = ERROR_FILE_EXISTS;
constexpr int32_t kErrSharing = ERROR_SHARING_VIOLATION;
#else
constexpr int32_t kErrNotFound = ENOENT;
constexpr int32_t kErrExists = EEXIST;
constexpr int32_t kErrSharing = EWOULDBLOCK;
#endif

inline bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The byte every position of page `page` holds in a paged test file.
inline uint8_t PageFill(int32_t page) { return static_cast<uint8_t>(0x10 + page); }

// A file of `pages` pages of `pageSize` bytes: page 0 begins with the page
// size (16-bit little-endian) as a keyed file does; every other byte of page
// N is PageFill(N).
inline Bytes PagedFileBytes(int32_t pageSize, int32_t pages) {
  Bytes bytes;
  for (int32_t page = 0; page < pages; ++page) bytes.insert(bytes.end(), pageSize, PageFill(page));
  if (bytes.size() >= 2) StoreLe16(bytes.data(), pageSize);
  return bytes;
}

// The bytes of one page as stored in a file.
inline Bytes PageOf(const Bytes& file, int32_t pageSize, int32_t page) {
  const size_t start = static_cast<size_t>(page) * pageSize;
  if (start + pageSize > file.size()) return Bytes();
  return Bytes(file.begin() + start, file.begin() + start + pageSize);
}

#endif  // QMSTORE_TESTS_STORAGE_TEST_UTIL_H
