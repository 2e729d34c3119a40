// Entry points of the table checker: the two file paths of a table, the run
// of the steps, the summary.
#include <cstdio>

#include "tablecheck/tc_internal.h"

bool TableFilePath(const std::string& path, const char* extension, std::string* out) {
  if (path.empty()) return false;
  // With no dot in the last path component the cut stays at the end and the extension is appended.
  // For ".idx", "data/orders.db" gives "data/orders.idx", "a.b/orders" stops at the slash and
  // gives "a.b/orders.idx", and a bare ".db" gives ".db.idx", as its leading dot is left alone.
  size_t cut = path.size();
  // Scanning back from the last character; the first is never examined.
  for (size_t i = path.size() - 1; i > 0; --i) {
    const char c = path[i];
    if (c == '/' || c == '\\' || c == ':') break;
    if (c == '.') {
      cut = i;
      break;
    }
  }
  *out = path.substr(0, cut) + extension;
  return true;
}

bool IsKeyedFilePath(const std::string& path) {
  static const char kKeyed[] = ".idx";
  const size_t n = sizeof kKeyed - 1;
  // The path must be longer than the extension, so "T.IDX" is a keyed file while ".idx" alone
  // counts as a table.
  return path.size() > n && TcCompareNames(path.substr(path.size() - n), kKeyed) == 0;
}

bool CheckTableFiles(const char* dataPath, const char* indexPath, TableCheckReport* report) {
  *report = TableCheckReport();
  report->dataPath = dataPath;
  report->indexPath = indexPath;
  TcTable t;
  t.report = report;
  if (!TcReadDataFile(dataPath, &t)) {
    report->unreadable = true;
    return false;
  }
  TcCheckData(&t);
  const bool haveEntries = TcReadEntries(indexPath, &t);
  if (haveEntries && t.schemaOk) TcLoadDefinitions(&t);

  // The index file's own structure, in the order the definitions give.
  tcCompareTable = &t;
  // The comparator signature has no room for a context, so the table reaches it through
  // tcCompareTable. The pointer is cleared afterwards because t lives only as long as this call.
  CheckKeyedFileWith(indexPath, TcCompareKeys, &report->keyed);
  tcCompareTable = nullptr;
  if (!report->keyed.unreadable) {
    for (const std::string& p : report->keyed.problems) t.Problem("index file: %s", p.c_str());
  }

  // A partly read entry list would make healthy records and free blocks look as if they had no
  // entries, so the cross checks need the whole chain as well as a schema.
  if (haveEntries && t.schemaOk) {
    tcCompareTable = &t;
    TcCheckFreeSpace(&t);
    TcCheckIndexKeys(&t);
    tcCompareTable = nullptr;
  }
  // Pushed directly, since Problem() would only count it as one more unshown line. 250 problems
  // give 200 lines plus "... and 50 more problems", and the summary then counts 201.
  if (t.unshown > 0) {
    report->problems.push_back("... and " + std::to_string(t.unshown) + " more problems");
  }
  return report->problems.empty();
}

bool CheckTableIndexFile(const char* dataPath, const char* indexPath, CheckReport* report) {
  TableCheckReport tableReport;
  TcTable t;
  t.report = &tableReport;
  if (!TcReadDataFile(dataPath, &t)) {
    *report = CheckReport();
    report->unreadable = true;
    report->problems = tableReport.problems;
    return false;
  }
  TcCheckData(&t);
  // Findings on the data file and the definitions land in the local tableReport and are dropped;
  // these steps run here only to supply the key order.
  if (t.schemaOk && TcReadEntries(indexPath, &t)) TcLoadDefinitions(&t);
  tcCompareTable = &t;
  const bool clean = CheckKeyedFileWith(indexPath, TcCompareKeys, report);
  tcCompareTable = nullptr;
  return clean;
}

bool CheckTable(const char* path, TableCheckReport* report) {
  std::string dataPath, indexPath;
  if (path == nullptr || !TableFilePath(path, ".db", &dataPath) ||
      !TableFilePath(path, ".idx", &indexPath)) {
    *report = TableCheckReport();
    report->unreadable = true;
    report->problems.emplace_back("no table path given");
    return false;
  }
  return CheckTableFiles(dataPath.c_str(), indexPath.c_str(), report);
}

std::string TableCheckSummary(const TableCheckReport& r) {
  if (r.unreadable) return "unreadable";
  const size_t n = r.problems.size();
  const std::string verdict =
      n == 0 ? "clean" : std::to_string(n) + (n == 1 ? " problem" : " problems");
  char line[256];
  std::snprintf(line, sizeof line,
                "%s: %d fields, %d records, %d free blocks, %d keyed indexes, %d index file entries",
                verdict.c_str(), r.fields, r.records, r.freeBlocks, r.indexes, r.entries);
  return line;
}

std::string TableCheckProblemText(const TableCheckReport& report) {
  std::string text;
  for (const std::string& p : report.problems) text += p + "\n";
  return text;
}
