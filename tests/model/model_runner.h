// One randomised run: a long sequence of inserts, deletes and replaces on a
// keyed file and the same on the model, with the touched entry checked after
// every operation and full walks plus the checker every few hundred.
#ifndef QMSTORE_TESTS_MODEL_MODEL_RUNNER_H
#define QMSTORE_TESTS_MODEL_MODEL_RUNNER_H

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "keyfile/idx_file.h"
#include "keyfile/keyfile.h"
#include "model_keys.h"
#include "model_store.h"
#include "test_support/model_settings.h"

struct ModelConfig {
  const char* name;
  int32_t cachePageSize;
  int32_t cacheFrames;
  int32_t filePageSize;
  int32_t allowDuplicates;
  KeyOrder order;
  bool mixedCase;
  // Two open files on one physical file (opened shared under two spellings
  // of its path): each acts as another process would, so cursors of one see
  // the other's deletions only when they revalidate (code 31).
  bool twoFiles;
  int32_t growTo;      // the model grows to about this many entries, then shrinks
  int32_t checkEvery;  // operations between full walks and checker runs
  int32_t operations;
};

// A cursor the run keeps beside the ones it changes through, and where the
// model says it stands.
struct TrackedCursor {
  IndexCursor* cursor = nullptr;
  int32_t file = 0;     // which of the two open files
  int32_t state = -2;   // 1 on `entry`, -2 before the first, -3 after the last
  ModelEntry entry;     // the entry it stood on when last confirmed
};

class ModelRunner {
 public:
  ModelRunner(const ModelConfig& config, uint32_t seed, std::string path, std::string alias);
  // Runs the whole sequence; stops at the first failed expectation.
  void Run();

 private:
  // Files and cursors.
  bool OpenAll(bool create);
  void CloseAll();
  IndexCursor* ChangeCursor();  // one of the two files' cursors, at random

  // Operations, each applied to the file and the model and checked.
  void Step();
  void InsertNew();
  void InsertPresent();
  void InsertEqualKey();
  void InsertTooLong();
  void DeletePresent();
  void DeleteAbsent();
  void Replace();
  void MoveCursor();

  // Checks.
  // After a change through `changer`: finds e through one of the files and
  // compares with the model; checks the key counts of the files involved.
  void ExpectEntryState(IndexCursor* changer, const ModelEntry& e, const char* what);
  void ExpectKeyCount(IndexCursor* c, const char* what);
  // A cursor operation gave `result` and `data`; the model expects `expected`
  // (null: no entry, then `emptyResult`). Checks data and the key read back.
  void ExpectCursorAt(IndexCursor* c, int32_t result, int32_t data, int32_t onEntryResult,
                      const ModelEntry* expected, int32_t emptyResult, const std::string& what);
  // Applies the outcome to a tracked cursor's model position.
  void Track(TrackedCursor* t, const ModelEntry* expected, int32_t emptyResult);
  void CheckTrackedCursor(TrackedCursor* t);
  void CheckTrackedCursors();
  void FullCheck();
  void WalkForward();
  void WalkBackward();
  void RunChecker(bool closed);

  // The entry a tracked cursor stands on, when it is still there, so that
  // changes hit cursors often; null otherwise.
  const ModelEntry* TrackedVictim();
  // A tracked cursor whose entry went (through the other file) and which has
  // not noticed yet; null otherwise.
  const TrackedCursor* StaleCursor();
  // Cursor bookkeeping of a change made through file `file`.
  void EntryLeaving(const ModelEntry& e, int32_t file);
  int32_t ChangeFileOf(IndexCursor* c) const;

  bool KeysMatch(const std::string& stored, const std::string& expected) const;
  std::string ReadKey(IndexCursor* c);
  void Log(const std::string& text);
  std::string Recent() const;

  ModelConfig config_;
  uint32_t seed_;
  std::string paths_[2];
  std::mt19937 rng_;
  int32_t maxKey_;  // longest key the file takes
  KeyGen keys_;
  ModelStore model_;
  bool growing_ = true;
  int32_t shrinkRound_ = 0;
  int64_t step_ = 0;
  int32_t fullChecks_ = 0;

  // What a run went through, printed at its end so that a run that never
  // reached the interesting states shows it.
  struct Tally {
    size_t largest = 0;        // most entries at once
    int32_t tallest = 0;       // greatest tree height
    int32_t emptied = 0;       // times the file became empty
    int32_t cursorsMoved = 0;  // tracked cursors moved off an entry being removed
    int32_t warnings = 0;      // code 31 seen where the model expected it
    int32_t refusals = 0;      // changes refused with the expected code
  } tally_;
  void NoteShape();
  void PrintTally() const;

  IndexCursor* main_[2] = {nullptr, nullptr};
  IndexCursor* walker_ = nullptr;
  std::vector<TrackedCursor> tracked_;
  std::deque<std::string> recent_;
};

#endif  // QMSTORE_TESTS_MODEL_MODEL_RUNNER_H
