// The randomised table test: an in-memory model of a table with typed fields
// and five indexes (unique and not, partial text parts), and a runner that
// applies random inserts, updates, deletes, seeks and physical walks to the
// engine and to the model and compares them after every step.
#ifndef QMSTORE_TESTS_ENGINE_TABLE_MODEL_H
#define QMSTORE_TESTS_ENGINE_TABLE_MODEL_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "test_support/child_session.h"
#include "test_support/fault_ops.h"
#include "test_support/model_settings.h"

// Fields of the model table, in field order.
enum ModelField : int32_t {
  kMName, kMCode, kMNum, kMCount, kMPrice, kMTag, kMNote, kModelFieldCount
};
constexpr int32_t kModelTagLength = 6;

struct ModelRecord {
  std::string name;   // "Name": text, keys without regard to case; unique
  std::string code;   // "Code,C": text, keys with case
  int16_t num = 0;    // "Num,I"
  int32_t count = 0;  // "Count,L"
  double price = 0;   // "Price,D"
  std::array<uint8_t, kModelTagLength> tag{};  // "Tag,B6"
  std::string note;   // "Note,S": in no key; grows and shrinks
  bool operator==(const ModelRecord& o) const {
    return name == o.name && code == o.code && num == o.num && count == o.count &&
           price == o.price && tag == o.tag && note == o.note;
  }
};

// One key field of a model index: the field and its text part.
struct ModelKeyField {
  int32_t field;
  int32_t start;   // text parts only
  int32_t length;  // 0 for the whole value
};

struct ModelIndexDef {
  const char* spec;
  std::vector<std::string> references;
  std::vector<ModelKeyField> fields;
  bool unique;
};

// The model's indexes, in the order the runner creates them.
const std::vector<ModelIndexDef>& ModelIndexes();
// The field definitions of the model table.
const std::vector<std::string>& ModelFieldSpecs();

// A key as the model orders it: one comparable part per key field.
struct ModelKeyPart {
  int32_t kind;  // 0 folded text, 1 text with case, 2 integer, 3 double, 4 bytes
  std::string text;
  int64_t integer = 0;
  double real = 0;
};
using ModelKey = std::vector<ModelKeyPart>;
// The key of the record under the index, from its first `parts` key fields
// (all when -1).
ModelKey KeyOf(const ModelIndexDef& index, const ModelRecord& r, int32_t parts = -1);
// -1, 0, 1 over the parts both keys have; a key with fewer parts and equal
// ones sorts first.
int32_t CompareModelKeys(const ModelKey& a, const ModelKey& b);
// Name folded as the unique index compares it.
std::string FoldName(const std::string& name);

struct TableModelConfig {
  const char* name;
  int32_t pageSize;        // index file page size, 0 the engine's
  bool shared;             // the table is used opened shared
  int32_t population;      // grow to about this many records
  int32_t operations;
  int32_t compareEvery;    // full walks of every index
  int32_t checkEvery;      // table checker runs
  // Percent of steps that are an insert, update or delete with one data file
  // write made to fail; after such a step the table is walked and checked.
  int32_t faultPercent;
  // A second process (engine_child) changes records of its own in the same
  // table all along ("churn"); the model steps over them, and the table
  // checker runs once both are done.
  bool churningChild;
};


class TableModelRunner {
 public:
  TableModelRunner(const TableModelConfig& config, uint32_t seed, std::string path);
  ~TableModelRunner();
  void Run();

 private:
  bool Create();
  bool Reopen();
  bool FindIndexes();
  void Step();
  void DoInsert();
  void DoInsertDuplicate();
  void DoUpdate();
  void DoUpdateColliding();
  void DoDelete();
  void DoSeek();
  void DoPhysical();
  void DoFaulted();
  void CompareAll();
  // Walks the Physical Index to its end, so that no record stays locked as
  // its current record while the other process may want it.
  void ReleasePhysical();
  void RunChecker();
  // Positions ByName on the model record with this (folded) name.
  bool SeekName(const std::string& name);
  // Positions index `which` (of ModelIndexes()) on the record: a seek of its
  // whole key, then on along the equal keys to the record itself.
  bool PositionOn(size_t which, const ModelRecord& r);
  // Reads the index's current record; its result.
  int32_t Read(TableIndex* index, ModelRecord* out);
  // Runs an engine call; beside another process, again for as long as that
  // process holds the lock it needs (a refusal changes nothing).
  int32_t Steady(const std::function<int32_t()>& op);
  ModelRecord RandomRecord();
  std::string FreshName();
  std::string RandomText(size_t minLength, size_t maxLength, bool letters);
  std::string CaseVariant(const std::string& text);
  const ModelRecord* RandomModelRecord();
  void Log(const std::string& text);
  std::string Recent() const;

  TableModelConfig config_;
  uint32_t seed_;
  std::string path_;
  std::mt19937 rng_;
  TableHandle* table_ = nullptr;
  TableIndex* physical_ = nullptr;
  std::vector<TableIndex*> indexes_;           // in ModelIndexes() order
  std::map<std::string, ModelRecord> model_;   // by folded name
  int32_t step_ = 0;
  std::deque<std::string> recent_;
  std::unique_ptr<FaultOpsGuard> faults_;
  std::unique_ptr<ChildSession> child_;
  int32_t churnLive_ = 0;    // the child's records, as it reported them at the end
  int32_t churnSeen_ = 0;    // its records met by the last walk of ByName
  // Read buffers, one per field, grown by the engine for text.
  void* buffers_[kModelFieldCount] = {};
  int32_t sizes_[kModelFieldCount] = {};
};

#endif  // QMSTORE_TESTS_ENGINE_TABLE_MODEL_H
