#include "fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "notes/host_link.h"
#include "test_support/temp_dir.h"

namespace {

std::string folderPath;

uint32_t QuietStoreDirectory(char* buffer, uint32_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  // When the path does not fit, the result is the size needed with the closing zero: a path of 10
  // characters gives 11 for a size of 10, but 10 for a size of 11.
  if (folderPath.size() >= size) return static_cast<uint32_t>(folderPath.size() + 1);
  folderPath.copy(buffer, folderPath.size());
  buffer[folderPath.size()] = '\0';
  return static_cast<uint32_t>(folderPath.size());
}

int32_t QuietFileExists(const char* path) { return PathExists(path) ? 1 : 0; }
int32_t QuietProfileString(const char*, const char*, const char*) { return 1; }
int32_t QuietProfileStruct(const char*, const char*, const void*, uint32_t) { return 1; }
int32_t QuietMessageBox(const char*, const char*) { return 1; }
int32_t QuietNotifyWindow(QmWindowHandle, uint32_t, uint32_t) { return 1; }
void QuietLinkWindow(QmWindowHandle) {}
int32_t QuietAddMenuItems(QmWindowHandle) { return 0; }
int32_t QuietStartWatcher(HostChangeCallback, HostWatchFailureCallback) { return 1; }
int32_t QuietStopWatcher() { return 1; }
void QuietEndWatcher() {}
int32_t QuietLocalTime(HostTime* time) {
  *time = HostTime{1998, 1, 1, 0, 0, 0, 4};
  return 1;
}
int32_t QuietErrorCause(int32_t) { return QM_ERROR_NONE; }

constexpr HostLink kQuietHostLink = {
    QuietStoreDirectory, QuietFileExists,   QuietProfileString, QuietProfileStruct,
    QuietMessageBox,     QuietNotifyWindow, QuietAddMenuItems,  QuietStartWatcher,
    QuietLinkWindow,     QuietStopWatcher,  QuietEndWatcher,    QuietLocalTime,
    QuietErrorCause,
};

}  // namespace

const std::string& FuzzStoreFolder() {
  // The folder lives as long as the process and goes with it.
  static TempDir folder;
  if (folderPath.empty()) {
    folderPath = folder.Root();
    hostLink = kQuietHostLink;
  }
  return folderPath;
}

std::string FuzzStoreFile(const char* name) {
  return FuzzStoreFolder() + kHostPathSeparator + name;
}

void FuzzClearStore() {
  // With error codes instead of exceptions, an entry that cannot be removed is passed over and the
  // rest still go.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FuzzStoreFolder(), error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

bool FuzzWriteFile(const std::string& path, const uint8_t* bytes, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered bytes may only fail to be written then.
  return std::fclose(file) == 0 && written;
}

bool FuzzReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t block[4096];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    bytes->insert(bytes->end(), block, block + got);
  }
  // fread gives 0 both at the end and on an error, and ferror tells them apart. After an error the
  // bytes read so far stay in the vector.
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}
