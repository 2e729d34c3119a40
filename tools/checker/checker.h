// Integrity checker of keyed files. Reads a file on its own, through the file
// operations table only (never through the page cache or the tree code), so
// that it can judge a damaged file, and reports every broken invariant as one
// line of text. It never follows a link it has not range-checked, bounds every
// walk by the file's pages and the tree's depth, and so cannot crash or loop.
#ifndef QMSTORE_TOOLS_CHECKER_CHECKER_H
#define QMSTORE_TOOLS_CHECKER_CHECKER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "btree/bt_format.h"
#include "storage/storage.h"

// Orders keys like the compare function a file was opened with: -1 when A
// sorts first, 0 when equal, 1 when B sorts first.
using CheckCompareFn = int32_t (*)(const uint8_t* keyA, int32_t lengthA, const uint8_t* keyB,
                                   int32_t lengthB);

// Deepest tree the checker descends, far above the height of any real file;
// a deeper walk can only come from a damaged one.
constexpr int32_t kCheckMaxLevels = 32;

struct CheckReport {
  std::vector<std::string> problems;  // one line per broken invariant
  bool unreadable = false;            // the file could not be opened or sized
  int32_t pageSize = 0;               // from the header
  int32_t pages = 0;                  // highest page number in the header
  int32_t treePages = 0;              // pages reached from the root
  int32_t freePages = 0;              // pages on the free chain
  int32_t entries = 0;                // entries found in the leaves
  int32_t keyCount = 0;               // entry count the header claims
  int32_t height = 0;                 // levels found (1 for a root leaf)
  // Per level, root first: pages met and the slots they hold.
  std::vector<int32_t> levelPages;
  std::vector<int32_t> levelSlots;
};

// Byte order the tree uses when a file's opener gives no compare function:
// bytes unsigned with A-Z folded to a-z, a shorter key before its extensions.
int32_t CheckDefaultCompare(const uint8_t* a, int32_t lengthA, const uint8_t* b,
                            int32_t lengthB);

// Checks the keyed file at `path` (opened read-only and shared). Returns true
// when the file is clean. `report` is reset first. A null compare function
// means CheckDefaultCompare.
bool CheckKeyedFile(const char* path, CheckReport* report);
bool CheckKeyedFileWith(const char* path, CheckCompareFn compare, CheckReport* report);

// The same on a handle that is already open for reading (for example a file the
// engine holds open exclusively, after it has been flushed). The handle stays
// open.
bool CheckKeyedHandle(FileHandle handle, CheckCompareFn compare, CheckReport* report);

// One line describing the outcome: "clean" or the number of problems, with the
// page, entry and level counts.
std::string CheckSummary(const CheckReport& report);

// All problems, one per line, for test failure messages.
std::string CheckProblemText(const CheckReport& report);

// Exit statuses of the qmcheck command.
constexpr int kQmCheckClean = 0;
constexpr int kQmCheckProblems = 1;
constexpr int kQmCheckUsage = 2;

// The qmcheck command: `qmcheck <file>` prints one line per problem and a
// summary to `out`, usage and unreadable-file messages to `err`, and returns
// the exit status.
int RunQmCheck(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// How qmcheck tells one check's outcome: for an unreadable file its reasons
// on `err` and kQmCheckUsage; otherwise the problems, one a line, and
// "<name>: <summary>" on `out`, and kQmCheckClean or kQmCheckProblems.
int QmCheckOutcome(bool clean, bool unreadable, const std::vector<std::string>& problems,
                   const std::string& name, const std::string& summary, std::FILE* out,
                   std::FILE* err);

#endif  // QMSTORE_TOOLS_CHECKER_CHECKER_H
