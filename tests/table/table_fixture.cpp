// Set-up shared by the table class tests.
#include "table_fixture.h"

#include "engine/engine.h"

// Builds a table through a DbTable of its own and leaves it closed, ready for the test to open.
// MakeNotesTable only supplies the two-field shape; MakeTable then creates, indexes, inserts and
// closes in that order and stops at the first step that fails. The two text helpers turn a null
// into an empty string.
void TableTest::TearDown() { EXPECT_EQ(TblShutdown(), 1) << "engine shutdown failed"; }

int32_t TableTest::MakeTable(
    const std::string& name, const CStrings& specs,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes,
    const std::vector<TextRecord>& records) {
  DbTable db;
  if (db.Create(TablePathOf(name).c_str(), kIndexPageSize, specs.Get()) != 1) {
    ADD_FAILURE() << "create failed with " << db.LastError();
    return -1;
  }
  for (const auto& index : indexes) {
    // The named object owns the strings that Get points to, so it has to live until CreateIndex
    // returns.
    CStrings references(index.second);
    if (db.CreateIndex(index.first.c_str(), references.Get()) != 1) {
      ADD_FAILURE() << "index " << index.first << " failed with " << db.LastError();
      return -1;
    }
  }
  for (const TextRecord& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (db.SetField(static_cast<int32_t>(i), record[i].c_str()) != 1) {
        ADD_FAILURE() << "set field " << i << " failed with " << db.LastError();
        return -1;
      }
    }
    if (db.Insert() != 1) {
      ADD_FAILURE() << "insert failed with " << db.LastError();
      return -1;
    }
  }
  if (db.Close() != 1) {
    ADD_FAILURE() << "close failed with " << db.LastError();
    return -1;
  }
  return 1;
}

int32_t TableTest::MakeNotesTable(const std::string& name,
                                  const std::vector<TextRecord>& records) {
  return MakeTable(name, {"Path", "Remark"}, {{kPathIndex, {"Path"}}}, records);
}

std::string TableTest::CurrentIndexName(const DbTable& db) {
  const char* name = TblIndexName(db.Handle(), db.CurrentIndex());
  return name != nullptr ? name : "";
}

std::string TableTest::FieldText(DbTable& db, int32_t field) {
  const void* value = db.GetField(field);
  return value != nullptr ? static_cast<const char*>(value) : "";
}
