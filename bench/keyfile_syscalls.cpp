// One workload of the benchmark, run once, for counting its system calls:
//   qm_keyfile_syscalls <insert|lookup|scan|delete> <shared|exclusive> <frames> <keys>
// The file is made and filled first; the measured operations are bracketed by
// two getppid() calls, which nothing else in the program makes, so that
// syscalls.sh can count, in an strace of the whole run, only the calls the
// operations made. Prints the number of operations measured.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_workload.h"

namespace {

using namespace bench;

void MarkPhase() { (void)getppid(); }

int Usage() {
  std::fprintf(stderr,
               "usage: qm_keyfile_syscalls <insert|lookup|scan|delete> <shared|exclusive> "
               "<frames> <keys>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  const std::string op = argv[1];
  const std::string modeName = argv[2];
  if (modeName != "shared" && modeName != "exclusive") return Usage();
  const int32_t mode = modeName == "shared" ? kShared : kExclusive;
  const int32_t frames = static_cast<int32_t>(std::atoi(argv[3]));
  const int32_t count = static_cast<int32_t>(std::atoi(argv[4]));
  if (frames < 1 || count < 1) return Usage();
  if (IdxInit(frames, kCachePageSize) != 1) {
    std::fprintf(stderr, "engine start failed\n");
    return 1;
  }
  const std::vector<std::string> keys = PathKeys(count);
  IndexCursor* c = nullptr;
  bool ok = false;
  int32_t operations = count;
  if (op == "insert") {
    c = NewFile(mode);
    MarkPhase();
    ok = c != nullptr && InsertAll(c, keys, count);
    MarkPhase();
  } else if (op == "lookup" || op == "scan" || op == "delete") {
    const std::vector<int32_t> order =
        ShuffledOrder(count, op == "delete" ? kDeleteSeed : kLookupSeed);
    c = FilledFile(mode, keys, count);
    MarkPhase();
    if (c != nullptr) {
      if (op == "lookup") ok = LookupAll(c, keys, order);
      if (op == "scan") ok = (operations = ScanAll(c)) == count;
      if (op == "delete") ok = DeleteAll(c, keys, order);
    }
    MarkPhase();
  } else {
    return Usage();
  }
  if (c != nullptr) IdxClose(c);
  IdxShutdown();
  std::remove(BenchPath().c_str());
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", op.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(operations));
  return 0;
}
