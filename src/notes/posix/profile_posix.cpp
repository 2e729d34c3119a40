// The profile on POSIX: an INI file in the Windows profile's format, each
// change a read, edit and atomic replace (temporary file, then rename) under
// a lock file, so concurrent writers lose nothing and a crash never leaves a
// torn file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "notes/posix/posix_host.h"
#include "storage/descriptor_posix.h"

namespace {

constexpr const char* kHexDigits = "0123456789ABCDEF";
constexpr size_t kReadChunk = 4096;

// Folds only ASCII letters, byte by byte, so the result doesn't depend on the locale and bytes
// above 0x7F must match exactly.
bool SameName(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips '\r' only at the end, so lines of a file with CRLF endings compare like those of one with
// plain '\n'.
std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' ||
                          text[last - 1] == '\r')) {
    --last;
  }
  return text.substr(first, last - first);
}

// The section name of a "[name]" line, or false.
bool SectionOf(const std::string& line, std::string* name) {
  const std::string trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[') return false;
  // Anything after the first ']' is ignored: "[ Fonts ] x" gives "Fonts". Since '[' is at 0, close
  // is at least 1 and the length below can't wrap; "[]" gives an empty name.
  const size_t close = trimmed.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

// Splits at the first '=', so a value may itself contain '='. A line without one never matches.
bool KeyIs(const std::string& line, const char* key) {
  const size_t equals = line.find('=');
  return equals != std::string::npos && SameName(Trim(line.substr(0, equals)), key);
}

// These characters would change how the line is parsed later: a line break would start a new line,
// ']' would end a section name early, and '=' would cut a key short.
bool SafeName(const char* text) {
  return text != nullptr && text[0] != '\0' && std::strpbrk(text, "\r\n[]=") == nullptr;
}

bool ReadFile(const std::string& path, std::string* text, bool* present) {
  text->clear();
  *present = false;
  const int fd = StorageAboveStandard(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return errno == ENOENT;
  *present = true;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

// write may accept only part of the data, so this goes on from where it stopped. A result of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// Writes the text to a temporary file beside the profile and renames it over.
bool ReplaceFile(const std::string& folder, const std::string& path, const std::string& text) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made < 0) return false;
  const int fd = StorageAboveStandard(made);
  if (fd < 0) {
    ::unlink(name.data());
    return false;
  }
  bool ok = ::fchmod(fd, kPosixProfileMode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int folderFd =
      StorageAboveStandard(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

int32_t SetProfileValue(const char* section, const char* key, const std::string& value) {
  if (!SafeName(section) || !SafeName(key) || value.find_first_of("\r\n") != std::string::npos) {
    return 0;
  }
  std::string folder = PosixXdgFolder(kEnvConfigHome, kPosixConfigHomeDefault);
  if (folder.empty()) return 0;
  folder += '/';
  folder += kPosixAppFolder;
  if (!PosixMakeFolders(folder)) return 0;
  const std::string path = folder + "/" + kPosixProfileName;
  const std::string lockPath = folder + "/" + kPosixProfileLockName;

  const int lockFd = StorageAboveStandard(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPosixProfileMode));
  if (lockFd < 0) return 0;
  int locked;
  do {
    locked = ::flock(lockFd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  int32_t result = 0;
  std::string text;
  bool present = false;
  if (locked == 0 && ReadFile(path, &text, &present)) {
    // A profile that holds the value already is not written again: every
    // write is a rewrite with two device flushes.
    const std::string updated = PosixIniSet(text, section, key, value.c_str());
    if ((present && updated == text) || ReplaceFile(folder, path, updated)) result = 1;
  }
  ::close(lockFd);
  return result;
}

}  // namespace

std::string PosixIniSet(const std::string& text, const char* section, const char* key,
                        const char* value) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final '\n' adds no empty line, and a last line without one gets it when the text is rebuilt.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string entry = std::string(key) + "=" + value;

  // Find the section, then the key inside it (up to the next section).
  size_t sectionLine = lines.size();
  // The first section of that name is used; later duplicates stay as they are.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (SectionOf(lines[i], &name) && SameName(name, section)) {
      sectionLine = i;
      break;
    }
  }
  if (sectionLine == lines.size()) {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(std::string());
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  } else {
    size_t end = sectionLine + 1;
    std::string name;
    while (end < lines.size() && !SectionOf(lines[end], &name)) ++end;
    // Here end means "key not found"; it is the next section's line or the end of the list.
    size_t keyLine = end;
    for (size_t i = sectionLine + 1; i < end; ++i) {
      if (KeyIs(lines[i], key)) {
        keyLine = i;
        break;
      }
    }
    if (keyLine < end) {
      // The whole line is replaced, so the key takes the caller's spelling and spaces around '='
      // go.
      lines[keyLine] = entry;
    } else {
      // After the section's last non-empty line.
      size_t at = end;
      while (at > sectionLine + 1 && Trim(lines[at - 1]).empty()) --at;
      // Adding y=2 to section A of "[A]", "x=1", "", "[B]": end is 3, at steps back to 2, and the
      // entry lands below x=1 with the blank line still before [B].
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
  }
  std::string result;
  for (const std::string& line : lines) {
    result += line;
    result += '\n';
  }
  return result;
}

// Bytes 01 FF sum to 0x100, whose low byte is 00, so the text is "01FF00"; size 0 gives "00".
// Wrapping of the 32-bit sum does no harm, as 2^32 is a multiple of 256.
std::string PosixProfileStructText(const void* bytes, uint32_t size) {
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  std::string text;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) {
    text += kHexDigits[data[i] >> 4];
    text += kHexDigits[data[i] & 0x0F];
    sum += data[i];
  }
  sum &= 0xFF;
  text += kHexDigits[sum >> 4];
  text += kHexDigits[sum & 0x0F];
  return text;
}

int32_t PosixWriteProfileString(const char* section, const char* key, const char* value) {
  // Checked before the call because the conversion to std::string needs a non-null pointer.
  if (value == nullptr) return 0;
  return SetProfileValue(section, key, value);
}

int32_t PosixWriteProfileStruct(const char* section, const char* key, const void* bytes,
                                uint32_t size) {
  // Null is accepted only with size 0, where no byte is read.
  if (bytes == nullptr && size != 0) return 0;
  return SetProfileValue(section, key, PosixProfileStructText(bytes, size));
}
