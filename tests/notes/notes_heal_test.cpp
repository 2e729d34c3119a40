// Damage met in use: a listing, a read or a change that finds the store
// damaged repairs it once and carries on, so the listing is whole; while
// another process has the store open nothing changes and the export fails
// with the damage code instead of a listing that stops short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "notes/notes_internal.h"
#include "notes_fixture.h"
#include "storage/little_endian.h"
#include "table/db_names.h"
#include "tablecheck/table_checker.h"
#include "test_support/child_process.h"

namespace {

constexpr int kNotes = 30;

class NotesHealTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_EQ(OpenDB(), 1);
    for (int i = 0; i < kNotes; ++i) {
      ASSERT_EQ(EditNote(Note("file" + std::to_string(10 + i)).c_str(),
                         ("note " + std::to_string(i)).c_str()),
                1);
    }
    // Free space holding old bytes: a moved note and two deleted ones.
    ASSERT_EQ(EditNote(Note("file13").c_str(), "a longer note that moves the record"), 1);
    for (const char* name : {"file15", "file27"}) {
      ASSERT_EQ(SetKey(Note(name).c_str()), 2);
      ASSERT_EQ(SetNote(), 1);
      ASSERT_EQ(DelNote(Note(name).c_str()), 1);
    }
    before = ListNotes();
    ASSERT_EQ(before.size(), static_cast<size_t>(kNotes - 2));
    ASSERT_EQ(CloseDB(), 1);
    TblShutdown();
  }

  std::string Base() const { return dir.Path("qm"); }

 public:
  std::string NoteAt(const std::string& name) const { return Note(name); }
  std::string DataFile() const { return dir.Path("qm.db"); }
  std::string IndexFile() const { return dir.Path("qm.idx"); }

  // The place of a note's record in the data file (its slot length).
  size_t SlotOf(const std::string& data, const std::string& name) const {
    const std::string path = Note(name);
    const size_t at = data.find(path + std::string(1, '\0'));
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? 0 : at - 2;
  }

  void ExpectCleanStore() const {
    TableCheckReport report;
    EXPECT_TRUE(CheckTable(Base().c_str(), &report)) << TableCheckProblemText(report);
  }

 protected:
  std::vector<ListedNote> before;
};

struct Damage {
  const char* name;
  // Damages the store's files; the notes the healed store then lists.
  std::function<void(NotesHealTest*, std::string* data, std::string* index,
                     std::vector<ListedNote>*)>
      make;
};

std::vector<Damage> Damages() {
  return {
      {"an index entry naming a block the data file calls free",
       [](NotesHealTest* t, std::string* data, std::string*, std::vector<ListedNote>*) {
         const size_t at = t->SlotOf(*data, "file20");
         const int32_t length = LoadLe16(reinterpret_cast<const uint8_t*>(data->data() + at));
         StoreLe16(reinterpret_cast<uint8_t*>(&(*data)[at]), -length);
       }},
      {"a record whose path no longer matches its entry (one bit flipped)",
       [](NotesHealTest* t, std::string* data, std::string*, std::vector<ListedNote>* expected) {
         const size_t at = t->SlotOf(*data, "file22");
         const std::string path = t->NoteAt("file22");
         (*data)[at + 2 + path.size() - 5] ^= 0x01;  // "file22" becomes "fhle22"
         std::string flipped = path;
         flipped[path.size() - 5] ^= 0x01;
         for (ListedNote& n : *expected) {
           if (n.path == path) n.path = flipped;
         }
         std::sort(expected->begin(), expected->end(),
                   [](const ListedNote& a, const ListedNote& b) {
                     return DbCompareNames(a.path.c_str(), b.path.c_str()) < 0;
                   });
       }},
      {"an index page that fails its checks",
       [](NotesHealTest*, std::string*, std::string* index, std::vector<ListedNote>*) {
         // The middle of the index file's second page: entries of a leaf.
         for (size_t i = 0; i < 48; ++i) (*index)[kNotesIndexPageSize + 200 + i] = '\xEE';
       }},
  };
}

TEST_F(NotesHealTest, DamageMetInAListingIsRepairedOnceAndTheListingGoesOn) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    const std::string index = ReadBytes(IndexFile());
    std::string data = ReadBytes(DataFile());
    std::string damagedIndex = index;
    const std::string sound = data;
    std::vector<ListedNote> expected = before;
    damage.make(this, &data, &damagedIndex, &expected);
    ASSERT_TRUE(WriteBytes(DataFile(), data));
    ASSERT_TRUE(WriteBytes(IndexFile(), damagedIndex));
    {
      TableCheckReport report;
      EXPECT_FALSE(CheckTable(Base().c_str(), &report));
    }

    ASSERT_EQ(OpenDB(), 1);
    // The listing goes on past the damage, in order and without a note
    // twice; every note it had not passed yet comes (a note whose path the
    // damage changed may sort before where the listing was).
    const std::vector<ListedNote> healed = ListNotes();
    std::vector<ListedNote> unchanged;
    for (const ListedNote& n : expected) {
      if (std::find(before.begin(), before.end(), n) != before.end()) unchanged.push_back(n);
    }
    std::vector<ListedNote> healedUnchanged;
    for (const ListedNote& n : healed) {
      EXPECT_NE(std::find(expected.begin(), expected.end(), n), expected.end()) << n;
      if (std::find(before.begin(), before.end(), n) != before.end()) healedUnchanged.push_back(n);
    }
    EXPECT_EQ(healedUnchanged, unchanged);
    // The store was mended in place: the next listing is whole.
    EXPECT_EQ(ListNotes(), expected);
    // And it takes changes.
    ASSERT_EQ(EditNote(Note("after").c_str(), "kept"), 1);
    ASSERT_EQ(CloseDB(), 1);
    ExpectCleanStore();
    TblShutdown();
    ASSERT_TRUE(WriteBytes(DataFile(), sound));
    ASSERT_TRUE(WriteBytes(IndexFile(), index));
  }
}

TEST_F(NotesHealTest, DamageMetByAReadOrAChangeIsRepairedOnce) {
  // The damaged note is the one the export works on.
  struct Step {
    const char* name;
    std::function<int32_t(NotesHealTest*)> run;
    int32_t result;
  };
  const std::vector<Step> steps = {
      {"read", [](NotesHealTest* t) {
         if (SetKey(t->NoteAt("file20").c_str()) != 2) return -9;
         return SetNote();
       }, 1},
      {"change", [](NotesHealTest* t) { return EditNote(t->NoteAt("file20").c_str(), "new"); }, 1},
  };
  const Damage damage = Damages()[0];
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string index = ReadBytes(IndexFile());
    std::string data = ReadBytes(DataFile());
    std::string damagedIndex = index;
    const std::string sound = data;
    std::vector<ListedNote> expected = before;
    damage.make(this, &data, &damagedIndex, &expected);
    ASSERT_TRUE(WriteBytes(DataFile(), data));
    ASSERT_EQ(OpenDB(), 1);
    EXPECT_EQ(step.run(this), step.result);
    ASSERT_EQ(CloseDB(), 1);
    ExpectCleanStore();
    TblShutdown();
    ASSERT_TRUE(WriteBytes(DataFile(), sound));
    ASSERT_TRUE(WriteBytes(IndexFile(), index));
  }
}

TEST_F(NotesHealTest, WhileAnotherProcessHasTheStoreOpenNothingChangesAndTheListingFails) {
  const Damage damage = Damages()[0];
  std::string data = ReadBytes(DataFile());
  std::string index0 = ReadBytes(IndexFile());
  std::vector<ListedNote> expected = before;
  damage.make(this, &data, &index0, &expected);
  ASSERT_TRUE(WriteBytes(DataFile(), data));
  const std::string index = ReadBytes(IndexFile());

  const std::string ready = dir.Path("held");
  const std::string release = dir.Path("release");
  ChildProcess holder = Start(ChildExe("notes_hold_child"), {Base(), ready, release});
  ASSERT_TRUE(WaitForFile(ready, kChildTimeoutMs));
  ASSERT_EQ(OpenDB(), 1);
  int32_t r = FindFirstKey();
  size_t listed = 0;
  while (r == 1) {
    ASSERT_EQ(SetNote(), 1);
    ++listed;
    r = FindNextKey();
  }
  EXPECT_EQ(r, -1) << "the listing must fail, not end";
  EXPECT_EQ(LastNotesError(), kTblErrDamaged);
  EXPECT_LT(listed, expected.size());
  ASSERT_EQ(CloseDB(), 1);
  EXPECT_EQ(ReadBytes(DataFile()), data);
  EXPECT_EQ(ReadBytes(IndexFile()), index);

  // Once the other process is gone, the next listing mends the store.
  ASSERT_TRUE(TouchFile(release));
  EXPECT_EQ(Wait(holder, kChildTimeoutMs), 0);
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_EQ(ListNotes(), expected);
  ASSERT_EQ(CloseDB(), 1);
  ExpectCleanStore();
}

}  // namespace
