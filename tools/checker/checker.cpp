// Entry points of the checker: open the file read-only and shared, run the
// steps, summarise.
#include <cstdio>

#include "checker/check_context.h"

namespace {

// Runs the steps over one CheckContext and takes an empty problem list as success. CheckKeyedFile
// and CheckKeyedFileWith end up in CheckKeyedHandle, which leaves closing to whoever opened the
// handle. CheckSummary and CheckProblemText turn the finished report into text.
void ResetReport(CheckReport* report) { *report = CheckReport(); }

}  // namespace

bool CheckKeyedHandle(FileHandle handle, CheckCompareFn compare, CheckReport* report) {
  ResetReport(report);
  CheckContext ctx;
  ctx.handle = handle;
  ctx.compare = compare != nullptr ? compare : CheckDefaultCompare;
  ctx.report = report;
  if (fileOps.getSize(handle, &ctx.fileSize) == kOpsFailure) {
    report->unreadable = true;
    report->problems.emplace_back("file size cannot be read");
    return false;
  }
  // The order matters: the header step sets the page size and the tables, the free chain step
  // needs the tree's marks to see a page in both, and the accounting needs the marks of both.
  if (CheckHeader(&ctx)) {
    CheckTree(&ctx);
    CheckFreeChain(&ctx);
    CheckPageAccounting(&ctx);
  }
  return report->problems.empty();
}

bool CheckKeyedFileWith(const char* path, CheckCompareFn compare, CheckReport* report) {
  ResetReport(report);
  const FileHandle handle = fileOps.open(path, kAccessReadOnly, 1);
  if (handle == kInvalidFileHandle) {
    report->unreadable = true;
    report->problems.emplace_back(std::string("cannot open ") + path);
    return false;
  }
  const bool clean = CheckKeyedHandle(handle, compare, report);
  fileOps.close(handle);
  return clean;
}

bool CheckKeyedFile(const char* path, CheckReport* report) {
  return CheckKeyedFileWith(path, nullptr, report);
}

std::string CheckSummary(const CheckReport& r) {
  char line[256];
  // The counts were not filled in then, so they are left out.
  if (r.unreadable) {
    std::snprintf(line, sizeof line, "unreadable");
  } else {
    const size_t n = r.problems.size();
    // Gives "clean", "1 problem" or "2 problems".
    const std::string verdict =
        n == 0 ? "clean" : std::to_string(n) + (n == 1 ? " problem" : " problems");
    std::snprintf(line, sizeof line,
                  "%s: page size %d, %d pages (%d in the tree, %d free), %d entries "
                  "(key count %d), height %d",
                  verdict.c_str(), r.pageSize, r.pages, r.treePages, r.freePages, r.entries, r.keyCount, r.height);
  }
  return line;
}

std::string CheckProblemText(const CheckReport& report) {
  std::string text;
  for (const std::string& p : report.problems) {
    text += p;
    text += '\n';
  }
  return text;
}
