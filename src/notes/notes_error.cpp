// The cause of a failure for the host: the notes table's last error, with the
// index file manager's code and the system's error behind it, put into the
// few causes a host can act on (GetLastErrorCode).
#include "notes/notes_internal.h"
#include "storage/file_ops.h"

namespace {

// The cause of a failed open, kept while the store stays closed: the note
// operations then fail with "no table open", which says nothing of why.
int32_t openFailure = QM_ERROR_NONE;

// A failure of the index file manager, by its own code.
int32_t IndexFileCause(uint32_t code, int32_t platformCause) {
  switch (code) {
    case kTblFileErrLock:
    case kTblFileErrSharingMode:
      return QM_ERROR_BUSY;
    case kTblFileErrChecksum:
    case kTblFileErrDamaged:
    case kTblFileErrEmptyFile:
    case kTblFileErrPageSize:
      return QM_ERROR_DAMAGED;
    case kTblFileErrNoMemory:
      return QM_ERROR_NO_MEMORY;
    case kTblFileErrReadOnly:
      return QM_ERROR_ACCESS;
    default:
      return platformCause != QM_ERROR_NONE ? platformCause : QM_ERROR_IO;
  }
}

}  // namespace

int32_t NotesCauseOf(int32_t code, uint32_t indexFileCode, int32_t platformError) {
  const int32_t platformCause =
      platformError != 0 ? hostLink.platformErrorCause(platformError) : QM_ERROR_NONE;
  switch (code) {
    case kTblErrNone:
      return QM_ERROR_NONE;
    case kTblErrNotOpen:
      return QM_ERROR_CLOSED;
    case kTblErrNullArgument:
    case kTblErrTooLong:
    case kTblErrRecordTooLong:
    case kTblErrBadPath:
      return QM_ERROR_BAD_INPUT;
    case kTblErrLock:
    case kTblErrUnlock:
    case kTblErrInUse:
      return QM_ERROR_BUSY;
    case kTblErrDamaged:
    case kTblErrNoIndexFile:
      return QM_ERROR_DAMAGED;
    case kTblErrNoMemory:
      return QM_ERROR_NO_MEMORY;
    case kTblErrReadOnly:
      return QM_ERROR_ACCESS;
    case kTblErrDiskFull:
      return QM_ERROR_DISK_FULL;
    case kTblErrIndexFile:
      return IndexFileCause(indexFileCode, platformCause);
    case kTblErrDataIo:
    case kTblErrDataOpen:
      return platformCause != QM_ERROR_NONE ? platformCause : QM_ERROR_IO;
    default:
      return QM_ERROR_OTHER;
  }
}

int32_t NotesCurrentCause() {
  return NotesCauseOf(notesTable.LastError(),
                      static_cast<uint32_t>(notesTable.IndexFileErrorCode()), lastPlatformError);
}

void NotesRecordOpenResult(int32_t result) {
  openFailure = result == 1 ? QM_ERROR_NONE : NotesCurrentCause();
}

extern "C" int32_t QM_API GetLastErrorCode(void) {
  const int32_t cause = NotesCurrentCause();
  // Closed after a failed open: that open's cause.
  if (cause == QM_ERROR_CLOSED && !notesTable.IsOpen() && openFailure != QM_ERROR_NONE) {
    return openFailure;
  }
  return cause;
}
