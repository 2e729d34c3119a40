// The qmcheck command over whole tables: a path ending in ".idx" is a keyed
// file and goes to the keyed-file check (in its table's key order when the
// table's data file lies beside it, so that a table's index file is not
// judged by another order); any other path names a table. One
// line per broken invariant on the output stream, then a summary line. Exit
// status 0 clean, 1 problems, 2 usage or an unreadable data file.
#include <string>

#include "tablecheck/table_checker.h"

int RunTableQmCheck(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  if (argc != 2) {
    std::fprintf(err, "usage: qmcheck <table or keyed file>\n");
    return kQmCheckUsage;
  }
  if (IsKeyedFilePath(argv[1])) {
    std::string dataPath;
    TableFilePath(argv[1], ".db", &dataPath);
    if (std::FILE* probe = std::fopen(dataPath.c_str(), "rb")) {
      std::fclose(probe);
      CheckReport keyed;
      const bool clean = CheckTableIndexFile(dataPath.c_str(), argv[1], &keyed);
      return QmCheckOutcome(clean, keyed.unreadable, keyed.problems, argv[1], CheckSummary(keyed),
                            out, err);
    }
    return RunQmCheck(argc, argv, out, err);
  }
  TableCheckReport report;
  const bool clean = CheckTable(argv[1], &report);
  return QmCheckOutcome(clean, report.unreadable, report.problems, report.dataPath,
                        TableCheckSummary(report), out, err);
}
