// Damage met in use: an export whose step finds the store damaged (an index
// entry naming no record of its key, a slot outside the format, an index
// page failing its checks) repairs the store once and takes the step again,
// so that a host never sees a listing stop short. The repair needs the store
// to itself: while another process has it open, nothing changes and the
// export fails with the damage code.
#include <cstdlib>
#include <cstring>

#include "notes/notes_internal.h"

namespace {

// True while a repair runs, so that the reopening does not heal again.
bool healing = false;

// A copy of a field buffer's text (null when there is none or no memory).
char* CopyFieldText(const char* name) {
  const int32_t field = notesTable.FieldIndex(name);
  const auto* text = static_cast<const char*>(notesTable.GetField(field));
  if (text == nullptr) return nullptr;
  const size_t length = strnlen(text, static_cast<size_t>(notesTable.BufferSize(field)));
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void RestoreFieldText(const char* name, char* text) {
  if (text != nullptr) notesTable.SetField(notesTable.FieldIndex(name), text);
  std::free(text);
}

}  // namespace

bool NotesHealStore() {
  if (healing || !notesTable.DamageMet()) return false;
  const int32_t damage = notesTable.LastError();
  char* path = CopyFieldText(kNotesPathField);
  char* note = CopyFieldText(kNotesRemarkField);
  // The path field as the data file names it, so that the store keeps its
  // letter-case rule.
  char pathSpec[kNotesPathSpecSize] = "Path";
  const char* spec = notesTable.FieldSpec(notesTable.FieldIndex(kNotesPathField));
  if (spec != nullptr && std::strlen(spec) < sizeof pathSpec) std::strcpy(pathSpec, spec);
  healing = true;
  notesTable.Close();
  const bool repaired = RepairNotesStore(pathSpec) == 1;
  const bool open = OpenNotesStore() == 1;
  healing = false;
  if (open) {
    RestoreFieldText(kNotesPathField, path);
    RestoreFieldText(kNotesRemarkField, note);
  } else {
    std::free(path);
    std::free(note);
  }
  if (repaired && open) return true;
  if (open) NotesRejectInput(damage);
  return false;
}
