// Repair after the leftovers a stopped writer or a lost write leaves, each
// built from a real notes table that has free blocks and deleted notes whose
// old bytes are still in its data file: the notes after the repair are
// exactly the acknowledged ones, no deleted note comes back and no note is
// read out of bytes nobody wrote as a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr int32_t kCachePages = 16;
// Small pages, so that a few dozen paths split the index file's pages.
constexpr int32_t kPageSize = 512;
constexpr int32_t kNotes = 40;
constexpr const char* kIndexName = "INDX_Path,U";

const char* const kPathRefs[] = {"Path", nullptr};
const TblIndexDefinition kDefinitions[] = {{kIndexName, kPathRefs}, {nullptr, nullptr}};

using Notes = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

std::string PathOf(int32_t i) { return "/home/user/notes/n" + std::to_string(100 + i) + ".txt"; }
std::string NoteOf(int32_t i, char tag = 'a') {
  return std::string(static_cast<size_t>(10 + (i * 7) % 31), static_cast<char>(tag + i % 20));
}

// The path of the record in a live slot.
std::string PathAt(const Bytes& data, const DataSlot& s) {
  return std::string(reinterpret_cast<const char*>(data.data() + s.position + kSlotLengthSize));
}

bool HasText(const Bytes& data, const std::string& text) {
  return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

// What the repair of one leftover must report besides the kept notes.
struct Counts {
  int32_t damaged = 0;
  int32_t unlisted = 0;
  int32_t tail = 0;
  int32_t relisted = 0;
  int32_t duplicates = 0;
};

class RepairLeftoverTest : public EngineTest {
 public:
  void SetUp() override { ASSERT_EQ(TblInit(kCachePages, kPageSize), 1); }

  std::string Table() const { return TablePathOf("qm"); }
  std::string DataFile() const { return TablePathOf("qm.db"); }
  std::string IndexFile() const { return TablePathOf("qm.idx"); }

  // Runs `change` on the table opened exclusive, then closes it.
  void WithTable(const std::function<void(TableHandle*, TableIndex*)>& change) {
    TableHandle* t = TblOpen(Table().c_str(), 0, 0);
    ASSERT_NE(t, nullptr) << TblLastError();
    TableIndex* byPath = TblFindIndex(t, kIndexName);
    ASSERT_NE(byPath, nullptr);
    change(t, byPath);
    ASSERT_EQ(TblClose(t), 1);
  }

  static void Seek(TableHandle* t, TableIndex* byPath, const std::string& path) {
    RecordValues key;
    key.Text(path);
    ASSERT_EQ(TblSeek(t, byPath, key.Get()), 2) << path;
  }

  // The notes table: notes inserted, some deleted, some moved by a longer
  // note, some shortened in place, and a few new ones put into freed room.
  // `acked` holds what every acknowledged change leaves.
  void MakeStore() {
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    ASSERT_NE(t, nullptr);
    ASSERT_NE(CreateIndex(t, kIndexName, {"Path"}), nullptr);
    ASSERT_EQ(TblClose(t), 1);
    WithTable([&](TableHandle* table, TableIndex* byPath) {
      for (int32_t i = 0; i < kNotes; ++i) {
        RecordValues v;
        v.Text(PathOf(i)).Text(NoteOf(i));
        ASSERT_EQ(Insert(table, v), 1);
        acked[PathOf(i)] = NoteOf(i);
      }
      for (int32_t i = 2; i < kNotes; i += 7) {
        Seek(table, byPath, PathOf(i));
        ASSERT_EQ(TblDelete(table, byPath), 1);
        acked.erase(PathOf(i));
        deleted.push_back(PathOf(i));
      }
      for (int32_t i : {5, 12, 19, 6, 13}) {
        const std::string note = i == 6 || i == 13 ? std::string("short") : NoteOf(i, 'A') + "!!";
        Seek(table, byPath, PathOf(i));
        RecordValues v;
        v.Text(PathOf(i)).Text(note);
        ASSERT_EQ(TblUpdate(table, byPath, v.Get()), 1);
        acked[PathOf(i)] = note;
      }
      for (int32_t i = kNotes; i < kNotes + 3; ++i) {
        RecordValues v;
        v.Text(PathOf(i)).Text("x");
        ASSERT_EQ(Insert(table, v), 1);
        acked[PathOf(i)] = "x";
      }
    });
    data = ReadFileBytes(DataFile());
    index = ReadFileBytes(IndexFile());
    ASSERT_FALSE(FreeBlocksOf(data).empty());
    // Deleted notes' old bytes are still in the file, as free space.
    int32_t oldBytes = 0;
    for (const std::string& path : deleted) oldBytes += HasText(data, path) ? 1 : 0;
    ASSERT_GT(oldBytes, 0);
    TableCheckReport report;
    ASSERT_TRUE(CheckTable(Table().c_str(), &report)) << TableCheckProblemText(report);
  }

  // The slot a new note would be appended in, as its bytes; the store's
  // files are put back as they were.
  Bytes AppendedSlot(const std::string& path, const std::string& note) {
    Bytes slot;
    WithTable([&](TableHandle* t, TableIndex*) {
      RecordValues v;
      v.Text(path).Text(note);
      ASSERT_EQ(Insert(t, v), 1);
    });
    const Bytes after = ReadFileBytes(DataFile());
    EXPECT_GT(after.size(), data.size());
    if (after.size() > data.size()) slot.assign(after.begin() + data.size(), after.end());
    Restore();
    return slot;
  }

  // The live slot of a note.
  DataSlot SlotOf(const std::string& path) {
    for (const DataSlot& s : SlotsOf(data)) {
      if (s.length > 0 && PathAt(data, s) == path) return s;
    }
    ADD_FAILURE() << "no slot for " << path;
    return DataSlot{0, 0};
  }

  void Restore() {
    ASSERT_TRUE(WriteFileBytes(DataFile(), data));
    ASSERT_TRUE(WriteFileBytes(IndexFile(), index));
  }

  Notes ReadNotes() {
    return ReadTextPairs(Table(), kIndexName);
  }

  Notes acked;
  std::vector<std::string> deleted;
  Bytes data;
  Bytes index;
};

struct Leftover {
  std::string name;
  // Makes the leftover from the store's files (the test's data and index,
  // written back by the caller) and says what the notes then are.
  std::function<void(RepairLeftoverTest*, Bytes* data, Bytes* index, Notes* expected)> make;
  Counts counts;
};

// The pages of two versions of an index file that differ, in file order.
std::vector<size_t> ChangedPages(const Bytes& before, const Bytes& after) {
  std::vector<size_t> pages;
  const size_t count = (std::max(before.size(), after.size()) + kPageSize - 1) / kPageSize;
  for (size_t p = 0; p < count; ++p) {
    const size_t from = p * kPageSize;
    auto page = [&](const Bytes& b) {
      Bytes out(kPageSize, 0);
      for (size_t i = 0; i < static_cast<size_t>(kPageSize) && from + i < b.size(); ++i) {
        out[i] = b[from + i];
      }
      return out;
    };
    if (page(before) != page(after) || from >= before.size()) pages.push_back(p);
  }
  return pages;
}

TEST_F(RepairLeftoverTest, EveryLeftoverGivesBackExactlyTheAcknowledgedNotes) {
  const std::string newPath = "/home/user/notes/in-flight.txt";
  const std::string newNote = std::string(300, 'q');  // larger than any free block: appended
  std::vector<Leftover> leftovers = {
      {"torn length at the end of the data file",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes*, Notes*) {
         const Bytes slot = t->AppendedSlot(newPath, newNote);
         d->insert(d->end(), slot.begin(), slot.begin() + kSlotLengthSize);
       },
       {0, 0, 1, 0, 0}},
      {"torn length and path at the end",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes*, Notes*) {
         const Bytes slot = t->AppendedSlot(newPath, newNote);
         d->insert(d->end(), slot.begin(), slot.begin() + kSlotLengthSize + newPath.size() + 1);
       },
       {0, 0, 1, 0, 0}},
      {"torn length, path and part of the note at the end",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes*, Notes*) {
         const Bytes slot = t->AppendedSlot(newPath, newNote);
         d->insert(d->end(), slot.begin(), slot.begin() + kSlotLengthSize + newPath.size() + 120);
       },
       {0, 0, 1, 0, 0}},
      {"a whole record at the end whose keys were never written",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes*, Notes*) {
         const Bytes slot = t->AppendedSlot(newPath, newNote);
         d->insert(d->end(), slot.begin(), slot.end());
       },
       {0, 1, 0, 0, 0}},
      {"a free block's length written over a live record",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes*, Notes*) {
         const DataSlot s = t->SlotOf(PathOf(20));
         StoreLe16(d->data() + s.position, -s.length);
       },
       {0, 0, 0, 1, 0}},
      {"a free block's length swallowing the live record after it",
       [&](RepairLeftoverTest*, Bytes* d, Bytes*, Notes*) {
         const std::vector<DataSlot> slots = SlotsOf(*d);
         for (size_t k = 0; k + 1 < slots.size(); ++k) {
           if (slots[k].length >= 0 || slots[k + 1].length <= 0) continue;
           StoreLe16(d->data() + slots[k].position,
                     slots[k].length - slots[k + 1].length - kSlotLengthSize);
           return;
         }
         ADD_FAILURE() << "no free block before a live record";
       },
       {0, 0, 0, 0, 0}},
      {"a free-space entry for a live slot",
       [&](RepairLeftoverTest* t, Bytes*, Bytes* i, Notes*) {
         const DataSlot s = t->SlotOf(PathOf(21));
         t->WithTable([&](TableHandle* table, TableIndex*) {
           uint8_t sizeKey[kSizeKeyLength];
           uint8_t positionKey[kPositionKeyLength];
           BuildSizeKey(s.length, sizeKey);
           BuildPositionKey(s.position, positionKey);
           ASSERT_EQ(IdxInsert(table->spaceCursor, sizeKey, kSizeKeyLength, s.position, 1), 1);
           ASSERT_EQ(IdxInsert(table->spaceCursor, positionKey, kPositionKeyLength, s.length, 0),
                     1);
         });
         *i = ReadFileBytes(t->IndexFile());
       },
       {0, 0, 0, 0, 0}},
      {"a shortened record's rest listed free while its old length still covers it",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes* i, Notes* expected) {
         const DataSlot s = t->SlotOf(PathOf(22));
         t->WithTable([&](TableHandle* table, TableIndex* byPath) {
           Seek(table, byPath, PathOf(22));
           RecordValues v;
           v.Text(PathOf(22)).Text("cut");
           ASSERT_EQ(TblUpdate(table, byPath, v.Get()), 1);
         });
         *d = ReadFileBytes(t->DataFile());
         *i = ReadFileBytes(t->IndexFile());
         // The writer stopped before the slot's new length: the new fields
         // are in, so the new note is what is left of it.
         ASSERT_LT(LoadLe16(d->data() + s.position), s.length);
         StoreLe16(d->data() + s.position, s.length);
         (*expected)[PathOf(22)] = "cut";
       },
       {0, 0, 0, 1, 0}},
      {"a slot freed that the index still names",
       [&](RepairLeftoverTest* t, Bytes* d, Bytes* i, Notes* expected) {
         const DataSlot s = t->SlotOf(PathOf(24));
         t->WithTable([&](TableHandle* table, TableIndex* byPath) {
           Seek(table, byPath, PathOf(24));
           uint8_t key[256];
           int32_t length = 0;
           ASSERT_EQ(IdxKeyLength(byPath->cursor, &length), 1);
           ASSERT_LE(length, static_cast<int32_t>(sizeof key));
           ASSERT_EQ(IdxReadKey(byPath->cursor, key, length), 1);
           ASSERT_EQ(TblDelete(table, byPath), 1);
           ASSERT_EQ(IdxInsert(byPath->cursor, key, length, s.position, 0), 1);
         });
         *d = ReadFileBytes(t->DataFile());
         *i = ReadFileBytes(t->IndexFile());
         expected->erase(PathOf(24));
       },
       {0, 0, 0, 0, 0}},
  };

  // Half-written splits: an insert whose key split a page, stopped while
  // its pages were being written (the first k of them reached the file), its
  // record not yet in the data file.
  MakeStore();
  Bytes split;
  std::vector<size_t> changed;
  for (int32_t i = 0; i < 60 && changed.size() < 3; ++i) {
    Restore();
    split.clear();
    WithTable([&](TableHandle* t, TableIndex*) {
      RecordValues v;
      v.Text("/home/user/notes/n1" + std::to_string(i) + "-split.txt").Text("s");
      ASSERT_EQ(Insert(t, v), 1);
    });
    split = ReadFileBytes(IndexFile());
    changed = ChangedPages(index, split);
    // A split touches the page, its new sibling and the parent or header.
    if (changed.size() >= 3) break;
    index = split;
    data = ReadFileBytes(DataFile());
  }
  ASSERT_GE(changed.size(), 3u) << "no insert split a page";
  const Bytes splitBefore = index;
  const Bytes splitAfter = split;
  const Bytes splitData = data;
  const Notes splitAcked = [&] {
    Notes n;
    for (const DataSlot& s : SlotsOf(splitData)) {
      if (s.length > 0) {
        const std::string path = PathAt(splitData, s);
        n[path] = std::string(reinterpret_cast<const char*>(splitData.data() + s.position +
                                                            kSlotLengthSize + path.size() + 1));
      }
    }
    return n;
  }();
  for (size_t k = 1; k < changed.size(); ++k) {
    leftovers.push_back(
        {"a half-written split: " + std::to_string(k) + " of its " +
             std::to_string(changed.size()) + " pages written",
         [&, k](RepairLeftoverTest*, Bytes* d, Bytes* i, Notes* expected) {
           *d = splitData;
           *i = splitBefore;
           for (size_t c = 0; c < k; ++c) {
             const size_t from = changed[c] * kPageSize;
             if (i->size() < from + kPageSize) i->resize(from + kPageSize, 0);
             for (size_t b = 0; b < static_cast<size_t>(kPageSize); ++b) {
               (*i)[from + b] = from + b < splitAfter.size() ? splitAfter[from + b] : 0;
             }
           }
           *expected = splitAcked;
         },
         {0, 0, 0, 0, 0}});
  }

  for (const Leftover& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    // Every leftover starts from a fresh store.
    std::remove(DataFile().c_str());
    std::remove(IndexFile().c_str());
    acked.clear();
    deleted.clear();
    MakeStore();
    Bytes d = data;
    Bytes i = index;
    Notes expected = acked;
    leftover.make(this, &d, &i, &expected);
    ASSERT_TRUE(WriteFileBytes(DataFile(), d));
    ASSERT_TRUE(WriteFileBytes(IndexFile(), i));
    {
      TableCheckReport damaged;
      EXPECT_FALSE(CheckTable(Table().c_str(), &damaged)) << "the leftover is no damage";
    }

    // A dry run reports what the repair does and changes nothing.
    TblRepairReport dry{};
    ASSERT_EQ(TblRepairDryRun(Table().c_str(), kDefinitions, &dry), 1) << TblLastError();
    EXPECT_EQ(ReadFileBytes(DataFile()), d);
    EXPECT_EQ(ReadFileBytes(IndexFile()), i);
    EXPECT_FALSE(PathExists(IndexFile() + ".new"));

    TblRepairReport report{};
    ASSERT_EQ(TblRepair(Table().c_str(), kDefinitions, &report), 1) << TblLastError();
    std::printf("[ leftover ] %s: kept %d, damaged %d, not in the index %d, tail %d (%d bytes), "
                "duplicates %d, lengths mended %d, free blocks %d\n",
                leftover.name.c_str(), report.records, report.damagedSlots, report.unlisted,
                report.tailCut, report.tailBytes, report.duplicates, report.relisted,
                report.freeBlocks);
    EXPECT_EQ(std::memcmp(&dry, &report, sizeof report), 0);
    EXPECT_EQ(report.records, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(report.damagedSlots, leftover.counts.damaged);
    EXPECT_EQ(report.unlisted, leftover.counts.unlisted);
    EXPECT_EQ(report.tailCut, leftover.counts.tail);
    EXPECT_EQ(report.relisted, leftover.counts.relisted);
    EXPECT_EQ(report.duplicates, leftover.counts.duplicates);
    TableCheckReport check;
    EXPECT_TRUE(CheckTable(Table().c_str(), &check)) << TableCheckProblemText(check);
    EXPECT_EQ(ReadNotes(), expected);
    // No deleted note came back.
    const Notes after = ReadNotes();
    for (const std::string& path : deleted) EXPECT_EQ(after.count(path), 0u) << path;
  }
}

}  // namespace
