// The fifteen notes functions over SQLite (see sqlite_notes.h).
#include "sqlite_notes.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace {

// The same input limits as the library: a path of at most 259 characters.
constexpr size_t kLongestPath = 259;
// NOCASE on the column carries over to the UNIQUE check, the comparisons and ORDER BY, so "A.txt"
// and "a.TXT" are one note. UNIQUE is also what the ON CONFLICT clause of the upsert needs.
constexpr char kTableSql[] =
    "CREATE TABLE IF NOT EXISTS notes (path TEXT COLLATE NOCASE UNIQUE, note TEXT)";

// The scan stops after 260 characters, so a very long string is not read to its end: 259
// characters pass, 260 fail.
bool PathUsable(const char* path) {
  return path != nullptr && path[0] != '\0' && strnlen(path, kLongestPath + 1) <= kLongestPath;
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form. The
  // copy outlives the reset of the statement; a NULL column becomes an empty string.
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// A-Z folded, as COLLATE NOCASE compares.
bool SameWithoutCase(const std::string& a, const char* b) {
  return sqlite3_stricmp(a.c_str(), b) == 0;
}

}  // namespace

SqliteNotes::SqliteNotes(std::string databasePath, SqliteJournal journal)
    : databasePath_(std::move(databasePath)), journal_(journal) {}

SqliteNotes::~SqliteNotes() { CloseDB(); }

sqlite3_stmt* SqliteNotes::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return statement;
}

// Finalizing a null statement does nothing, so this also works after only some were prepared. It
// must run before sqlite3_close, which refuses to close a connection that still has statements.
void SqliteNotes::FinalizeAll() {
  for (sqlite3_stmt** statement : {&upsert_, &remove_, &atOrAfter_, &after_, &first_, &all_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
}

int32_t SqliteNotes::OpenDB() {
  CloseDB();
  if (sqlite3_open(databasePath_.c_str(), &db_) != SQLITE_OK) {
    CloseDB();
    return -1;
  }
  const char* pragmas = journal_ == SqliteJournal::kRollbackFull
                            ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                            : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
  if (sqlite3_exec(db_, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kTableSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    CloseDB();
    return -1;
  }
  upsert_ = Prepare(
      "INSERT INTO notes (path, note) VALUES (?1, ?2) "
      "ON CONFLICT (path) DO UPDATE SET note = excluded.note");
  remove_ = Prepare("DELETE FROM notes WHERE path = ?1 AND note = ?2 COLLATE NOCASE");
  atOrAfter_ = Prepare("SELECT path, note FROM notes WHERE path >= ?1 ORDER BY path LIMIT 1");
  after_ = Prepare("SELECT path, note FROM notes WHERE path > ?1 ORDER BY path LIMIT 1");
  first_ = Prepare("SELECT path, note FROM notes ORDER BY path LIMIT 1");
  all_ = Prepare("SELECT path, note FROM notes ORDER BY path");
  if (upsert_ == nullptr || remove_ == nullptr || atOrAfter_ == nullptr || after_ == nullptr ||
      first_ == nullptr || all_ == nullptr) {
    CloseDB();
    return -1;
  }
  positioned_ = false;
  pathBuffer_.clear();
  noteBuffer_.clear();
  return 1;
}

int32_t SqliteNotes::CloseDB() {
  FinalizeAll();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  positioned_ = false;
  return 1;
}

int32_t SqliteNotes::InitDB() {
  CloseDB();
  OpenDB();
  return 1;
}

int32_t SqliteNotes::EditNote(const char* path, const char* note) {
  if (db_ == nullptr || !PathUsable(path) || note == nullptr) return -1;
  sqlite3_reset(upsert_);
  // SQLITE_STATIC makes no copy: the caller's strings need only last through the step below, and
  // both parameters are bound anew before the next one.
  sqlite3_bind_text(upsert_, 1, path, -1, SQLITE_STATIC);
  sqlite3_bind_text(upsert_, 2, note, -1, SQLITE_STATIC);
  const int step = sqlite3_step(upsert_);
  sqlite3_reset(upsert_);
  if (step != SQLITE_DONE) return -1;
  pathBuffer_ = path;
  noteBuffer_ = note;
  // The position moves to the written path, so FindNextKey goes on from there.
  positionPath_ = path;
  positioned_ = true;
  return 1;
}

// Deletes the note only if its stored text equals noteBuffer_, A-Z case aside, so the host first
// loads it with SetKey and SetNote or has just written it with EditNote. A different text or an
// unknown path deletes nothing and gives 3.
int32_t SqliteNotes::DelNote(const char* path) {
  if (db_ == nullptr || !PathUsable(path)) return -1;
  sqlite3_reset(remove_);
  sqlite3_bind_text(remove_, 1, path, -1, SQLITE_STATIC);
  sqlite3_bind_text(remove_, 2, noteBuffer_.c_str(), -1, SQLITE_STATIC);
  const int step = sqlite3_step(remove_);
  sqlite3_reset(remove_);
  if (step != SQLITE_DONE) return -1;
  return sqlite3_changes(db_) == 1 ? 1 : 3;
}

// The position is kept as a path and not as an open cursor, so each call seeks afresh and still
// works after the row at the position was deleted. A null path means the first row. A failed step
// leaves the old position in place, while running out of rows clears it.
int32_t SqliteNotes::Position(const char* path, bool after) {
  sqlite3_stmt* statement = path == nullptr ? first_ : after ? after_ : atOrAfter_;
  sqlite3_reset(statement);
  // SQLite takes its own copy, since the binding stays on the statement after this call returns.
  if (path != nullptr) sqlite3_bind_text(statement, 1, path, -1, SQLITE_TRANSIENT);
  const int step = sqlite3_step(statement);
  int32_t result = -1;
  if (step == SQLITE_ROW) {
    positionPath_ = ColumnText(statement, 0);
    // The row is read with its position; SetNote hands it over.
    rowNote_ = ColumnText(statement, 1);
    positioned_ = true;
    result = 1;
  } else if (step == SQLITE_DONE) {
    positioned_ = false;
    result = -3;
  }
  sqlite3_reset(statement);
  return result;
}

// Gives 2 when the path exists and 3 when it does not, the position then being the next greater
// path, if there is one. With a.txt and c.txt stored, "A.TXT" gives 2 and "b.txt" gives 3 with the
// position at c.txt. pathBuffer_ holds the path as asked until SetNote puts the stored spelling
// there.
int32_t SqliteNotes::SetKey(const char* path) {
  if (db_ == nullptr || !PathUsable(path)) return -1;
  pathBuffer_ = path;
  const int32_t r = Position(path, false);
  if (r == -1) return -1;
  return r == 1 && SameWithoutCase(positionPath_, path) ? 2 : 3;
}

// Copies the row Position already read into the buffers, without another query.
int32_t SqliteNotes::SetNote() {
  if (db_ == nullptr) return -1;
  if (!positioned_) return -3;
  pathBuffer_ = positionPath_;
  noteBuffer_ = rowNote_;
  return 1;
}

// The result counts the closing zero: a path of 10 characters copies 11 bytes and gives 11. The
// caller's buffer must have room for them.
int32_t SqliteNotes::GetKey(char* buffer) {
  if (db_ == nullptr || buffer == nullptr) return -1;
  std::memcpy(buffer, pathBuffer_.c_str(), pathBuffer_.size() + 1);
  return static_cast<int32_t>(pathBuffer_.size()) + 1;
}

int32_t SqliteNotes::GetNote(char* buffer) {
  if (db_ == nullptr || buffer == nullptr) return -1;
  std::memcpy(buffer, noteBuffer_.c_str(), noteBuffer_.size() + 1);
  return static_cast<int32_t>(noteBuffer_.size()) + 1;
}

// Leaves out the closing zero, so the buffer for GetNote needs one byte more than this.
int32_t SqliteNotes::GetNoteLength() {
  return db_ == nullptr ? 0 : static_cast<int32_t>(noteBuffer_.size());
}

int32_t SqliteNotes::FindFirstKey() {
  if (db_ == nullptr) return -1;
  return Position(nullptr, false);
}

int32_t SqliteNotes::FindNextKey() {
  if (db_ == nullptr) return -1;
  if (!positioned_) return -3;
  const std::string from = positionPath_;
  return Position(from.c_str(), true);
}

int32_t SqliteNotes::SetHandle(int) { return 0; }

int32_t SqliteNotes::QuitApp() { return 1; }

int32_t SqliteNotes::BackupNotes(const char* folder) {
  if (db_ == nullptr || folder == nullptr || folder[0] == '\0') return -1;
  const std::string target = std::string(folder) + "/qm.sqlite";
  sqlite3* copy = nullptr;
  int32_t result = -1;
  if (sqlite3_open(target.c_str(), &copy) == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
    if (backup != nullptr) {
      // A page count of -1 copies the whole database in one step.
      const int step = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (step == SQLITE_DONE) result = 1;
    }
  }
  sqlite3_close(copy);
  return result;
}

// Every row overwrites the same two buffers, which must hold the longest path and note with their
// closing zeros. The current position and the host's buffers are not touched.
int32_t SqliteNotes::ListInOneStatement(char* pathBuffer, char* noteBuffer) {
  if (db_ == nullptr) return -1;
  sqlite3_reset(all_);
  int32_t count = 0;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(all_)) == SQLITE_ROW) {
    const int pathBytes = sqlite3_column_bytes(all_, 0);
    std::memcpy(pathBuffer, sqlite3_column_text(all_, 0), static_cast<size_t>(pathBytes));
    pathBuffer[pathBytes] = '\0';
    const int noteBytes = sqlite3_column_bytes(all_, 1);
    const unsigned char* note = sqlite3_column_text(all_, 1);
    // The text pointer is null for a NULL note, and memcpy must not get a null pointer even for
    // zero bytes.
    if (noteBytes > 0) std::memcpy(noteBuffer, note, static_cast<size_t>(noteBytes));
    noteBuffer[noteBytes] = '\0';
    ++count;
  }
  sqlite3_reset(all_);
  return step == SQLITE_DONE ? count : -1;
}

// Either all notes are stored or, when an upsert fails, the rollback drops those before it. Unlike
// EditNote it leaves the position and the buffers alone.
int32_t SqliteNotes::FillInOneTransaction(const std::string* paths, const std::string* notes,
                                          int32_t count) {
  if (db_ == nullptr || sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  for (int32_t i = 0; i < count; ++i) {
    sqlite3_reset(upsert_);
    sqlite3_bind_text(upsert_, 1, paths[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_, 2, notes[i].c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(upsert_) != SQLITE_DONE) {
      sqlite3_reset(upsert_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return -1;
    }
  }
  sqlite3_reset(upsert_);
  return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : -1;
}
