// Set-up shared by the table engine tests: record values built from plain
// C++ values, null-ended definition lists, raw looks at the data file and
// at the free-space entries of the index file, and a fixture with a temporary
// folder that stops the engine after each test.
//
//   class MyTest : public EngineTest {};
//   TEST_F(MyTest, Something) {
//     TableHandle* t = CreateTable("t", {"Name", "Age,I"});
//     ASSERT_NE(t, nullptr);
//     RecordValues v;
//     v.Text("Ann").Int16(42);
//     ASSERT_EQ(TblInsert(t, nullptr, v.Get()), 1);
//   }
#ifndef QMSTORE_TESTS_ENGINE_ENGINE_FIXTURE_H
#define QMSTORE_TESTS_ENGINE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "test_support/temp_dir.h"

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// One pointer per field (or per key field), each at a value in its stored
// form. The values live inside the object; Get() stays valid until the next
// call that adds a value.
class RecordValues {
 public:
  RecordValues& Text(const std::string& text);  // zero byte added
  RecordValues& Int16(int16_t value);
  RecordValues& UInt16(uint16_t value);
  RecordValues& Int32(int32_t value);
  RecordValues& Float(float value);
  RecordValues& Double(double value);
  RecordValues& Blob(const std::vector<uint8_t>& bytes);  // exactly these bytes
  RecordValues& Blob(const std::string& bytes);
  RecordValues& Null();                                   // a null pointer
  // The pointer array (nullptr-free unless Null() was used), one more null
  // pointer at its end so that a partial key is always ended.
  const void* const* Get();
  size_t Count() const { return values_.size(); }

 private:
  RecordValues& Add(const void* bytes, size_t count, bool isNull = false);
  std::vector<std::vector<uint8_t>> values_;
  std::vector<bool> null_;
  std::vector<const void*> pointers_;
};

// A null-ended array of C strings over strings kept inside the object.
class SpecList {
 public:
  SpecList(std::initializer_list<std::string> specs);
  explicit SpecList(const std::vector<std::string>& specs);
  const char* const* Get() const { return pointers_.data(); }

 private:
  void Build();
  std::vector<std::string> specs_;
  std::vector<const char*> pointers_;
};

// ---------------------------------------------------------------------------
// Raw looks at the files
// ---------------------------------------------------------------------------

// Every byte of the file; empty when it cannot be read. The data file of a
// table open in this process is read through the table's handle.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Replaces the file's content with `bytes`; false on failure.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// One slot of a data file, as read from the file bytes.
struct DataSlot {
  int32_t position;
  int32_t length;  // the stored 16-bit length: >= 0 live, < 0 free of -length
  bool operator==(const DataSlot& o) const {
    return position == o.position && length == o.length;
  }
};

// Every byte of an open table's data file, read through the table's own
// handle (an exclusive table's file cannot be opened again on Windows).
std::vector<uint8_t> ReadDataBytes(TableHandle* table);

// The slots of a data file's bytes from its header's dataStart to the end.
// `tiles` (when given) is set to whether the slots end exactly at the end.
std::vector<DataSlot> SlotsOf(const std::vector<uint8_t>& bytes, bool* tiles = nullptr);
// The same for a data file by path (a closed or shared table).
std::vector<DataSlot> ReadDataSlots(const std::string& dataPath, bool* tiles = nullptr);

// A free block as (position, size).
struct FreeBlock {
  int32_t position;
  int32_t size;
  bool operator==(const FreeBlock& o) const { return position == o.position && size == o.size; }
  bool operator<(const FreeBlock& o) const {
    return position != o.position ? position < o.position : size < o.size;
  }
};

// The free blocks the data file's slots show, in file order.
std::vector<FreeBlock> FreeBlocksOf(const std::vector<uint8_t>& bytes);
std::vector<FreeBlock> FreeBlocksInData(const std::string& dataPath);

// The free-space entries of the open table's index file (through its
// spaceCursor, which is moved): size entries as (data = position, key size)
// and position entries as (key position, data = size), each sorted.
// `ok` (when given) is false when a walk step failed or a key was malformed.
struct SpaceEntries {
  std::vector<FreeBlock> bySize;
  std::vector<FreeBlock> byPosition;
};
SpaceEntries ReadSpaceEntries(TableHandle* table, bool* ok = nullptr);

// The data file's path of the open table, as a string.
std::string DataPathOf(TableHandle* table);
// The full form of a path, as the engine makes it (the test folder may be
// given in a form the platform spells differently); empty on failure.
std::string FullPathOf(const std::string& path);

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

// A temporary folder per test; the engine is shut down after every test
// (closing whatever tables it left open), and the shutdown must succeed
// unless a test cleared expectCleanShutdown.
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // The path of the table `name` in the test's folder (no extension).
  std::string TablePathOf(const std::string& name) const { return dir.Path(name); }
  // Creates the table `name` with the field definitions; pageSize 0 takes
  // the engine's page size. Null (with the engine's last error) on failure.
  TableHandle* CreateTable(const std::string& name, const SpecList& specs,
                           int32_t pageSize = 0);
  // Creates an index on the table and returns it (found again by name);
  // null when the creation failed.
  TableIndex* CreateIndex(TableHandle* table, const std::string& indexName,
                          const SpecList& references);
  // Inserts one record; 1 or the engine's failure.
  static int32_t Insert(TableHandle* table, RecordValues& values, TableIndex* index = nullptr) {
    return TblInsert(table, index, values.Get());
  }

  // The records of a table of two text fields, first field to second,
  // walked through the named index (read-only; empty when it does not open).
  static std::map<std::string, std::string> ReadTextPairs(const std::string& table,
                                                          const char* indexName);

  TempDir dir;
  bool expectCleanShutdown = true;
};

#endif  // QMSTORE_TESTS_ENGINE_ENGINE_FIXTURE_H
