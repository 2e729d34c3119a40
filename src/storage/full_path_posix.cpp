// Full paths on POSIX systems, with the contract of the Windows full path
// service: a relative path is joined to the working directory, then "." and
// ".." components are resolved as text (no link is followed and the file
// need not exist), repeated separators collapse, and a trailing separator
// is kept. ".." at the root stays at the root.
#include <unistd.h>

#include <cstring>

#include "storage/full_path.h"

namespace {

constexpr char kSeparator = '/';
// Room for the working directory and the path while components are resolved;
// longer intermediate results fail like a result that is too long.
constexpr size_t kWorkSize = 8192;

// A full path being built: "/a/b" without a trailing separator; empty for the
// root.
struct PathBuilder {
  char text[kWorkSize];
  size_t length = 0;

  // Adds the components of `source` one by one; false when they do not fit.
  bool AddComponents(const char* source) {
    const char* at = source;
    while (*at != '\0') {
      const char* end = std::strchr(at, kSeparator);
      const size_t count = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
      if (count == 0 || (count == 1 && at[0] == '.')) {
        // A repeated separator or the folder itself: nothing.
      } else if (count == 2 && at[0] == '.' && at[1] == '.') {
        while (length > 0 && text[length - 1] != kSeparator) --length;
        if (length > 0) --length;  // the separator before the dropped part
      } else {
        if (length + 1 + count >= kWorkSize) return false;
        text[length++] = kSeparator;
        std::memcpy(text + length, at, count);
        length += count;
      }
      at += count;
      if (*at == kSeparator) ++at;
    }
    return true;
  }
};

}  // namespace

int32_t PlatformFullPath(const char* path, char* out, int32_t outSize) {
  if (out == nullptr || outSize <= 0) return -1;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return -1;

  PathBuilder builder;
  if (path[0] != kSeparator) {
    char cwd[kWorkSize];
    if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != kSeparator) return -1;
    if (!builder.AddComponents(cwd)) return -1;
  }
  if (!builder.AddComponents(path)) return -1;

  // The root alone is "/"; a path ending in a separator keeps it.
  const size_t pathLength = std::strlen(path);
  const bool trailing = path[pathLength - 1] == kSeparator && builder.length > 0;
  const size_t length = builder.length == 0 ? 1 : builder.length + (trailing ? 1 : 0);
  if (length < static_cast<size_t>(kFullPathMinLength) ||
      length > static_cast<size_t>(kFullPathMaxLength) || length >= static_cast<size_t>(outSize)) {
    return -1;
  }
  if (builder.length == 0) {
    out[0] = kSeparator;
  } else {
    std::memcpy(out, builder.text, builder.length);
    if (trailing) out[builder.length] = kSeparator;
  }
  out[length] = '\0';
  return static_cast<int32_t>(length);
}
