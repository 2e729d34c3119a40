// The notes interface a host developer would write over SQLite instead of
// this library: the same fifteen functions with the same results and calling
// protocol, over one table (path TEXT COLLATE NOCASE UNIQUE, note TEXT). Each
// change is one transaction (autocommit). Used only by the notes benchmark,
// to measure the library against it side by side.
#ifndef QMSTORE_BENCH_SQLITE_NOTES_H
#define QMSTORE_BENCH_SQLITE_NOTES_H

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// How the database keeps its changes.
enum class SqliteJournal {
  kRollbackFull,  // rollback journal, synchronous=FULL: each change durable on return
  kWalFull,       // write-ahead log, synchronous=FULL: each change durable on return
};

class SqliteNotes {
 public:
  SqliteNotes(std::string databasePath, SqliteJournal journal);
  ~SqliteNotes();
  SqliteNotes(const SqliteNotes&) = delete;
  SqliteNotes& operator=(const SqliteNotes&) = delete;

  // The fifteen functions; results as the library's exports give them.
  int32_t InitDB();
  int32_t OpenDB();
  int32_t CloseDB();
  int32_t EditNote(const char* path, const char* note);
  int32_t DelNote(const char* path);
  int32_t SetKey(const char* path);
  int32_t SetNote();
  int32_t GetKey(char* buffer);
  int32_t GetNote(char* buffer);
  int32_t GetNoteLength();
  int32_t FindFirstKey();
  int32_t FindNextKey();
  int32_t SetHandle(int window);
  int32_t QuitApp();
  int32_t BackupNotes(const char* folder);

  // The reference listing: one statement over the whole table, each path and
  // note copied out as a host would. The number of notes, or -1.
  int32_t ListInOneStatement(char* pathBuffer, char* noteBuffer);

  // Many notes in one transaction, to fill a database quickly before a
  // measurement (not part of the interface). 1 or -1.
  int32_t FillInOneTransaction(const std::string* paths, const std::string* notes, int32_t count);

 private:
  sqlite3_stmt* Prepare(const char* sql);
  void FinalizeAll();
  // Loads the row at or after `path` (strictly after when `after`) as the
  // current position; 1 positioned, -3 none, -1 failure.
  int32_t Position(const char* path, bool after);

  std::string databasePath_;
  SqliteJournal journal_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* atOrAfter_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* first_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
  // The current position and the buffers, as the library keeps them.
  bool positioned_ = false;
  std::string positionPath_;
  std::string rowNote_;  // the note of the row at the position
  std::string pathBuffer_;
  std::string noteBuffer_;
};

#endif  // QMSTORE_BENCH_SQLITE_NOTES_H
