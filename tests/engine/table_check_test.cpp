// The table checker: a table the engine leaves is clean; each hand-made
// damage of its data file or index file is reported; the qmcheck command
// takes table paths as well as keyed files.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tablecheck/table_checker.h"

namespace {

// One entry of a keyed file's leaves, with where its bytes lie in the file.
struct RawEntry {
  // Both offsets count from the start of the file, not of the page, so a damage can patch the file
  // image directly. The key and data beside them are copies: changing those leaves the file as it
  // was.
  size_t keyAt;
  size_t dataAt;
  std::string key;
  int32_t data;
};

// Every entry along the leaf chain of a keyed file's bytes.
std::vector<RawEntry> RawEntries(const std::vector<uint8_t>& file) {
  std::vector<RawEntry> out;
  // A file too short for its header gives no entries, which keeps the two header reads below
  // inside the buffer.
  if (file.size() < static_cast<size_t>(kHeaderSize)) return out;
  const size_t pageSize = static_cast<size_t>(LoadLe16(file.data() + kHdrPageSize));
  int32_t page = LoadLe32(file.data() + kHdrFirstLeaf);
  // Page 0 ends the chain. The guard stops after 10000 pages, so a chain that loops back on itself
  // still ends.
  for (int32_t guard = 0; page > 0 && guard < 10000; ++guard) {
    const size_t base = static_cast<size_t>(page) * pageSize;
    // A link to a page that doesn't lie wholly within the file ends the walk; entries gathered so
    // far are kept.
    if (base + pageSize > file.size()) break;
    const uint8_t* p = file.data() + base;
    const int32_t slots = LoadLe16(p + kPgSlotCount);
    for (int32_t i = 0; i < slots; ++i) {
      const size_t slot = base + kPageHeaderSize + static_cast<size_t>(i) * kLeafSlotSize;
      // The slot stores its key's offset relative to the page, hence the added base.
      const size_t keyAt = base + static_cast<size_t>(LoadLe16(file.data() + slot + kSlotKeyOffset));
      const size_t length = static_cast<size_t>(LoadLe16(file.data() + slot + kSlotKeyLength));
      out.push_back({keyAt, slot + kSlotData,
                     std::string(reinterpret_cast<const char*>(file.data() + keyAt), length),
                     LoadLe32(file.data() + slot + kSlotData)});
    }
    page = LoadLe32(p + kPgNextPage);
  }
  return out;
}

// The table every damage starts from: five typed fields, four indexes, eight
// records of which two are deleted (two free blocks), closed.
struct BaseTable {
  std::string path, dataPath, indexPath;
  std::map<std::string, int32_t> position;  // live and deleted records by name
  // Names keep their suffix, so the unique index is found under "ByName,U", not "ByName".
  std::map<std::string, uint8_t> number;    // index numbers by name
  // Byte images of both files, taken after the close. Damages edit these, and nothing reaches the
  // disk until the test writes them back.
  std::vector<uint8_t> data, index;
};

// The names differ even when case is ignored, as the unique ByName index needs. Their mixed case
// also exercises its ordering: by plain byte values "bob" would sort after "Hugo".
const char* const kNames[] = {"Ann", "bob", "Carl", "dave", "Eve", "Frank", "gina", "Hugo"};

// Builds a new table per call, so each damage starts from a sound one.
class TableCheckTest : public EngineTest {
 protected:
  // Returns void because the ASSERT macros need it. A failure only leaves this function, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void MakeBase(const std::string& name, BaseTable* b) {
    b->path = TablePathOf(name);
    TableHandle* t = CreateTable(name, {"Name", "Code,C", "Num,I", "Price,D", "Tag,B4"});
    ASSERT_NE(t, nullptr) << TblLastError();
    TableIndex* byName = CreateIndex(t, "ByName,U", {"Name"});
    ASSERT_NE(byName, nullptr) << TblLastError();
    // The indexes differ in kind on purpose: a unique whole text, part of a text with a number, a
    // text prefix with a double, and raw bytes.
    ASSERT_NE(CreateIndex(t, "ByCode", {"Code,C:1,3", "Num,I"}), nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(t, "ByPrefix", {"Name:3", "Price,D"}), nullptr) << TblLastError();
    ASSERT_NE(CreateIndex(t, "ByTag", {"Tag,B4"}), nullptr) << TblLastError();
    // Runs from -3 for Ann to 4 for Hugo, so the number keys include negative values, zero (dave)
    // and positive ones; Price goes from -4.5 to 6.
    int16_t n = -3;
    for (const char* nm : kNames) {
      RecordValues v;
      v.Text(nm).Text(std::string("c") + nm + "x").Int16(n).Double(n * 1.5).Blob(std::string("t") + nm).Get();
      ++n;
      ASSERT_EQ(Insert(t, v), 1) << nm << " " << TblLastError();
    }
    // Carl and Frank were not inserted next to each other: dave and Eve came between them. The
    // checks below count on two separate free blocks.
    for (const char* gone : {"Carl", "Frank"}) {
      RecordValues key;
      key.Text(gone);
      // The delete is given no key, only the index, so the seek has to find the record first.
      ASSERT_EQ(TblSeek(t, byName, key.Get()), 2);
      ASSERT_EQ(TblDelete(t, byName), 1) << TblLastError();
    }
    b->dataPath = DataPathOf(t);
    // The table must be closed before its files are read, so that the images hold everything the
    // engine had to write.
    ASSERT_EQ(TblClose(t), 1) << TblLastError();
    ASSERT_TRUE(TableFilePath(b->path, ".idx", &b->indexPath));
    b->data = ReadFileBytes(b->dataPath);
    b->index = ReadFileBytes(b->indexPath);
    for (const DataSlot& s : ReadDataSlots(b->dataPath)) {
      // A slot begins with a two-byte length, and Name is the first field, so the zero-terminated
      // text at position + 2 is the record's name. It is still readable in the two deleted slots,
      // which is how "Carl" gets a position.
      b->position[reinterpret_cast<const char*>(b->data.data() + s.position + 2)] = s.position;
    }
    for (const RawEntry& e : RawEntries(b->index)) {
      // A key starting with a zero byte is an index definition, whose data is the index number.
      // Reading from the second byte as a C string stops at the next zero byte and so yields just
      // the index name.
      if (e.key[0] == 0) b->number[e.key.c_str() + 1] = static_cast<uint8_t>(e.data);
    }
  }
};

// The entry whose key begins with `prefix` (and, when given, has that data).
RawEntry* FindEntry(std::vector<RawEntry>& entries, const std::string& prefix, int32_t data = -1) {
  // Gives the first match in leaf order, pointing into the caller's vector, so that vector must
  // outlive the result. As -1 means any data, an entry holding -1 can't be asked for by its data.
  for (RawEntry& e : entries) {
    if (e.key.compare(0, prefix.size(), prefix) == 0 && (data == -1 || e.data == data)) return &e;
  }
  return nullptr;
}

std::string Key(uint8_t number, const std::string& rest) {
  // Entries of an index start with its number as one byte, followed by the field values: ByName's
  // entry for Ann is that byte and then "Ann".
  return std::string(1, static_cast<char>(number)) + rest;
}

TEST_F(TableCheckTest, TheEngineLeavesACleanTable) {
  BaseTable b;
  ASSERT_NO_FATAL_FAILURE(MakeBase("clean", &b));
  TableCheckReport r;
  EXPECT_TRUE(CheckTable(b.path.c_str(), &r)) << TableCheckProblemText(r);
  EXPECT_EQ(r.fields, 5);
  // Eight inserted less two deleted.
  EXPECT_EQ(r.records, 6);
  EXPECT_EQ(r.freeBlocks, 2);
  // The Physical Index, which also has a definition in the index file, is not in this count.
  EXPECT_EQ(r.indexes, 4);
  // The data file's own name checks the same table.
  EXPECT_TRUE(CheckTable(b.dataPath.c_str(), &r)) << TableCheckProblemText(r);
  EXPECT_EQ(r.indexPath, b.indexPath);
}

// A damage changes the base table's bytes; false when it could not be made.
using Damage = std::function<bool(BaseTable*)>;

struct DamageCase {
  const char* what;
  // Works on the images in memory only; the test loop writes both files afterwards.
  Damage damage;
  const char* reported;  // a piece of the problem line expected
};

bool SetSlotLength(BaseTable* b, const std::string& name, int32_t length) {
  // Looked up with count first, because operator[] would add an unknown name at position 0 and the
  // write would then hit the file header.
  if (b->position.count(name) == 0) return false;
  StoreLe16(b->data.data() + b->position[name], length);
  return true;
}

int32_t SlotLength(BaseTable* b, const std::string& name) {
  // The sign of the length tells a live slot from a free one, so storing the negated value flips
  // the state and keeps the size.
  return LoadLe16(b->data.data() + b->position.at(name));
}

bool SetEntryData(BaseTable* b, const std::string& prefix, int32_t data, int32_t oldData = -1) {
  // The entries are read again from the current image on each call, so a later step of a damage
  // sees what an earlier one changed.
  std::vector<RawEntry> entries = RawEntries(b->index);
  RawEntry* e = FindEntry(entries, prefix, oldData);
  if (e == nullptr) return false;
  StoreLe32(b->index.data() + e->dataAt, data);
  return true;
}

bool SetEntryKeyByte(BaseTable* b, const std::string& prefix, size_t at, uint8_t value) {
  std::vector<RawEntry> entries = RawEntries(b->index);
  RawEntry* e = FindEntry(entries, prefix);
  if (e == nullptr || at >= e->key.size()) return false;
  // Offsets count from the start of the key, so 0 is the index number byte. In the ByTag
  // definition the zero byte, "ByTag" and its own zero byte fill 0 to 6, "T" is at 7 and "a" at 8:
  // writing 'b' there gives "Tbg,B4". The entry stays in its place in the leaf, whatever its new
  // key would sort as.
  b->index[e->keyAt + at] = value;
  return true;
}

bool SetDataByte(BaseTable* b, const std::string& name, size_t offset, uint8_t value) {
  if (b->position.count(name) == 0) return false;
  // Skips the slot's two length bytes, so offset 0 is the first letter of Name.
  b->data[static_cast<size_t>(b->position[name]) + 2 + offset] = value;
  return true;
}

TEST_F(TableCheckTest, EveryDamageIsReported) {
  const DamageCase cases[] = {
      {"data file cut short by one byte",
       [](BaseTable* b) { b->data.pop_back(); return true; }, "runs past the end of the file"},
      {"a stray byte after the last slot",
       [](BaseTable* b) { b->data.push_back(0); return true; }, "its length runs past the end"},
      {"schema length beyond the file",
       [](BaseTable* b) { StoreLe16(b->data.data(), 30000); return true; }, "schema bytes run past"},
      {"more field definitions than the schema holds",
       [](BaseTable* b) { StoreLe16(b->data.data() + 2, 9); return true; }, "do not fit in the"},
      {"a live record marked free",
       [](BaseTable* b) { return SetSlotLength(b, "dave", -SlotLength(b, "dave")); },
       "which is a free block"},
      {"a live record marked free has no free-space entries",
       [](BaseTable* b) { return SetSlotLength(b, "dave", -SlotLength(b, "dave")); },
       "has 0 size entries, not 1"},
      {"a free block marked live",
       [](BaseTable* b) { return SetSlotLength(b, "Carl", -SlotLength(b, "Carl")); },
       "names a live record"},
      {"a free block marked live has no index entries",
       [](BaseTable* b) { return SetSlotLength(b, "Carl", -SlotLength(b, "Carl")); },
       "has 0 entries, not 1"},
      {"a record's text changed under its keys",
       [](BaseTable* b) { return SetDataByte(b, "bob", 0, 'x'); }, "the record's key is"},
      {"a record's text loses its zero byte",
       [](BaseTable* b) {
         // The last field before the fixed ones: Code of the last record runs into Num.
         const size_t at = static_cast<size_t>(b->position["Hugo"]) + 2 + 5 + 6;  // "Hugo\0cHugox" ends here
         // 2 length bytes, 5 for "Hugo" with its zero byte and 6 for "cHugox" lead to the zero
         // byte that ends Code. If the record layout changes, this check fails the case instead of
         // patching some other byte.
         if (b->data[at] != 0) return false;
         b->data[at] = 'y';
         return true;
       },
       "runs past the"},
      {"a size entry names a position that is no slot",
       [](BaseTable* b) { return SetEntryData(b, "\xFF", b->position["Carl"] + 1); },
       "not the start of a slot"},
      {"a position entry gives the wrong size",
       [](BaseTable* b) { return SetEntryData(b, "\xFE", 99); },
       "names the free block at"},
      {"an index entry points at another record",
       [](BaseTable* b) {
         // Ann's record is left without an entry in ByName while Eve's gets a second one. This
         // case looks for the missing entry, the next one for the key "Ann" that doesn't match
         // Eve's record.
         return SetEntryData(b, Key(b->number["ByName,U"], "Ann"), b->position["Eve"]);
       },
       "has 0 entries, not 1"},
      {"an index entry points at another record with another key",
       [](BaseTable* b) {
         return SetEntryData(b, Key(b->number["ByName,U"], "Ann"), b->position["Eve"]);
       },
       "the record's key is"},
      {"an index entry points at a free block",
       [](BaseTable* b) {
         // Carl was deleted, so his old position is the start of a free block.
         return SetEntryData(b, Key(b->number["ByTag"], "tAnn"), b->position["Carl"]);
       },
       "which is a free block"},
      {"an index entry points past the end",
       [](BaseTable* b) {
         return SetEntryData(b, Key(b->number["ByTag"], "tAnn"), static_cast<int32_t>(b->data.size()) + 100);
       },
       "past the end of the data file"},
      {"a unique index holding equal keys",
       [](BaseTable* b) {
         // Hugo becomes Gina in the data file and in its unique key; it sorts
         // right after gina.
         const std::string from = Key(b->number["ByName,U"], "Hugo");
         // The steps must run in this order, since each finds the entry by the key the previous
         // one left: Hugo, Gugo, Gigo, Gino, Gina. The record's text changes along with it, so
         // entry and record still agree in this index and the clash with gina, equal but for case,
         // is what remains there.
         return SetDataByte(b, "Hugo", 0, 'G') && SetDataByte(b, "Hugo", 1, 'i') &&
                SetDataByte(b, "Hugo", 2, 'n') && SetDataByte(b, "Hugo", 3, 'a') &&
                SetEntryKeyByte(b, from, 1, 'G') && SetEntryKeyByte(b, Key(b->number["ByName,U"], "Gugo"), 2, 'i') &&
                SetEntryKeyByte(b, Key(b->number["ByName,U"], "Gigo"), 3, 'n') &&
                SetEntryKeyByte(b, Key(b->number["ByName,U"], "Gino"), 4, 'a');
       },
       "is unique but holds the equal keys"},
      {"two definitions with one number",
       [](BaseTable* b) {
         // The length 6 is given because the text starts with a zero byte; without it the string
         // would be empty and match the first entry of all.
         return SetEntryData(b, std::string("\0ByTag", 6), b->number["ByName,U"]);
       },
       "which another index has"},
      {"the Physical Index renumbered",
       [](BaseTable* b) { return SetEntryData(b, std::string("\0Physical Index", 15), 7); },
       "has number 7, not 0"},
      {"a definition naming a field the table lacks",
       [](BaseTable* b) {
         // The reference "Tag,B4" after "ByTag\0".
         return SetEntryKeyByte(b, std::string("\0ByTag", 6), 8, 'b');
       },
       "names field 'Tbg,B4'"},
      {"keys of an index number without definition",
       [](BaseTable* b) { return SetEntryKeyByte(b, Key(b->number["ByTag"], "tAnn"), 0, 99); },
       "index number 99, which has no definition"},
      {"an index file with a broken header",
       [](BaseTable* b) { b->index[kHdrRoot] ^= 0x40; return true; }, "index file: "},
  };
  int32_t n = 0;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    BaseTable b;
    // A table name of its own for each case (d0, d1 and so on) keeps the files of earlier cases
    // out of the way.
    ASSERT_NO_FATAL_FAILURE(MakeBase("d" + std::to_string(n++), &b));
    // A patch that found no target stops the test here, so it isn't mistaken for damage the
    // checker overlooked.
    ASSERT_TRUE(c.damage(&b)) << "the damage could not be made";
    ASSERT_TRUE(WriteFileBytes(b.dataPath, b.data));
    ASSERT_TRUE(WriteFileBytes(b.indexPath, b.index));
    TableCheckReport r;
    EXPECT_FALSE(CheckTable(b.path.c_str(), &r));
    // Damage counts as problems found in a table that could be read; unreadable is for a data file
    // that can't be opened, as in MissingFiles.
    EXPECT_FALSE(r.unreadable);
    // One damage can cause several problem lines, so the expected piece may stand in any of them.
    EXPECT_NE(TableCheckProblemText(r).find(c.reported), std::string::npos)
        << "expected \"" << c.reported << "\" among:\n" << TableCheckProblemText(r);
  }
}

TEST_F(TableCheckTest, MissingFiles) {
  BaseTable b;
  ASSERT_NO_FATAL_FAILURE(MakeBase("gone", &b));
  TableCheckReport r;
  // The index file goes first: without it the table is still readable and the loss is one of its
  // problems. Once the data file is gone too, the table is unreadable.
  ASSERT_EQ(std::remove(b.indexPath.c_str()), 0);
  EXPECT_FALSE(CheckTable(b.path.c_str(), &r));
  EXPECT_FALSE(r.unreadable);
  EXPECT_NE(TableCheckProblemText(r).find("cannot be opened"), std::string::npos)
      << TableCheckProblemText(r);
  ASSERT_EQ(std::remove(b.dataPath.c_str()), 0);
  EXPECT_FALSE(CheckTable(b.path.c_str(), &r));
  EXPECT_TRUE(r.unreadable);
}

TEST(TableFilePathTest, ExtensionRule) {
  // Only a dot in the last path part starts an extension, and not when it is that part's first
  // character. So "d.x/qm" gains ".db", ".hidden" does too, and "a.b.c" loses just ".c".
  struct Case {
    const char* path;
    const char* db;
  } cases[] = {
      {"qm", "qm.db"},           {"qm.db", "qm.db"},          {"qm.txt", "qm.db"},
      {"dir/qm", "dir/qm.db"},   {"d.x/qm", "d.x/qm.db"},     {"C:\\d.x\\qm", "C:\\d.x\\qm.db"},
      {"C:qm", "C:qm.db"},       {".hidden", ".hidden.db"},   {"a.b.c", "a.b.db"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(TableFilePath(c.path, ".db", &out));
    EXPECT_EQ(out, c.db) << c.path;
  }
  std::string out;
  EXPECT_FALSE(TableFilePath("", ".db", &out));
  EXPECT_TRUE(IsKeyedFilePath("x/qm.idx"));
  EXPECT_TRUE(IsKeyedFilePath("QM.IDX"));
  EXPECT_FALSE(IsKeyedFilePath("qm.db"));
  EXPECT_FALSE(IsKeyedFilePath("qm"));
  // The same rule as for ".hidden": this is a name without an extension.
  EXPECT_FALSE(IsKeyedFilePath(".idx"));
}

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

TEST_F(TableCheckTest, QmCheckTakesTablesAndKeyedFiles) {
  BaseTable b;
  ASSERT_NO_FATAL_FAILURE(MakeBase("cli", &b));
  // Takes the arguments by value, since it puts the program name in front of them as argv[0].
  auto run = [this](std::vector<const char*> args) {
    args.insert(args.begin(), "qmcheck");
    const std::string outPath = dir.Path("out.txt"), errPath = dir.Path("err.txt");
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    std::FILE* err = std::fopen(errPath.c_str(), "wb");
    CliRun r{RunTableQmCheck(static_cast<int>(args.size()), args.data(), out, err), "", ""};
    // Both streams must be closed before the files are read back, or buffered output would be
    // missing.
    std::fclose(out);
    std::fclose(err);
    const std::vector<uint8_t> o = ReadFileBytes(outPath), e = ReadFileBytes(errPath);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
  };
  CliRun r = run({b.path.c_str()});
  EXPECT_EQ(r.status, kQmCheckClean) << r.out << r.err;
  EXPECT_NE(r.out.find("clean: 5 fields, 6 records, 2 free blocks, 4 keyed indexes"), std::string::npos)
      << r.out;
  r = run({b.dataPath.c_str()});
  EXPECT_EQ(r.status, kQmCheckClean) << r.out << r.err;
  // A table's index file by its own path is checked in the table's key order.
  r = run({b.indexPath.c_str()});
  EXPECT_EQ(r.status, kQmCheckClean) << r.out << r.err;
  // The page size line is the report for a keyed file; a table's report counts fields and records,
  // so this shows which check ran.
  EXPECT_NE(r.out.find("clean: page size 512"), std::string::npos) << r.out;
  // A path ending in ".idx" with no table beside it is a keyed file on its
  // own, in the default key order.
  const std::string keyed = dir.Path("plain.idx");
  IndexCursor* c = IdxCreate(keyed.c_str(), nullptr, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(IdxInsert(c, reinterpret_cast<const uint8_t*>("key"), 3, 1, 0), 1);
  // Closed first, so the command reads a finished file.
  ASSERT_EQ(IdxClose(c), 1);
  r = run({keyed.c_str()});
  EXPECT_EQ(r.status, kQmCheckClean) << r.out << r.err;
  EXPECT_NE(r.out.find("clean: page size 512"), std::string::npos) << r.out;

  // Only the program name is passed. This shares its status with the path that can't be opened
  // below; the error text tells them apart.
  r = run({});
  EXPECT_EQ(r.status, kQmCheckUsage);
  EXPECT_NE(r.err.find("usage: qmcheck"), std::string::npos);
  const std::string missing = dir.Path("nothing");
  r = run({missing.c_str()});
  EXPECT_EQ(r.status, kQmCheckUsage);
  EXPECT_NE(r.err.find("cannot be opened"), std::string::npos) << r.err;

  // The stray byte is a single fault, so the report must count exactly one problem and the status
  // must differ from both the clean and the usage one.
  std::vector<uint8_t> data = b.data;
  data.push_back(0);
  ASSERT_TRUE(WriteFileBytes(b.dataPath, data));
  r = run({b.path.c_str()});
  EXPECT_EQ(r.status, kQmCheckProblems);
  EXPECT_NE(r.out.find("1 problem:"), std::string::npos) << r.out;
}

}  // namespace
