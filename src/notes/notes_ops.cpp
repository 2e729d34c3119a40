// The note operations: store, find, read, list and delete notes through the
// field buffers of the notes table, which carry the current path and note
// from one call to the next.
#include <cstdint>
#include <cstring>

#include "notes/notes_internal.h"

namespace {

// SetNote's result when there is no current note.
constexpr int32_t kNoCurrentNote = -3;

// A path argument the exports accept: present, not empty, and no longer than
// a full path. 1, or -1 with the cause recorded.
int32_t CheckPath(const char* path) {
  if (path == nullptr || path[0] == '\0') return NotesRejectInput(kTblErrNullArgument);
  if (strnlen(path, kNotesMaxPathLength + 1) > kNotesMaxPathLength) {
    return NotesRejectInput(kTblErrTooLong);
  }
  return 1;
}

int32_t PathField() { return notesTable.FieldIndex(kNotesPathField); }
int32_t RemarkField() { return notesTable.FieldIndex(kNotesRemarkField); }

// The text of a field buffer; its length is bounded by the buffer's size.
size_t FieldText(int32_t field, const char** text) {
  *text = static_cast<const char*>(notesTable.GetField(field));
  if (*text == nullptr) return 0;
  return strnlen(*text, static_cast<size_t>(notesTable.BufferSize(field)));
}

// GetKey and GetNote: the whole value and a terminator into the caller's
// buffer, which must be large enough (the exports' contract). A path is never
// stored longer than a full path, and hosts size their path buffers by that;
// a longer one can only come from a damaged store, and is cut to the full
// path's length rather than written past the host's buffer.
int32_t CopyField(int32_t field, char* buffer, size_t limit) {
  if (buffer == nullptr) return NotesRejectInput(kTblErrNullArgument);
  const char* text = nullptr;
  size_t length = FieldText(field, &text);
  if (text == nullptr) return -1;  // store closed: nothing copied, error 1
  if (length > limit) length = limit;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int32_t>(length) + 1;
}

// A step's result with the note it landed on checked: a step that met
// damage, or landed on a damaged note, heals the store once and is taken
// again by `again`.
template <typename Step>
int32_t Healed(int32_t result, Step again) {
  if (result == 1) {
    result = notesTable.CheckCurrent();
    if (result == 1) return 1;
  }
  if (result != -1 || !NotesHealStore()) return result;
  result = again();
  return result == 1 ? notesTable.CheckCurrent() : result;
}

// After a repair, the listing goes on from the path in the path buffer (the
// note read last): the note after it, or the first one after where it was.
int32_t NextAfterPathBuffer() {
  const int32_t found = notesTable.Seek();
  if (found == 2) return notesTable.Next();
  if (found == 3) return notesTable.CheckCurrent();
  return found;
}

// A whole export taken again when it met damage and the store was healed.
template <typename Export>
int32_t HealedExport(Export run) {
  const int32_t result = run();
  if (result != -1 || !NotesHealStore()) return result;
  return run();
}

int32_t EditNoteOnce(const char* path, const char* note) {
  notesTable.SelectIndex(kNotesIndexName);
  // A path that could not be set would leave the previous one in the buffer
  // and the note would land on that path: stop instead.
  if (notesTable.SetField(PathField(), path) != 1) return -1;
  int32_t result = notesTable.Seek();
  if (result == 2) {
    // The stored record's path keeps the letter case it was first stored with.
    notesTable.Read(0);
    if (notesTable.SetField(RemarkField(), note) != 1) return -1;
    result = notesTable.Update();
    NotesMarkModified();
    return result;
  }
  if (result == 3) {
    if (notesTable.SetField(RemarkField(), note) != 1) return -1;
    return notesTable.Insert();
  }
  return result;
}

int32_t DelNoteOnce(const char* path) {
  notesTable.SelectIndex(kNotesIndexName);
  if (notesTable.SetField(PathField(), path) != 1) return -1;
  // Only the note whose text is the one in the note buffer goes: a note that
  // was changed since it was read stays.
  int32_t result = notesTable.FindRecord();
  if (result != 2) return result;
  result = notesTable.Delete();
  NotesMarkModified();
  return result;
}

}  // namespace

extern "C" int32_t QM_API EditNote(const char* path, const char* note) {
  if (CheckPath(path) != 1) return -1;
  if (note == nullptr) return NotesRejectInput(kTblErrNullArgument);
  // Both texts with their terminators must fit one record.
  const size_t pathLength = std::strlen(path);
  if (strnlen(note, kNotesMaxRecordLength) + pathLength + 2 > kNotesMaxRecordLength) {
    return NotesRejectInput(kTblErrRecordTooLong);
  }
  return HealedExport([&] { return EditNoteOnce(path, note); });
}

extern "C" int32_t QM_API DelNote(const char* path) {
  if (CheckPath(path) != 1) return -1;
  return HealedExport([&] { return DelNoteOnce(path); });
}

extern "C" int32_t QM_API SetKey(const char* path) {
  if (CheckPath(path) != 1) return -1;
  if (notesTable.SetField(PathField(), path) != 1) return -1;
  return HealedExport([] { return notesTable.Seek(); });
}

extern "C" int32_t QM_API SetNote(void) {
  const int32_t result = notesTable.Read(0);
  if (result != -1 || !NotesHealStore()) return result;
  // The note the path buffer names, found again in the repaired store.
  const int32_t found = notesTable.Seek();
  return found == 2 ? notesTable.Read(0) : kNoCurrentNote;
}

extern "C" int32_t QM_API GetKey(char* buffer) {
  return CopyField(PathField(), buffer, kNotesMaxPathLength);
}

extern "C" int32_t QM_API GetNote(char* buffer) {
  return CopyField(RemarkField(), buffer, SIZE_MAX);
}

extern "C" int32_t QM_API GetNoteLength(void) {
  // A length is never negative: with the store closed it is 0 (error 1).
  const char* text = nullptr;
  return static_cast<int32_t>(FieldText(RemarkField(), &text));
}

extern "C" int32_t QM_API FindFirstKey(void) {
  return Healed(notesTable.First(), [] { return notesTable.First(); });
}

extern "C" int32_t QM_API FindNextKey(void) {
  return Healed(notesTable.Next(), [] { return NextAfterPathBuffer(); });
}
