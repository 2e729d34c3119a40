// Hand-built keyed-file images for the checker tests: a header page and tree or
// free pages laid out byte for byte as the engine writes them, so that a test
// can start from a known-good file and damage exactly one thing.
#ifndef QMSTORE_TESTS_TOOLS_KEYED_IMAGE_H
#define QMSTORE_TESTS_TOOLS_KEYED_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

struct ImageEntry {
  std::string key;
  int32_t data;
};

struct ImageSeparator {
  std::string key;
  int32_t data;
  int32_t child;
};

class KeyedImage {
 public:
  explicit KeyedImage(int32_t pageSize);

  // Each adds one page at the end and returns its number. Neighbouring equal
  // keys (byte-equal) share one copy, as the tree stores them.
  int32_t AddLeaf(const std::vector<ImageEntry>& entries);
  int32_t AddInternal(int32_t leftmostChild, const std::vector<ImageSeparator>& separators);
  // A free page pushed on the front of the free chain.
  int32_t AddFree();

  // Chains the pages of one level both ways, in the order given.
  void LinkLevel(const std::vector<int32_t>& pages);

  // Header fields; Seal() writes them with the highest page and the checksum.
  int32_t root = 0;
  int32_t firstLeaf = 0;
  int32_t lastLeaf = 0;
  int32_t height = 0;
  int32_t keyCount = 0;
  int32_t freeHead = 0;
  void Seal();
  // Recomputes only the checksum over the header as it now stands.
  void FixChecksum();

  int32_t PageSize() const { return pageSize_; }
  int32_t HighestPage() const;
  uint8_t* Page(int32_t n) { return bytes.data() + static_cast<size_t>(n) * pageSize_; }
  void Set16(int32_t page, int32_t offset, int32_t value);
  void Set32(int32_t page, int32_t offset, int32_t value);
  int32_t Get16(int32_t page, int32_t offset) const;
  int32_t Get32(int32_t page, int32_t offset) const;

  // Writes the bytes to a new file at the path; false on failure.
  bool WriteTo(const std::string& path) const;

  std::vector<uint8_t> bytes;

 private:
  int32_t NewPage();
  int32_t pageSize_;
};

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A three-level tree on 128-byte pages: root -> two internal pages -> four
// leaves of three entries each, some with shared keys, and two free pages.
// The page numbers are in the fields below.
struct ThreeLevelImage {
  ThreeLevelImage();
  KeyedImage image;
  int32_t leaves[4];
  int32_t internals[2];
  int32_t rootPage;
  int32_t freePages[2];  // freePages[0] heads the chain
};

#endif  // QMSTORE_TESTS_TOOLS_KEYED_IMAGE_H
