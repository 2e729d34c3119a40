// qmcheck <table or keyed file>: checks a whole table, or one keyed file given
// by its ".idx" path (see RunTableQmCheck). qmcheck --version prints the
// version.
#include <cstdio>
#include <cstring>

#include "qm_version.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr int kExitVersionShown = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qmcheck %s\n", kQmVersion);
    return kExitVersionShown;
  }
  return RunTableQmCheck(argc, argv, stdout, stderr);
}
