// Indexes and keys: the key order by field type, partial keys and text
// parts, the notes table's unique path index, index numbers up to 253, the
// reported names and field references, and index creation that leaves no
// trace when it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "record_helpers.h"

namespace {

// Drives the table engine through its public calls and compares what comes back with keys, orders
// and error codes written out by hand. The tests make tables through the fixture, add rows from
// RecordValues, then look at them through an index with searches, walks or raw entry dumps.
// Several tests also close and reopen the table, because index definitions are then loaded from
// the index file instead of coming from the creating call. The last error is shared state that
// later calls overwrite, so it is checked straight after the call it belongs to.
class IndexTest : public EngineTest {
 protected:
  // The notes table: "Path" and "Remark" with the unique "INDX_Path,U".
  TableHandle* NotesTable() {
    // Either step failing gives nullptr, so one null check in the caller covers both the table and
    // its index. The path index is the first keyed index made, which is why tests can rely on it
    // having number 1.
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    if (t != nullptr && CreateIndex(t, "INDX_Path,U", {"Path"}) == nullptr) return nullptr;
    return t;
  }
  // The values go in field order, path before remark. The result is Insert's own: the tests expect
  // 1 for a stored row and -1 for a refused one.
  static int32_t AddNote(TableHandle* t, const std::string& path, const std::string& remark) {
    RecordValues v;
    v.Text(path).Text(remark);
    return Insert(t, v);
  }
  // Gives one value only, so it suits indexes over a single field. The tests expect 2 when the row
  // found has a key equal to the search key, and 3 when the search stops on a later key.
  static int32_t SeekText(TableHandle* t, TableIndex* index, const std::string& key) {
    RecordValues v;
    v.Text(key);
    return TblSeek(t, index, v.Get());
  }
  // The first field of every row in the index's order.
  static std::vector<std::string> FirstFields(TableHandle* t, TableIndex* index) {
    std::vector<std::string> out;
    for (const rows::Row& row : rows::Walk(t, index)) out.push_back(row.at(0));
    return out;
  }
};

TEST_F(IndexTest, NotesPathIndexIsUniqueWithoutRegardToCase) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  TableIndex* paths = TblFindIndex(t, "indx_path,u");  // names are found without regard to case
  ASSERT_NE(paths, nullptr);
  EXPECT_STREQ(paths->name, "INDX_Path,U");
  EXPECT_NE(paths->unique, 0);
  EXPECT_EQ(paths->number, 1);

  ASSERT_EQ(AddNote(t, "C:\\Dir\\File.txt", "first"), 1);
  ASSERT_EQ(AddNote(t, "C:\\Dir\\b.txt", "second"), 1);
  // The key is the index number, then the path as given and its zero byte.
  const auto entries = rows::Entries(t, paths);
  // The size is asserted first because entries[1] is read next. File.txt is expected second:
  // folded, "b" sorts before "f", while a plain byte order would put "F" (0x46) before "b" (0x62).
  ASSERT_EQ(entries.size(), 2u);
  // The zero byte has to be appended separately, since a string built from a literal stops at its
  // terminator. The key is 1 + 15 + 1 = 17 bytes, and the letters keep their case: folding happens
  // in the comparison, not in the stored key.
  EXPECT_EQ(entries[1].first, std::string("\x01") + "C:\\Dir\\File.txt" + '\0');

  // Another letter case is the same key: refused by the unique index ...
  EXPECT_EQ(AddNote(t, "c:\\dir\\FILE.TXT", "again"), -1);
  // Two layers report the same refusal: the table call says that the index file failed, and the
  // index file's own code gives the reason, a duplicate key.
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  // ... and found by a search.
  EXPECT_EQ(SeekText(t, paths, "c:\\DIR\\file.TXT"), 2);
  // The row under the key must still carry the remark "first", so the refused insert has not
  // replaced it.
  EXPECT_EQ(rows::Read(t, paths), (rows::Row{"C:\\Dir\\File.txt", "first"}));
  EXPECT_EQ(rows::Check(t), "");
}

// Both fields of each row get the same text, so a difference between the two walks can come only
// from the field type.
TEST_F(IndexTest, TextOrderDependsOnTheFieldType) {
  TableHandle* t = CreateTable("t", {"Folded", "Exact,C"});
  ASSERT_NE(t, nullptr);
  TableIndex* folded = CreateIndex(t, "ByFolded", {"Folded"});
  TableIndex* exact = CreateIndex(t, "ByExact", {"Exact,C"});
  ASSERT_NE(folded, nullptr);
  ASSERT_NE(exact, nullptr);
  // The insertion order matches neither expected order, so an index that merely kept arrival order
  // would fail.
  for (const char* s : {"b", "B", "a", "_", "A"}) {
    RecordValues v;
    v.Text(s).Text(s);
    ASSERT_EQ(Insert(t, v), 1);
  }
  // Type 0 folds A-Z only: "_" (between "Z" and "a") comes before every
  // letter once they are folded; type 1 is bytewise, so "B" before "a".
  const std::vector<std::string> foldedOrder = FirstFields(t, folded);
  ASSERT_EQ(foldedOrder.size(), 5u);
  EXPECT_EQ(foldedOrder[0], "_");
  // "a" and "A" are equal keys in the folded index, so the test doesn't fix which comes first. It
  // asks only that places 1 and 2 hold some form of "a" and places 3 and 4 some form of "b".
  EXPECT_EQ(CompareNames(foldedOrder[1].c_str(), "a"), 0);
  EXPECT_EQ(CompareNames(foldedOrder[2].c_str(), "a"), 0);
  EXPECT_EQ(CompareNames(foldedOrder[3].c_str(), "b"), 0);
  EXPECT_EQ(CompareNames(foldedOrder[4].c_str(), "b"), 0);
  EXPECT_EQ(FirstFields(t, exact), (std::vector<std::string>{"A", "B", "_", "a", "b"}));
}

// Builds one index per numeric or block type over the same three rows, with values chosen so that
// a comparison of the wrong kind gives a different order.
TEST_F(IndexTest, NumbersCompareByTheirType) {
  TableHandle* t = CreateTable("t", {"S,I", "U,U", "L,L", "F,F", "D,D", "B,B:2"});
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> names = {"S,I", "U,U", "L,L", "F,F", "D,D", "B,B:2"};
  std::vector<TableIndex*> indexes;
  for (const std::string& n : names) {
    // The index is made before any row exists, so its keys come from the inserts below and not
    // from a build over existing rows.
    indexes.push_back(CreateIndex(t, "By" + n, {n}));
    ASSERT_NE(indexes.back(), nullptr) << n;
  }
  // One row in native types. The widths have to match the field types, because the record holds
  // the raw bytes of each value. The block is a string made with an explicit length, so a zero
  // byte inside it survives.
  struct Values {
    int16_t s;
    uint16_t u;
    int32_t l;
    float f;
    double d;
    std::string b;
  };
  // Negative numbers, numbers above the signed range, and the block's
  // bytes in order.
  const std::vector<Values> records = {
      {-300, 65000, -70000, -1.5f, -2.25, std::string("\x01\x02", 2)},
      {2, 1, 3, 0.25f, 1e10, std::string("\x01\x01", 2)},
      {-1, 40000, 70000, -0.5f, -1e-3, std::string("\xff\x00", 2)},
  };
  for (const Values& r : records) {
    RecordValues v;
    v.Int16(r.s).UInt16(r.u).Int32(r.l).Float(r.f).Double(r.d).Blob(r.b);
    ASSERT_EQ(Insert(t, v), 1);
  }
  // For each index, the record numbers in the order it must give.
  const std::vector<std::vector<size_t>> expected = {{0, 2, 1}, {1, 2, 0}, {0, 1, 2},
                                                     {0, 2, 1}, {0, 2, 1}, {1, 0, 2}};
  // For the unsigned field the values are 65000, 1 and 40000, so the order is rows 1, 2, 0. Read
  // as signed 16-bit numbers they would be -536, 1 and -25536, giving 2, 0, 1 instead.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<rows::Row> walked = rows::Walk(t, indexes[i]);
    ASSERT_EQ(walked.size(), 3u) << names[i];
    for (size_t k = 0; k < 3; ++k) {
      int16_t s;
      // A walked row holds the field's raw bytes, so the number is copied out with memcpy. The
      // first field differs in all three records, which makes it enough to tell which row stands
      // at this place, whatever index is being walked.
      std::memcpy(&s, walked[k][0].data(), sizeof s);
      EXPECT_EQ(s, records[expected[i][k]].s) << names[i] << " place " << k;
    }
  }
  EXPECT_EQ(rows::Check(t), "");
}

// Covers searches that give fewer fields than the index has, and indexes that key only a part of a
// text field.
TEST_F(IndexTest, PartialKeysAndTextParts) {
  TableHandle* t = CreateTable("t", {"Last", "First", "Code"});
  ASSERT_NE(t, nullptr);
  TableIndex* names = CreateIndex(t, "Names", {"Last", "First"});
  TableIndex* prefix = CreateIndex(t, "Prefix", {"Code:3"});
  // The first number is a start counted from 0 and the second a length. The three rows therefore
  // give "cde" for "abcdef", "z" for "xyz" and an empty text for "ab".
  TableIndex* middle = CreateIndex(t, "Middle", {"Code:2,3"});
  ASSERT_NE(names, nullptr);
  ASSERT_NE(prefix, nullptr);
  ASSERT_NE(middle, nullptr);
  const std::vector<std::vector<std::string>> people = {
      {"Smith", "Bob", "abcdef"}, {"Jones", "Al", "xyz"}, {"Smith", "Ann", "ab"}};
  for (const auto& p : people) {
    RecordValues v;
    v.Text(p[0]).Text(p[1]).Text(p[2]);
    ASSERT_EQ(Insert(t, v), 1);
  }

  // The first field alone sorts before every full key starting with it: the
  // search lands on the first Smith.
  RecordValues partial;
  // Null for the second field ends the search key after "smith", so it equals no stored key. The
  // search stops on the next larger one, Smith Ann, and returns 3 instead of 2.
  partial.Text("smith").Null();
  EXPECT_EQ(TblSeek(t, names, partial.Get()), 3);
  EXPECT_EQ(names->state, kIndexOnRecord);
  EXPECT_EQ(rows::Read(t, names).at(1), "Ann");
  RecordValues full;
  full.Text("SMITH").Text("bob");
  EXPECT_EQ(TblSeek(t, names, full.Get()), 2);
  EXPECT_EQ(rows::Read(t, names).at(1), "Bob");

  // The part applies to the search value as well: "abc" of "abcXYZ".
  EXPECT_EQ(SeekText(t, prefix, "ABCxyz"), 2);
  EXPECT_EQ(rows::Read(t, prefix).at(2), "abcdef");
  // Characters 2..4: "cde" of "abcdef"; a start beyond the text gives "".
  EXPECT_EQ(SeekText(t, middle, "__cde__"), 2);
  EXPECT_EQ(rows::Read(t, middle).at(2), "abcdef");
  // "z" is shorter than the start position, so its part is empty and the row found is "ab". The
  // row "xyz" isn't found, although its stored part is "z", because the search value is cut in the
  // same way as the field.
  EXPECT_EQ(SeekText(t, middle, "z"), 2);
  EXPECT_EQ(rows::Read(t, middle).at(2), "ab");
  const auto middleKeys = rows::Entries(t, middle);
  ASSERT_EQ(middleKeys.size(), 3u);
  // This index was made third, so its keys start with 3. The empty part leaves just the number and
  // the closing zero byte, which sorts before the other two keys.
  EXPECT_EQ(middleKeys[0].first, std::string("\x03\x00", 2));
  EXPECT_EQ(rows::Check(t), "");
}

// Uses up the index numbers with a row already in the table, so each creation also has to build a
// key for that row.
TEST_F(IndexTest, IndexNumbersRunOutAfter253) {
  TableHandle* t = CreateTable("t", {"F"});
  ASSERT_NE(t, nullptr);
  RecordValues v;
  v.Text("x");
  ASSERT_EQ(Insert(t, v), 1);
  for (int i = 1; i <= kMaxIndexNumber; ++i) {
    const std::string name = "I" + std::to_string(i);
    // The SpecList is a temporary that lives until the end of this full expression, so the list
    // from Get is valid for the whole call but must not be kept afterwards.
    ASSERT_EQ(TblCreateIndex(t, name.c_str(), SpecList{"F"}.Get()), 1) << name;
  }
  EXPECT_EQ(TblCreateIndex(t, "One more", SpecList{"F"}.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoIndexNumber);
  // The extra one is the Physical Index, which counts as an index but takes none of the numbers 1
  // to 253.
  EXPECT_EQ(t->indexCount, kMaxIndexNumber + 1);

  // A dropped index's number is the one the next index takes.
  ASSERT_EQ(TblDropIndex(t, "I100"), 1);
  TableIndex* again = CreateIndex(t, "Again", {"F"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->number, 100);
  // The row was inserted long before this index, so finding it here shows that creation keys
  // existing rows under the reused number.
  EXPECT_EQ(rows::Walk(t, again).size(), 1u);

  // All of them come back at the next open, and each has the record's key.
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  // A non-null handle doesn't prove that the indexes were loaded: an open can succeed with only
  // the Physical Index and leave an error behind. Hence the separate check for 0.
  EXPECT_EQ(TblLastError(), 0);
  EXPECT_EQ(t->indexCount, kMaxIndexNumber + 1);
  EXPECT_EQ(rows::Check(t), "");
}

TEST_F(IndexTest, IndexNamesComeNewestFirstAndInReverseNameOrderWhenLoaded) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(CreateIndex(t, "Remarks", {"Remark"}), nullptr);
  // Copies a null-terminated list of names into strings, so the comparison doesn't depend on the
  // engine's shared name buffer. A null list gives an empty vector.
  auto names = [](char** list) {
    std::vector<std::string> out;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) out.push_back(*p);
    return out;
  };
  // Each new index goes on the front of the list, so the Physical Index, there from the start,
  // comes last.
  EXPECT_EQ(names(TblIndexNames(t)),
            (std::vector<std::string>{"Remarks", "INDX_Path,U", "Physical Index"}));
  ASSERT_EQ(TblClose(t), 1);
  // Loading goes through "INDX_Path,U", "Physical Index" and "Remarks" in that order, and pushing
  // each on the front reverses them. The Physical Index therefore moves from last place to the
  // middle.
  t = TblOpen(TablePathOf("qm").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  // Definitions come in name order and each is pushed on the front.
  EXPECT_EQ(names(TblIndexNames(t)),
            (std::vector<std::string>{"Remarks", "Physical Index", "INDX_Path,U"}));
  ASSERT_EQ(TblDropIndex(t, "REMARKS"), 1);
  EXPECT_EQ(names(TblIndexNames(t)), (std::vector<std::string>{"Physical Index", "INDX_Path,U"}));
  EXPECT_EQ(TblIndexNames(nullptr), nullptr);  // frees the buffer
  EXPECT_EQ(tblIndexNameBuffer, nullptr);
}

TEST_F(IndexTest, FieldReferencesAreReportedAsText) {
  TableHandle* t = CreateTable("t", {"Path", "Photo,B:8", "Size,L"});
  ASSERT_NE(t, nullptr);
  // The references as a caller writes them, the text the engine should report for them, and the
  // numbers of the fields they name, counted from 0.
  struct Case {
    std::vector<std::string> references;
    std::vector<std::string> reported;
    std::vector<int32_t> fields;
  };
  // The reported text uses the field's own spelling, so "path" becomes "Path", and a start of 0 is
  // left out, so "Path:0,10" becomes "Path:10". Other parts come back as given.
  const std::vector<Case> cases = {
      {{"Path:10"}, {"Path:10"}, {0}},
      {{"Path:2,10"}, {"Path:2,10"}, {0}},
      {{"path"}, {"Path"}, {0}},
      {{"Path:0,10"}, {"Path:10"}, {0}},
      // A B field's name holds a ":" of its own and is taken whole.
      {{"photo,b:8", "Size,L"}, {"Photo,B:8", "Size,L"}, {1, 2}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "X" + std::to_string(i);
    TableIndex* index = CreateIndex(t, name, SpecList(cases[i].references));
    ASSERT_NE(index, nullptr) << name << " error " << TblLastError();
    // The result is a null-terminated list in a shared buffer, so it is copied into strings before
    // the index is asked anything else.
    char** spec = TblIndexSpec(t, index);
    ASSERT_NE(spec, nullptr);
    std::vector<std::string> got;
    for (char** p = spec; *p != nullptr; ++p) got.push_back(*p);
    EXPECT_EQ(got, cases[i].reported) << name;
    ASSERT_EQ(TblIndexFieldCount(t, index), static_cast<int32_t>(cases[i].fields.size()));
    for (size_t k = 0; k < cases[i].fields.size(); ++k) {
      EXPECT_EQ(TblIndexField(t, index, static_cast<int32_t>(k)), cases[i].fields[k]);
    }
    // Valid places run from 0 to the count less one. The count itself is the first place out of
    // range, and -1 is the result on either side.
    EXPECT_EQ(TblIndexField(t, index, static_cast<int32_t>(cases[i].fields.size())), -1);
    EXPECT_EQ(TblLastError(), kTblErrIndexFieldRange);
    EXPECT_EQ(TblIndexField(t, index, -1), -1);
  }
  // The Physical Index reports every field in order.
  TableIndex* physical = rows::Physical(t);
  char** spec = TblIndexSpec(t, physical);
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec[0], "Path");
  EXPECT_STREQ(spec[1], "Photo,B:8");
  EXPECT_STREQ(spec[2], "Size,L");
  EXPECT_EQ(spec[3], nullptr);
  // A call with null arguments returns null and also releases the buffer, which the next check
  // sees through the global pointer.
  EXPECT_EQ(TblIndexSpec(nullptr, nullptr), nullptr);
  EXPECT_EQ(tblIndexSpecBuffer, nullptr);
}

// Tries a unique index over rows that already clash: "ann" and "ANN" are the same key once folded,
// so the failure comes while the index is being filled.
TEST_F(IndexTest, UniqueIndexOverEqualValuesLeavesNoTrace) {
  TableHandle* t = CreateTable("t", {"Name", "N,I"});
  ASSERT_NE(t, nullptr);
  for (const char* name : {"ann", "Bob", "ANN"}) {
    RecordValues v;
    v.Text(name).Int16(1);
    ASSERT_EQ(Insert(t, v), 1);
  }
  TableIndex* physical = rows::Physical(t);
  // First and then next puts the Physical Index on the second row, "Bob". A place away from the
  // start would show if creation had moved it or sent it back to the first row.
  ASSERT_EQ(TblFirst(t, physical), 1);
  ASSERT_EQ(TblNext(t, physical), 1);
  const int32_t positionBefore = t->currentPos;

  EXPECT_EQ(TblCreateIndex(t, "Names,U", SpecList{"Name"}.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  // Both error codes have to be read before TblFindIndex below, since that call sets a last error
  // of its own, as the check after it shows.
  EXPECT_EQ(IdxErrorCode(), kErrDuplicateKey);
  EXPECT_EQ(TblFindIndex(t, "Names,U"), nullptr);
  EXPECT_EQ(TblLastError(), kTblErrNoIndex);
  // Only the Physical Index may be left. A half-made index still in the list would raise the count
  // to 2.
  EXPECT_EQ(t->indexCount, 1);
  // The Physical Index keeps its place through a creation.
  EXPECT_EQ(physical->state, kIndexOnRecord);
  EXPECT_EQ(t->currentPos, positionBefore);
  EXPECT_EQ(rows::Read(t, physical).at(0), "Bob");

  // Not unique over the same field it works, and takes number 1 again.
  TableIndex* names = CreateIndex(t, "Names", {"Name"});
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->number, 1);
  EXPECT_EQ(rows::Entries(t, names).size(), 3u);
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("t").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->indexCount, 2);
  EXPECT_EQ(rows::Check(t), "");
}

// Goes through the ways in which creating or dropping an index is refused, and checks afterwards
// that the set of indexes is the same as before.
TEST_F(IndexTest, CreationAndDropErrors) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* what;
    std::string indexName;
    std::vector<std::string> references;
    int32_t error;
  };
  // In "Path:0" the zero length doesn't count as a part, so the whole text, colon included, is
  // looked up as a field name and not found. The 600-character name alone is longer than a
  // 512-byte page.
  const std::vector<Case> cases = {
      {"same name in other case", "indx_path,u", {"Path"}, kTblErrIndexExists},
      {"unknown field", "X", {"Nope"}, kTblErrNoField},
      {"part of an unknown field", "X", {"Nope:3"}, kTblErrNoField},
      {"part with len 0 keeps its colon", "X", {"Path:0"}, kTblErrNoField},
      {"definition longer than a page", std::string(600, 'n'), {"Path"}, kTblErrTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TblCreateIndex(t, c.indexName.c_str(), SpecList(c.references).Get()), -1)
        << c.what;
    EXPECT_EQ(TblLastError(), c.error) << c.what;
  }
  EXPECT_EQ(TblDropIndex(t, "Physical Index"), -1);
  EXPECT_EQ(TblLastError(), kTblErrNeedsKeyed);
  EXPECT_EQ(TblDropIndex(t, "Nope"), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoIndex);
  // The Physical Index and the path index: none of the failed calls added or removed one.
  EXPECT_EQ(t->indexCount, 2);
  ASSERT_EQ(TblClose(t), 1);

  // Read-only and shared opens refuse both.
  for (int shared = 0; shared <= 1; ++shared) {
    // The second argument asks for a shared open and the third for a read-only one. The first pass
    // gives 0 and 1, the second 1 and 0, so each refusal is seen on its own with its own error
    // code.
    t = TblOpen(TablePathOf("qm").c_str(), shared, shared == 0 ? 1 : 0);
    ASSERT_NE(t, nullptr);
    const int32_t error = shared == 0 ? kTblErrReadOnly : kTblErrShared;
    EXPECT_EQ(TblCreateIndex(t, "New", SpecList{"Remark"}.Get()), -1);
    EXPECT_EQ(TblLastError(), error);
    EXPECT_EQ(TblDropIndex(t, "INDX_Path,U"), -1);
    EXPECT_EQ(TblLastError(), error);
    ASSERT_EQ(TblClose(t), 1);
  }
}

TEST_F(IndexTest, TableWithoutIndexFileHasOnlyThePhysicalIndex) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(AddNote(t, "p", "r"), 1);
  ASSERT_EQ(TblClose(t), 1);
  // The file is removed only after the close, so the handle is done with it and the next open has
  // to manage without it.
  ASSERT_EQ(std::remove(dir.Path("qm.idx").c_str()), 0);
  t = TblOpen(TablePathOf("qm").c_str(), 0, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TblLastError(), kTblErrNoIndexFile);
  EXPECT_EQ(TblFindIndex(t, "INDX_Path,U"), nullptr);
  // The search reports the missing index file, not the plain "no such index" error, so a caller
  // can tell the two cases apart.
  EXPECT_EQ(TblLastError(), kTblErrNoIndexFile);
  TableIndex* physical = TblFindIndex(t, "Physical Index");
  ASSERT_NE(physical, nullptr);
  EXPECT_EQ(rows::Joined(rows::Walk(t, physical)), (std::vector<std::string>{"p|r"}));
}

// The key order on its own, with keys in buffers of exactly their length
// (a read past a key's end shows under the address sanitizer).
TEST_F(IndexTest, KeyOrderIsSafeOnShortAndForeignKeys) {
  TableHandle* t = CreateTable("t", {"Name", "N,L"});
  ASSERT_NE(t, nullptr);
  // This is the table's first keyed index, so keys starting with 1 are compared as a folded text
  // followed by a 32-bit number.
  ASSERT_NE(CreateIndex(t, "ByName", {"Name", "N,L"}), nullptr);
  auto compare = [](const std::string& a, const std::string& b) {
    auto* x = static_cast<uint8_t*>(std::malloc(a.size() + 1));
    auto* y = static_cast<uint8_t*>(std::malloc(b.size() + 1));
    std::memcpy(x, a.data(), a.size());
    std::memcpy(y, b.data(), b.size());
    const int32_t r =
        CompareKeys(x, static_cast<int32_t>(a.size()), y, static_cast<int32_t>(b.size()));
    std::free(x);
    std::free(y);
    return r;
  };
  const std::string z(1, '\0');
  // Literal bytes, zero bytes included.
  auto bytes = [](const char* s, size_t n) { return std::string(s, n); };
  // Copies the number's bytes in the machine's own order, the form in which a number field stands
  // in a key.
  auto n32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Expected is the sign of a compared with b: -1, 0 or 1. The loop below also uses it negated for
  // the swapped pair.
  struct Case {
    const char* what;
    std::string a;
    std::string b;
    int32_t expected;
  };
  // The first byte selects the rule. After 0 comes a definition, compared by its name up to the
  // zero byte, so what follows the name doesn't matter. After 1 the fields of the index decide in
  // turn: "ann" and "ANN" tie, then -5 comes before 3. A key that ends early sorts before the
  // longer one it agrees with, and a number with no index falls back to unsigned bytes.
  const std::vector<Case> cases = {
      {"first bytes", "\x01", "\x02", -1},
      {"the number alone first", "\x01",
       "\x01"
       "a" +
           z,
       -1},
      {"both the number alone", "\x01", "\x01", 0},
      {"definitions fold case", z + "ABC" + z, z + "abc" + z + "x" + z, 0},
      {"definition without its zero byte", z + "ab", z + "ab" + z, 0},
      {"position entries", bytes("\xFE\x00\x00\x01\x00", 5), bytes("\xFE\x00\x00\x00\xFF", 5), 1},
      {"size entries", bytes("\xFF\x00\x02", 3), bytes("\xFF\x01\x00", 3), -1},
      {"size entry cut short", "\xFF\x01", bytes("\xFF\x01\x00", 3), -1},
      {"text then number",
       "\x01"
       "ann" +
           z + n32(-5),
       "\x01"
       "ANN" +
           z + n32(3),
       -1},
      {"text equal, later field cut short",
       "\x01"
       "ann" +
           z + "\x05",
       "\x01"
       "ann" +
           z + n32(5),
       -1},
      {"text without its zero byte",
       "\x01"
       "an",
       "\x01"
       "ann" +
           z,
       -1},
      {"text equal and nothing after",
       "\x01"
       "ann" +
           z,
       "\x01"
       "ANN" +
           z,
       0},
      {"partial against full",
       "\x01"
       "ann" +
           z,
       "\x01"
       "ann" +
           z + n32(0),
       -1},
      {"unknown number: bytes unsigned",
       "\x07"
       "B",
       "\x07"
       "a",
       -1},
      {"unknown number: high bytes", "\x07\x80", "\x07\x7F", 1},
      {"unknown number: shorter first",
       "\x07"
       "ab",
       "\x07"
       "abc",
       -1},
  };
  // CompareKeys receives only bytes and lengths, so it takes the field types from the current
  // table. This has to be set before any keyed number is compared by its fields.
  SetCurrentTable(t);
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << c.what;
    // A search tree needs an order that reverses when its arguments do, so each case is also run
    // the other way round.
    EXPECT_EQ(compare(c.b, c.a), -c.expected) << c.what << " (swapped)";
  }
  // Without a current table every keyed number compares by bytes.
  SetCurrentTable(nullptr);
  // As bytes "B" (0x42) comes before "a" (0x61). With the table set again below, folding turns the
  // same pair round and the result becomes 1.
  EXPECT_EQ(compare("\x01"
                    "B" +
                        z,
                    "\x01"
                    "a" +
                        z),
            -1);
  SetCurrentTable(t);
  EXPECT_EQ(compare("\x01"
                    "B" +
                        z,
                    "\x01"
                    "a" +
                        z),
            1);
}

TEST_F(IndexTest, KeysLongerThanTheIndexFileTakesAreRefused) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  // 1 + 500 + 1 bytes do not fit in an entry of a 512-byte page.
  EXPECT_EQ(AddNote(t, std::string(500, 'p'), "r"), -1);
  EXPECT_EQ(TblLastError(), kTblErrTooLong);
  // The record must not stay behind when its key is refused, or the table would hold a row that
  // the path index doesn't know.
  EXPECT_TRUE(rows::LivePositions(t).empty());
  // Here the key is 1 + 400 + 1 = 402 bytes, which still fits, so the refusal above comes from the
  // length alone.
  EXPECT_EQ(AddNote(t, std::string(400, 'p'), "r"), 1);
  EXPECT_EQ(rows::Check(t), "");
}

// Plants one bad definition beside a good one and expects the open to give up all keyed indexes,
// while the rows stay readable.
TEST_F(IndexTest, DamagedDefinitionsLeaveThePhysicalIndexAlone) {
  struct Case {
    const char* what;
    std::string definition;  // after the leading 0 byte
    int32_t number;
  };
  const std::string z(1, '\0');
  const std::vector<Case> cases = {
      {"a number used twice", "Again" + z + "Path" + z, 1},
      {"an unknown field", "Other" + z + "Nope" + z, 2},
      {"a number beyond 253", "Big" + z + "Path" + z, 254},
      {"a free-space number", "Space" + z + "Path" + z, 0xFE},
  };
  for (const Case& c : cases) {
    // Every case starts with a newly made table, so a definition planted by an earlier case can't
    // affect this one.
    TableHandle* t = NotesTable();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(AddNote(t, "p", "r"), 1);
    const std::string entry = z + c.definition;
    // Writing through the catalog cursor goes round the checks of TblCreateIndex, which would
    // refuse such definitions. The index number is passed beside the entry and isn't part of its
    // bytes.
    ASSERT_EQ(IdxInsert(t->catalogCursor, reinterpret_cast<const uint8_t*>(entry.data()),
                        static_cast<int32_t>(entry.size()), c.number, 0),
              1)
        << c.what;
    ASSERT_EQ(TblClose(t), 1);
    t = TblOpen(TablePathOf("qm").c_str(), 0, 1);
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(TblLastError(), kTblErrNoIndexFile) << c.what;
    // The path index's own definition is intact, yet it isn't loaded either: one bad definition
    // leaves only the Physical Index.
    EXPECT_EQ(t->indexCount, 1) << c.what;
    EXPECT_EQ(rows::Joined(rows::Walk(t, rows::Physical(t))), (std::vector<std::string>{"p|r"}));
    ASSERT_EQ(TblClose(t), 1);
  }
}

TEST_F(IndexTest, DropRemovesEveryKeyAndTheDefinition) {
  TableHandle* t = NotesTable();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(CreateIndex(t, "ByRemark", {"Remark"}), nullptr);
  constexpr int kNotes = 300;  // keys over many pages
  for (int i = 0; i < kNotes; ++i) {
    // The paths all differ, as the unique index demands, while the remarks repeat after 13 values,
    // so ByRemark holds many equal keys.
    ASSERT_EQ(AddNote(t, "path" + std::to_string(i), "remark" + std::to_string(i % 13)), 1);
  }
  ASSERT_EQ(TblDropIndex(t, "INDX_Path,U"), 1);
  EXPECT_EQ(TblFindIndex(t, "INDX_Path,U"), nullptr);
  // A new index takes the number and finds none of the old keys there.
  TableIndex* again = CreateIndex(t, "Again", {"Path"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->number, 1);
  // Exactly one key per note. Since the new index has the dropped one's number, any old key left
  // behind would be counted here too.
  EXPECT_EQ(rows::Entries(t, again).size(), static_cast<size_t>(kNotes));
  // Dropping one index must not touch the keys of another in the same file.
  EXPECT_EQ(rows::Entries(t, TblFindIndex(t, "ByRemark")).size(), static_cast<size_t>(kNotes));
  EXPECT_EQ(rows::Check(t), "");
  ASSERT_EQ(TblClose(t), 1);
  t = TblOpen(TablePathOf("qm").c_str(), 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TblLastError(), 0);
  // The Physical Index, ByRemark and Again. The dropped definition must not come back when the
  // index file is read afresh.
  EXPECT_EQ(t->indexCount, 3);
  EXPECT_EQ(TblFindIndex(t, "INDX_Path,U"), nullptr);
  EXPECT_EQ(rows::Check(t), "");
}

}  // namespace
