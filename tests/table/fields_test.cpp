// Field values: the buffers' growth with the key list kept in step, whether
// the growth comes from SetField or from Read, B fields copied by their
// declared length, and the checks on field numbers and types.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "table/db_table.h"
#include "table_fixture.h"

namespace {

// Checks how a table's field buffers take new values and how the key list's pointers stay equal to
// the buffers' addresses. The tests build a small table, open it, fill buffers with SetField or
// Read, then compare KeyBuffer with GetField and prove the link by a Seek, which gives 2 for a
// found key and 3 for an absent one. Since the key list and GetField share the same memory,
// whatever replaces a buffer has to renew its key entries before the next Seek. Numeric buffers
// are written directly through the pointer GetField gives.
class DbTableFieldsTest : public TableTest {};

// 43 characters, so a buffer needs 44 bytes with the terminator; kLongerPath has 58 and needs 59,
// which forces a second growth after the first.
const std::string kLongPath = "C:\\a folder with a long name\\and a file.txt";
const std::string kLongerPath = "C:\\an even longer folder name than that one\\and a file.txt";

TEST_F(DbTableFieldsTest, SetFieldGrowsToExactlyTheTextAndNeverShrinks) {
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.BufferSize(kRemarkField), 10);

  struct Step {
    std::string text;
    int32_t size;
  };
  // The steps share one buffer, so their order matters: 10 bytes hold up to 9 characters, 10
  // characters ask for 11 bytes, 25 for 26, and the shorter texts after that leave 26 in place.
  const Step steps[] = {
      {"short", 10},
      {"nine long", 10},  // 9 + terminator fits exactly
      {"ten chars!", 11},
      {std::string(25, 'x'), 26},
      {"tiny", 26},
      {"", 26},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(db.SetField(kRemarkField, s.text.c_str()), 1) << s.text;
    EXPECT_EQ(db.BufferSize(kRemarkField), s.size) << s.text;
    EXPECT_EQ(FieldText(db, kRemarkField), s.text);
  }
}

TEST_F(DbTableFieldsTest, SetFieldAcceptsTextFromItsOwnBuffer) {
  ASSERT_EQ(MakeNotesTable("t", {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(kPathField, "abcdefgh"), 1);
  const char* inside = static_cast<const char*>(db.GetField(kPathField));
  // Source and destination overlap: the text and terminator at offsets 3 to 8 move to offsets 0 to
  // 5. The text is shorter than the one already held, so no growth moves the buffer under the
  // pointer.
  ASSERT_EQ(db.SetField(kPathField, inside + 3), 1);
  EXPECT_EQ(FieldText(db, kPathField), "defgh");
}

TEST_F(DbTableFieldsTest, GrownKeyBufferIsTheOneTheNextSeekUses) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "short key"}, {kLongPath, "long key"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(CurrentIndexName(db), kPathIndex);

  ASSERT_EQ(db.SetField(kPathField, kLongPath.c_str()), 1);
  EXPECT_EQ(db.BufferSize(kPathField), static_cast<int32_t>(kLongPath.size() + 1));
  // Seek takes the key through this pointer. If growth left the old address here, the search would
  // not see the text just set.
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "long key");

  // Growing again, with a key that is absent, then back to a short one.
  ASSERT_EQ(db.SetField(kPathField, kLongerPath.c_str()), 1);
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  EXPECT_EQ(db.Seek(), 3);
  // The buffer keeps its 59 bytes, so the key must end at the terminator and not at the buffer's
  // size. Text keys ignore letter case, so this finds C:\a.
  ASSERT_EQ(db.SetField(kPathField, "c:\\A"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "short key");
}

TEST_F(DbTableFieldsTest, KeyListFollowsBuffersThatReadGrew) {
  ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "first"}, {kLongPath, "second"}, {"C:\\z", "third"}}),
            1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.First(), 1);
  ASSERT_EQ(db.Next(), 1);  // the long path sorts between the two others
  // No SetField has run since the open: Read alone meets the long value, so it has to grow the
  // buffer and renew the key entry by itself.
  ASSERT_EQ(db.Read(0), 1);
  ASSERT_EQ(FieldText(db, kPathField), kLongPath);
  EXPECT_EQ(db.BufferSize(kPathField), static_cast<int32_t>(kLongPath.size() + 1));
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));

  // A shorter value set into the grown buffer finds its record.
  ASSERT_EQ(db.SetField(kPathField, "C:\\Z"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "third");
  // And a value longer than the grown buffer too.
  ASSERT_EQ(db.SetField(kPathField, kLongerPath.c_str()), 1);
  EXPECT_EQ(db.Seek(), 3);
  ASSERT_EQ(db.SetField(kPathField, kLongPath.c_str()), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "second");
}

TEST_F(DbTableFieldsTest, EveryKeyEntryOfAGrownFieldFollowsIt) {
  // One field twice in the key: both entries hold its buffer.
  ASSERT_EQ(MakeTable("t", {"Path", "Remark"}, {{"Twice", {"Path:3", "Path"}}},
                      {{"C:\\x", "short"}, {kLongPath, "long"}}),
            1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(CurrentIndexName(db), "Twice");
  ASSERT_EQ(db.KeyFieldCount(), 2);

  ASSERT_EQ(db.SetField(kPathField, kLongerPath.c_str()), 1);
  // Both entries must move. An update that stopped at the first entry for this field would leave
  // the second on the old buffer, and the seek below would use the wrong text.
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  EXPECT_EQ(db.KeyBuffer(1), db.GetField(kPathField));
  ASSERT_EQ(db.SetField(kPathField, "C:\\x"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  ASSERT_EQ(FieldText(db, kRemarkField), "short");
  // Back to a short buffer by a new open, then Read grows it.
  ASSERT_EQ(db.Close(), 1);
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.First(), 1);  // the long path sorts first
  ASSERT_EQ(db.Read(0), 1);
  ASSERT_EQ(FieldText(db, kRemarkField), "long");
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  EXPECT_EQ(db.KeyBuffer(1), db.GetField(kPathField));
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "long");
}

TEST_F(DbTableFieldsTest, KeyListOfThePhysicalIndexFollowsEveryGrownBuffer) {
  // With no index defined, the table opens on the Physical Index, whose key list holds both
  // fields. The first record has long text in both, so one Read has two buffers to grow and two
  // entries to renew.
  ASSERT_EQ(MakeTable("t", {"Path", "Remark"}, {}, {{kLongPath, kLongerPath}, {"a", "b"}}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(CurrentIndexName(db), kPhysicalIndexName);
  ASSERT_EQ(db.First(), 1);
  ASSERT_EQ(db.Read(0), 1);
  ASSERT_EQ(db.KeyFieldCount(), 2);
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  EXPECT_EQ(db.KeyBuffer(1), db.GetField(kRemarkField));
  EXPECT_EQ(FieldText(db, kRemarkField), kLongerPath);

  // Another index selected and back: the list is rebuilt from the buffers.
  const CStrings path = {"Path"};
  ASSERT_EQ(db.CreateIndex("ByPath", path.Get()), 1);
  EXPECT_EQ(db.KeyBuffer(0), db.GetField(kPathField));
  ASSERT_EQ(db.SetField(kPathField, "A"), 1);
  // Works only because CreateIndex left the new index selected, as the Physical Index has no key
  // to seek by. The key A finds a, since letter case is ignored.
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, kRemarkField), "b");
}

TEST_F(DbTableFieldsTest, BlobFieldsCopyExactlyTheDeclaredLengthWithZeroBytes) {
  ASSERT_EQ(MakeTable("t", {"Id", "Photo,B8"}, {}, {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  const int32_t photo = db.FieldIndex("photo");
  ASSERT_EQ(db.BufferSize(photo), 8);

  // Blocks in heap blocks of exactly 8 bytes: reading past them is caught.
  const uint8_t first[8] = {1, 0, 2, 0, 0, 3, 0, 4};
  // Differs from the first block in the last byte alone, after several zeros. A copy or comparison
  // that stopped at a zero byte would see only the leading 1 and take the two as equal.
  const uint8_t second[8] = {1, 0, 2, 0, 0, 3, 0, 5};  // sorts after
  std::vector<uint8_t*> blocks;
  for (const uint8_t* source : {first, second}) {
    uint8_t* block = static_cast<uint8_t*>(std::malloc(8));
    std::memcpy(block, source, 8);
    blocks.push_back(block);
  }
  ASSERT_EQ(db.SetField(0, "one"), 1);
  ASSERT_EQ(db.SetField(photo, blocks[0]), 1);
  EXPECT_EQ(std::memcmp(db.GetField(photo), first, 8), 0);
  EXPECT_EQ(db.BufferSize(photo), 8);
  ASSERT_EQ(db.Insert(), 1);
  ASSERT_EQ(db.SetField(0, "two"), 1);
  ASSERT_EQ(db.SetField(photo, blocks[1]), 1);
  ASSERT_EQ(db.Insert(), 1);

  // Found again by the block, through an index on it.
  const CStrings byPhoto = {"Photo,B8"};
  ASSERT_EQ(db.CreateIndex("ByPhoto", byPhoto.Get()), 1) << db.LastError();
  ASSERT_EQ(db.SetField(photo, blocks[0]), 1);
  ASSERT_EQ(db.SetField(0, "x"), 1);
  ASSERT_EQ(db.Seek(), 2);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, 0), "one");
  EXPECT_EQ(std::memcmp(db.GetField(photo), first, 8), 0);
  ASSERT_EQ(db.Next(), 1);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(FieldText(db, 0), "two");
  EXPECT_EQ(std::memcmp(db.GetField(photo), second, 8), 0);
  // The test owns these blocks. The table is still open here, so SetField must have copied the
  // bytes and kept no pointer to them.
  for (uint8_t* block : blocks) std::free(block);
}

struct FieldCheckCase {
  const char* what;
  int32_t field;
  int32_t setResult;
  int32_t setError;
  bool getGives;
  int32_t getError;
};

TEST_F(DbTableFieldsTest, FieldNumbersAndTypesAreChecked) {
  ASSERT_EQ(MakeTable("t", {"Text", "Cased,C", "Count,I", "Real,D", "Blob,B:4"}, {}, {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  // Five fields make 0 to 4 the valid numbers, so -1 and 5 are the nearest bad ones. SetField
  // takes only text and blocks, while GetField gives a buffer for numbers too.
  const FieldCheckCase cases[] = {
      {"text", 0, 1, 0, true, 0},
      {"case-sensitive text", 1, 1, 0, true, 0},
      {"16-bit number", 2, -1, kDbErrFieldType, true, 0},
      {"64-bit number", 3, -1, kDbErrFieldType, true, 0},
      {"block", 4, 1, 0, true, 0},
      {"negative", -1, -1, kDbErrFieldRange, false, kDbErrFieldRange},
      {"one past the last", 5, -1, kDbErrFieldRange, false, kDbErrFieldRange},
  };
  const char source[] = "abcd";
  for (const FieldCheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call, so the code checked afterwards belongs to that call and not to an
    // earlier row.
    db.SetError(0);
    EXPECT_EQ(db.SetField(c.field, source), c.setResult);
    EXPECT_EQ(db.LastError(), c.setError);
    db.SetError(0);
    EXPECT_EQ(db.GetField(c.field) != nullptr, c.getGives);
    EXPECT_EQ(db.LastError(), c.getError);
  }
  // A numeric field keeps its value after the refusal.
  int16_t* count = static_cast<int16_t*>(db.GetField(2));
  *count = 7;
  EXPECT_EQ(db.SetField(2, "1"), -1);
  EXPECT_EQ(*count, 7);
  EXPECT_EQ(db.SetField(0, nullptr), -1);
  EXPECT_EQ(db.LastError(), kDbErrMissingArgument);

  DbTable closed;
  EXPECT_EQ(closed.SetField(0, "x"), -1);
  EXPECT_EQ(closed.LastError(), kDbErrNotOpen);
  EXPECT_EQ(closed.GetField(0), nullptr);
  EXPECT_EQ(closed.LastError(), kDbErrNotOpen);
}

TEST_F(DbTableFieldsTest, NumericFieldsRoundTripThroughTheirBuffers) {
  ASSERT_EQ(MakeTable("t", {"Name", "Count,I", "Big,L", "Real,D"}, {}, {}), 1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  ASSERT_EQ(db.SetField(0, "n"), 1);
  *static_cast<int16_t*>(db.GetField(1)) = -12;
  *static_cast<int32_t*>(db.GetField(2)) = 123456789;
  *static_cast<double*>(db.GetField(3)) = 2.5;
  ASSERT_EQ(db.Insert(), 1);
  *static_cast<int16_t*>(db.GetField(1)) = 0;
  *static_cast<int32_t*>(db.GetField(2)) = 0;
  *static_cast<double*>(db.GetField(3)) = 0;
  // The buffers were zeroed after the insert, so the values below can come only from the stored
  // record. 123456789 does not fit 16 bits, and 2.5 is exact in binary, so the doubles may be
  // compared with ==.
  ASSERT_EQ(db.First(), 1);
  ASSERT_EQ(db.Read(0), 1);
  EXPECT_EQ(*static_cast<int16_t*>(db.GetField(1)), -12);
  EXPECT_EQ(*static_cast<int32_t*>(db.GetField(2)), 123456789);
  EXPECT_EQ(*static_cast<double*>(db.GetField(3)), 2.5);
}

}  // namespace
