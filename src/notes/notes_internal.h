// Shared state and steps of the portable notes code: the one notes table,
// the store's paths, the input limits of the exports and the backup note.
#ifndef QMSTORE_NOTES_NOTES_INTERNAL_H
#define QMSTORE_NOTES_NOTES_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "notes/host_link.h"
#include "table/db_table.h"

// The notes table: one static table object every export works through.
extern DbTable notesTable;

// Names of the notes table.
constexpr const char* kNotesBaseName = "qm";
constexpr const char* kNotesPathField = "Path";
constexpr const char* kNotesRemarkField = "Remark";
constexpr const char* kNotesIndexName = "INDX_Path,U";
constexpr int32_t kNotesIndexPageSize = 512;
// The path field's definition in a new store (see host_link.h), and the
// room for the definition read from an existing one ("Path" or "Path,C").
constexpr const char* kNotesNewPathSpec = QM_HOST_PATH_FIELD_SPEC;
constexpr size_t kNotesPathSpecSize = 16;

// Path formats of the store and of its backups.
#define QM_NOTES_BASE_FORMAT "%s" QM_HOST_SEPARATOR "qm"
#define QM_NOTES_DATA_FORMAT "%s" QM_HOST_SEPARATOR "qm.db"
#define QM_NOTES_INDEX_FORMAT "%s" QM_HOST_SEPARATOR "qm.idx"

// The load failure message.
constexpr const char* kNotesOpenFailedText = "Unable to open the Quillmark Database";
constexpr const char* kNotesOpenFailedCaption = "Error";

// Profile entries.
constexpr const char* kProfileChangeSection = "Quillmark";
constexpr const char* kProfileChangeKey = "MODIFIED";
constexpr const char* kProfileChangeValue = "1";
constexpr const char* kProfileLinkSection = "QMSTORE";
constexpr const char* kProfileLinkKey = "IPC";

// Input limits. A path is at most a full path (259 characters and the
// terminator), which also keeps its key well inside a 512-byte index page. A
// record holds the path and the note, each with its terminator, in at most
// kMaxSlotLength bytes.
constexpr size_t kNotesMaxPathLength = static_cast<size_t>(kFullPathSize) - 1;
constexpr size_t kNotesMaxRecordLength = static_cast<size_t>(kMaxSlotLength);

// Backup note: "Quillmark Backup - " and "Www Mmm dd hh:mm:ss yyyy\n".
constexpr const char* kBackupNotePrefix = "Quillmark Backup - ";
constexpr size_t kBackupNoteSize = 64;

// Fills `buffer` (kHostPathBufferSize bytes) with format applied to the
// store's folder. False when the folder is unknown or the path does not fit
// in 255 characters.
bool NotesStorePath(const char* format, char* buffer);
// Fills `buffer` (kHostPathBufferSize bytes) with format applied to folder;
// false when it does not fit.
bool NotesFolderPath(const char* format, const char* folder, char* buffer);

// Opens the store shared with "INDX_Path,U" current, creating the notes table
// first when its data file is missing. 1, or -1 with the cause recorded.
int32_t OpenNotesStore();
// Rebuilds the closed store's index file from its data file (the table
// engine's repair), with the path index over `pathSpec` when the old index
// file's definitions cannot be read. 1, or -1 with the cause recorded (39:
// another process has the store open).
int32_t RepairNotesStore(const char* pathSpec);
// After an export's step failed: when it met a damaged store, the store is
// closed, repaired once and opened again with the path and note buffers as
// they were, and true is returned so that the step is taken again. False
// when the failure was no damage, or the repair could not run (another
// process has the store open); the store is then as it was, open, with the
// damage code recorded.
bool NotesHealStore();
// Creates the notes table at the base path on a table object of its own and
// closes it again, unless another process made it first; under the store's
// creation lock, so that several processes starting at once make one store.
// 1 (made, or found made) or -1.
int32_t CreateNotesTable(const char* basePath);

// Records an input error on the notes table (and as the engine's last error)
// and returns -1.
int32_t NotesRejectInput(int32_t code);
// The change flag: "MODIFIED" = "1" in section "Quillmark" (result ignored).
void NotesMarkModified();

// The backup note for a moment: "Quillmark Backup - Thu Jan 01 00:00:00 1998\n"
// in the C locale, whatever the process locale. False when the time is out of
// range for the fixed form.
bool FormatBackupNote(const HostTime& time, char* buffer, size_t size);

// The cause (QM_ERROR_) of a table error, with the index file manager's code
// and the system's error code behind it.
int32_t NotesCauseOf(int32_t code, uint32_t indexFileCode, int32_t platformError);
// The cause of the notes table's last error.
int32_t NotesCurrentCause();
// Keeps the cause of a failed open (result -1) for GetLastErrorCode while the
// store stays closed; 1 forgets it.
void NotesRecordOpenResult(int32_t result);

// The watcher's change callback: one notification to the host window, if any.
void NotesNotifyHost();
// The watcher's failure callback: a watch could not be set up (a watched
// folder missing, the system's watch limit reached); the host window is told
// with wParam kWatchFailedNotice and the system's error code as lParam.
void NotesNotifyWatchFailure(int32_t error);
// The host window given to SetHandle (kNoHostWindow when none).
QmWindowHandle NotesHostWindow();

#endif  // QMSTORE_NOTES_NOTES_INTERNAL_H
