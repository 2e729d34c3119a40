// The randomised run: phases of growth and shrinking, the operations applied to
// the file and to the model, and the bookkeeping of cursors that stand on
// entries being removed.
#include "model_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kRecentOperations = 12;
constexpr int32_t kTrackedCursors = 4;
constexpr uint32_t kVictimPercent = 15;    // changes aimed at a tracked cursor's entry
constexpr uint32_t kStalePercent = 50;     // failed deletes aimed at an entry a cursor still holds
constexpr int32_t kFreshTries = 6;         // tries to make an entry the model lacks

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t Length(const std::string& s) { return static_cast<int32_t>(s.size()); }

// A key must fit both the page in the file and the page in the cache, so the smaller one decides:
// with 512 and 4096 bytes the limit is 512 less kKeyLengthReserve.
int32_t MaxKeyFor(const ModelConfig& c) {
  const int32_t page = c.filePageSize < c.cachePageSize ? c.filePageSize : c.cachePageSize;
  return page - kKeyLengthReserve;
}

std::string FileName(int32_t file) { return file == 0 ? "file A" : "file B"; }

}  // namespace

// Members are initialised in the order the class declares them, so maxKey_ and rng_ must stay
// declared ahead of keys_, whose constructor draws from the generator at once.
ModelRunner::ModelRunner(const ModelConfig& config, uint32_t seed, std::string path,
                         std::string alias)
    : config_(config),
      seed_(seed),
      paths_{std::move(path), std::move(alias)},
      rng_(seed),
      maxKey_(MaxKeyFor(config)),
      keys_(config.order, maxKey_, config.mixedCase, &rng_) {}

// Called before the operation it describes, so the operation that failed is in the list printed
// with the failure. The oldest line drops out once there are more than kRecentOperations.
void ModelRunner::Log(const std::string& text) {
  recent_.push_back("step " + std::to_string(step_) + ": " + text);
  if (recent_.size() > kRecentOperations) recent_.pop_front();
}

std::string ModelRunner::Recent() const {
  std::string text;
  for (const std::string& line : recent_) text += "  " + line + "\n";
  return text;
}

// Opens the change cursors, the walker and the tracked cursors, creating the file first if asked.
// With two files each path gets its own change cursor; otherwise main_[1] is the same cursor as
// main_[0]. CloseAll must have run before a second call, since a main_[0] that is already set is
// kept.
bool ModelRunner::OpenAll(bool create) {
  const int32_t shared = config_.twoFiles ? 1 : 0;
  if (create) {
    IndexCursor* c = IdxCreate(paths_[0].c_str(), nullptr, config_.filePageSize);
    EXPECT_NE(c, nullptr) << "IdxCreate code " << IdxErrorCode();
    if (c == nullptr) return false;
    // Two-file runs need shared opens, so the creating cursor is closed and the file is opened
    // again below. An exclusive run keeps using the creating cursor.
    if (config_.twoFiles) {
      EXPECT_EQ(IdxClose(c), 1);
    } else {
      main_[0] = c;
    }
  }
  if (main_[0] == nullptr) main_[0] = IdxOpen(paths_[0].c_str(), nullptr, shared, 0);
  main_[1] = config_.twoFiles ? IdxOpen(paths_[1].c_str(), nullptr, shared, 0) : main_[0];
  walker_ = IdxOpen(paths_[0].c_str(), nullptr, shared, 0);
  EXPECT_TRUE(main_[0] != nullptr && main_[1] != nullptr && walker_ != nullptr)
      << "IdxOpen code " << IdxErrorCode();
  if (main_[0] == nullptr || main_[1] == nullptr || walker_ == nullptr) return false;
  if (config_.twoFiles) {
    // The two paths must lead to separate open files. If both cursors shared one, changes would
    // never arrive from outside and the entry-moved cases would not occur.
    EXPECT_NE(main_[0]->file, main_[1]->file);
  }
  tracked_.clear();
  for (int32_t i = 0; i < kTrackedCursors; ++i) {
    TrackedCursor t;
    // Alternates 0, 1, 0, 1, so both files have cursors that can be left standing on an entry
    // removed through the other.
    t.file = config_.twoFiles ? i % 2 : 0;
    t.cursor = IdxOpen(paths_[t.file].c_str(), nullptr, shared, 0);
    EXPECT_NE(t.cursor, nullptr);
    if (t.cursor == nullptr) return false;
    tracked_.push_back(t);
  }
  return true;
}

void ModelRunner::CloseAll() {
  for (TrackedCursor& t : tracked_) EXPECT_EQ(IdxClose(t.cursor), 1);
  tracked_.clear();
  if (walker_ != nullptr) {
    EXPECT_EQ(IdxClose(walker_), 1);
  }
  // Without two files both slots hold one cursor, which must be closed only once.
  if (main_[1] != nullptr && main_[1] != main_[0]) {
    EXPECT_EQ(IdxClose(main_[1]), 1);
  }
  if (main_[0] != nullptr) {
    EXPECT_EQ(IdxClose(main_[0]), 1);
  }
  // OpenAll opens main_[0] only when it is null, so the reset is what makes a reopen work.
  walker_ = main_[0] = main_[1] = nullptr;
}

// Draws from rng_ only with two files, so the same seed gives different sequences in the two kinds
// of run.
IndexCursor* ModelRunner::ChangeCursor() { return main_[config_.twoFiles ? rng_() % 2 : 0]; }

int32_t ModelRunner::ChangeFileOf(IndexCursor* c) const {
  return config_.twoFiles && c == main_[1] ? 1 : 0;
}

// Runs the steps with a full check every checkEvery of them, then one last full check, a close and
// a check of the closed file. The first failing step prints the recent operations and ends the
// run, because the model and the file may disagree from then on.
void ModelRunner::Run() {
  SCOPED_TRACE("configuration " + std::string(config_.name) + ", seed " + std::to_string(seed_) +
               " (QM_MODEL_SEED=" + std::to_string(seed_) + " repeats it)");
  if (!OpenAll(true)) return;
  const int32_t operations = ModelOperations(config_.operations);
  for (step_ = 1; step_ <= operations; ++step_) {
    Step();
    if (step_ % config_.checkEvery == 0) {
      NoteShape();
      FullCheck();
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failure at step " << step_ << " of " << operations
                    << "; model size " << model_.Size() << "; recent operations:\n"
                    << Recent();
      CloseAll();
      return;
    }
  }
  FullCheck();
  CloseAll();
  RunChecker(true);
  if (::testing::Test::HasFailure()) {
    ADD_FAILURE() << "failure at the end; recent operations:\n" << Recent();
  }
  PrintTally();
}

// Switches between growing and shrinking by model size, then picks one operation. With growTo at
// 4000, two shrinks stop at 1000 entries and the third goes down to 0. Of 100 picks 60 follow the
// phase, 8 go against it, 12 replace, 10 move a cursor and 10 try special cases: present entries,
// equal keys, absent entries and long keys.
void ModelRunner::Step() {
  const size_t size = model_.Size();
  if (growing_ && size >= static_cast<size_t>(config_.growTo)) {
    growing_ = false;
  } else if (!growing_) {
    // Every third shrink empties the file; the others stop at a quarter.
    const size_t floor = shrinkRound_ % 3 == 2 ? 0 : static_cast<size_t>(config_.growTo / 4);
    if (size <= floor) {
      growing_ = true;
      ++shrinkRound_;
      if (size == 0) ++tally_.emptied;
    }
  }
  const uint32_t pick = rng_() % 100;
  const uint32_t mainShare = 60;  // inserts while growing, deletes while shrinking
  if (pick < mainShare) {
    growing_ ? InsertNew() : DeletePresent();
  } else if (pick < 68) {
    growing_ ? DeletePresent() : InsertNew();
  } else if (pick < 80) {
    Replace();
  } else if (pick < 83) {
    InsertPresent();
  } else if (pick < 86) {
    InsertEqualKey();
  } else if (pick < 89) {
    DeleteAbsent();
  } else if (pick < 90) {
    InsertTooLong();
  } else {
    MoveCursor();
  }
}

// Works out the expected answer from the model before the call. An identical entry is expected to
// be refused as present even when duplicates are off, so that test comes ahead of the one for an
// equal key.
void ModelRunner::InsertNew() {
  const ModelEntry e = keys_.Next();
  IndexCursor* c = ChangeCursor();
  uint32_t code = kErrNone;
  if (model_.Contains(e)) {
    code = kErrEntryPresent;
  } else if (config_.allowDuplicates == 0 && model_.HasKey(e.key)) {
    code = kErrDuplicateKey;
  }
  Log("insert " + Describe(e) + " through " + FileName(ChangeFileOf(c)));
  const int32_t r = IdxInsert(c, Bytes(e.key), Length(e.key), e.data, config_.allowDuplicates);
  if (code == kErrNone) {
    EXPECT_EQ(r, 1) << "code " << IdxErrorCode() << " class " << IdxErrorClass();
    // The model follows only a change the file accepted, so one wrong refusal isn't followed by
    // false mismatches.
    if (r == 1) model_.Insert(e);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(IdxErrorCode(), code);
    ++tally_.refusals;
  }
  ExpectEntryState(c, e, "after insert");
}

// An identical key and data pair must be refused whether or not duplicates are allowed.
void ModelRunner::InsertPresent() {
  if (model_.Empty()) return InsertNew();
  const ModelEntry e = model_.Random(rng_);
  IndexCursor* c = ChangeCursor();
  Log("insert present " + Describe(e) + " through " + FileName(ChangeFileOf(c)));
  EXPECT_EQ(IdxInsert(c, Bytes(e.key), Length(e.key), e.data, config_.allowDuplicates), -1);
  EXPECT_EQ(IdxErrorCode(), kErrEntryPresent);
  ExpectEntryState(c, e, "after refused insert");
}

// Reuses a stored key with new data. The key is known to be present, so with duplicates off each
// attempt must be refused, and no HasKey test is needed.
void ModelRunner::InsertEqualKey() {
  if (model_.Empty()) return InsertNew();
  ModelEntry e = model_.Random(rng_);
  e.data = keys_.RandomData();
  if (config_.mixedCase) {
    // The same key with capitals swapped is an equal key.
    for (char& ch : e.key) {
      if (ch >= 'a' && ch <= 'z' && rng_() % 2 == 0) ch = static_cast<char>(ch - ('a' - 'A'));
    }
  }
  IndexCursor* c = ChangeCursor();
  uint32_t code = kErrNone;
  // The new data can happen to match a stored entry of this key, which changes the expected code.
  if (model_.Contains(e)) {
    code = kErrEntryPresent;
  } else if (config_.allowDuplicates == 0) {
    code = kErrDuplicateKey;
  }
  Log("insert equal key " + Describe(e) + " through " + FileName(ChangeFileOf(c)));
  const int32_t r = IdxInsert(c, Bytes(e.key), Length(e.key), e.data, config_.allowDuplicates);
  if (code == kErrNone) {
    EXPECT_EQ(r, 1) << "code " << IdxErrorCode();
    if (r == 1) model_.Insert(e);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(IdxErrorCode(), code);
  }
  ExpectEntryState(c, e, "after insert of an equal key");
}

void ModelRunner::InsertTooLong() {
  // Past the file's limit and, sometimes, past the cache's as well.
  const int32_t cacheLimit = config_.cachePageSize - kKeyLengthReserve;
  // Runs from one byte over the file's limit to 8 over the cache's. With limits of 500 and 1000
  // the modulus is 508 and the lengths are 501 to 1008; with both at 500 they are 501 to 508.
  const int32_t length = maxKey_ + 1 + static_cast<int32_t>(rng_() % (cacheLimit - maxKey_ + 8));
  const std::string key = keys_.RandomKey(1, 1) + std::string(static_cast<size_t>(length - 1), 'z');
  IndexCursor* c = ChangeCursor();
  Log("insert a key of " + std::to_string(length) + " bytes");
  EXPECT_EQ(IdxInsert(c, Bytes(key), length, 1, config_.allowDuplicates), -1);
  // Beyond the cache's limit only the refusal is required, not a particular code.
  if (length <= cacheLimit) {
    EXPECT_EQ(IdxErrorCode(), kErrKeyTooLong);
  }
  ExpectEntryState(c, ModelEntry{key, 1}, "after a refused long key");
}

// Keeps the tracked records in step with a removal about to be made through the given file. With
// a, b and c stored and b deleted through file A, a file A cursor on b is recorded at c, while a
// file B cursor stays on b until its next call. Pass a copy of the entry: a reference to a tracked
// record would change during the loop.
void ModelRunner::EntryLeaving(const ModelEntry& e, int32_t file) {
  // Cursors of the changing file standing on e move on at once, to the first
  // entry after it; cursors of the other file find out when they revalidate.
  const ModelEntry* next = model_.After(e);
  for (TrackedCursor& t : tracked_) {
    if (t.file != file || t.state != kOnEntry || !SameEntry(t.entry, e)) continue;
    if (next != nullptr) {
      t.entry = *next;
    } else {
      t.state = kAfterLast;
    }
    ++tally_.cursorsMoved;
  }
}

// Sampled only at the periodic checks, so a higher peak between two of them doesn't show in the
// tally.
void ModelRunner::NoteShape() {
  if (model_.Size() > tally_.largest) tally_.largest = model_.Size();
  const int32_t height = HdrGet16(main_[0]->file, kHdrHeight);
  if (height > tally_.tallest) tally_.tallest = height;
}

void ModelRunner::PrintTally() const {
  // The loop in Run leaves step_ one past the last operation, hence the subtraction.
  std::printf("[model] %s: %lld operations, up to %zu entries, height up to %d, emptied %d "
              "times, %d cursors moved off removed entries, %d entry-moved warnings, %d refused "
              "changes, %d full checks\n",
              config_.name, static_cast<long long>(step_ - 1), tally_.largest, tally_.tallest,
              tally_.emptied, tally_.cursorsMoved, tally_.warnings, tally_.refusals, fullChecks_);
}

// Gives a present entry that a tracked cursor stands on, or null, so that changes often pull an
// entry from under a cursor. The pointer leads into tracked_, and EntryLeaving rewrites that
// record, so callers copy the entry.
const ModelEntry* ModelRunner::TrackedVictim() {
  if (tracked_.empty() || rng_() % 100 >= kVictimPercent) return nullptr;
  const TrackedCursor& t = tracked_[rng_() % tracked_.size()];
  if (t.state != kOnEntry || !model_.Contains(t.entry)) return nullptr;
  return &t.entry;
}

// The reverse of TrackedVictim: a cursor whose recorded entry has already left the model through
// the other file.
const TrackedCursor* ModelRunner::StaleCursor() {
  if (tracked_.empty() || rng_() % 100 >= kStalePercent) return nullptr;
  const TrackedCursor& t = tracked_[rng_() % tracked_.size()];
  if (t.state != kOnEntry || model_.Contains(t.entry)) return nullptr;
  return &t;
}

void ModelRunner::DeletePresent() {
  if (model_.Empty()) return DeleteAbsent();
  // While shrinking, deletions go in turn in random order, from the front and
  // from the back.
  const int32_t order = growing_ ? 0 : shrinkRound_ % 3;
  // The phase that empties the file takes entries from the back, the one before it from the front,
  // so pages run empty at either end as well as in the middle.
  ModelEntry e = order == 0 ? model_.Random(rng_) : (order == 1 ? model_.First() : model_.Last());
  // A tracked entry takes precedence over the phase's choice.
  if (const ModelEntry* victim = TrackedVictim()) e = *victim;
  IndexCursor* c = ChangeCursor();
  Log("delete " + Describe(e) + " through " + FileName(ChangeFileOf(c)));
  EntryLeaving(e, ChangeFileOf(c));
  const int32_t r = IdxDelete(c, Bytes(e.key), Length(e.key), e.data);
  EXPECT_EQ(r, 1) << "code " << IdxErrorCode() << " class " << IdxErrorClass();
  if (r == 1) model_.Erase(e);
  ExpectEntryState(c, e, "after delete");
}

// Looks for an entry the model lacks and gives up quietly if several draws all turn up present
// ones, as can happen with few keys.
void ModelRunner::DeleteAbsent() {
  ModelEntry e = keys_.Next();
  for (int32_t i = 0; i < kFreshTries && model_.Contains(e); ++i) e = keys_.Next();
  if (model_.Contains(e)) return;
  IndexCursor* c = ChangeCursor();
  // Often the entry a cursor still holds after it went through the other
  // file, deleted again through the cursor's own file.
  if (const TrackedCursor* stale = StaleCursor()) {
    e = stale->entry;
    // The cursor's own file must make the attempt, since that is the file whose cursor still holds
    // the entry.
    c = main_[stale->file];
  }
  Log("delete absent " + Describe(e) + " through " + FileName(ChangeFileOf(c)));
  // A cursor still holding e (gone through the other file) is brought up to
  // date by the attempt and lands on the entry after it.
  EntryLeaving(e, ChangeFileOf(c));
  EXPECT_EQ(IdxDelete(c, Bytes(e.key), Length(e.key), e.data), -1);
  // An empty file is expected to answer with its own code instead of the general one for a missing
  // entry.
  EXPECT_EQ(IdxErrorCode(), model_.Empty() ? kErrEmptyFile : kErrNotFound);
  ExpectEntryState(c, e, "after refused delete");
}

// Picks an old and a new entry to cover each outcome, predicts the code from the model, then
// compares. The old entry is a tracked or stored one in most cases, and otherwise a fresh one that
// is usually absent.
void ModelRunner::Replace() {
  ModelEntry from;
  if (const ModelEntry* victim = TrackedVictim()) {
    from = *victim;
  } else if (!model_.Empty() && rng_() % 100 < 85) {
    from = model_.Random(rng_);
  } else {
    from = keys_.Next();
  }
  ModelEntry to;
  const uint32_t kind = rng_() % 100;
  // An empty model always takes this branch, since the ones below pick from stored entries.
  if (kind < 40 || model_.Empty()) {
    to = keys_.Next();
  } else if (kind < 55) {
    to = ModelEntry{from.key, keys_.RandomData()};
  } else if (kind < 65) {
    // Replacing an entry by itself must succeed without changing the file's contents.
    to = model_.Contains(from) ? from : keys_.Next();
  } else if (kind < 75) {
    to = model_.Random(rng_);
  } else if (kind < 95) {
    to = ModelEntry{model_.Random(rng_).key, keys_.RandomData()};
  } else {
    // One byte over the limit: a random first byte followed by maxKey_ more.
    to = ModelEntry{keys_.RandomKey(1, 1) + std::string(static_cast<size_t>(maxKey_), 'q'), 1};
  }
  IndexCursor* c = ChangeCursor();
  const int32_t file = ChangeFileOf(c);
  // Compared in the model's key order and not byte by byte, so a change of capitals alone counts
  // as keeping the key.
  const bool sameKey = CompareModelKeys(from.key, to.key) == 0;
  const bool present = model_.Contains(from);

  // Expected outcome, in the order the operation tests.
  uint32_t code = kErrNone;
  if (Length(to.key) > maxKey_) {
    code = kErrKeyTooLong;
  } else if (SameEntry(from, to)) {
    code = present ? kErrNone : kErrNotFound;
  } else if (model_.Empty() || model_.Contains(to)) {
    // With an empty model this code is expected whichever entries are named, unless one of the two
    // tests above applied first.
    code = kErrEntryPresent;
  } else if (!sameKey && config_.allowDuplicates == 0 && model_.HasKey(to.key)) {
    // Applies only when the key changes. With duplicates off and (a,1) and (b,1) stored, (a,1) may
    // become (a,2) but not (b,2).
    code = kErrDuplicateKey;
  } else if (!present) {
    code = kErrNotFound;
  }
  Log("replace " + Describe(from) + " by " + Describe(to) + " through " + FileName(file));
  // Done while the model still lacks the new entry. With b and d stored and b replaced by c, a
  // cursor of this file on b is expected at d, not at c. Replacing an entry by itself moves such
  // cursors on too.
  if (code == kErrNone) EntryLeaving(from, file);
  const int32_t r = IdxReplace(c, Bytes(from.key), Length(from.key), from.data, Bytes(to.key),
                               Length(to.key), to.data, config_.allowDuplicates);
  if (code == kErrNone) {
    EXPECT_EQ(r, 1) << "code " << IdxErrorCode() << " class " << IdxErrorClass();
    if (r == 1 && !SameEntry(from, to)) {
      model_.Erase(from);
      model_.Insert(to);
    }
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(IdxErrorCode(), code);
    ++tally_.refusals;
  }
  if (code != kErrKeyTooLong) ExpectEntryState(c, to, "after replace (new entry)");
  // Checked after success and refusal alike: the old entry must be gone after a real change and
  // still in place after a refused one.
  ExpectEntryState(c, from, "after replace (old entry)");
}
