// The notes store: where it lives, creating and opening the notes table, the
// open/close exports and what the module does when it is loaded and unloaded.
#include <cstdio>
#include <cstring>

#include "notes/notes_internal.h"
#include "storage/first_creation.h"
#include "storage/replace_file.h"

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

namespace {

// The names a new store is built under before it is put in place: the
// process id keeps two processes that build at once apart.
constexpr const char* kBuildingFormat = "%s-new-%lu";
constexpr const char* kIndexFileExtension = ".idx";
constexpr const char* kDataFileExtension = ".db";
// The lock file every creator of the store takes in the store's folder.
constexpr const char* kCreationLockExtension = ".lock";

// base followed by suffix, when it fits a full path's buffer (the engine's
// room for a table's file names, a little more than the store's 255).
bool PathWithSuffix(const char* base, const char* suffix, char* buffer) {
  const int written = std::snprintf(buffer, kFullPathSize, "%s%s", base, suffix);
  if (written < 0 || written >= kFullPathSize) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

int32_t CreateTableAt(const char* basePath) {
  static const char* const kFieldSpecs[] = {kNotesNewPathSpec, kNotesRemarkField, nullptr};
  static const char* const kIndexFields[] = {kNotesNewPathSpec, nullptr};
  DbTable table;
  int32_t result = table.Create(basePath, kNotesIndexPageSize, kFieldSpecs);
  if (result == 1) result = table.CreateIndex(kNotesIndexName, kIndexFields);
  table.Close();
  return result;
}

}  // namespace

// Creation is serialised by an exclusive lock on a lock file beside the
// store, and whoever holds it looks for a store again first: a process that
// saw no store while another was making one then opens that one. The table
// is built under names of this process's own and then put in place, the
// index file first and the data file last, and the data file only where
// none exists: a data file under the store's name is what tells that the
// store exists, so a process stopped while it made the store leaves no
// half-made store, only files that the next creation replaces.
int32_t CreateNotesTable(const char* basePath) {
  char lockPath[kFullPathSize];
  char building[kFullPathSize];
  char buildingIndex[kFullPathSize];
  char buildingData[kFullPathSize];
  char index[kFullPathSize];
  char data[kFullPathSize];
  const int written = std::snprintf(building, sizeof building, kBuildingFormat, basePath,
                                    static_cast<unsigned long>(PlatformProcessId()));
  if (!PathWithSuffix(basePath, kCreationLockExtension, lockPath) ||
      !PathWithSuffix(basePath, kIndexFileExtension, index) ||
      !PathWithSuffix(basePath, kDataFileExtension, data)) {
    return NotesRejectInput(kTblErrBadPath);
  }
  const bool roomToBuild = written >= 0 && written < kFullPathSize &&
                           PathWithSuffix(building, kIndexFileExtension, buildingIndex) &&
                           PathWithSuffix(building, kDataFileExtension, buildingData);
  const FileHandle lock = PlatformHoldLockFile(lockPath);
  if (lock == kInvalidFileHandle) return NotesRejectInput(kTblErrDataIo);
  int32_t result = 1;
  if (hostLink.fileExists(data) != 0) {
    // Made by another process while this one waited for the lock.
  } else if (!roomToBuild) {
    // No room for the building names: made in place, still under the lock.
    result = CreateTableAt(basePath);
  } else {
    // Left by a process of the same id that stopped while it built.
    std::remove(buildingIndex);
    std::remove(buildingData);
    result = CreateTableAt(building);
    if (result == 1 && (PlatformReplaceFile(buildingIndex, index) != 1 ||
                        PlatformPlaceFile(buildingData, data) != 1)) {
      result = NotesRejectInput(kTblErrDataIo);
    }
    std::remove(buildingIndex);
    std::remove(buildingData);
  }
  PlatformReleaseLockFile(lock);
  return result;
}

namespace {

// Opens the table shared and makes the path index current. On failure the
// table is closed and the cause recorded; *noIndexFile tells that the table
// did open, but with the Physical Index alone (its index file unusable), and
// pathSpec (kNotesPathSpecSize bytes) then holds the path field's
// definition as the data file names it.
int32_t OpenWithPathIndex(const char* basePath, bool* noIndexFile, char* pathSpec) {
  *noIndexFile = false;
  int32_t opened = notesTable.Open(basePath, kDbShared);
  if (opened != 1 && notesTable.LastError() == kTblErrDataOpen) {
    // A store this user may only read (or on a file system mounted read-
    // only) is opened for reading: the notes can be read, and a change
    // fails as one on a read-only table does (31).
    const int32_t cause = notesTable.LastError();
    opened = notesTable.Open(basePath, kDbShared | kDbReadOnly);
    if (opened != 1) return NotesRejectInput(cause);
  }
  if (opened != 1) return opened;
  if (notesTable.SelectIndex(kNotesIndexName) == 1) return 1;
  *noIndexFile = notesTable.IsOpen() && !notesTable.HasIndexFile();
  const char* spec = notesTable.FieldSpec(notesTable.FieldIndex(kNotesPathField));
  if (*noIndexFile && spec != nullptr && std::strlen(spec) < kNotesPathSpecSize) {
    std::strcpy(pathSpec, spec);
  }
  const int32_t cause = notesTable.LastError();
  // Closed, so that a failed open leaves the store closed and holds no
  // handle that would keep a repair (here or in qmnotes) from running.
  notesTable.Close();
  return NotesRejectInput(cause);
}

int32_t OpenStore() {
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
  bool noIndexFile = false;
  char pathSpec[kNotesPathSpecSize] = "Path";
  const int32_t result = OpenWithPathIndex(basePath, &noIndexFile, pathSpec);
  if (result == 1 || !noIndexFile) return result;
  // The index file cannot be used, and the data file holds every note: the
  // index file is rebuilt from it, once. The repair holds both files
  // exclusive, so it is refused (39) while another process has the store
  // open, whose cache still works on the old index file; nothing changes
  // then and the open fails with that cause.
  // The index is made over the path field as the data file names it, so
  // that the store keeps its letter-case rule.
  const char* const indexFields[] = {pathSpec, nullptr};
  const TblIndexDefinition definitions[] = {{kNotesIndexName, indexFields}, {nullptr, nullptr}};
  if (DbTable::Repair(basePath, definitions, nullptr) != 1) {
    return NotesRejectInput(TblLastError());
  }
  return OpenWithPathIndex(basePath, &noIndexFile, pathSpec);
}

}  // namespace

int32_t OpenNotesStore() {
  // The cause of a failure is worked out from this open's own errors.
  FileOpsClearError();
  const int32_t result = OpenStore();
  NotesRecordOpenResult(result);
  return result;
}

int32_t RepairNotesStore(const char* pathSpec) {
  char basePath[kHostPathBufferSize];
  if (!NotesStorePath(QM_NOTES_BASE_FORMAT, basePath)) return NotesRejectInput(kTblErrBadPath);
  // Used only when the old index file's definitions cannot be read.
  const char* const indexFields[] = {pathSpec, nullptr};
  const TblIndexDefinition definitions[] = {{kNotesIndexName, indexFields}, {nullptr, nullptr}};
  if (DbTable::Repair(basePath, definitions, nullptr) != 1) {
    return NotesRejectInput(TblLastError());
  }
  return 1;
}

extern "C" int32_t QM_API OpenDB(void) { return OpenNotesStore(); }

extern "C" int32_t QM_API InitDB(void) {
  notesTable.Close();
  OpenNotesStore();
  return 1;
}

extern "C" int32_t QM_API CloseDB(void) {
  NotesRecordOpenResult(1);  // closed on purpose: no failed open stands
  return notesTable.Close();
}

bool NotesProcessAttach() {
  if (OpenNotesStore() != 1) {
    hostLink.messageBox(kNotesOpenFailedText, kNotesOpenFailedCaption);
    return false;
  }
  hostLink.startWatcher(NotesNotifyHost, NotesNotifyWatchFailure);
  return true;
}
