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
  return QmCheckOutcome(clean, report.unreadable, report.problems, argv[1], CheckSummary(report),
                        out, err);
}

int QmCheckOutcome(bool clean, bool unreadable, const std::vector<std::string>& problems,
                   const std::string& name, const std::string& summary, std::FILE* out,
                   std::FILE* err) {
  if (unreadable) {
    for (const std::string& p : problems) std::fprintf(err, "qmcheck: %s\n", p.c_str());
    return kQmCheckUsage;
  }
  for (const std::string& p : problems) std::fprintf(out, "%s\n", p.c_str());
  std::fprintf(out, "%s: %s\n", name.c_str(), summary.c_str());
  return clean ? kQmCheckClean : kQmCheckProblems;
}
