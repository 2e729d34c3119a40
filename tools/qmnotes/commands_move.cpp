// Notes that follow their files: mv moves the note of a file, or the notes
// of a folder and of everything below it, to the new path; orphans lists the
// notes whose path no longer exists, and prune deletes them.
#include <cstdio>
#include <string>
#include <vector>

#include "qmnotes_commands.h"
#include "text_forms.h"

int MoveNotes(const NotesApi& api, const std::string& from, const std::string& to, bool force,
              int* moved) {
  *moved = 0;
  const bool exact = StoreComparesExactly();
  std::vector<Note> notes;
  int status = ListAll(api, &notes);
  if (status != kExitDone) return status;
  struct Move {
    Note note;
    std::string target;
  };
  std::vector<Move> moves;
  for (const Note& note : notes) {
    if (!AtOrBelow(note.path, from, exact)) continue;
    moves.push_back({note, to + note.path.substr(from.size())});
  }
  // Checked before anything changes: no new path too long, none taken
  // (other than by a note that moves away itself).
  for (const Move& move : moves) {
    if (!FitsPathLimit(move.target)) return kExitUsage;
    if (force || SamePath(move.target, move.note.path, exact)) continue;
    bool movesAway = false;
    for (const Move& other : moves)
      movesAway = movesAway || SamePath(other.note.path, move.target, exact);
    if (movesAway) continue;
    Note there;
    const int found = FindNote(api, move.target, &there, true);
    if (found == kExitDone) {
      std::fprintf(stderr, "qmnotes: %s has a note already; nothing moved (--force replaces it)\n",
                   move.target.c_str());
      return kExitRefused;
    }
    if (found != kExitNoNote) return found;
  }
  // One note at a time: the new note first, then the old one goes, so that
  // a failure midway loses no note (at worst one is there twice).
  for (const Move& move : moves) {
    if (SamePath(move.target, move.note.path, exact)) {
      // Only the letter case changes, in a store that ignores it.
      status = DeleteNote(api, move.note.path);
      if (status != kExitDone) return status;
      const int32_t result = api.EditNote(move.target.c_str(), move.note.text.c_str());
      if (result != 1) return StoreFailed(api, "storing the moved note", result);
    } else {
      const int32_t result = api.EditNote(move.target.c_str(), move.note.text.c_str());
      if (result != 1) return StoreFailed(api, "storing the moved note", result);
      status = DeleteNote(api, move.note.path);
      if (status != kExitDone) return status;
    }
    std::printf("moved %s -> %s\n", PlainText(move.note.path).c_str(),
                PlainText(move.target).c_str());
    ++*moved;
  }
  return kExitDone;
}

int CommandMove(const NotesApi& api, const Options& options) {
  std::string from;
  std::string to;
  // The old path usually exists no longer; the new one is made canonical.
  if (!NotePath(options.operands[0], true, &from) ||
      !NotePath(options.operands[1], options.noDeref, &to)) {
    return kExitUsage;
  }
  int moved = 0;
  const int status = MoveNotes(api, from, to, options.force, &moved);
  if (status == kExitDone && moved == 0) {
    std::fprintf(stderr, "qmnotes: no note at or below %s\n", from.c_str());
    return kExitNoNote;
  }
  return status;
}

namespace {

int Orphans(const NotesApi& api, std::vector<Note>* orphans) {
  std::vector<Note> notes;
  const int status = ListAll(api, &notes);
  if (status != kExitDone) return status;
  orphans->clear();
  for (const Note& note : notes) {
    if (!PathExists(note.path)) orphans->push_back(note);
  }
  return kExitDone;
}

}  // namespace

int CommandOrphans(const NotesApi& api, const Options&) {
  std::vector<Note> orphans;
  const int status = Orphans(api, &orphans);
  if (status != kExitDone) return status;
  for (const Note& note : orphans) {
    std::printf("%s\t%s\n", PlainText(note.path).c_str(), PlainText(note.text).c_str());
  }
  return kExitDone;
}

int CommandPrune(const NotesApi& api, const Options& options) {
  std::vector<Note> orphans;
  int status = Orphans(api, &orphans);
  if (status != kExitDone) return status;
  for (const Note& note : orphans) {
    if (!options.dryRun) {
      status = DeleteNote(api, note.path);
      if (status != kExitDone) return status;
    }
    std::printf("%s %s\n", options.dryRun ? "would delete" : "deleted",
                PlainText(note.path).c_str());
  }
  return kExitDone;
}
