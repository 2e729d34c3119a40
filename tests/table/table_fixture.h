// Set-up shared by the table class tests: null-ended string lists, the notes
// table's shape, and a fixture with a temporary folder that stops the engine
// after each test.
//
//   class MyTest : public TableTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_EQ(MakeNotesTable("t", {{"C:\\a", "one"}}), 1);
//     DbTable db;
//     ASSERT_EQ(db.Open(TablePathOf("t").c_str(), 0), 1);
//   }
#ifndef QMSTORE_TESTS_TABLE_TABLE_FIXTURE_H
#define QMSTORE_TESTS_TABLE_TABLE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "table/db_table.h"
#include "test_support/temp_dir.h"

// A null-ended array of C strings over strings kept inside the object.
class CStrings {
 public:
  CStrings(std::initializer_list<std::string> items) : items_(items) { Build(); }
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) { Build(); }
  const char* const* Get() const { return pointers_.data(); }

 private:
  void Build() {
    for (const std::string& s : items_) pointers_.push_back(s.c_str());
    pointers_.push_back(nullptr);
  }
  std::vector<std::string> items_;
  std::vector<const char*> pointers_;
};

// The notes table: fields "Path" and "Remark", unique index "INDX_Path,U".
constexpr int32_t kPathField = 0;
constexpr int32_t kRemarkField = 1;
constexpr const char* kPathIndex = "INDX_Path,U";
constexpr int32_t kIndexPageSize = 512;

// One record of a table of text fields only, in field order.
using TextRecord = std::vector<std::string>;

class TableTest : public ::testing::Test {
 protected:
  // Stops the engine (closing whatever tables a test left open).
  void TearDown() override;

  std::string TablePathOf(const std::string& name) const { return dir.Path(name); }

  // Creates the table `name` with the fields and the indexes (name,
  // field references), inserts the records (text fields only) and closes it.
  // 1, or -1 with the failing step's error added to the test's failures.
  int32_t MakeTable(const std::string& name, const CStrings& specs,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes,
                    const std::vector<TextRecord>& records);
  // The notes table with its unique path index.
  int32_t MakeNotesTable(const std::string& name, const std::vector<TextRecord>& records);

  // The current index's name ("" when none).
  static std::string CurrentIndexName(const DbTable& db);
  // The text in a field's buffer ("" on failure).
  static std::string FieldText(DbTable& db, int32_t field);

  TempDir dir;
};

#endif  // QMSTORE_TESTS_TABLE_TABLE_FIXTURE_H
