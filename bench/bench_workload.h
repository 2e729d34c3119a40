// The workload both benchmark programs run: keyed files of keys that look
// like full Windows paths, opened as the product opens them, and the four key
// operations over them.
//
// Shared mode is how the table engine opens its index file: every operation
// takes the file's lock, reads the header, and at the end of a change writes
// its pages and the header through, so each operation is durable on its own.
// Exclusive mode writes pages only when their frame is reused or the file is
// flushed or closed.
#ifndef QMSTORE_BENCH_BENCH_WORKLOAD_H
#define QMSTORE_BENCH_BENCH_WORKLOAD_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "keyfile/keyfile.h"

namespace bench {

constexpr int32_t kCachePageSize = 512;
constexpr int32_t kShortestKey = 40;
constexpr int32_t kLongestKey = 120;
constexpr uint32_t kKeySeed = 12345u;
constexpr uint32_t kLookupSeed = 7u;
constexpr uint32_t kDeleteSeed = 9u;
constexpr int32_t kExclusive = 0;
constexpr int32_t kShared = 1;

inline const char* ModeName(int32_t mode) { return mode == kShared ? "shared" : "exclusive"; }

inline std::string BenchFolder() {
  if (const char* dir = std::getenv("QM_BENCH_DIR")) return dir;
  if (std::FILE* probe = std::fopen("/dev/shm/.qm_bench_probe", "wb")) {
    std::fclose(probe);
    std::remove("/dev/shm/.qm_bench_probe");
    return "/dev/shm";
  }
  return ".";
}

inline const std::string& BenchPath() {
  static const std::string path = BenchFolder() + "/qm_keyfile_bench.idx";
  return path;
}

// `count` distinct keys shaped like full Windows paths of 40 to 120 bytes
// (drive, folders, a file name with an extension), the same for every run.
inline std::vector<std::string> PathKeys(int32_t count) {
  static const char* const kRoots[] = {
      "C:\\Users\\", "D:\\Projects\\", "C:\\Program Files\\", "E:\\Archive\\",
      "C:\\Windows\\System32\\", "F:\\Shared\\Teams\\"};
  static const char* const kWords[] = {
      "Documents", "Quillmark", "notes",   "Reports", "2019",    "Invoices", "Photos",
      "Holiday",   "src",       "build",   "Release", "drafts",  "Budget",   "letters",
      "Music",     "Backup",    "client",  "Desktop", "Downloads", "Minutes", "Plans",
      "AppData",   "Local",     "Temp",    "Roaming", "old",     "final",    "review"};
  static const char* const kExtensions[] = {".txt", ".doc", ".xls", ".pdf", ".jpg", ".ini"};
  constexpr size_t kRootCount = sizeof(kRoots) / sizeof(kRoots[0]);
  constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  constexpr size_t kExtensionCount = sizeof(kExtensions) / sizeof(kExtensions[0]);
  std::mt19937 rng(kKeySeed);
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  keys.reserve(static_cast<size_t>(count));
  while (static_cast<int32_t>(keys.size()) < count) {
    const size_t target = kShortestKey + rng() % (kLongestKey - kShortestKey + 1);
    std::string path = kRoots[rng() % kRootCount];
    while (path.size() + 16 < target) {
      path += kWords[rng() % kWordCount];
      path += '\\';
    }
    path += kWords[rng() % kWordCount];
    path += std::to_string(rng() % 100000);
    path += kExtensions[rng() % kExtensionCount];
    while (path.size() < kShortestKey) path.insert(path.size() - 4, "_");
    if (path.size() > kLongestKey) path.erase(kLongestKey - 4, path.size() - kLongestKey);
    if (seen.insert(path).second) keys.push_back(path);
  }
  return keys;
}

// Entry numbers 0..count-1 in an order fixed by the seed.
inline std::vector<int32_t> ShuffledOrder(int32_t count, uint32_t seed) {
  std::vector<int32_t> order(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
inline int32_t Length(const std::string& s) { return static_cast<int32_t>(s.size()); }

// A new empty keyed file, open in the mode asked; null on failure. A shared
// file is created, closed and opened again shared, as the table engine does.
inline IndexCursor* NewFile(int32_t mode) {
  std::remove(BenchPath().c_str());
  IndexCursor* c = IdxCreate(BenchPath().c_str(), nullptr, kCachePageSize);
  if (c == nullptr || mode != kShared) return c;
  if (IdxClose(c) != 1) return nullptr;
  return IdxOpen(BenchPath().c_str(), nullptr, kShared, 0);
}

// Inserts keys[0..count-1] in their order, entry i with data i.
inline bool InsertAll(IndexCursor* c, const std::vector<std::string>& keys, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const std::string& key = keys[static_cast<size_t>(i)];
    if (IdxInsert(c, Bytes(key), Length(key), i, 0) != 1) return false;
  }
  return true;
}

// A file in the mode asked holding keys[0..count-1], its pages on the file
// (filled exclusive, the fastest way, then opened again in the mode asked).
inline IndexCursor* FilledFile(int32_t mode, const std::vector<std::string>& keys, int32_t count) {
  IndexCursor* c = NewFile(kExclusive);
  if (c == nullptr) return nullptr;
  if (!InsertAll(c, keys, count) || IdxClose(c) != 1) return nullptr;
  return IdxOpen(BenchPath().c_str(), nullptr, mode, 0);
}

inline bool LookupAll(IndexCursor* c, const std::vector<std::string>& keys,
                      const std::vector<int32_t>& order) {
  for (int32_t i : order) {
    const std::string& key = keys[static_cast<size_t>(i)];
    int32_t data = 0;
    if (IdxFind(c, Bytes(key), Length(key), &data) != 2 || data != i) return false;
  }
  return true;
}

// Steps through every entry from the first; the number of entries seen.
inline int32_t ScanAll(IndexCursor* c) {
  const uint8_t none = 0;
  int32_t data = INT32_MIN;
  int32_t r = IdxFindEntry(c, &none, 0, &data);  // the empty key sorts first
  int32_t seen = 0;
  while (r == 2 || r == 3 || r == 1) {
    ++seen;
    r = IdxNext(c, &data);
  }
  return seen;
}

inline bool DeleteAll(IndexCursor* c, const std::vector<std::string>& keys,
                      const std::vector<int32_t>& order) {
  for (int32_t i : order) {
    const std::string& key = keys[static_cast<size_t>(i)];
    if (IdxDelete(c, Bytes(key), Length(key), i) != 1) return false;
  }
  return true;
}

}  // namespace bench

#endif  // QMSTORE_BENCH_BENCH_WORKLOAD_H
