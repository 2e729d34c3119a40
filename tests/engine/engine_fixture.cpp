// The shared engine test set-up: values, definition lists, raw file looks.
#include "engine_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/full_path.h"

// ---------------------------------------------------------------------------
// RecordValues
// ---------------------------------------------------------------------------

RecordValues& RecordValues::Add(const void* bytes, size_t count, bool isNull) {
  // The bytes are copied, so the caller's value may be a temporary. One flag goes into null_ for
  // each value, because Get() reads both lists by the same position.
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  values_.emplace_back(p, p + count);
  null_.push_back(isNull);
  return *this;
}

RecordValues& RecordValues::Text(const std::string& text) {
  // The extra byte takes in the terminating zero, which readers of the pointer need to find the
  // end.
  return Add(text.c_str(), text.size() + 1);
}
RecordValues& RecordValues::Int16(int16_t value) { return Add(&value, sizeof value); }
RecordValues& RecordValues::UInt16(uint16_t value) { return Add(&value, sizeof value); }
RecordValues& RecordValues::Int32(int32_t value) { return Add(&value, sizeof value); }
RecordValues& RecordValues::Float(float value) { return Add(&value, sizeof value); }
RecordValues& RecordValues::Double(double value) { return Add(&value, sizeof value); }
RecordValues& RecordValues::Blob(const std::vector<uint8_t>& bytes) {
  // An empty block still gets one byte so that the pointer is usable.
  if (bytes.empty()) {
    const uint8_t zero = 0;
    return Add(&zero, 1);
  }
  return Add(bytes.data(), bytes.size());
}
RecordValues& RecordValues::Blob(const std::string& bytes) {
  return Blob(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
RecordValues& RecordValues::Null() { return Add(nullptr, 0, true); }

// Rebuilds the array on each call, so call it after the last value is added and don't keep the
// result across another call. A null field also yields nullptr, so the first nullptr in the array
// need not be its end.
const void* const* RecordValues::Get() {
  pointers_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    pointers_.push_back(null_[i] ? nullptr : values_[i].data());
  }
  pointers_.push_back(nullptr);
  return pointers_.data();
}

// ---------------------------------------------------------------------------
// SpecList
// ---------------------------------------------------------------------------

SpecList::SpecList(std::initializer_list<std::string> specs) : specs_(specs) { Build(); }
SpecList::SpecList(const std::vector<std::string>& specs) : specs_(specs) { Build(); }

// The pointers lead into the strings held in specs_, so that list must stay unchanged once this
// has run. The closing nullptr marks the end of the list.
void SpecList::Build() {
  pointers_.clear();
  for (const std::string& s : specs_) pointers_.push_back(s.c_str());
  pointers_.push_back(nullptr);
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // The data file of a table open here is read through the table's own
  // handle: Windows lets nothing else open an exclusive table's file.
  const std::string full = FullPathOf(path);
  // A path that could not be resolved matches no open table and falls through to the plain read
  // below.
  for (TableHandle* t = tblOpenTables; t != nullptr && !full.empty(); t = t->next) {
    if (t->dataPath != nullptr && full == t->dataPath) return ReadDataBytes(t);
  }
  std::vector<uint8_t> bytes;
  // A file that cannot be opened gives the same empty result as an empty file.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(f);
  }
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts too,
  // since buffered bytes may only reach the disk, and fail, at that point.
  return std::fclose(f) == 0 && ok;
}

// An empty result can mean no table, a closed data file, a failed read or a file of size zero;
// callers cannot tell these apart.
std::vector<uint8_t> ReadDataBytes(TableHandle* table) {
  std::vector<uint8_t> bytes;
  if (table == nullptr || table->dataFile == kInvalidFileHandle) return bytes;
  const FileOps& ops = FileOpsDefaults();
  uint32_t size = 0;
  if (ops.getSize(table->dataFile, &size) != kOpsSuccess) return bytes;
  bytes.resize(size);
  if (size > 0 && ops.readAt(table->dataFile, 0, size, bytes.data()) != kOpsSuccess) bytes.clear();
  return bytes;
}

// Steps from slot to slot by the stored lengths, starting after the header and the schema. A
// negative length marks a free block whose size is the absolute value, so a slot at 100 with
// length -20 is followed by one at 120 + kSlotLengthSize. Even length zero moves on by the prefix,
// so the loop ends.
std::vector<DataSlot> SlotsOf(const std::vector<uint8_t>& bytes, bool* tiles) {
  std::vector<DataSlot> slots;
  if (tiles != nullptr) *tiles = false;
  if (bytes.size() < static_cast<size_t>(kDataHeaderSize)) return slots;
  const int32_t schemaLength = LoadLe16(bytes.data());
  if (schemaLength < 0) return slots;
  const size_t end = bytes.size();
  size_t at = static_cast<size_t>(kDataHeaderSize) + static_cast<size_t>(schemaLength);
  while (at + kSlotLengthSize <= end) {
    const int32_t length = LoadLe16(bytes.data() + at);
    slots.push_back({static_cast<int32_t>(at), length});
    at += static_cast<size_t>(kSlotLengthSize) + static_cast<size_t>(length < 0 ? -length : length);
  }
  // A last slot reaching past the end is still listed, but then the position overshoots and tiles
  // stays false. It is true only when the slots fill the file to its last byte.
  if (tiles != nullptr) *tiles = (at == end);
  return slots;
}

std::vector<DataSlot> ReadDataSlots(const std::string& dataPath, bool* tiles) {
  return SlotsOf(ReadFileBytes(dataPath), tiles);
}

std::vector<FreeBlock> FreeBlocksOf(const std::vector<uint8_t>& bytes) {
  std::vector<FreeBlock> blocks;
  for (const DataSlot& s : SlotsOf(bytes)) {
    // The sign is dropped here, so a FreeBlock carries a positive length.
    if (s.length < 0) blocks.push_back({s.position, -s.length});
  }
  return blocks;
}

std::vector<FreeBlock> FreeBlocksInData(const std::string& dataPath) {
  return FreeBlocksOf(ReadFileBytes(dataPath));
}

SpaceEntries ReadSpaceEntries(TableHandle* table, bool* ok) {
  SpaceEntries out;
  bool good = true;
  IndexCursor* c = table != nullptr ? table->spaceCursor : nullptr;
  if (c == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  // The index calls below receive only the cursor, so the table is made current before the first
  // of them.
  SetCurrentTable(table);
  const uint8_t first = kPositionEntry;
  int32_t data = 0;
  int32_t r = IdxFind(c, &first, 1, &data);
  while (r == 1 || r == 2 || r == 3) {
    int32_t length = 0;
    uint8_t key[16] = {};
    // The length is checked against the buffer before the key is read into it. A failure here ends
    // the walk, as the entry cannot be classified.
    if (IdxKeyLength(c, &length) != 1 || length < 1 || length > static_cast<int32_t>(sizeof key) ||
        IdxReadKey(c, key, length) != 1) {
      good = false;
      break;
    }
    if (key[0] == kPositionEntry && length == kPositionKeyLength) {
      // The position is stored high byte first: 0, 0, 1, 44 gives 1 * 256 + 44 = 300. The casts
      // keep the shift of the top byte out of signed overflow.
      const int32_t position = static_cast<int32_t>((static_cast<uint32_t>(key[1]) << 24) |
                                                    (static_cast<uint32_t>(key[2]) << 16) |
                                                    (static_cast<uint32_t>(key[3]) << 8) | key[4]);
      out.byPosition.push_back({position, data});
    } else if (key[0] == kSizeEntry && length == kSizeKeyLength) {
      const int32_t size = (key[1] << 8) | key[2];
      // Here the key holds the size and the data comes first in the pair, which mirrors the
      // byPosition pairs. Once both lists are sorted they can be compared element by element.
      out.bySize.push_back({data, size});
    } else {
      // An unknown kind of key, or one of the wrong length, spoils the result but the walk goes
      // on, so the remaining entries are still collected.
      good = false;
    }
    r = IdxNext(c, &data);
  }
  // Of the results that end the loop, only -1 counts as a failure; others are taken as the end of
  // the entries.
  if (r == -1) good = false;
  std::sort(out.bySize.begin(), out.bySize.end());
  std::sort(out.byPosition.begin(), out.byPosition.end());
  if (ok != nullptr) *ok = good;
  return out;
}

std::string DataPathOf(TableHandle* table) {
  const char* path = TblFileName(table);
  return path != nullptr ? std::string(path) : std::string();
}

std::string FullPathOf(const std::string& path) {
  char full[kFullPathSize];
  // An empty string stands for a path that could not be resolved, which ReadFileBytes relies on.
  return PlatformFullPath(path.c_str(), full, kFullPathSize) > 0 ? std::string(full)
                                                                 : std::string();
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

void EngineTest::TearDown() {
  // Shutdown runs in every case; clearing expectCleanShutdown drops only the check of its result.
  // The open table list and the page size must be reset even then.
  const int32_t result = TblShutdown();
  if (expectCleanShutdown) {
    EXPECT_EQ(result, 1) << "engine shutdown failed with " << TblLastError();
  }
  EXPECT_EQ(tblOpenTables, nullptr);
  EXPECT_EQ(IdxPageSize(), 0);
}

TableHandle* EngineTest::CreateTable(const std::string& name, const SpecList& specs,
                                     int32_t pageSize) {
  const std::string path = TablePathOf(name);
  return TblCreate(path.c_str(), pageSize, specs.Get());
}

TableIndex* EngineTest::CreateIndex(TableHandle* table, const std::string& indexName,
                                    const SpecList& references) {
  // Creation reports only a result code, so the index is looked up afterwards by the same name.
  // nullptr means that either step failed.
  if (TblCreateIndex(table, indexName.c_str(), references.Get()) != 1) return nullptr;
  return TblFindIndex(table, indexName.c_str());
}

std::map<std::string, std::string> EngineTest::ReadTextPairs(const std::string& table,
                                                             const char* indexName) {
  std::map<std::string, std::string> out;
  TableHandle* t = TblOpen(table.c_str(), 0, 1);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  TableIndex* byPath = TblFindIndex(t, indexName);
  EXPECT_NE(byPath, nullptr);
  for (int32_t r = byPath != nullptr ? TblFirst(t, byPath) : -3; r == 1; r = TblNext(t, byPath)) {
    void* buffers[2] = {std::malloc(4), std::malloc(4)};
    int32_t sizes[2] = {4, 4};
    EXPECT_EQ(TblRead(t, byPath, buffers, sizes), 1);
    out[static_cast<char*>(buffers[0])] = static_cast<char*>(buffers[1]);
    std::free(buffers[0]);
    std::free(buffers[1]);
  }
  EXPECT_EQ(TblClose(t), 1);
  return out;
}
