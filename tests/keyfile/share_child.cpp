// Second process of the shared keyed-file tests. Opens one keyed file in
// shared mode and runs commands the parent test hands it, one at a time:
//
//   share_child <file> <folder>
//
// The parent writes command N into <folder>/cmd-N (complete files only: it
// writes a temporary name and renames it); the child answers in
// <folder>/res-N the same way and goes on with N + 1 until "quit". Commands
// and answers are one line of words:
//
//   insert <key> <data> <allowDup>        -> <result> <code>
//   delete <key> <data>                   -> <result> <code>
//   replace <key> <data> <key2> <data2>   -> <result> <code>
//   find <key> | next | prev | last | current
//                                         -> <result> <data> <warned> <key>
//   insert-range <prefix> <first> <count> -> ok | fail <i> <result> <code>
//   delete-range <prefix> <first> <count> -> ok | fail <i> <result> <code>
//   verify [wait] <prefix> <first> <count> [<prefix> <first> <count>...]
//                                         -> ok | fail <what>
//   quit                                  -> bye
//
// <warned> is 1 when the operation left code 31 (entry moved). Keys are words
// without blanks. Range keys are <prefix> followed by five digits, with the
// number as data; a range change refused for the lock (code 29) is tried
// again, as a caller would. The exit status is 0 unless the file could not be opened.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "keyfile/keyfile.h"
#include "keyfile_keys.h"
#include "share_commands.h"
#include "test_support/child_session.h"

namespace {

struct Range {
  std::string prefix;
  int32_t first;
  int32_t count;
  bool operator<(const Range& o) const {
    return prefix != o.prefix ? prefix < o.prefix : first < o.first;
  }
};

// Walks the whole file and compares it with the ranges (prefixes of lower
// case letters, so that byte order is the file's order); with `wait`, walks
// again (up to the timeout) while entries are still missing.
std::string Verify(IndexCursor* c, std::vector<Range> ranges, bool wait) {
  std::vector<std::pair<std::string, int32_t>> expected;
  std::sort(ranges.begin(), ranges.end());
  for (const Range& r : ranges) {
    for (int32_t i = r.first; i < r.first + r.count; ++i) {
      expected.emplace_back(RangeKey(r.prefix, i), i);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
  std::string problem;
  for (;;) {
    problem.clear();
    size_t seen = 0;
    int32_t data = 0;
    int32_t r = IdxFind(c, Bytes(""), 0, &data);
    while ((r == 1 || r == 2 || r == 3) && seen <= expected.size()) {
      const std::string key = CurrentKey(c);
      if (seen >= expected.size()) {
        problem = "extra " + key;
        break;
      }
      if (key != expected[seen].first || data != expected[seen].second) {
        problem = "at " + std::to_string(seen) + " got " + key + ":" + std::to_string(data) +
                  " want " + expected[seen].first + ":" + std::to_string(expected[seen].second);
        break;
      }
      ++seen;
      r = IdxNext(c, &data);
    }
    if (problem.empty() && r == -1) problem = "walk failed code " + std::to_string(IdxErrorCode());
    if (problem.empty() && seen != expected.size()) {
      problem = "missing from " + std::to_string(seen) + " of " + std::to_string(expected.size());
    }
    const bool complete = problem.empty() || problem.compare(0, 7, "missing") != 0;
    if (!wait || complete || std::chrono::steady_clock::now() > deadline) break;
    fileOps.sleep(20);
  }
  return problem.empty() ? "ok" : "fail " + problem;
}

std::string Run(IndexCursor* c, const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  idxErrorCode = kErrNone;
  if (op == "insert-range" || op == "delete-range") {
    std::string prefix;
    int32_t first = 0, count = 0;
    in >> prefix >> first >> count;
    for (int32_t i = first; i < first + count; ++i) {
      const std::string key = RangeKey(prefix, i);
      const int32_t r = ChangeRetrying(c, op == "insert-range", key, i);
      if (r != 1) {
        return "fail " + std::to_string(i) + " " + std::to_string(r) + " " +
               std::to_string(IdxErrorCode());
      }
    }
    return "ok";
  }
  if (op == "verify") {
    std::vector<Range> ranges;
    bool wait = false;
    std::string word;
    while (in >> word) {
      if (word == "wait") {
        wait = true;
        continue;
      }
      Range r{word, 0, 0};
      in >> r.first >> r.count;
      ranges.push_back(r);
    }
    return Verify(c, ranges, wait);
  }
  return RunCursorCommand(c, line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: share_child <file> <folder>\n");
    return 2;
  }
  const std::string file = argv[1];
  if (IdxInit(0, 0) != 1) return 3;
  IndexCursor* c = IdxOpen(file.c_str(), nullptr, 1, 0);
  if (c == nullptr) {
    std::fprintf(stderr, "share_child: cannot open %s (code %u)\n", file.c_str(), IdxErrorCode());
    IdxShutdown();
    return 4;
  }
  ServeChildCommands(argv[2], [&](const std::string& line) { return Run(c, line); });
  IdxClose(c);
  IdxShutdown();
  return 0;
}
