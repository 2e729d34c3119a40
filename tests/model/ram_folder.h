// Where the long randomised runs keep their files: every page write of a
// keyed file is synchronous (write-through), so on a disk a run of 100,000
// operations spends its time waiting for the disk. When the machine has a
// memory-backed folder the tests' temporary folders go there instead.
// QM_TEST_TMP names another folder explicitly.
#ifndef QMSTORE_TESTS_MODEL_RAM_FOLDER_H
#define QMSTORE_TESTS_MODEL_RAM_FOLDER_H

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

// Points the system temporary folder (TMPDIR; TMP on Windows) at the chosen
// folder for the rest of the process, so that TempDir makes its folders there.
inline void UseRamFolderForTemporaryFiles() {
  const char* chosen = std::getenv("QM_TEST_TMP");
#ifdef _WIN32
  // Under Wine the Unix memory folder is reachable as a drive-Z path.
  const char* candidate = "Z:\\dev\\shm";
  const DWORD attributes = GetFileAttributesA(candidate);
  if (chosen == nullptr && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    chosen = candidate;
  }
  if (chosen != nullptr) SetEnvironmentVariableA("TMP", chosen);
#else
  const char* candidate = "/dev/shm";
  struct stat info;
  if (chosen == nullptr && stat(candidate, &info) == 0 && S_ISDIR(info.st_mode) &&
      access(candidate, W_OK) == 0) {
    chosen = candidate;
  }
  if (chosen != nullptr) setenv("TMPDIR", chosen, 1);
#endif
}

#endif  // QMSTORE_TESTS_MODEL_RAM_FOLDER_H
