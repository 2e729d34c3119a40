// What the runs compare against the model: the entry an operation touched,
// the key count, cursors moved by other cursors' changes, full walks both
// ways, and the checker over the file as it stands on disk.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "checker/checker.h"
#include "model_runner.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t Length(const std::string& s) { return static_cast<int32_t>(s.size()); }
// The odd value makes a result that a call never filled in stand out when it is printed in a
// failure message.
constexpr int32_t kNoData = INT32_MIN + 12345;  // never compared: set before a call
constexpr size_t kProblemLinesShown = 20;
constexpr int32_t kReopenEveryChecks = 8;  // full checks between close-and-reopen

// Joins the checker's messages one per line and stops after kProblemLinesShown, so that a badly
// damaged tree doesn't bury the log of recent operations.
std::string FirstProblems(const CheckReport& report) {
  std::string text;
  for (size_t i = 0; i < report.problems.size() && i < kProblemLinesShown; ++i) {
    text += report.problems[i] + "\n";
  }
  return text;
}

}  // namespace

bool ModelRunner::KeysMatch(const std::string& stored, const std::string& expected) const {
  // Equal keys may share one stored copy, so with capitals about the bytes of
  // an equal neighbour can come back.
  return config_.mixedCase ? CompareModelKeys(stored, expected) == 0 : stored == expected;
}

// Failures come back as text in angle brackets in place of a key. ExpectCursorAt compares that
// text like a key, so the mismatch message carries the reason. A zero length skips the read and
// gives an empty key.
std::string ModelRunner::ReadKey(IndexCursor* c) {
  int32_t length = -1;
  const int32_t r = IdxKeyLength(c, &length);
  if (r != 1 || length < 0) return "<IdxKeyLength gave " + std::to_string(r) + ">";
  std::string key(static_cast<size_t>(length), '\0');
  uint8_t* buffer = reinterpret_cast<uint8_t*>(&key[0]);
  if (length > 0 && IdxReadKey(c, buffer, length) != 1) return "<IdxReadKey failed>";
  return key;
}

// The one comparison behind finds, steps and walks. A null expected means the cursor must have run
// off the entries, and only the result is compared, against emptyResult. Otherwise result, data
// and key must all match. With (a,1) and (c,2) stored, a find of (b,5) expects kNotFound, data 2
// and key c.
void ModelRunner::ExpectCursorAt(IndexCursor* c, int32_t result, int32_t data,
                                 int32_t onEntryResult, const ModelEntry* expected,
                                 int32_t emptyResult, const std::string& what) {
  if (expected == nullptr) {
    EXPECT_EQ(result, emptyResult) << what << ": expected no entry";
    return;
  }
  EXPECT_EQ(result, onEntryResult) << what << ": expected " << Describe(*expected) << " (code "
                                   << IdxErrorCode() << ", class " << IdxErrorClass() << ")";
  // After an unexpected result the data and position say nothing useful, so only the first
  // mismatch is reported.
  if (result != onEntryResult) return;
  EXPECT_EQ(data, expected->data) << what << ": expected " << Describe(*expected);
  const std::string key = ReadKey(c);
  EXPECT_TRUE(KeysMatch(key, expected->key))
      << what << ": key " << Describe(ModelEntry{key, data}) << ", expected "
      << Describe(*expected);
}

void ModelRunner::ExpectKeyCount(IndexCursor* c, const char* what) {
  EXPECT_EQ(HdrGet32(c->file, kHdrKeyCount), static_cast<int32_t>(model_.Size())) << what;
}

// Judges the file by the model alone, so callers must bring the model up to date first. An entry
// the model holds must be found exactly; for any other entry the find must land on the next one in
// order, or after the last. Refused changes use the same test to show that nothing changed.
void ModelRunner::ExpectEntryState(IndexCursor* changer, const ModelEntry& e, const char* what) {
  // With two open files the result is read through either, so each change is
  // seen from the "other process" as well.
  IndexCursor* check = config_.twoFiles ? main_[rng_() % 2] : changer;
  // Goes in as the data half of the entry sought and comes back as the data of the entry landed
  // on.
  int32_t data = e.data;
  const int32_t r = IdxFindEntry(check, Bytes(e.key), Length(e.key), &data);
  const std::string label = std::string(what) + ", find " + Describe(e);
  if (model_.Contains(e)) {
    ExpectCursorAt(check, r, data, kFound, &e, kAfterLast, label);
  } else {
    ExpectCursorAt(check, r, data, kNotFound, model_.AtOrAfter(e), kAfterLast, label);
  }
  ExpectKeyCount(check, what);
}

// Copies the entry, because the pointer leads into the model, whose entries come and go. Without
// an entry the call's result becomes the state, so kAfterLast and kBeforeFirst serve both as
// results and as positions.
void ModelRunner::Track(TrackedCursor* t, const ModelEntry* expected, int32_t emptyResult) {
  if (expected != nullptr) {
    t->state = kOnEntry;
    t->entry = *expected;
  } else {
    t->state = emptyResult;
  }
}

// Moves one random tracked cursor: 30 in 100 find an entry, 10 find a key, 25 step forward, 25
// step back and 10 reread the current entry. The expected landing place is worked out from the
// model and the tracked record before the record is updated.
void ModelRunner::MoveCursor() {
  if (tracked_.empty()) return;
  TrackedCursor& t = tracked_[rng_() % tracked_.size()];
  // True when the entry was removed through the other file. A removal through the cursor's own
  // file has already moved the record on in EntryLeaving.
  const bool gone = t.state == kOnEntry && !model_.Contains(t.entry);
  const uint32_t action = rng_() % 100;
  int32_t data = kNoData;
  idxErrorCode = kErrNone;  // so that a warning of this call can be told apart
  if (action < 30) {
    // About half the searches aim at a stored entry, the rest at a fresh one. An empty model has
    // nothing to pick from, so its size is tested before the draw.
    const ModelEntry e = !model_.Empty() && rng_() % 2 == 0 ? model_.Random(rng_) : keys_.Next();
    const ModelEntry* expected = model_.AtOrAfter(e);
    const bool exact = expected != nullptr && SameEntry(*expected, e);
    Log("cursor find entry " + Describe(e));
    data = e.data;
    const int32_t r = IdxFindEntry(t.cursor, Bytes(e.key), Length(e.key), &data);
    ExpectCursorAt(t.cursor, r, data, exact ? kFound : kNotFound, expected, kAfterLast,
                   "cursor find entry");
    Track(&t, expected, kAfterLast);
  } else if (action < 40) {
    const std::string key = !model_.Empty() && rng_() % 2 == 0 ? model_.Random(rng_).key : keys_.Next().key;
    // The lowest data value makes this the first entry of the key: with (k,-5) and (k,3) stored, a
    // find of k must land on (k,-5).
    const ModelEntry* expected = model_.AtOrAfter(ModelEntry{key, INT32_MIN});
    const bool equal = expected != nullptr && CompareModelKeys(expected->key, key) == 0;
    Log("cursor find key " + Describe(ModelEntry{key, 0}));
    const int32_t r = IdxFind(t.cursor, Bytes(key), Length(key), &data);
    ExpectCursorAt(t.cursor, r, data, equal ? kFound : kNotFound, expected, kAfterLast,
                   "cursor find key");
    Track(&t, expected, kAfterLast);
  } else if (action < 65) {
    // Stays null when the cursor is already after the last entry, so a further step must answer
    // kAfterLast again.
    const ModelEntry* expected = nullptr;
    if (t.state == kBeforeFirst) {
      expected = model_.Empty() ? nullptr : &model_.First();
    } else if (t.state == kOnEntry) {
      // The successor is looked up by value, so it is also right for an entry no longer in the
      // model.
      expected = model_.After(t.entry);
    }
    Log("cursor next from " + (t.state == kOnEntry ? Describe(t.entry) : std::to_string(t.state)));
    const int32_t r = IdxNext(t.cursor, &data);
    ExpectCursorAt(t.cursor, r, data, kOk, expected, kAfterLast, "cursor next");
    // A step from a removed entry must carry the warning if it reaches another entry. With no
    // entry after it, only the result is checked.
    if (gone && expected != nullptr) {
      EXPECT_EQ(IdxErrorCode(), kWarnEntryMoved) << "next from an entry that went";
      ++tally_.warnings;
    } else if (!gone) {
      EXPECT_NE(IdxErrorCode(), kWarnEntryMoved) << "next from an entry still there";
    }
    Track(&t, expected, kAfterLast);
  } else if (action < 90) {
    // Mirror of the step forward: from after the last entry it reaches the last one, and from
    // before the first it stays there. Warnings are not compared in this direction.
    const ModelEntry* expected = nullptr;
    if (t.state == kAfterLast) {
      expected = model_.Empty() ? nullptr : &model_.Last();
    } else if (t.state == kOnEntry) {
      expected = model_.Before(t.entry);
    }
    Log("cursor prev from " + (t.state == kOnEntry ? Describe(t.entry) : std::to_string(t.state)));
    const int32_t r = IdxPrev(t.cursor, &data);
    ExpectCursorAt(t.cursor, r, data, kOk, expected, kBeforeFirst, "cursor prev");
    Track(&t, expected, kBeforeFirst);
  } else {
    Log("cursor current");
    CheckTrackedCursor(&t);
  }
}

// Compares the cursor's current entry with its record. Off an entry, IdxCurrent must return the
// recorded state itself.
void ModelRunner::CheckTrackedCursor(TrackedCursor* t) {
  int32_t data = kNoData;
  idxErrorCode = kErrNone;
  const int32_t r = IdxCurrent(t->cursor, &data);
  if (t->state != kOnEntry) {
    EXPECT_EQ(r, t->state) << "current of a cursor not on an entry";
    return;
  }
  if (model_.Contains(t->entry)) {
    ExpectCursorAt(t->cursor, r, data, kOk, &t->entry, kAfterLast, "current");
    EXPECT_NE(IdxErrorCode(), kWarnEntryMoved) << "current on an entry still there";
    return;
  }
  // Its entry went through the other file: the cursor finds the entry after it.
  const ModelEntry* expected = model_.After(t->entry);
  ExpectCursorAt(t->cursor, r, data, kOk, expected, kAfterLast, "current after its entry went");
  if (expected != nullptr) {
    EXPECT_EQ(IdxErrorCode(), kWarnEntryMoved) << "current";
  }
  // The call has moved the cursor on, so the record must follow; otherwise later checks would go
  // on treating it as standing on the removed entry.
  Track(t, expected, kAfterLast);
}

void ModelRunner::CheckTrackedCursors() {
  for (TrackedCursor& t : tracked_) {
    CheckTrackedCursor(&t);
    if (::testing::Test::HasFailure()) return;
  }
}

// Starts with a search for the empty key and the lowest data, then steps through the file beside
// the model. Generated keys have at least one byte, so the search never matches exactly.
void ModelRunner::WalkForward() {
  const uint8_t none = 0;
  int32_t data = INT32_MIN;
  int32_t r = IdxFindEntry(walker_, &none, 0, &data);  // the empty key sorts first
  if (model_.Empty()) {
    EXPECT_EQ(r, kAfterLast) << "forward walk of an empty file";
    return;
  }
  // The first entry is reached by the search, which reports kNotFound; the later ones are reached
  // by IdxNext, which reports kOk.
  int32_t expectedResult = kNotFound;
  size_t index = 0;
  for (const auto& item : model_) {
    if (index > 0) r = IdxNext(walker_, &data);
    ExpectCursorAt(walker_, r, data, expectedResult, &item.first, kAfterLast,
                   "forward walk at entry " + std::to_string(index));
    if (::testing::Test::HasFailure()) return;
    expectedResult = kOk;
    ++index;
  }
  EXPECT_EQ(IdxNext(walker_, &data), kAfterLast) << "forward walk past the last entry";
  // The second call shows that stepping off the end leaves a lasting position and doesn't wrap
  // around.
  EXPECT_EQ(IdxNext(walker_, &data), kAfterLast) << "forward walk stays after the last entry";
}

void ModelRunner::WalkBackward() {
  int32_t data = kNoData;
  int32_t r = IdxLast(walker_, &data);
  if (model_.Empty()) {
    EXPECT_EQ(r, kBeforeFirst) << "last of an empty file";
    return;
  }
  size_t index = model_.Size();
  // The iterator is moved back inside the body, since end() itself can't be read.
  for (auto it = model_.end(); it != model_.begin();) {
    --it;
    --index;
    // The first round uses the result of IdxLast. With three entries, index 2 is checked from
    // IdxLast and indexes 1 and 0 from IdxPrev.
    if (index + 1 < model_.Size()) r = IdxPrev(walker_, &data);
    ExpectCursorAt(walker_, r, data, kOk, &it->first, kBeforeFirst,
                   "backward walk at entry " + std::to_string(index));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(IdxPrev(walker_, &data), kBeforeFirst) << "backward walk past the first entry";
  EXPECT_EQ(IdxPrev(walker_, &data), kBeforeFirst) << "backward walk stays before the first";
}

void ModelRunner::RunChecker(bool closed) {
  CheckReport report;
  bool clean;
  if (closed || config_.twoFiles) {
    // Shared files are complete on disk after every change.
    clean = CheckKeyedFile(paths_[0].c_str(), &report);
  } else {
    // An exclusive file is read through the engine's own handle once flushed.
    EXPECT_EQ(IdxFlush(main_[0]), 1) << "flush code " << IdxErrorCode();
    clean = CheckKeyedHandle(main_[0]->file->tree.cacheFile->fileHandle, nullptr, &report);
  }
  EXPECT_TRUE(clean) << CheckSummary(report) << "\n" << FirstProblems(report);
  EXPECT_EQ(report.entries, static_cast<int32_t>(model_.Size()));
  if (std::getenv("QM_MODEL_SHAPE") != nullptr) {
    // The tree's shape at each full check: pages and slots per level.
    std::printf("[shape] %s, %d entries:", config_.name, report.entries);
    for (size_t i = 0; i < report.levelPages.size(); ++i) {
      std::printf(" %d/%d", report.levelPages[i], report.levelSlots[i]);
    }
    std::printf("\n");
  }
}

// The walks use walker_, which is not tracked, so they leave the tracked records valid. Each stage
// runs only if the one before it passed, which keeps the first failure at the end of the log.
void ModelRunner::FullCheck() {
  ++fullChecks_;
  WalkForward();
  if (::testing::Test::HasFailure()) return;
  WalkBackward();
  if (::testing::Test::HasFailure()) return;
  CheckTrackedCursors();
  if (::testing::Test::HasFailure()) return;
  RunChecker(false);
  // Falls on full checks 8, 16, 24 and so on. CloseAll drops the tracked cursors and OpenAll makes
  // new ones, so no tracked position outlives the reopen.
  if (fullChecks_ % kReopenEveryChecks == 0 && !::testing::Test::HasFailure()) {
    // Through a close and a new open: what reached the file is all there is.
    Log("close and reopen");
    CloseAll();
    RunChecker(true);
    OpenAll(false);
  }
}
