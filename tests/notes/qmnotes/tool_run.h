// Runs the qmnotes program next to the test with arguments, a standard input
// and its standard output and error caught in files, natively (fork and
// exec) and under Windows or Wine (CreateProcessA with inherited handles).
#ifndef QMSTORE_TESTS_NOTES_QMNOTES_TOOL_RUN_H
#define QMSTORE_TESTS_NOTES_QMNOTES_TOOL_RUN_H

#include <string>
#include <vector>

struct ToolResult {
  int status = -1;  // exit status; -1 when it could not be run or timed out
  std::string out;
  std::string err;
};

// A generous bound for one run (a watching run lasts as long as its test
// needs it, on a loaded machine too).
constexpr int kToolTimeoutMs = 300000;

// Runs `program` (a full path) with the arguments; the files for its
// streams go into `folder`, named after `tag` (unique among runs that may go
// on at the same time). Natively, `closedStream` (0, 1 or 2) is closed
// instead, so that the program starts without it.
constexpr int kNoClosedStream = -1;
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const std::string& folder, const std::string& tag,
                   int closedStream = kNoClosedStream);

#endif  // QMSTORE_TESTS_NOTES_QMNOTES_TOOL_RUN_H
