// The data file's header and schema: what field definitions become, what
// the schema queries report, damaged headers, and the record length limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support/fault_ops.h"

namespace {

class SchemaTest : public EngineTest {
 protected:
  // Writes a data file of exactly these bytes (no index file) and opens it.
  TableHandle* OpenRawDataFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TablePathOf(name);
    EXPECT_TRUE(WriteFileBytes(path + ".db", bytes));
    return TblOpen(path.c_str(), 0, 0);
  }
};

// A header of S, N and then the schema bytes (and whatever follows).
std::vector<uint8_t> Header(int32_t schemaLength, int32_t fieldCount, const std::string& rest) {
  std::vector<uint8_t> bytes(kDataHeaderSize + rest.size());
  StoreLe16(bytes.data(), schemaLength);
  StoreLe16(bytes.data() + 2, fieldCount);
  std::copy(rest.begin(), rest.end(), bytes.begin() + kDataHeaderSize);
  return bytes;
}

TEST_F(SchemaTest, FieldDefinitionsBecomeTypesLengthsAndMinSlot) {
  struct Case {
    std::vector<std::string> specs;
    std::vector<int32_t> types;
    std::vector<int32_t> lengths;  // TblFieldLength per field
    int32_t minSlot;
  };
  const Case cases[] = {
      // The notes table.
      {{"Path", "Remark"}, {0, 0}, {0, 0}, 4},
      {{"Code,I", "Price,F", "When,D"}, {2, 5, 6}, {0, 0, 0}, 16},
      // 2 + 2 + 4 + 8 + 40 = 56: capped at 32.
      {{"Code,I", "Price,F", "When,D", "Blob,B:40"}, {2, 5, 6, 7}, {0, 0, 0, 40}, 32},
      // B lengths: none or 0 give 1, above 32767 gives 32767, ":" optional.
      {{"A,B", "B,B:0", "C,B16", "D,b:99999"}, {7, 7, 7, 7}, {1, 1, 16, 32767}, 32},
      {{"X,B:1", "Y,B:"}, {7, 7}, {1, 1}, 4},
      // Letters in any case; unknown letters are text counting nothing.
      {{"Name,s", "Case,c", "N,U", "L,l", "Odd,X"}, {0, 1, 3, 4, 0}, {0, 0, 0, 0, 0}, 10},
      // The first comma decides; a comma with nothing after it counts nothing.
      {{"A,S:x,I", "B,", "C,I,S"}, {0, 0, 2}, {0, 0, 0}, 5},
      // Exactly 32 stays 32.
      {{"A,D", "B,D", "C,D", "D,I", "E,I", "F,I"}, {6, 6, 6, 2, 2, 2}, {0, 0, 0, 0, 0, 0}, 32},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string name = "t" + std::to_string(n++);
    TableHandle* t = CreateTable(name, SpecList(c.specs));
    ASSERT_NE(t, nullptr) << TblLastError();
    const int32_t count = static_cast<int32_t>(c.specs.size());
    EXPECT_EQ(TblFieldCount(t), count);
    EXPECT_EQ(t->minSlot, c.minSlot);
    int32_t schemaLength = 0;
    char** names = TblFieldNames(t);
    ASSERT_NE(names, nullptr);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(TblFieldType(t, i), c.types[i]) << c.specs[i];
      EXPECT_EQ(TblFieldLength(t, i), c.lengths[i]) << c.specs[i];
      // Names are reported whole, type letters included.
      EXPECT_STREQ(names[i], c.specs[i].c_str());
      schemaLength += static_cast<int32_t>(c.specs[i].size()) + 1;
    }
    EXPECT_EQ(names[count], nullptr);
    EXPECT_EQ(t->dataStart, schemaLength + kDataHeaderSize);
    for (int32_t bad : {-1, count}) {
      EXPECT_EQ(TblFieldType(t, bad), -1);
      EXPECT_EQ(TblLastError(), kTblErrFieldRange);
      EXPECT_EQ(TblFieldLength(t, bad), -1);
      EXPECT_EQ(TblLastError(), kTblErrFieldRange);
    }
    EXPECT_EQ(TblClose(t), 1);
  }
}

TEST_F(SchemaTest, NotesTableHeaderBytes) {
  TableHandle* t = CreateTable("qm", {"Path", "Remark"});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dataStart, 16);
  const std::string dataPath = DataPathOf(t);
  ASSERT_EQ(TblClose(t), 1);
  const std::vector<uint8_t> expected = Header(12, 2, std::string("Path\0Remark\0", 12));
  EXPECT_EQ(ReadFileBytes(dataPath), expected);
}

TEST_F(SchemaTest, FileNameIsTheFullDataPath) {
  TableHandle* t = CreateTable("qm", {"Path"});
  ASSERT_NE(t, nullptr);
  char expected[kFullPathSize];
  ASSERT_EQ(TablePath(TablePathOf("qm").c_str(), ".db", expected), 1);
  EXPECT_STREQ(TblFileName(t), expected);
  EXPECT_EQ(DataPathOf(t), FullPathOf(TablePathOf("qm.db")));
}

// Damaged headers fail the open with 38, leave nothing open, and are read
// no further than their own schema bytes (the schema buffer is exactly S
// bytes, so the sanitizers catch a parse that runs past it).
TEST_F(SchemaTest, DamagedHeadersAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"shorter than a header", {0x05, 0x00}},
      {"negative schema length", Header(-2, 1, std::string("A\0", 2))},
      {"negative field count", Header(2, -1, std::string("A\0", 2))},
      {"more fields than schema bytes", Header(2, 3, std::string("A\0xyz\0", 6))},
      {"second string outside the schema", Header(4, 2, std::string("ABC\0D\0", 6))},
      {"string without its zero byte", Header(3, 1, std::string("ABCD\0", 5))},
      {"schema longer than the file", Header(100, 1, std::string("Name\0", 5))},
      {"fields but no schema", Header(0, 1, "")},
  };
  int n = 0;
  for (const Case& c : cases) {
    TableHandle* t = OpenRawDataFile("d" + std::to_string(n++), c.bytes);
    EXPECT_EQ(t, nullptr) << c.what;
    EXPECT_EQ(TblLastError(), kTblErrDamaged) << c.what;
    EXPECT_EQ(tblOpenTables, nullptr) << c.what;
  }
  // Sound headers next to them open (without an index file: error 12).
  const Case good[] = {
      {"no fields", Header(0, 0, "")},
      {"bytes after the strings", Header(6, 1, std::string("Name\0\0", 6))},
      {"records after the schema", Header(5, 1, std::string("Name\0\x02\0a\0", 9))},
  };
  for (const Case& c : good) {
    TableHandle* t = OpenRawDataFile("g" + std::to_string(n++), c.bytes);
    ASSERT_NE(t, nullptr) << c.what << ": " << TblLastError();
    EXPECT_EQ(TblLastError(), kTblErrNoIndexFile);
    EXPECT_EQ(TblClose(t), 1);
  }
}

TEST_F(SchemaTest, HeaderReadFailures) {
  const std::string path = TablePathOf("t");
  TableHandle* t = CreateTable("t", {"Name"});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(TblClose(t), 1);

  FaultOpsGuard faults;
  // The header's first read, then the schema's read.
  for (int32_t nth : {1, 2}) {
    ResetCallCounts();
    FailNthReadAt(nth);
    EXPECT_EQ(TblOpen(path.c_str(), 0, 0), nullptr) << nth;
    EXPECT_EQ(TblLastError(), kTblErrDataIo) << nth;
    EXPECT_EQ(tblOpenTables, nullptr);
  }
  // A shared open locks the header while it reads it and gives the lock back.
  ResetCallCounts();
  RefuseNthLock(1);
  EXPECT_EQ(TblOpen(path.c_str(), 1, 0), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrLock);
  ResetCallCounts();
  t = TblOpen(path.c_str(), 1, 0);
  ASSERT_NE(t, nullptr) << TblLastError();
  const FileOps& ops = FileOpsDefaults();
  const FileHandle other = ops.open((path + ".db").c_str(), kAccessReadWrite, 1);
  ASSERT_NE(other, kInvalidFileHandle);
  EXPECT_EQ(PlatformTryLock(other, 0, kDataHeaderSize), 1) << "the header lock was released";
  EXPECT_EQ(ops.unlock(other, 0, kDataHeaderSize), 1);
  ops.close(other);
  EXPECT_EQ(TblClose(t), 1);
}

// A payload above 32767 bytes cannot be stored: refused before anything is
// written. 32767 itself is stored.
TEST_F(SchemaTest, RecordLengthLimit) {
  TableHandle* t = CreateTable("t", {"Text", "Big,B:32760", "N,I"});
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> before = ReadDataBytes(t);

  struct Case {
    size_t textLength;
    bool fits;
  };
  // Payload = text + 1 + 32760 + 2.
  const Case cases[] = {{5, false}, {100, false}, {4, true}, {0, true}};
  for (const Case& c : cases) {
    RecordValues v;
    v.Text(std::string(c.textLength, 'x')).Blob(std::vector<uint8_t>(32760, 7)).Int16(1);
    const int32_t expectedLength = static_cast<int32_t>(c.textLength) + 1 + 32760 + 2;
    EXPECT_EQ(RecordLength(t, v.Get()), c.fits ? expectedLength : -1) << c.textLength;
    if (c.fits) continue;
    EXPECT_EQ(TblLastError(), kTblErrRecordTooLong);
    EXPECT_EQ(WriteRecord(t, v.Get()), -1);
    EXPECT_EQ(TblLastError(), kTblErrRecordTooLong);
    EXPECT_EQ(ReadDataBytes(t), before) << "nothing written";
  }
  RecordValues v;
  v.Text("abcd").Blob(std::vector<uint8_t>(32760, 7)).Int16(1);
  const int32_t position = WriteRecord(t, v.Get());
  ASSERT_EQ(position, t->dataStart) << TblLastError();
  int32_t length = 0;
  ASSERT_EQ(ReadSlotLength(t, position, &length), 1);
  EXPECT_EQ(length, kMaxSlotLength);

  // A null value is refused as well.
  const void* missing[3] = {"x", nullptr, nullptr};
  EXPECT_EQ(RecordLength(t, missing), -1);
  EXPECT_EQ(TblLastError(), kTblErrNullArgument);
}

// Writing a new data file: a failed write removes it again.
TEST_F(SchemaTest, FailedDataFileWriteLeavesNoFile) {
  const std::string dataPath = TablePathOf("t.db");
  ASSERT_EQ(TblInit(16, 512), 1);
  FaultOpsGuard faults;
  const SpecList specs{"Path", "Remark"};
  // Two strings, then the header.
  for (int32_t nth : {1, 2, 3}) {
    ResetCallCounts();
    FailNthWriteAt(nth);
    EXPECT_EQ(WriteDataFile(dataPath.c_str(), specs.Get()), -1) << nth;
    EXPECT_EQ(TblLastError(), kTblErrDataIo);
    EXPECT_FALSE(PathExists(dataPath)) << nth;
  }
  ResetCallCounts();
  FailNthCall(OpsSlot::create, 1);
  EXPECT_EQ(WriteDataFile(dataPath.c_str(), specs.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrDataIo);
  ResetCallCounts();
  EXPECT_EQ(WriteDataFile(dataPath.c_str(), specs.Get()), 1);
  EXPECT_EQ(CallCount(OpsSlot::writeAt), 3);
  EXPECT_TRUE(PathExists(dataPath));
}

}  // namespace
