// TempDir: make a unique folder under the system temporary folder and remove
// it recursively afterwards.
#include "test_support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';

std::string MakeUniqueFolder() {
  char base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(sizeof(base), base);
  if (length == 0 || length > MAX_PATH) return std::string();
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "qmstore-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(),
                  counter++);
    std::string path = std::string(base) + name;
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
  }
  return std::string();
}
#else
constexpr char kSeparator = '/';

std::string MakeUniqueFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/qmstore-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return std::string();
  return pattern;
}
#endif

}  // namespace

TempDir::TempDir() : root_(MakeUniqueFolder()) {
  if (root_.empty()) {
    std::fprintf(stderr, "TempDir: cannot make a temporary folder\n");
    std::abort();
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(root_), ignored);
}

std::string TempDir::Path(const std::string& name) const { return root_ + kSeparator + name; }

bool PathExists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat info;
  return stat(path.c_str(), &info) == 0;
#endif
}
