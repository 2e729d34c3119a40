// Set-up shared by the keyed-file tests: whole-file reads and writes, a page
// made dirty through the cache as the tree would, the error check, and a
// fixture with a temporary folder that stops the engine after each test.
#ifndef QMSTORE_TESTS_KEYFILE_KEYFILE_FIXTURE_H
#define QMSTORE_TESTS_KEYFILE_KEYFILE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "keyfile/idx_internal.h"
#include "keyfile/keyfile.h"
#include "keyfile_keys.h"
#include "test_support/temp_dir.h"

// Every byte of the file; empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int ch;
    while ((ch = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
  }
  return bytes;
}

// Replaces the file's content with `bytes`.
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

// Marks page 1 of a cursor's file changed in the cache, every byte `fill`,
// and counts it in the header, as the tree does when it appends a page.
inline void DirtyPageOne(IndexCursor* c, uint8_t fill) {
  CacheFile* cf = c->file->tree.cacheFile;
  uint8_t* page = CacheNewPage(cf, 1);
  ASSERT_NE(page, nullptr);
  for (int32_t i = 0; i < cf->pageSize; ++i) page[i] = fill;
  ASSERT_EQ(CacheReleaseChanged(cf, page, 0), 1);
  HdrSet32(c->file, kHdrHighestPage, 1);
}

inline void ExpectError(int32_t errorClass, uint32_t code) {
  EXPECT_EQ(IdxErrorClass(), errorClass);
  EXPECT_EQ(IdxErrorCode(), code);
}

// An entry as the tests see it: key bytes and data.
using KeyEntry = std::pair<std::string, int32_t>;

// Every entry from the first, by IdxFind of the empty key and IdxNext; at
// most bound + 1 entries, so a walk that never ends still stops.
inline std::vector<KeyEntry> WalkForward(IndexCursor* c, size_t bound) {
  std::vector<KeyEntry> out;
  int32_t data = 0;
  int32_t r = IdxFind(c, Bytes(""), 0, &data);
  while ((r == 1 || r == 2 || r == 3) && out.size() <= bound) {
    out.emplace_back(CurrentKey(c), data);
    r = IdxNext(c, &data);
  }
  EXPECT_EQ(r, -3) << "a forward walk must end after the last entry";
  return out;
}

// Every entry from the last, by IdxLast and IdxPrev; at most bound + 1.
inline std::vector<KeyEntry> WalkBackward(IndexCursor* c, size_t bound) {
  std::vector<KeyEntry> out;
  int32_t data = 0;
  int32_t r = IdxLast(c, &data);
  while (r == 1 && out.size() <= bound) {
    out.emplace_back(CurrentKey(c), data);
    r = IdxPrev(c, &data);
  }
  EXPECT_EQ(r, -2) << "a backward walk must end before the first entry";
  return out;
}

// A temporary folder per test; the engine, when a test left it started, is
// stopped cleanly afterwards.
class KeyfileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (IdxStarted()) {
      EXPECT_EQ(IdxShutdown(), 1);
    }
  }
  TempDir dir;
};

#endif  // QMSTORE_TESTS_KEYFILE_KEYFILE_FIXTURE_H
