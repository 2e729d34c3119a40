// A representative notes workload through the exports (store new notes,
// replace one with a longer and one with a shorter text, read one, delete
// one, store and delete again, list all), kept against a model of what the
// store must hold. Each export call is watched: when the armed file fault
// comes during a call, the workload stops there and tells which export it
// was, what it returned and which note it was changing.
#ifndef QMSTORE_TESTS_NOTES_RELIABILITY_NOTES_WORKLOAD_H
#define QMSTORE_TESTS_NOTES_RELIABILITY_NOTES_WORKLOAD_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/engine.h"

// Path -> note, as the store must hold them.
using NoteModel = std::map<std::string, std::string>;

// The store's one index, for a repair whose old index file is unreadable.
extern const TblIndexDefinition kNotesIndexDefinitions[];

// How the export in which a fault came answered.
enum class FaultAnswer {
  none,          // no fault came: the whole workload ran
  failure,       // the export returned its failure result (-1)
  success,       // the export returned what it would have without the fault
  wrongResult,   // anything else (a "not found" or "no more" that is not so)
};

struct WorkloadRun {
  FaultAnswer answer = FaultAnswer::none;
  std::string exportName;      // the export in which the fault came
  int32_t result = 0;          // what it returned
  std::string changing;        // the note it was changing ("" for none)
  std::string unexpected;      // a result without any fault that differs from the model
};

// Runs the workload from OpenDB to CloseDB over a store holding `model`
// (which is brought up to date with every change the exports report done).
// `fired` tells whether the armed fault has come.
WorkloadRun RunWorkload(const std::string& noteFolder, NoteModel* model,
                        const std::function<bool()>& fired);

// Every note through the listing protocol; false when the listing failed.
bool ListAll(NoteModel* out);

#endif  // QMSTORE_TESTS_NOTES_RELIABILITY_NOTES_WORKLOAD_H
