// The notes store: where it lives, creating and opening the notes table, the
// open/close exports and what the module does when it is loaded and unloaded.
#include <cstdio>
#include <cstring>

#include "notes/notes_internal.h"

DbTable notesTable;

bool NotesFolderPath(const char* format, const char* folder, char* buffer) {
  buffer[0] = '\0';
  const int written = std::snprintf(buffer, kHostPathBufferSize, format, folder);
  if (written < 0 || static_cast<uint32_t>(written) >= kHostPathBufferSize) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

bool NotesStorePath(const char* format, char* buffer) {
  char folder[kHostPathBufferSize];
  std::memset(folder, 0, sizeof folder);
  const uint32_t length = hostLink.storeDirectory(folder, kHostPathBufferSize);
  if (length == 0 || length >= kHostPathBufferSize) {
    buffer[0] = '\0';
    return false;
  }
  return NotesFolderPath(format, folder, buffer);
}

int32_t NotesRejectInput(int32_t code) {
  notesTable.SetError(code);
  return -1;
}

void NotesMarkModified() {
  hostLink.writeProfileString(kProfileChangeSection, kProfileChangeKey, kProfileChangeValue);
}

int32_t CreateNotesTable(const char* basePath) {
  static const char* const kFieldSpecs[] = {kNotesPathField, kNotesRemarkField, nullptr};
  static const char* const kIndexFields[] = {kNotesPathField, nullptr};
  DbTable table;
  int32_t result = table.Create(basePath, kNotesIndexPageSize, kFieldSpecs);
  if (result == 1) result = table.CreateIndex(kNotesIndexName, kIndexFields);
  table.Close();
  return result;
}

int32_t OpenNotesStore() {
  char dataPath[kHostPathBufferSize];
  char basePath[kHostPathBufferSize];
  // A store folder that is unknown or too long for the path buffers cannot
  // hold the store: refuse instead of cutting the path short.
  if (!NotesStorePath(QM_NOTES_DATA_FORMAT, dataPath) ||
      !NotesStorePath(QM_NOTES_BASE_FORMAT, basePath)) {
    notesTable.Close();
    return NotesRejectInput(kTblErrBadPath);
  }
  if (hostLink.fileExists(dataPath) == 0) CreateNotesTable(basePath);
  const int32_t result = notesTable.Open(basePath, kDbShared);
  if (result != 1) return result;
  return notesTable.SelectIndex(kNotesIndexName);
}

extern "C" int32_t QM_API OpenDB(void) { return OpenNotesStore(); }

extern "C" int32_t QM_API InitDB(void) {
  notesTable.Close();
  OpenNotesStore();
  return 1;
}

extern "C" int32_t QM_API CloseDB(void) { return notesTable.Close(); }

bool NotesProcessAttach() {
  if (OpenNotesStore() != 1) {
    hostLink.messageBox(kNotesOpenFailedText, kNotesOpenFailedCaption);
    return false;
  }
  hostLink.startWatcher(NotesNotifyHost);
  return true;
}
