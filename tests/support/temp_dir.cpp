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

// QM_TEST_TMPDIR, when set, names the folder to make test folders in (a
// memory-backed one keeps write-through files from waiting on the disk);
// when it is missing or unusable the system's temporary folder is used.
#ifdef _WIN32
std::string MakeUniqueFolderIn(const std::string& base) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "qmstore-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(),
                  counter++);
    std::string path = base + name;
    if (path.size() >= MAX_PATH) return std::string();
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
  }
  return std::string();
}

std::string MakeUniqueFolder() {
  const char* chosen = std::getenv("QM_TEST_TMPDIR");
  if (chosen != nullptr && *chosen != '\0') {
    std::string base(chosen);
    if (base.back() != '\\' && base.back() != '/') base += kPathSeparator;
    std::string path = MakeUniqueFolderIn(base);
    if (!path.empty()) return path;
  }
  char base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(sizeof(base), base);
  if (length == 0 || length > MAX_PATH) return std::string();
  return MakeUniqueFolderIn(base);
}
#else
std::string MakeUniqueFolderIn(const char* base) {
  std::string pattern = std::string(base) + "/qmstore-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return std::string();
  return pattern;
}

std::string MakeUniqueFolder() {
  for (const char* variable : {"QM_TEST_TMPDIR", "TMPDIR"}) {
    const char* base = std::getenv(variable);
    if (base == nullptr || *base == '\0') continue;
    std::string path = MakeUniqueFolderIn(base);
    if (!path.empty()) return path;
  }
  return MakeUniqueFolderIn("/tmp");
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

std::string TempDir::Path(const std::string& name) const { return root_ + kPathSeparator + name; }

bool PathExists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat info;
  return stat(path.c_str(), &info) == 0;
#endif
}
