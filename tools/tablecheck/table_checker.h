// Integrity checker of tables. Given a table's two files it checks the index
// file with the keyed-file checker (under a key order built from the table's
// own index definitions) and then that the data file and the index file
// agree: the slots tile the data file, every free block has exactly its two
// free-space entries, every keyed index has exactly one entry per live record
// with the record's key and position, unique indexes hold no equal keys and
// the definitions are well formed. Both files are read through the file
// operations table only, never through the engine, so that a damaged table
// can be judged; every broken invariant is one line of the report.
#ifndef QMSTORE_TOOLS_TABLECHECK_TABLE_CHECKER_H
#define QMSTORE_TOOLS_TABLECHECK_TABLE_CHECKER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "checker/checker.h"

struct TableCheckReport {
  std::vector<std::string> problems;  // one line per broken invariant
  bool unreadable = false;            // the data file could not be opened or read
  std::string dataPath;
  std::string indexPath;
  CheckReport keyed;                  // the index file's own check
  int32_t fields = 0;
  int32_t records = 0;                // live records in the data file
  int32_t freeBlocks = 0;
  int32_t indexes = 0;                // keyed indexes defined
  int32_t entries = 0;                // entries read from the index file
};

// The path of one of a table's files: the extension (".db", ".idx") takes the
// place of the path's own (the text from the last "." after the last "/", "\"
// or ":"), or is appended. False when the path is empty.
bool TableFilePath(const std::string& path, const char* extension, std::string* out);

// True when the path names a keyed file on its own (it ends in ".idx", letter
// case ignored) rather than a table.
bool IsKeyedFilePath(const std::string& path);

// Checks the table at `path` (any path of the table: with or without ".db").
// Returns true when the table is clean; `report` is reset first.
bool CheckTable(const char* path, TableCheckReport* report);
// The same with both file paths given.
bool CheckTableFiles(const char* dataPath, const char* indexPath, TableCheckReport* report);

// The keyed-file check alone of a table's index file, in the key order of the
// table's definitions (read from the index file, with the fields from the
// data file beside it). False with report->unreadable when the data file
// cannot be read.
bool CheckTableIndexFile(const char* dataPath, const char* indexPath, CheckReport* report);

// One line: "clean" or the number of problems, with the counts.
std::string TableCheckSummary(const TableCheckReport& report);
// All problems, one per line, for test failure messages.
std::string TableCheckProblemText(const TableCheckReport& report);

// The qmcheck command over tables and keyed files: a path ending in ".idx" is
// checked as a keyed file (in its table's key order when the table's data
// file lies beside it, else as RunQmCheck does), any other path as a table.
// Same exit statuses and streams as RunQmCheck.
int RunTableQmCheck(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

#endif  // QMSTORE_TOOLS_TABLECHECK_TABLE_CHECKER_H
