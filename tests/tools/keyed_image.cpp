// Byte-level construction of keyed-file images for the checker tests.
#include "keyed_image.h"

#include <cstdio>
#include <cstring>

#include "btree/btree.h"

// Builds a keyed-file image in one growing byte vector, with page 0 as the header and each new
// page appended at the end. Adding a page yields its number, so children are added before the
// parent that names them. LinkLevel then writes the sibling links, and Seal copies the public
// fields into the header. Single fields can still be patched with Set16 and Set32 before WriteTo
// saves the bytes.
KeyedImage::KeyedImage(int32_t pageSize)
    : bytes(static_cast<size_t>(pageSize), 0), pageSize_(pageSize) {}

int32_t KeyedImage::HighestPage() const {
  return static_cast<int32_t>(bytes.size() / static_cast<size_t>(pageSize_)) - 1;
}

int32_t KeyedImage::NewPage() {
  // The resize may move the storage, so a pointer taken from Page() earlier is no longer valid;
  // callers fetch theirs after this returns. The zero fill leaves both sibling links at 0 until
  // they are set.
  bytes.resize(bytes.size() + static_cast<size_t>(pageSize_), 0);
  return HighestPage();
}

void KeyedImage::Set16(int32_t page, int32_t offset, int32_t value) {
  StoreLe16(Page(page) + offset, value);
}
void KeyedImage::Set32(int32_t page, int32_t offset, int32_t value) {
  StoreLe32(Page(page) + offset, value);
}
int32_t KeyedImage::Get16(int32_t page, int32_t offset) const {
  return LoadLe16(bytes.data() + static_cast<size_t>(page) * pageSize_ + offset);
}
int32_t KeyedImage::Get32(int32_t page, int32_t offset) const {
  return LoadLe32(bytes.data() + static_cast<size_t>(page) * pageSize_ + offset);
}

namespace {

// Lays out slots and packed keys; `slotSize` 8 or 12, `child` per slot or -1.
void LayOutSlots(uint8_t* page, int32_t pageSize, int32_t slotSize,
                 const std::vector<std::string>& keys, const std::vector<int32_t>& data,
                 const std::vector<int32_t>& children) {
  const int32_t count = static_cast<int32_t>(keys.size());
  int32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Only the first key of an equal run takes room: apple, apple, berry needs 5 + 5 = 10 bytes,
    // so on a 128-byte page the key area starts at 118.
    if (i == 0 || keys[i] != keys[i - 1]) total += static_cast<int32_t>(keys[i].size());
  }
  int32_t offset = pageSize - total;
  StoreLe16(page + kPgSlotCount, count);
  StoreLe16(page + kPgKeyAreaStart, offset);
  int32_t previousOffset = offset;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* slot = page + kPageHeaderSize + i * slotSize;
    int32_t keyOffset = offset;
    if (i > 0 && keys[i] == keys[i - 1]) {
      // Points at the copy already written. previousOffset keeps that value, so a third equal key
      // would share it too; in the example both apple slots hold 118 and berry goes to 123.
      keyOffset = previousOffset;
    } else {
      std::memcpy(page + offset, keys[i].data(), keys[i].size());
      offset += static_cast<int32_t>(keys[i].size());
    }
    StoreLe16(slot + kSlotKeyOffset, keyOffset);
    StoreLe16(slot + kSlotKeyLength, static_cast<int32_t>(keys[i].size()));
    StoreLe32(slot + kSlotData, data[i]);
    // AddLeaf passes an empty children vector, so children may be indexed only for the larger slot
    // size.
    if (slotSize == kInternalSlotSize) StoreLe32(slot + kSlotChild, children[i]);
    previousOffset = keyOffset;
  }
}

}  // namespace

int32_t KeyedImage::AddLeaf(const std::vector<ImageEntry>& entries) {
  const int32_t n = NewPage();
  uint8_t* page = Page(n);
  StoreLe32(page + kPgLeftmostChild, kLeafMarker);
  std::vector<std::string> keys;
  std::vector<int32_t> data;
  for (const ImageEntry& e : entries) {
    keys.push_back(e.key);
    data.push_back(e.data);
  }
  LayOutSlots(page, pageSize_, kLeafSlotSize, keys, data, {});
  return n;
}

int32_t KeyedImage::AddInternal(int32_t leftmostChild,
                                const std::vector<ImageSeparator>& separators) {
  const int32_t n = NewPage();
  uint8_t* page = Page(n);
  StoreLe32(page + kPgLeftmostChild, leftmostChild);
  std::vector<std::string> keys;
  std::vector<int32_t> data;
  std::vector<int32_t> children;
  for (const ImageSeparator& s : separators) {
    keys.push_back(s.key);
    data.push_back(s.data);
    children.push_back(s.child);
  }
  LayOutSlots(page, pageSize_, kInternalSlotSize, keys, data, children);
  return n;
}

int32_t KeyedImage::AddFree() {
  const int32_t n = NewPage();
  uint8_t* page = Page(n);
  StoreLe32(page + kPgLeftmostChild, kFreeMarker);
  // The free chain runs through prevPage, so the old head is stored here before freeHead moves to
  // this page. The first free page gets 0, which ends the chain.
  StoreLe32(page + kPgPrevPage, freeHead);
  // nextPage and keyAreaStart of a free page mean nothing; leave old-looking values.
  StoreLe32(page + kPgNextPage, 7);
  StoreLe16(page + kPgKeyAreaStart, pageSize_);
  freeHead = n;
  return n;
}

void KeyedImage::LinkLevel(const std::vector<int32_t>& pages) {
  for (size_t k = 0; k < pages.size(); ++k) {
    // Page 0 is the header, so 0 can stand for no neighbour. With leaves 1, 2, 4, 5, page 4 gets
    // the links 2 and 5.
    Set32(pages[k], kPgPrevPage, k == 0 ? 0 : pages[k - 1]);
    Set32(pages[k], kPgNextPage, k + 1 == pages.size() ? 0 : pages[k + 1]);
  }
}

void KeyedImage::FixChecksum() {
  uint8_t* h = bytes.data();
  uint32_t x = 0;
  for (int32_t w = 0; w < kChecksumWords; ++w) x ^= static_cast<uint16_t>(LoadLe16(h + 2 * w));
  StoreLe16(h + kHdrChecksum, static_cast<int32_t>(x));
}

void KeyedImage::Seal() {
  uint8_t* h = bytes.data();
  StoreLe16(h + kHdrPageSize, pageSize_);
  StoreLe32(h + kHdrRoot, root);
  StoreLe32(h + kHdrHighestPage, HighestPage());
  StoreLe32(h + kHdrFirstLeaf, firstLeaf);
  StoreLe32(h + kHdrLastLeaf, lastLeaf);
  StoreLe32(h + kHdrFreeHead, freeHead);
  StoreLe16(h + kHdrHeight, height);
  StoreLe16(h + kHdrMarker, kHeaderMarkerValue);
  StoreLe32(h + kHdrChangeCounter, 5);
  StoreLe32(h + kHdrKeyCount, keyCount);
  // Comes last because it reads the header words as stored above. After patching a header field
  // directly, call FixChecksum alone, since Seal would overwrite the patch from the members.
  FixChecksum();
}

bool KeyedImage::WriteTo(const std::string& path) const { return WriteWholeFile(path, bytes); }

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + got);
  std::fclose(f);
  return out;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs before ok is tested, so the file is closed after a short write too, and a failed
  // final flush also gives false.
  return std::fclose(f) == 0 && ok;
}

ThreeLevelImage::ThreeLevelImage() : image(128) {
  // Keys ascend under the default order; equal keys ascend by data and share.
  leaves[0] = image.AddLeaf({{"apple", 1}, {"apple", 2}, {"berry", 3}});
  leaves[1] = image.AddLeaf({{"cherry", 4}, {"date", 5}, {"date", 9}});
  // Takes page 3, so the leaves are pages 1, 2, 4 and 5 rather than consecutive. Added before the
  // other free page, it ends the chain: 9, then 3, then 0.
  freePages[1] = image.AddFree();
  leaves[2] = image.AddLeaf({{"fig", -7}, {"fig", 6}, {"grape", 1}});
  leaves[3] = image.AddLeaf({{"kiwi", 2}, {"lemon", 3}, {"mango", 4}});
  // A separator repeats the key and data of the first entry under its child: cherry 4 opens
  // leaves[1], and the root's fig -7 opens leaves[2], the leftmost leaf below internals[1].
  internals[0] = image.AddInternal(leaves[0], {{"cherry", 4, leaves[1]}});
  internals[1] = image.AddInternal(leaves[2], {{"kiwi", 2, leaves[3]}});
  rootPage = image.AddInternal(internals[0], {{"fig", -7, internals[1]}});
  freePages[0] = image.AddFree();
  image.LinkLevel({leaves[0], leaves[1], leaves[2], leaves[3]});
  image.LinkLevel({internals[0], internals[1]});
  image.LinkLevel({rootPage});
  image.root = rootPage;
  image.firstLeaf = leaves[0];
  image.lastLeaf = leaves[3];
  image.height = 3;
  image.keyCount = 12;
  image.Seal();
}
