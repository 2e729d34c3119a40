// A unique temporary folder for one test, removed with everything in it when
// the object goes away.
//
//   TempDir dir;
//   std::string path = dir.Path("file.idx");   // <system temp>/qmstore-XXXX/file.idx
//
// The folder lives under the system temporary folder (TMPDIR or /tmp; on
// Windows GetTempPathA). Paths use the platform's separator.
#ifndef QMSTORE_TEST_SUPPORT_TEMP_DIR_H
#define QMSTORE_TEST_SUPPORT_TEMP_DIR_H

#include <string>

// The platform's path separator, for the paths tests put together.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself (empty if it could not be made, which fails the test
  // process with a message on standard error).
  const std::string& Root() const { return root_; }
  // The path of `name` inside the folder.
  std::string Path(const std::string& name) const;

 private:
  std::string root_;
};

// True when a file or folder exists at the path.
bool PathExists(const std::string& path);

#endif  // QMSTORE_TEST_SUPPORT_TEMP_DIR_H
