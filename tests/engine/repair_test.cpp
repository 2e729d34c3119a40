// Rebuilding a table's index file from its data file: damaged, missing and
// truncated index files; a torn data tail, a slot length past the end and an
// unreadable record given up as free space; a record a unique index cannot
// take twice; a failure at any file operation leaving the old index file; and
// a table open elsewhere refused. The table checker is clean after each
// repair and every sound record is still there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tablecheck/table_checker.h"
#include "test_support/fault_ops.h"

namespace {

constexpr int32_t kNotes = 60;
// Fewer cache pages than the index file has, so that a repair reads and
// writes pages while it runs and those transfers can be failed too.
constexpr int32_t kCachePages = 8;
constexpr int32_t kPageSize = 512;
constexpr int32_t kMaxFaultCall = 4000;

const char* const kPathRefs[] = {"Path", nullptr};
const TblIndexDefinition kNotesDefinitions[] = {{"INDX_Path,U", kPathRefs}, {nullptr, nullptr}};

std::string PathOf(int32_t i) { return "/home/user/notes/file" + std::to_string(100 + i) + ".txt"; }
std::string NoteOf(int32_t i) { return std::string(static_cast<size_t>(5 + i % 23), 'a' + i % 26); }

using Notes = std::map<std::string, std::string>;

class RepairTest : public EngineTest {
 protected:
  void SetUp() override { ASSERT_EQ(TblInit(kCachePages, kPageSize), 1); }

  std::string Table() const { return TablePathOf("qm"); }
  std::string DataFile() const { return TablePathOf("qm.db"); }
  std::string IndexFile() const { return TablePathOf("qm.idx"); }

  // The notes table with kNotes notes and a few of them deleted again (so the
  // data file has free blocks); closed. Its content is kept in `notes`.
  void MakeNotes() {
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    ASSERT_NE(t, nullptr);
    TableIndex* byPath = CreateIndex(t, "INDX_Path,U", {"Path"});
    ASSERT_NE(byPath, nullptr);
    for (int32_t i = 0; i < kNotes; ++i) {
      RecordValues v;
      v.Text(PathOf(i)).Text(NoteOf(i));
      ASSERT_EQ(Insert(t, v), 1);
      notes[PathOf(i)] = NoteOf(i);
    }
    for (int32_t i = 3; i < kNotes; i += 11) {
      RecordValues key;
      key.Text(PathOf(i));
      ASSERT_EQ(TblSeek(t, byPath, key.Get()), 2);
      ASSERT_EQ(TblDelete(t, byPath), 1);
      notes.erase(PathOf(i));
    }
    ASSERT_EQ(TblClose(t), 1);
    ExpectClean();
  }

  // The notes by path through "INDX_Path,U" (empty when that index is not there).
  Notes ReadNotes() {
    return ReadTextPairs(Table(), "INDX_Path,U");
  }

  // The notes are those expected: each one missing, changed or extra named.
  void ExpectNotes(const Notes& expected) {
    const Notes got = ReadNotes();
    for (const auto& n : expected) {
      const auto found = got.find(n.first);
      if (found == got.end() || found->second != n.second) ADD_FAILURE() << "missing " << n.first;
    }
    for (const auto& n : got) {
      if (expected.count(n.first) == 0) ADD_FAILURE() << "extra " << n.first;
    }
  }

  void ExpectClean() {
    TableCheckReport report;
    EXPECT_TRUE(CheckTable(Table().c_str(), &report)) << TableCheckProblemText(report);
  }

  int32_t Repair(const TblIndexDefinition* definitions = kNotesDefinitions) {
    return TblRepair(Table().c_str(), definitions, &report);
  }

  // The live slots of the data file, in file order.
  std::vector<DataSlot> LiveSlots() {
    std::vector<DataSlot> live;
    for (const DataSlot& s : ReadDataSlots(DataFile())) {
      if (s.length >= 0) live.push_back(s);
    }
    return live;
  }

  Notes notes;
  TblRepairReport report{};
};

// ---------------------------------------------------------------------------
// The index file
// ---------------------------------------------------------------------------

TEST_F(RepairTest, IndexFileDamagesAreRebuiltFromTheDataFile) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;  // null: the file is removed
    bool definitionsKept;                               // old definitions still readable
  };
  const std::vector<Case> cases = {
      {"intact", [](std::vector<uint8_t>*) {}, true},
      {"missing", nullptr, false},
      {"empty", [](std::vector<uint8_t>* f) { f->clear(); }, false},
      {"truncated to its header",
       [](std::vector<uint8_t>* f) { f->resize(static_cast<size_t>(kHeaderSize)); }, false},
      {"truncated to half", [](std::vector<uint8_t>* f) { f->resize(f->size() / 2); }, false},
      {"garbage",
       [](std::vector<uint8_t>* f) {
         uint32_t x = 12345;
         for (uint8_t& b : *f) {
           x = x * 1103515245u + 12345u;
           b = static_cast<uint8_t>(x >> 16);
         }
       },
       false},
      {"leaf pages wiped",
       [](std::vector<uint8_t>* f) {
         for (size_t i = static_cast<size_t>(kPageSize); i < f->size(); ++i) (*f)[i] = 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    MakeNotes();
    const Notes before = notes;
    const std::vector<uint8_t> data = ReadFileBytes(DataFile());
    if (c.damage) {
      std::vector<uint8_t> file = ReadFileBytes(IndexFile());
      c.damage(&file);
      ASSERT_TRUE(WriteFileBytes(IndexFile(), file));
    } else {
      ASSERT_EQ(std::remove(IndexFile().c_str()), 0);
    }

    ASSERT_EQ(Repair(), 1) << TblLastError();
    EXPECT_EQ(TblLastError(), 0);
    EXPECT_EQ(report.records, static_cast<int32_t>(before.size()));
    EXPECT_EQ(report.damagedSlots, 0);
    EXPECT_EQ(report.duplicates, 0);
    EXPECT_EQ(report.freeBlocks, static_cast<int32_t>(FreeBlocksInData(DataFile()).size()));
    // A data file that was sound is not touched.
    EXPECT_EQ(ReadFileBytes(DataFile()), data);
    // A damaged file may still yield its definitions; only the intact one must.
    if (c.definitionsKept) {
      EXPECT_EQ(report.definitionsKept, 1);
    }
    EXPECT_FALSE(PathExists(IndexFile() + ".new"));
    ExpectClean();
    EXPECT_EQ(ReadNotes(), before);
  }
}

TEST_F(RepairTest, DefinitionsComeFromTheOldFileBeforeTheCallers) {
  // A table with two indexes, one of them on a part of a field: the caller
  // names only one, but the readable old file keeps both.
  TableHandle* t = CreateTable("qm", {"Path", "Remark"});
  ASSERT_NE(t, nullptr);
  ASSERT_NE(CreateIndex(t, "INDX_Path,U", {"Path"}), nullptr);
  ASSERT_NE(CreateIndex(t, "ByRemark", {"Remark:3"}), nullptr);
  for (int32_t i = 0; i < 20; ++i) {
    RecordValues v;
    v.Text(PathOf(i)).Text(NoteOf(i));
    ASSERT_EQ(Insert(t, v), 1);
  }
  ASSERT_EQ(TblClose(t), 1);

  ASSERT_EQ(Repair(), 1);
  EXPECT_EQ(report.definitionsKept, 1);
  ExpectClean();
  t = TblOpen(Table().c_str(), 0, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(TblFindIndex(t, "ByRemark"), nullptr);
  char** spec = TblIndexSpec(t, TblFindIndex(t, "ByRemark"));
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec[0], "Remark:3");
  ASSERT_EQ(TblClose(t), 1);

  // Without the old file only the caller's index is made.
  ASSERT_EQ(std::remove(IndexFile().c_str()), 0);
  ASSERT_EQ(Repair(), 1);
  EXPECT_EQ(report.definitionsKept, 0);
  ExpectClean();
  t = TblOpen(Table().c_str(), 0, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(TblFindIndex(t, "INDX_Path,U"), nullptr);
  EXPECT_EQ(TblFindIndex(t, "ByRemark"), nullptr);
  ASSERT_EQ(TblClose(t), 1);
}

TEST_F(RepairTest, WithoutDefinitionsAnUnreadableIndexFileIsNotReplaced) {
  MakeNotes();
  ASSERT_EQ(std::remove(IndexFile().c_str()), 0);
  const std::vector<uint8_t> data = ReadFileBytes(DataFile());
  EXPECT_EQ(Repair(nullptr), -1);
  EXPECT_EQ(TblLastError(), kTblErrNoIndexFile);
  EXPECT_FALSE(PathExists(IndexFile()));
  EXPECT_FALSE(PathExists(IndexFile() + ".new"));
  EXPECT_EQ(ReadFileBytes(DataFile()), data);

  // An empty list says the table has no keyed index: the Physical Index alone.
  const TblIndexDefinition none[] = {{nullptr, nullptr}};
  ASSERT_EQ(Repair(none), 1);
  EXPECT_EQ(report.records, static_cast<int32_t>(notes.size()));
  ExpectClean();
}

TEST_F(RepairTest, RefusedArgumentsAndFiles) {
  EXPECT_EQ(TblRepair(nullptr, kNotesDefinitions, &report), -1);
  EXPECT_EQ(TblLastError(), kTblErrNullArgument);
  EXPECT_EQ(TblRepair(TablePathOf("none").c_str(), kNotesDefinitions, &report), -1);
  EXPECT_EQ(TblLastError(), kTblErrDataOpen);
  EXPECT_EQ(TblRepair((std::string(300, 'x')).c_str(), kNotesDefinitions, &report), -1);
  EXPECT_EQ(TblLastError(), kTblErrBadPath);

  // A data file whose header is outside the format cannot be read back.
  MakeNotes();
  std::vector<uint8_t> data = ReadFileBytes(DataFile());
  StoreLe16(data.data(), 30000);
  ASSERT_TRUE(WriteFileBytes(DataFile(), data));
  const std::vector<uint8_t> index = ReadFileBytes(IndexFile());
  EXPECT_EQ(Repair(), -1);
  EXPECT_NE(TblLastError(), 0);
  EXPECT_EQ(ReadFileBytes(IndexFile()), index);
  EXPECT_FALSE(PathExists(IndexFile() + ".new"));
}

// ---------------------------------------------------------------------------
// The data file
// ---------------------------------------------------------------------------

TEST_F(RepairTest, DamagedSlotsBecomeFreeSpace) {
  struct Case {
    const char* name;
    // Damages the data file's bytes; returns the notes that go with it.
    std::function<void(std::vector<uint8_t>*, const std::vector<DataSlot>& live, Notes*)> damage;
    int32_t damaged;   // slots and stretches given up
    int32_t tail;      // 1: a torn last slot cut off
    int32_t relisted;  // records kept whose length is written anew
  };
  // The path of the record in a live slot.
  auto pathAt = [](const std::vector<uint8_t>& f, const DataSlot& s) {
    return std::string(reinterpret_cast<const char*>(f.data() + s.position + 2));
  };
  const std::vector<Case> cases = {
      {"torn record appended (length written, half its payload)",
       [](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) {
         const size_t at = f->size();
         f->resize(at + 2 + 20, 'x');
         StoreLe16(f->data() + at, 60);
       },
       0, 1, 0},
      {"one stray byte at the end",
       [](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) { f->push_back(7); },
       0, 1, 0},
      {"two stray bytes at the end",
       [](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) {
         f->push_back(7);
         f->push_back(0);
       },
       0, 1, 0},
      {"last record's length runs past the end: the record the index names is kept",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>& live, Notes*) {
         const DataSlot& last = live.back();
         StoreLe16(f->data() + last.position, last.length + 40);
       },
       0, 0, 1},
      {"a record's note without its zero byte",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>& live, Notes* n) {
         const DataSlot& s = live[live.size() / 2];
         n->erase(pathAt(*f, s));
         for (int32_t i = 0; i < s.length; ++i) {
           uint8_t& b = (*f)[static_cast<size_t>(s.position + 2 + i)];
           if (b == 0) b = '?';
         }
       },
       1, 0, 0},
      {"two neighbours unreadable (each given up on its own)",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>& live, Notes* n) {
         for (size_t k = 0; k + 1 < live.size(); ++k) {
           if (live[k].position + live[k].length + 2 != live[k + 1].position) continue;
           for (size_t j = k; j <= k + 1; ++j) {
             n->erase(pathAt(*f, live[j]));
             for (int32_t i = 0; i < live[j].length; ++i) {
               (*f)[static_cast<size_t>(live[j].position + 2 + i)] = 'z';
             }
           }
           return;
         }
       },
       2, 0, 0},
      {"a half-written length in the middle: the records behind it are found again",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>& live, Notes*) {
         const DataSlot& s = live[live.size() / 3];
         (*f)[static_cast<size_t>(s.position + 1)] = 0x7F;  // a length far past the end
       },
       0, 0, 1},
      {"a damaged length before a freed record: nothing is read out of the freed bytes",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) {
         const std::vector<DataSlot> slots = SlotsOf(*f);
         for (size_t k = 0; k + 1 < slots.size(); ++k) {
           if (slots[k].length < 0 || slots[k + 1].length >= 0) continue;
           (*f)[static_cast<size_t>(slots[k].position + 1)] = 0x70;
           return;
         }
       },
       0, 0, 1},
      {"a length half written that swallows the next record, which the index names",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>& live, Notes*) {
         for (size_t k = 0; k + 1 < live.size(); ++k) {
           if (live[k].position + live[k].length + 2 != live[k + 1].position) continue;
           StoreLe16(f->data() + live[k].position, live[k].length + 6);
           return;
         }
       },
       0, 0, 1},
      {"a free block's length made -32768",
       [&](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) {
         for (const DataSlot& s : SlotsOf(*f)) {
           if (s.length >= 0) continue;
           StoreLe16(f->data() + s.position, -32768);
           return;
         }
       },
       1, 0, 0},
      {"a slot length of 0 after the last record",
       [](std::vector<uint8_t>* f, const std::vector<DataSlot>&, Notes*) {
         f->push_back(0);
         f->push_back(0);
       },
       0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    MakeNotes();
    std::vector<uint8_t> data = ReadFileBytes(DataFile());
    Notes expected = notes;
    c.damage(&data, LiveSlots(), &expected);
    ASSERT_TRUE(WriteFileBytes(DataFile(), data));
    {
      TableCheckReport damaged;
      EXPECT_FALSE(CheckTable(Table().c_str(), &damaged));
    }

    ASSERT_EQ(Repair(), 1) << TblLastError();
    EXPECT_EQ(report.damagedSlots, c.damaged);
    EXPECT_EQ(report.tailCut, c.tail);
    EXPECT_EQ(report.relisted, c.relisted);
    EXPECT_EQ(report.unlisted, 0);
    EXPECT_EQ(report.records, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(report.bytesFreed > 0, c.damaged + c.tail > 0);
    ExpectClean();
    ExpectNotes(expected);
    // The table works on: a note stored into the freed space is kept.
    TableHandle* t = TblOpen(Table().c_str(), 0, 0);
    ASSERT_NE(t, nullptr);
    TableIndex* byPath = TblFindIndex(t, "INDX_Path,U");
    ASSERT_NE(byPath, nullptr);
    RecordValues v;
    v.Text("/after/repair").Text("kept");
    ASSERT_EQ(TblInsert(t, byPath, v.Get()), 1);
    ASSERT_EQ(TblClose(t), 1);
    ExpectClean();
    expected["/after/repair"] = "kept";
    EXPECT_EQ(ReadNotes(), expected);
  }
}

TEST_F(RepairTest, AUniqueIndexKeepsTheFirstOfEqualKeys) {
  // Two records with one path (as a crash between writing a moved record and
  // freeing its old slot leaves them), written by a table without the index.
  TableHandle* t = CreateTable("qm", {"Path", "Remark"});
  ASSERT_NE(t, nullptr);
  for (const char* remark : {"first", "second"}) {
    RecordValues v;
    v.Text("/same/path").Text(remark);
    ASSERT_EQ(Insert(t, v), 1);
  }
  RecordValues other;
  other.Text("/other").Text("x");
  ASSERT_EQ(Insert(t, other), 1);
  ASSERT_EQ(TblClose(t), 1);
  ASSERT_EQ(std::remove(IndexFile().c_str()), 0);

  ASSERT_EQ(Repair(), 1);
  EXPECT_EQ(report.records, 2);
  EXPECT_EQ(report.duplicates, 1);
  EXPECT_EQ(report.freeBlocks, 1);
  ExpectClean();
  EXPECT_EQ(ReadNotes(), (Notes{{"/same/path", "first"}, {"/other", "x"}}));
}

TEST_F(RepairTest, AUniqueIndexKeepsTheCopyTheOldIndexFileNames) {
  // The old index file names the second copy of a path: the first, earlier
  // in the file, is the stale one (its path written over a record the index
  // still files under another path).
  TableHandle* t = CreateTable("qm", {"Path", "Remark"});
  ASSERT_NE(t, nullptr);
  RecordValues stale;
  stale.Text("/placeholder").Text("first!");
  ASSERT_EQ(Insert(t, stale), 1);
  RecordValues named;
  named.Text("/same/path").Text("second");
  ASSERT_EQ(Insert(t, named), 1);
  ASSERT_NE(CreateIndex(t, "INDX_Path,U", {"Path"}), nullptr);
  ASSERT_EQ(TblClose(t), 1);
  std::vector<uint8_t> data = ReadFileBytes(DataFile());
  const std::vector<DataSlot> live = LiveSlots();
  ASSERT_EQ(live.size(), 2u);
  const char replaced[] = "/same/path\0first";  // and its zero byte; the payload keeps its length
  std::memcpy(data.data() + live[0].position + 2, replaced, sizeof(replaced));
  ASSERT_TRUE(WriteFileBytes(DataFile(), data));

  ASSERT_EQ(Repair(), 1);
  EXPECT_EQ(report.records, 1);
  EXPECT_EQ(report.duplicates, 1);
  EXPECT_EQ(report.definitionsKept, 1);
  ExpectClean();
  EXPECT_EQ(ReadNotes(), (Notes{{"/same/path", "second"}}));
}

// ---------------------------------------------------------------------------
// Failures and exclusion
// ---------------------------------------------------------------------------

TEST_F(RepairTest, AFailureAtAnyFileOperationLeavesTheOldIndexFile) {
  // A torn tail too, so the data file has something to mend as well.
  MakeNotes();
  std::vector<uint8_t> damaged = ReadFileBytes(DataFile());
  damaged.push_back(1);
  ASSERT_TRUE(WriteFileBytes(DataFile(), damaged));
  const std::vector<uint8_t> index = ReadFileBytes(IndexFile());

  // (Not close: a close failed by the seam never reaches the file, whose
  // handle then stays open and keeps the new file from being removed.)
  const OpsSlot slots[] = {OpsSlot::open,      OpsSlot::create,  OpsSlot::readAt,
                           OpsSlot::readBlock, OpsSlot::writeAt, OpsSlot::writeBlock,
                           OpsSlot::getSize,   OpsSlot::flush};
  for (OpsSlot slot : slots) {
    SCOPED_TRACE(static_cast<int>(slot));
    int32_t failures = 0;
    bool done = false;
    for (int32_t n = 1; n <= kMaxFaultCall && !done; ++n) {
      ASSERT_TRUE(WriteFileBytes(DataFile(), damaged));
      ASSERT_TRUE(WriteFileBytes(IndexFile(), index));
      int32_t result = 0;
      {
        FaultOpsGuard faults;
        FailNthCall(slot, n);
        result = Repair();
        done = CallCount(slot) < n;  // the n-th call never came: all were made
      }
      if (result == 1) {
        ExpectClean();
        EXPECT_EQ(report.tailCut, 1);
        continue;
      }
      ++failures;
      EXPECT_NE(TblLastError(), 0);
      EXPECT_EQ(ReadFileBytes(IndexFile()), index) << "call " << n;
      EXPECT_FALSE(PathExists(IndexFile() + ".new")) << "call " << n;
      // Nothing of the failed repair stays open: it can be run again.
      EXPECT_EQ(tblOpenTables, nullptr);
    }
    EXPECT_TRUE(done);
    // These are on the way to the new file whatever the old one holds (the
    // old file's own reads give way to the caller's definitions).
    if (slot == OpsSlot::open || slot == OpsSlot::create || slot == OpsSlot::writeAt ||
        slot == OpsSlot::writeBlock || slot == OpsSlot::flush) {
      EXPECT_GT(failures, 0);
    }
  }
  // And a last run without faults finishes the job.
  ASSERT_TRUE(WriteFileBytes(DataFile(), damaged));
  ASSERT_EQ(Repair(), 1);
  ExpectClean();
  EXPECT_EQ(ReadNotes(), notes);
}

TEST_F(RepairTest, RefusedWhileTheTableIsOpenElsewhere) {
  MakeNotes();
  const std::vector<uint8_t> index = ReadFileBytes(IndexFile());

  // Open in this process, shared or not.
  for (int32_t shared : {0, 1}) {
    TableHandle* t = TblOpen(Table().c_str(), shared, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Repair(), -1);
    EXPECT_EQ(TblLastError(), kTblErrAlreadyOpen);
    ASSERT_EQ(TblClose(t), 1);
  }
  // Another handle on either file, as another process's open holds it.
  for (const std::string& file : {DataFile(), IndexFile()}) {
    SCOPED_TRACE(file);
    const FileHandle other = fileOps.open(file.c_str(), kAccessReadOnly, 1);
    ASSERT_NE(other, kInvalidFileHandle);
    EXPECT_EQ(Repair(), -1);
    EXPECT_EQ(TblLastError(), kTblErrInUse);
    fileOps.close(other);
    EXPECT_EQ(ReadFileBytes(IndexFile()), index);
    EXPECT_FALSE(PathExists(IndexFile() + ".new"));
  }
  // Nothing was left held: the repair now runs.
  ASSERT_EQ(Repair(), 1);
  ExpectClean();
}

}  // namespace
