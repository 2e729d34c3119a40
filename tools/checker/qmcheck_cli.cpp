// The qmcheck command: one line per broken invariant on the output stream,
// then a summary line. Exit status 0 clean, 1 problems, 2 usage or an
// unreadable file (the reason goes to the error stream).
#include "checker/checker.h"

int RunQmCheck(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  if (argc != 2) {
    std::fprintf(err, "usage: qmcheck <keyed file>\n");
    return kQmCheckUsage;
  }
  CheckReport report;
  const bool clean = CheckKeyedFile(argv[1], &report);
  if (report.unreadable) {
    for (const std::string& p : report.problems) std::fprintf(err, "qmcheck: %s\n", p.c_str());
    return kQmCheckUsage;
  }
  for (const std::string& p : report.problems) std::fprintf(out, "%s\n", p.c_str());
  std::fprintf(out, "%s: %s\n", argv[1], CheckSummary(report).c_str());
  return clean ? kQmCheckClean : kQmCheckProblems;
}
