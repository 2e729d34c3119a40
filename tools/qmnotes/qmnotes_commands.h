// The commands of qmnotes, one function each, over the parsed command line.
// Those that use the store get the library's exports; check and repair work
// on the store's files before the library is loaded.
#ifndef QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMANDS_H
#define QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMANDS_H

#include "qmnotes_common.h"

int CommandSet(const NotesApi& api, const Options& options);
int CommandGet(const NotesApi& api, const Options& options);
int CommandDel(const NotesApi& api, const Options& options);
int CommandList(const NotesApi& api, const Options& options);
int CommandBackup(const NotesApi& api, const Options& options);
int CommandExport(const NotesApi& api, const Options& options);
int CommandImport(const NotesApi& api, const Options& options);
int CommandMove(const NotesApi& api, const Options& options);
int CommandOrphans(const NotesApi& api, const Options& options);
int CommandPrune(const NotesApi& api, const Options& options);
int CommandWatch(const NotesApi& api, const Options& options);
int CommandCheck(const Options& options);
int CommandRepair(const Options& options);

// Moves the note of `from`, or of a folder and every note below it, to `to`
// (shared by mv and watch --follow). Refuses, changing nothing, when a new
// path has a note already (unless force) or would be too long. Prints one
// line per note moved. kExitDone (also when nothing was there to move; then
// *moved is 0), kExitRefused, or a failure told.
int MoveNotes(const NotesApi& api, const std::string& from, const std::string& to, bool force,
              int* moved);

#endif  // QMSTORE_TOOLS_QMNOTES_QMNOTES_COMMANDS_H
