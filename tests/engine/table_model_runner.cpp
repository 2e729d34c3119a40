// The randomised table run: each step changes or searches the table and the
// model alike and compares what the engine then shows with the model; every
// few steps every index is walked whole, and every few hundred steps (and at
// the end) the table checker judges the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "engine_commands.h"
#include "table_model.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr size_t kRecentSteps = 12;
constexpr int32_t kInitialTextBuffer = 1;  // text buffers start tiny and are grown by reads
// "Alpha" and "alpHA" fold to the same five letters, so their names share a ByPrefix name part.
// "Ch" can yield a name too short for the part of ByMid that starts at offset 2.
const char* const kNamePrefixes[] = {"Alpha", "alpHA", "Bravo", "Ch", "Delta", "", "ECHOES"};
// Values on both sides of 0x80 are mixed so that a signed byte comparison would give a different
// order; the zero byte would cut short any handling of the tag as a C string.
const uint8_t kTagBytes[] = {0x00, 0x01, 'a', 'B', 0x7F, 0x80, 0xFF};

int32_t FieldBytes(int32_t field) {
  switch (field) {
    case kMNum: return 2;
    case kMCount: return 4;
    case kMPrice: return 8;
    case kMTag: return kModelTagLength;
    default: return kInitialTextBuffer;
  }
}

// The value is added whole even when an index uses a part of the field, so cutting and folding a
// search key is left to the engine and checked against KeyOf.
void AddField(RecordValues* v, const ModelRecord& r, int32_t field) {
  switch (field) {
    case kMName: v->Text(r.name); break;
    case kMCode: v->Text(r.code); break;
    case kMNum: v->Int16(r.num); break;
    case kMCount: v->Int32(r.count); break;
    case kMPrice: v->Double(r.price); break;
    case kMTag: v->Blob(std::vector<uint8_t>(r.tag.begin(), r.tag.end())); break;
    default: v->Text(r.note); break;
  }
}

RecordValues ValuesOf(const ModelRecord& r) {
  RecordValues v;
  for (int32_t f = 0; f < kModelFieldCount; ++f) AddField(&v, r, f);
  return v;
}

std::string Describe(const ModelRecord& r) {
  return "'" + r.name + "' code '" + r.code + "' num " + std::to_string(r.num) + " count " +
         std::to_string(r.count) + " price " + std::to_string(r.price) + " note " +
         std::to_string(r.note.size()) + " chars";
}

}  // namespace

// All random choices come from this one generator, so a seed repeats a run as long as the draws
// keep their number and order. An extra rng_() call anywhere changes every later step of that
// seed.
TableModelRunner::TableModelRunner(const TableModelConfig& config, uint32_t seed, std::string path)
    : config_(config), seed_(seed), path_(std::move(path)), rng_(seed) {
  for (int32_t f = 0; f < kModelFieldCount; ++f) {
    sizes_[f] = FieldBytes(f);
    buffers_[f] = std::malloc(static_cast<size_t>(sizes_[f]));
  }
}

TableModelRunner::~TableModelRunner() {
  for (void* b : buffers_) std::free(b);
}

// Steps log before they call the engine, so the operation that fails is already the last line of
// the report. Older lines drop off beyond kRecentSteps.
void TableModelRunner::Log(const std::string& text) {
  recent_.push_back("step " + std::to_string(step_) + ": " + text);
  if (recent_.size() > kRecentSteps) recent_.pop_front();
}

std::string TableModelRunner::Recent() const {
  std::string text;
  for (const std::string& line : recent_) text += "  " + line + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// Random values
// ---------------------------------------------------------------------------

std::string TableModelRunner::RandomText(size_t minLength, size_t maxLength, bool letters) {
  // Both bounds are included: 0 and 9 give rng_() % 10, a length of 0 to 9. maxLength must not be
  // below minLength, or the unsigned subtraction wraps.
  const size_t length = minLength + rng_() % (maxLength - minLength + 1);
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t r = rng_();
    if (letters) {
      // The lowest bit picks the case and the remaining bits the letter, so one draw serves both.
      s.push_back(static_cast<char>((r & 1 ? 'a' : 'A') + (r >> 1) % 26));
    } else {
      s.push_back(static_cast<char>(' ' + r % 95));
    }
  }
  return s;
}

// Every letter has an even chance of switching case, so the result folds to the same key as the
// input and may even equal it. This is what makes it a taken name for the duplicate steps.
std::string TableModelRunner::CaseVariant(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (rng_() % 2 == 0) continue;
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

std::string TableModelRunner::FreshName() {
  for (;;) {
    const char* prefix = kNamePrefixes[rng_() % (sizeof kNamePrefixes / sizeof kNamePrefixes[0])];
    // The empty prefix asks for at least one letter, so no record gets an empty name. The name is
    // compared folded, as ByName would, and is not reserved: the caller enters it in the model.
    std::string name = prefix + RandomText(prefix[0] == '\0' ? 1 : 0, 9, true);
    if (model_.count(FoldName(name)) == 0) return name;
  }
}

ModelRecord TableModelRunner::RandomRecord() {
  ModelRecord r;
  r.name = FreshName();
  r.code = RandomText(0, 10, rng_() % 4 != 0);
  // One time in five any 16-bit value, otherwise -4 to 4: a draw of 0 gives -4 and 8 gives 4. The
  // narrow range makes equal keys common in the indexes that allow them. The cast to signed comes
  // before the subtraction so that it cannot wrap.
  r.num = rng_() % 5 == 0 ? static_cast<int16_t>(rng_()) : static_cast<int16_t>(static_cast<int32_t>(rng_() % 9) - 4);
  r.count = rng_() % 3 == 0 ? static_cast<int32_t>(rng_()) : static_cast<int32_t>(rng_() % 7) - 3;
  static const double kPrices[] = {-2.5, 0.0, 1.25, 3e10, -1e-3, 7.0};
  // Whole numbers divided by 64 are exact in a double, for example 100000 / 64 = 1562.5, so a
  // price read back can be compared for equality without a tolerance.
  r.price = rng_() % 3 == 0 ? (static_cast<double>(rng_() % 200001) - 100000.0) / 64.0
                            : kPrices[rng_() % (sizeof kPrices / sizeof kPrices[0])];
  for (uint8_t& b : r.tag) b = rng_() % 2 == 0 ? kTagBytes[rng_() % sizeof kTagBytes] : kTagBytes[0];
  // Mostly short notes, sometimes long ones: updates grow and shrink records.
  r.note = rng_() % 5 == 0 ? RandomText(100, 400, false) : RandomText(0, 40, false);
  return r;
}

// The pointer leads into the map and dies with its entry, so a caller that erases or replaces the
// record copies it first. An empty model gives null.
const ModelRecord* TableModelRunner::RandomModelRecord() {
  if (model_.empty()) return nullptr;
  auto it = model_.begin();
  std::advance(it, static_cast<long>(rng_() % model_.size()));
  return &it->second;
}

// ---------------------------------------------------------------------------
// Engine access
// ---------------------------------------------------------------------------

int32_t TableModelRunner::Steady(const std::function<int32_t()>& op) {
  return config_.churningChild ? Retrying(op) : op();
}

int32_t TableModelRunner::Read(TableIndex* index, ModelRecord* out) {
  int32_t r = TblRead(table_, index, buffers_, sizes_);
  // A record the other process holds locked for its change cannot be read
  // until it lets go; it needs the table write lock to finish, which this
  // read kept from it while it waited, so the pause is a long one.
  for (int32_t attempt = 0; config_.churningChild && attempt < kBusyAttempts && Busy(r); ++attempt) {
    fileOps.sleep(kRecordBusyPauseMs);
    r = TblRead(table_, index, buffers_, sizes_);
  }
  if (r != 1) return r;
  auto text = [this](int32_t f) {
    const char* p = static_cast<const char*>(buffers_[f]);
    // The size bounds the scan for the terminator. Buffer and size are looked up at the time of
    // the call, after the read, because a read may have replaced the buffer with a larger one.
    return std::string(p, strnlen(p, static_cast<size_t>(sizes_[f])));
  };
  out->name = text(kMName);
  out->code = text(kMCode);
  out->note = text(kMNote);
  std::memcpy(&out->num, buffers_[kMNum], sizeof out->num);
  std::memcpy(&out->count, buffers_[kMCount], sizeof out->count);
  std::memcpy(&out->price, buffers_[kMPrice], sizeof out->price);
  std::memcpy(out->tag.data(), buffers_[kMTag], kModelTagLength);
  return r;
}

bool TableModelRunner::SeekName(const std::string& name) {
  RecordValues key;
  key.Text(name);
  const int32_t r = Steady([&] { return TblSeek(table_, indexes_[0], key.Get()); });
  EXPECT_EQ(r, 2) << "seek of '" << name << "' on ByName, error " << TblLastError();
  return r == 2;
}

bool TableModelRunner::PositionOn(size_t which, const ModelRecord& r) {
  if (which == 0) return SeekName(r.name);
  const ModelIndexDef& def = ModelIndexes()[which];
  TableIndex* index = indexes_[which];
  RecordValues key;
  for (const ModelKeyField& f : def.fields) AddField(&key, r, f.field);
  int32_t result = Steady([&] { return TblSeek(table_, index, key.Get()); });
  EXPECT_EQ(result, 2) << "seek on " << def.spec << " of " << Describe(r);
  for (size_t step = 0; result == 1 || result == 2; ++step) {
    ModelRecord here;
    EXPECT_EQ(Read(index, &here), 1) << "error " << TblLastError();
    if (here == r) return true;
    EXPECT_EQ(CompareModelKeys(KeyOf(def, here), KeyOf(def, r)), 0)
        << "passed the equal keys on " << def.spec << " at " << Describe(here);
    if (::testing::Test::HasFailure() || step > model_.size()) return false;
    result = Steady([&] { return TblNext(table_, index); });
  }
  ADD_FAILURE() << "no entry of " << def.spec << " leads to " << Describe(r);
  return false;
}

// indexes_ runs parallel to ModelIndexes(), so a position in one is used in the other. A missing
// index ends the lookup at once, since skipping it would shift all later ones.
bool TableModelRunner::FindIndexes() {
  physical_ = TblFindIndex(table_, kPhysicalIndexName);
  EXPECT_NE(physical_, nullptr);
  indexes_.clear();
  for (const ModelIndexDef& d : ModelIndexes()) {
    TableIndex* index = TblFindIndex(table_, d.spec);
    EXPECT_NE(index, nullptr) << d.spec << " error " << TblLastError();
    if (index == nullptr) return false;
    indexes_.push_back(index);
  }
  return physical_ != nullptr;
}

bool TableModelRunner::Create() {
  const std::vector<std::string>& specs = ModelFieldSpecs();
  std::vector<const char*> specPointers;
  for (const std::string& s : specs) specPointers.push_back(s.c_str());
  // The engine gets its lists as pointer arrays closed by a null. The pointers borrow from the
  // static specs, which outlive the call.
  specPointers.push_back(nullptr);
  table_ = TblCreate(path_.c_str(), config_.pageSize, specPointers.data());
  EXPECT_NE(table_, nullptr) << "create, error " << TblLastError();
  if (table_ == nullptr) return false;
  for (const ModelIndexDef& d : ModelIndexes()) {
    std::vector<const char*> refs;
    for (const std::string& s : d.references) refs.push_back(s.c_str());
    refs.push_back(nullptr);
    EXPECT_EQ(TblCreateIndex(table_, d.spec, refs.data()), 1) << d.spec << " error " << TblLastError();
  }
  // Creation hands back a table that is not opened through the shared flag, so a shared
  // configuration closes it and opens it again before the first step.
  if (config_.shared) return Reopen();
  return FindIndexes();
}

// Index pointers belong to the table that was open when they were looked up, so every reopening
// ends in FindIndexes. A caller that has closed the table itself must set table_ to null first, or
// it would be closed twice.
bool TableModelRunner::Reopen() {
  if (table_ != nullptr) {
    EXPECT_EQ(TblClose(table_), 1) << "close, error " << TblLastError();
  }
  table_ = TblOpen(path_.c_str(), config_.shared ? 1 : 0, 0);
  EXPECT_NE(table_, nullptr) << "open, error " << TblLastError();
  EXPECT_EQ(TblLastError(), 0) << "the open fell back to the Physical Index alone";
  return table_ != nullptr && FindIndexes();
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

void TableModelRunner::DoInsert() {
  const ModelRecord r = RandomRecord();
  // With an index given, that index ends on the new record.
  const int32_t which = static_cast<int32_t>(rng_() % (indexes_.size() + 2)) - 2;
  TableIndex* index = which == -2 ? nullptr : which == -1 ? physical_ : indexes_[static_cast<size_t>(which)];
  Log("insert " + Describe(r) + (index == nullptr ? "" : std::string(" through ") + index->name));
  RecordValues v = ValuesOf(r);
  ASSERT_EQ(Steady([&] { return TblInsert(table_, index, v.Get()); }), 1) << "error " << TblLastError();
  model_[FoldName(r.name)] = r;
  if (index != nullptr) {
    ModelRecord back;
    ASSERT_EQ(Read(index, &back), 1) << "error " << TblLastError();
    EXPECT_EQ(back, r) << "read back " << Describe(back);
  }
}

// All fields but the name are new, and the name differs from a stored one at most in case, so the
// unique ByName must refuse it. The model stays as it is, and a later full walk would show any
// entry the refused insert left behind.
void TableModelRunner::DoInsertDuplicate() {
  const ModelRecord* existing = RandomModelRecord();
  if (existing == nullptr) return;
  ModelRecord r = RandomRecord();
  r.name = CaseVariant(existing->name);
  Log("insert of the taken name " + Describe(r));
  RecordValues v = ValuesOf(r);
  EXPECT_EQ(TblInsert(table_, nullptr, v.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
}

// A changed copy of the record: each field changed now and then, the note
// grown or shrunk, sometimes a new name.
namespace {
// The note is replaced every time and the other fields by chance, so an update can change the
// record's length while some index keys stay the same. The fresh record is a finished argument, so
// its draws come before the ones made here.
ModelRecord Changed(const ModelRecord& old, ModelRecord fresh, std::mt19937& rng) {
  ModelRecord n = old;
  if (rng() % 4 == 0) n.name = fresh.name;
  if (rng() % 3 == 0) n.code = fresh.code;
  if (rng() % 3 == 0) n.num = fresh.num;
  if (rng() % 3 == 0) n.count = fresh.count;
  if (rng() % 3 == 0) n.price = fresh.price;
  if (rng() % 3 == 0) n.tag = fresh.tag;
  n.note = fresh.note;
  return n;
}
}  // namespace

void TableModelRunner::DoUpdate() {
  const ModelRecord* found = RandomModelRecord();
  if (found == nullptr) return;
  const ModelRecord old = *found;
  const ModelRecord n = Changed(old, RandomRecord(), rng_);
  const size_t via = rng_() % 3 == 0 ? 1 + rng_() % (indexes_.size() - 1) : 0;
  Log("update " + Describe(old) + " to " + Describe(n) + " through " + indexes_[via]->name);
  if (!PositionOn(via, old)) return;
  RecordValues v = ValuesOf(n);
  ASSERT_EQ(Steady([&] { return TblUpdate(table_, indexes_[via], v.Get()); }), 1) << "error " << TblLastError();
  model_.erase(FoldName(old.name));
  model_[FoldName(n.name)] = n;
  ModelRecord back;
  if (!SeekName(n.name)) return;
  ASSERT_EQ(Read(indexes_[0], &back), 1) << "error " << TblLastError();
  EXPECT_EQ(back, n) << "read back " << Describe(back);
}

void TableModelRunner::DoUpdateColliding() {
  if (model_.size() < 2) return;
  const ModelRecord old = *RandomModelRecord();
  const ModelRecord* other = RandomModelRecord();
  // Both picks may hit the same record, and taking one's own name is no collision, so the step
  // then does nothing.
  if (FoldName(other->name) == FoldName(old.name)) return;
  ModelRecord n = Changed(old, RandomRecord(), rng_);
  n.name = CaseVariant(other->name);
  Log("update " + Describe(old) + " to the taken name " + Describe(n));
  if (!SeekName(old.name)) return;
  RecordValues v = ValuesOf(n);
  EXPECT_EQ(TblUpdate(table_, indexes_[0], v.Get()), -1);
  EXPECT_EQ(TblLastError(), kTblErrIndexFile);
  ModelRecord back;
  // The refused update must leave the record whole under its old name, so it is sought afresh and
  // compared in every field.
  if (!SeekName(old.name)) return;
  ASSERT_EQ(Read(indexes_[0], &back), 1) << "error " << TblLastError();
  EXPECT_EQ(back, old) << "after the refused update " << Describe(back);
}

void TableModelRunner::DoDelete() {
  const ModelRecord* found = RandomModelRecord();
  if (found == nullptr) return;
  const ModelRecord old = *found;
  const size_t via = rng_() % 3 == 0 ? 1 + rng_() % (indexes_.size() - 1) : 0;
  Log("delete " + Describe(old) + " through " + indexes_[via]->name);
  if (!PositionOn(via, old)) return;
  ASSERT_EQ(Steady([&] { return TblDelete(table_, indexes_[via]); }), 1) << "error " << TblLastError();
  const std::string folded = FoldName(old.name);
  model_.erase(folded);
  ModelRecord back;
  const int32_t r = Read(indexes_[via], &back);
  if (via == 0) {
    // The unique index stands on the record that followed the deleted one.
    auto next = model_.upper_bound(folded);
    if (next == model_.end()) {
      if (!(config_.churningChild && r == 1 && IsChurnName(back.name))) {
        EXPECT_EQ(r, -3) << "after deleting the last name";
      }
    } else {
      ASSERT_EQ(r, 1) << "error " << TblLastError();
      EXPECT_EQ(back, next->second) << "after the delete ByName stands on " << Describe(back);
    }
  } else {
    // Another index stands on an entry not below the deleted key, or past
    // the end when no greater key is left.
    const ModelIndexDef& def = ModelIndexes()[via];
    const ModelKey gone = KeyOf(def, old);
    if (r == 1 && config_.churningChild && IsChurnName(back.name)) {
      // The other process's records come after all of the model's.
    } else if (r == 1) {
      EXPECT_GE(CompareModelKeys(KeyOf(def, back), gone), 0) << "after the delete it stands on " << Describe(back);
      auto it = model_.find(FoldName(back.name));
      ASSERT_NE(it, model_.end()) << "after the delete it stands on " << Describe(back);
      EXPECT_EQ(back, it->second);
    } else {
      EXPECT_EQ(r, -3) << "error " << TblLastError();
      for (const auto& e : model_) {
        EXPECT_LE(CompareModelKeys(KeyOf(def, e.second), gone), 0)
            << "past the end although " << Describe(e.second) << " follows";
      }
    }
  }
  RecordValues key;
  key.Text(old.name);
  EXPECT_EQ(Steady([&] { return TblSeek(table_, indexes_[0], key.Get()); }), 3);
}

void TableModelRunner::DoSeek() {
  const size_t which = rng_() % indexes_.size();
  const ModelIndexDef& def = ModelIndexes()[which];
  TableIndex* index = indexes_[which];
  ModelRecord base = RandomRecord();
  if (!model_.empty() && rng_() % 5 < 3) {
    base = *RandomModelRecord();
    base.name = CaseVariant(base.name);
  }
  const int32_t total = static_cast<int32_t>(def.fields.size());
  const int32_t parts = total > 1 && rng_() % 3 == 0 ? 1 + static_cast<int32_t>(rng_() % (total - 1)) : total;
  RecordValues key;
  for (int32_t i = 0; i < parts; ++i) AddField(&key, base, def.fields[static_cast<size_t>(i)].field);
  const ModelKey search = KeyOf(def, base, parts);
  // The model's answer: the smallest key not below the search key.
  const ModelRecord* best = nullptr;
  ModelKey bestKey;
  bool exact = false;
  for (const auto& entry : model_) {
    const ModelKey k = KeyOf(def, entry.second);
    const int32_t c = CompareModelKeys(k, search);
    if (c < 0) continue;
    if (c == 0) exact = true;
    if (best == nullptr || CompareModelKeys(k, bestKey) < 0) {
      best = &entry.second;
      bestKey = k;
    }
  }
  Log(std::string("seek ") + def.spec + " with " + std::to_string(parts) + " of " +
      std::to_string(total) + " parts from " + Describe(base));
  const int32_t r = Steady([&] { return TblSeek(table_, index, key.Get()); });
  EXPECT_EQ(r, exact ? 2 : 3) << "error " << TblLastError();
  ModelRecord back;
  const int32_t read = Read(index, &back);
  if (best == nullptr) {
    // Past every key of the model: the end, or the other process's records,
    // which sort after all of the model's.
    if (!(config_.churningChild && read == 1 && IsChurnName(back.name))) {
      EXPECT_EQ(read, -3) << "nothing lies at or after the key";
    }
    return;
  }
  ASSERT_EQ(read, 1) << "error " << TblLastError();
  EXPECT_EQ(CompareModelKeys(KeyOf(def, back), bestKey), 0)
      << "found " << Describe(back) << ", expected a key like " << Describe(*best);
  auto it = model_.find(FoldName(back.name));
  ASSERT_NE(it, model_.end()) << "found a record the model lacks: " << Describe(back);
  EXPECT_EQ(back, it->second);
}

void TableModelRunner::DoPhysical() {
  if (model_.empty()) {
    if (!config_.churningChild) {
      EXPECT_EQ(Steady([&] { return TblFirst(table_, physical_); }), -3);
    }
    return;
  }
  const uint32_t skip = rng_() % static_cast<uint32_t>(model_.size());
  ModelRecord here;
  ASSERT_EQ(Steady([&] { return TblFirst(table_, physical_); }), 1) << "error " << TblLastError();
  for (uint32_t i = 0;; ) {
    const int32_t read = Read(physical_, &here);
    // Only the other process deletes records beside this walk, and only its
    // own: one of them may go between the step and the read. The walk steps
    // on from it, as it does over the ones it reads.
    const bool goneMeanwhile =
        config_.churningChild && read == -1 && TblLastError() == kTblErrNoCurrent;
    if (!goneMeanwhile) {
      ASSERT_EQ(read, 1) << "error " << TblLastError();
      // The other process's records are stepped over.
      if (!IsChurnName(here.name) && i++ == skip) break;
    }
    ASSERT_EQ(Steady([&] { return TblNext(table_, physical_); }), 1) << "step " << i << " error " << TblLastError();
  }
  auto it = model_.find(FoldName(here.name));
  ASSERT_NE(it, model_.end()) << "the physical walk found " << Describe(here);
  EXPECT_EQ(here, it->second);
  // Beside another process the physical walk only reads: a change through
  // it moves it on, and the record it moves on to may be one the other
  // process holds locked.
  const uint32_t action = config_.churningChild ? 9 : rng_() % 10;
  if (action < 4) {
    Log("delete physical record " + std::to_string(skip) + ": " + Describe(here));
    ASSERT_EQ(Steady([&] { return TblDelete(table_, physical_); }), 1) << "error " << TblLastError();
    model_.erase(it);
  } else if (action < 7) {
    const ModelRecord n = Changed(here, RandomRecord(), rng_);
    Log("update physical record " + std::to_string(skip) + ": " + Describe(here) + " to " + Describe(n));
    RecordValues v = ValuesOf(n);
    ASSERT_EQ(Steady([&] { return TblUpdate(table_, physical_, v.Get()); }), 1) << "error " << TblLastError();
    model_.erase(it);
    model_[FoldName(n.name)] = n;
  } else {
    Log("read physical record " + std::to_string(skip));
    return;
  }
  // The Physical Index has moved on to a following record, or past the end.
  ModelRecord next;
  const int32_t r = Read(physical_, &next);
  if (r == 1 && IsChurnName(next.name)) {
    // One of the other process's records.
  } else if (r == 1) {
    auto n = model_.find(FoldName(next.name));
    ASSERT_NE(n, model_.end()) << "after the change the Physical Index shows " << Describe(next);
    EXPECT_EQ(next, n->second);
  } else {
    EXPECT_EQ(r, -3) << "error " << TblLastError();
  }
}

void TableModelRunner::DoFaulted() {
  const uint32_t kind = model_.empty() ? 0 : rng_() % 3;
  const int32_t n = 1 + static_cast<int32_t>(rng_() % 10);
  const std::string when = " with data file write " + std::to_string(n) + " failing";
  ModelRecord before, after;
  int32_t result = 0;
  if (kind == 0) {
    after = RandomRecord();
    Log("insert " + Describe(after) + when);
    RecordValues v = ValuesOf(after);
    FailNthWriteAt(n);
    result = TblInsert(table_, nullptr, v.Get());
  } else {
    before = *RandomModelRecord();
    if (!SeekName(before.name)) return;
    if (kind == 1) {
      after = Changed(before, RandomRecord(), rng_);
      Log("update " + Describe(before) + " to " + Describe(after) + when);
      RecordValues v = ValuesOf(after);
      FailNthWriteAt(n);
      result = TblUpdate(table_, indexes_[0], v.Get());
    } else {
      Log("delete " + Describe(before) + when);
      FailNthWriteAt(n);
      result = TblDelete(table_, indexes_[0]);
    }
  }
  const int32_t code = TblLastError();
  ResetCallCounts();  // disarms the fault
  if (result == 1) {
    // The fault came too late to matter (or was absorbed): the change is made.
    if (kind != 0) model_.erase(FoldName(before.name));
    if (kind != 2) model_[FoldName(after.name)] = after;
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, kTblErrDataIo) << "the failure is the data file's";
    if (kind == 2) {
      // A delete that failed part of the way may have taken the record
      // away or left it; either way the table must stay sound.
      RecordValues key;
      key.Text(before.name);
      if (Steady([&] { return TblSeek(table_, indexes_[0], key.Get()); }) != 2) model_.erase(FoldName(before.name));
    }
  }
  Log(std::string("  result ") + std::to_string(result) + " error " + std::to_string(code));
  if (::testing::Test::HasFailure()) return;
  CompareAll();
  if (!::testing::Test::HasFailure()) RunChecker();
}

void TableModelRunner::CompareAll() {
  std::vector<TableIndex*> all = indexes_;
  all.push_back(physical_);
  for (size_t i = 0; i < all.size(); ++i) {
    TableIndex* index = all[i];
    SCOPED_TRACE(std::string("walk of ") + index->name);
    const ModelIndexDef* def = i < indexes_.size() ? &ModelIndexes()[i] : nullptr;
    std::set<std::string> seen;
    ModelKey previous;
    if (index == indexes_[0]) churnSeen_ = 0;
    int32_t r = Steady([&] { return TblFirst(table_, index); });
    while (r == 1) {
      ModelRecord rec;
      const int32_t got = Read(index, &rec);
      // The other process may remove one of its own records while the walk
      // stands on it: the read refuses it (no current record, or past the
      // end when it was the last) and the walk goes on after it.
      if (config_.churningChild &&
          (got == kAfterLast || (got == kFail && TblLastError() == kTblErrNoCurrent))) {
        r = got == kAfterLast ? kAfterLast : Steady([&] { return TblNext(table_, index); });
        continue;
      }
      ASSERT_EQ(got, 1) << "error " << TblLastError();
      if (config_.churningChild && IsChurnName(rec.name)) {
        if (index == indexes_[0]) ++churnSeen_;
        r = Steady([&] { return TblNext(table_, index); });
        continue;
      }
      const std::string folded = FoldName(rec.name);
      auto it = model_.find(folded);
      ASSERT_NE(it, model_.end()) << "the walk found " << Describe(rec);
      EXPECT_EQ(rec, it->second) << "stored " << Describe(rec) << ", model " << Describe(it->second);
      EXPECT_TRUE(seen.insert(folded).second) << "met twice: " << Describe(rec);
      if (def != nullptr) {
        const ModelKey k = KeyOf(*def, rec);
        EXPECT_LE(CompareModelKeys(previous, k), 0) << "out of order at " << Describe(rec);
        previous = k;
      }
      if (seen.size() > model_.size()) break;
      r = Steady([&] { return TblNext(table_, index); });
    }
    EXPECT_EQ(r, -3) << "error " << TblLastError();
    EXPECT_EQ(seen.size(), model_.size());
  }
}

void TableModelRunner::ReleasePhysical() {
  if (!config_.churningChild || physical_ == nullptr) return;
  while (physical_->state == kIndexOnRecord && Steady([&] { return TblNext(table_, physical_); }) == 1) {
  }
}

void TableModelRunner::RunChecker() {
  // The checker reads the files on its own: an exclusive table is closed
  // (and opened again), a shared one flushed.
  if (config_.shared) {
    ASSERT_EQ(TblFlush(table_), 1) << "error " << TblLastError();
  } else {
    ASSERT_EQ(TblClose(table_), 1) << "error " << TblLastError();
    // Cleared so that Reopen does not close the table a second time.
    table_ = nullptr;
  }
  TableCheckReport report;
  EXPECT_TRUE(CheckTable(path_.c_str(), &report)) << TableCheckProblemText(report);
  // The file holds the model's records plus those the other process left behind. churnLive_ is
  // filled from that process's answer, so with a child the count can be right only once it has
  // finished.
  EXPECT_EQ(report.records, static_cast<int32_t>(model_.size()) + churnLive_);
  if (!config_.shared) {
    ASSERT_TRUE(Reopen());
  }
}

void TableModelRunner::Step() {
  // The percentage is tested first, so a configuration without faults makes no draw here.
  if (config_.faultPercent > 0 && static_cast<int32_t>(rng_() % 100) < config_.faultPercent) {
    DoFaulted();
    return;
  }
  // Below the target population a step inserts in 40 of 100 cases and deletes in 10; from there on
  // it is 22 against 28, so the size hovers around the target. The shares of the other steps are
  // the same in both states: 3 refused inserts, 20 updates, 3 refused updates, 16 seeks and 8
  // physical steps.
  const bool growing = static_cast<int32_t>(model_.size()) < config_.population;
  const uint32_t r = rng_() % 100;
  if (model_.empty() || r < (growing ? 40u : 22u)) {
    DoInsert();
  } else if (r < (growing ? 43u : 25u)) {
    DoInsertDuplicate();
  } else if (r < (growing ? 63u : 45u)) {
    DoUpdate();
  } else if (r < (growing ? 66u : 48u)) {
    DoUpdateColliding();
  } else if (r < (growing ? 76u : 76u)) {
    DoDelete();
  } else if (r < 92u) {
    DoSeek();
  } else {
    DoPhysical();
  }
}

void TableModelRunner::Run() {
  SCOPED_TRACE("configuration " + std::string(config_.name) + ", seed " + std::to_string(seed_) +
               " (QM_MODEL_SEED=" + std::to_string(seed_) + " repeats it)");
  if (!Create()) return;
  // Counting wrappers in the file operations (after the engine's start,
  // which fills the slots): faulted steps arm one failing data file write.
  if (config_.faultPercent > 0) faults_.reset(new FaultOpsGuard);
  const int32_t operations = ModelOperations(config_.operations);
  if (config_.churningChild) {
    const std::string folder = path_.substr(0, path_.find_last_of("/\\"));
    child_.reset(new ChildSession("engine_child", path_, folder));
    ASSERT_TRUE(child_->Running());
    ASSERT_TRUE(child_->Send("churn " + std::to_string(operations / 2) + " " + std::to_string(seed_)));
  }
  for (step_ = 1; step_ <= operations; ++step_) {
    Step();
    ReleasePhysical();
    if (!::testing::Test::HasFailure() && step_ % config_.compareEvery == 0) CompareAll();
    if (!::testing::Test::HasFailure() && !config_.churningChild && step_ % config_.checkEvery == 0) {
      RunChecker();
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failure at step " << step_ << " of " << operations << "; "
                    << model_.size() << " records; recent steps:\n"
                    << Recent();
      if (child_ != nullptr) child_->Quit();
      return;
    }
  }
  if (child_ != nullptr) {
    const std::string answer = child_->Answer();
    std::istringstream in(answer);
    std::string ok;
    in >> ok >> churnLive_;
    EXPECT_EQ(ok, "ok") << "the other process: " << answer;
    EXPECT_EQ(child_->Quit(), 0);
  }
  CompareAll();
  if (config_.churningChild) {
    EXPECT_EQ(churnSeen_, churnLive_) << "the other process's records";
  }
  RunChecker();
  if (table_ != nullptr) {
    EXPECT_EQ(TblClose(table_), 1);
  }
  table_ = nullptr;
}
