// Full paths of files: a path made absolute the way the platform's own full
// path service does it (relative paths taken from the working directory,
// "." and ".." resolved by text; the file need not exist).
#ifndef QMSTORE_STORAGE_FULL_PATH_H
#define QMSTORE_STORAGE_FULL_PATH_H

#include <cstdint>

// Fewest and most characters of a full path (the buffer needs one more).
constexpr int32_t kFullPathMinLength = 1;
constexpr int32_t kFullPathMaxLength = 259;

// Writes the full path of `path` into out (outSize bytes, terminator
// included) and returns its length, 1 to 259 and below outSize. Returns -1,
// leaving out an empty string when outSize > 0, when the path is null or
// empty, cannot be made full, or does not fit.
int32_t PlatformFullPath(const char* path, char* out, int32_t outSize);

#endif  // QMSTORE_STORAGE_FULL_PATH_H
