// Backup: a copy of the whole store into a folder the host names, and a note
// on each backup file in the live store saying when it was made.
#include <cstdio>

#include "notes/notes_internal.h"
#include "storage/error_registers.h"

namespace {

// English names, so the note reads the same in every locale.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int32_t kMaxYear = 9999;

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

bool FormatBackupNote(const HostTime& time, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  if (!InRange(time.weekday, 0, 6) || !InRange(time.month, 1, 12) ||
      !InRange(time.day, 1, 31) || !InRange(time.hour, 0, 23) ||
      !InRange(time.minute, 0, 59) || !InRange(time.second, 0, 60) ||
      !InRange(time.year, 0, kMaxYear)) {
    return false;
  }
  const int written = std::snprintf(buffer, size, "%s%s %s %02d %02d:%02d:%02d %04d\n",
                                    kBackupNotePrefix, kDayNames[time.weekday],
                                    kMonthNames[time.month - 1], time.day, time.hour,
                                    time.minute, time.second, time.year);
  if (written < 0 || static_cast<size_t>(written) >= size) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return true;
}

extern "C" int32_t QM_API BackupNotes(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return NotesRejectInput(kTblErrNullArgument);
  char source[kHostPathBufferSize];
  char destination[kHostPathBufferSize];
  char dataCopy[kHostPathBufferSize];
  char indexCopy[kHostPathBufferSize];
  // Every path is checked before the store is touched, so a folder whose
  // paths do not fit changes nothing.
  if (!NotesStorePath(QM_NOTES_BASE_FORMAT, source) ||
      !NotesFolderPath(QM_NOTES_BASE_FORMAT, folder, destination) ||
      !NotesFolderPath(QM_NOTES_DATA_FORMAT, folder, dataCopy) ||
      !NotesFolderPath(QM_NOTES_INDEX_FORMAT, folder, indexCopy)) {
    return NotesRejectInput(kTblErrBadPath);
  }

  // This process holds no handle on the store while it is copied.
  notesTable.Close();
  const int32_t result =
      DbTable::Copy(source, destination, kNotesIndexName, kDbCopyShared, 0);
  if (result != 1) {
    // Reopening resets the error registers; the copy's cause is what the
    // host needs to see.
    {
      ErrorKeeper keep;
      OpenNotesStore();
    }
    notesTable.SetError(TblLastError());
    return result;
  }
  OpenNotesStore();

  HostTime now{};
  char note[kBackupNoteSize];
  if (hostLink.localTime(&now) == 1 && FormatBackupNote(now, note, sizeof note)) {
    EditNote(dataCopy, note);
    EditNote(indexCopy, note);
  }
  return result;
}
