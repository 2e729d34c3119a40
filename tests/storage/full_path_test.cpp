// Full paths: relative paths taken from the working directory, "." and ".."
// resolved as text, and the 1 to 259 character bound with the caller's buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/full_path.h"
#include "test_support/temp_dir.h"

#ifdef _WIN32
#include <direct.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const std::string kRoot = "C:\\";
#else
const std::string kRoot = "/";
#endif

std::string WorkingDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// The folder above a full folder path (the root stays the root).
std::string Parent(const std::string& folder) {
  const size_t cut = folder.find_last_of(kPathSeparator);
  if (cut == std::string::npos || cut < kRoot.size()) return kRoot;
  return folder.substr(0, cut);
}

std::string FullPath(const char* path, int32_t outSize = 260, int32_t* result = nullptr) {
  char out[300];
  out[0] = 'x';
  const int32_t r = PlatformFullPath(path, out, outSize);
  if (result != nullptr) *result = r;
  if (r < 0) {
    EXPECT_EQ(out[0], '\0') << "a failure leaves an empty string";
    return "<fail>";
  }
  EXPECT_EQ(static_cast<size_t>(r), std::string(out).size());
  return out;
}

TEST(FullPathTest, ResolvesByText) {
  const std::string cwd = WorkingDirectory();
  ASSERT_FALSE(cwd.empty());
  const std::string base = cwd.back() == kPathSeparator ? cwd : cwd + kPathSeparator;
  struct Case {
    std::string path;
    std::string expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:\\dir\\qm", "C:\\dir\\qm"},
      {"C:\\dir\\.\\qm.db", "C:\\dir\\qm.db"},
      {"C:\\dir\\sub\\..\\qm", "C:\\dir\\qm"},
      {"C:\\dir\\sub\\..\\..\\..\\qm", "C:\\qm"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\dir/qm", "C:\\dir\\qm"},
      {"qm", base + "qm"},
      {".\\qm", base + "qm"},
      {"..\\qm", (Parent(cwd) == kRoot ? kRoot : Parent(cwd) + kPathSeparator) + "qm"},
  };
#else
  const Case cases[] = {
      {"/dir/qm", "/dir/qm"},
      {"/dir/./qm.db", "/dir/qm.db"},
      {"/dir/sub/../qm", "/dir/qm"},
      {"/dir/sub/../../../qm", "/qm"},
      {"/..", "/"},
      {"/", "/"},
      {"//dir///qm", "/dir/qm"},
      {"/dir/", "/dir/"},
      {"/dir/sub/..", "/dir"},
      {"/dir/.", "/dir"},
      {"/dir\\qm", "/dir\\qm"},  // a backslash is part of a POSIX file name
      {"qm", base + "qm"},
      {"./qm", base + "qm"},
      {".", cwd},
      {"..", Parent(cwd)},
      {"../qm", (Parent(cwd) == kRoot ? kRoot : Parent(cwd) + kPathSeparator) + "qm"},
      {"a/b/../c", base + "a/c"},
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(FullPath(c.path.c_str()), c.expected) << "path " << c.path;
  }
}

TEST(FullPathTest, LengthBoundsAndBadArguments) {
  // The longest full path has 259 characters; one more fails.
  const std::string longest = kRoot + std::string(259 - kRoot.size(), 'a');
  EXPECT_EQ(FullPath(longest.c_str()), longest);
  const std::string tooLong = longest + "a";
  EXPECT_EQ(FullPath(tooLong.c_str()), "<fail>");
#ifndef _WIN32
  // A path that is long only before ".." is resolved gets through (the
  // Windows service limits what it is given as well).
  const std::string shrinking = kRoot + std::string(300, 'b') + kPathSeparator + ".." + kPathSeparator + "c";
  EXPECT_EQ(FullPath(shrinking.c_str()), kRoot + "c");
#endif

  // The caller's buffer must hold the path and its terminator.
  const std::string shortPath = kRoot + "abc";
  const int32_t size = static_cast<int32_t>(shortPath.size());
  int32_t r = 0;
  EXPECT_EQ(FullPath(shortPath.c_str(), size, &r), "<fail>");
  EXPECT_EQ(FullPath(shortPath.c_str(), size + 1, &r), shortPath);
  EXPECT_EQ(r, size);

  EXPECT_EQ(FullPath(""), "<fail>");
  EXPECT_EQ(FullPath(nullptr), "<fail>");
  char out[4] = {'x'};
  EXPECT_EQ(PlatformFullPath("abc", out, 0), -1);
  EXPECT_EQ(out[0], 'x') << "nothing is written into a buffer of size 0";
  EXPECT_EQ(PlatformFullPath("abc", nullptr, 260), -1);
}

}  // namespace
