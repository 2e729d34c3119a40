// Long mixed sequences of calls on one object against a plain model of the
// notes table: every buffer the engine or SetField replaced is the one the
// next call uses (run under the sanitizers, a stale one is caught at once),
// and the results agree with the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "table/db_table.h"
#include "table_fixture.h"

namespace {

constexpr const char* kRemarkIndex = "ByRemark";

std::string Folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class DbTableSequenceTest : public TableTest {
 protected:
  std::string RandomText(size_t maxLength) {
    const size_t length = random() % (maxLength + 1);
    std::string s;
    for (size_t i = 0; i < length; ++i) s.push_back("abcdeABCDE"[random() % 10]);
    return s;
  }
  // Paths from a small pool (so that seeks hit), in any letter case, of
  // lengths on both sides of the initial buffer size.
  std::string RandomPath() {
    std::string s = pool[random() % pool.size()];
    for (char& c : s) {
      if (random() % 2 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  void ExpectWalkMatches(DbTable& db, const std::map<std::string, TextRecord>& model) {
    ASSERT_EQ(db.SelectIndex(kPathIndex), 1);
    auto expected = model.begin();
    for (int32_t r = db.First(); r == 1; r = db.Next(), ++expected) {
      ASSERT_NE(expected, model.end()) << "more records than the model";
      ASSERT_EQ(db.Read(0), 1);
      EXPECT_EQ(FieldText(db, kPathField), expected->second[0]);
      EXPECT_EQ(FieldText(db, kRemarkField), expected->second[1]);
    }
    EXPECT_EQ(expected, model.end()) << "fewer records than the model";
  }

  std::mt19937 random{77};
  std::vector<std::string> pool;
};

TEST_F(DbTableSequenceTest, MixedCallsAgreeWithAModel) {
  for (int i = 0; i < 24; ++i) pool.push_back("c:\\" + std::string(1 + (i * 7) % 60, 'p') + std::to_string(i));
  ASSERT_EQ(MakeTable("t", {"Path", "Remark"}, {{kPathIndex, {"Path"}}, {kRemarkIndex, {"Remark"}}},
                      {}),
            1);
  DbTable db;
  ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
  std::map<std::string, TextRecord> model;  // folded path -> stored record
  const char* indexes[] = {kPathIndex, kRemarkIndex, kPhysicalIndexName};
  bool onRecord = false;  // the path index stands on the record of the buffers' path
  int found = 0, inserted = 0, updated = 0, deleted = 0;  // the sequence did real work

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = static_cast<int>(random() % 100);
    if (op < 25) {
      ASSERT_EQ(db.SetField(kPathField, RandomPath().c_str()), 1);
      onRecord = false;
    } else if (op < 40) {
      ASSERT_EQ(db.SetField(kRemarkField, RandomText(120).c_str()), 1);
    } else if (op < 55) {
      ASSERT_EQ(db.SelectIndex(kPathIndex), 1);
      const std::string path = FieldText(db, kPathField);
      const bool present = model.count(Folded(path)) != 0;
      ASSERT_EQ(db.Seek(), present ? 2 : 3) << path;
      onRecord = present;
      if (present) {
        ++found;
        ASSERT_EQ(db.Read(0), 1);
        EXPECT_EQ(FieldText(db, kPathField), model[Folded(path)][0]);
        EXPECT_EQ(FieldText(db, kRemarkField), model[Folded(path)][1]);
      }
    } else if (op < 70) {
      const std::string path = FieldText(db, kPathField);
      const std::string remark = FieldText(db, kRemarkField);
      const bool present = model.count(Folded(path)) != 0;
      ASSERT_EQ(db.SelectIndex(indexes[random() % 3]), 1);
      if (present) {
        EXPECT_EQ(db.Insert(), -1);
        EXPECT_EQ(db.LastError(), kTblErrIndexFile);
      } else {
        ASSERT_EQ(db.Insert(), 1) << db.LastError();
        model[Folded(path)] = {path, remark};
        ++inserted;
      }
      onRecord = false;
    } else if (op < 80) {
      if (onRecord) {
        const std::string path = FieldText(db, kPathField);
        const std::string remark = RandomText(120);
        ASSERT_EQ(db.SetField(kRemarkField, remark.c_str()), 1);
        ASSERT_EQ(db.Update(), 1) << db.LastError();
        model[Folded(path)][1] = remark;
        ++updated;
        // The engine moves the index on to the entry after the rewritten one.
        onRecord = false;
      }
    } else if (op < 88) {
      if (onRecord) {
        const std::string path = FieldText(db, kPathField);
        ASSERT_EQ(db.Delete(), 1) << db.LastError();
        model.erase(Folded(path));
        ++deleted;
        onRecord = false;
      }
    } else if (op < 94) {
      // A walk of another index brings other values (and longer ones) in.
      ASSERT_EQ(db.SelectIndex(indexes[1 + random() % 2]), 1);
      for (int32_t r = db.First(); r == 1 && random() % 4 != 0; r = db.Next()) {
        ASSERT_EQ(db.Read(0), 1);
      }
      onRecord = false;
    } else if (op < 97) {
      ExpectWalkMatches(db, model);
      onRecord = false;
    } else {
      ASSERT_EQ(db.Close(), 1);
      ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
      onRecord = false;
    }
    for (int32_t k = 0; k < db.KeyFieldCount(); ++k) {
      const void* key = db.KeyBuffer(k);
      ASSERT_TRUE(key == db.GetField(kPathField) || key == db.GetField(kRemarkField))
          << "key entry " << k << " is no field's buffer";
    }
  }
  ExpectWalkMatches(db, model);
  EXPECT_GT(found, 50);
  EXPECT_GT(inserted, 20);
  EXPECT_GT(updated, 20);
  EXPECT_GT(deleted, 20);
}

}  // namespace
