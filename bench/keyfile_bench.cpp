// Key operations on keyed files of 1,000, 10,000 and 100,000 keys shaped like
// full Windows paths (40 to 120 bytes), in a file opened shared (as the table
// engine opens it: locked, and durable, per operation) and exclusive, with a
// cache of 16 frames of 512 bytes (the product's) and of 1,024 frames:
// insertion, point lookups, a full forward scan and the deletion of every
// entry. Reports operations per second (items_per_second) and, per operation,
// page reads and writes (cache misses and page writes, counted at the
// readBlock and writeBlock slots) and calls of the file operations table (every
// slot that reaches the platform). System calls per operation are counted by
// syscalls.sh beside this file.
//
// Names are <operation>/<mode>/<frames>/<keys>, so for example
//   qm_keyfile_bench --benchmark_filter='^insert/shared/16/'
// runs the product's case. The file lives in QM_BENCH_DIR, else in /dev/shm
// when the machine has it (every page write is synchronous, so on a disk the
// disk is what is measured), else in the current folder.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_workload.h"
#include "storage/storage.h"

namespace {

using namespace bench;

constexpr int32_t kProductFrames = 16;
constexpr int32_t kLargeCacheFrames = 1024;
constexpr int32_t kKeyCounts[] = {1000, 10000, 100000};
// Timed rounds: enough that each benchmark runs about this many operations.
constexpr int32_t kOperationsPerBenchmark = 30000;

// Calls seen at the slots that reach the platform.
int64_t pageReads = 0;
int64_t pageWrites = 0;
int64_t slotCalls = 0;
FileOps realOps;

int32_t CountReadBlock(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
  ++pageReads;
  ++slotCalls;
  return realOps.readBlock(h, block, size, buffer);
}
int32_t CountWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  ++pageWrites;
  ++slotCalls;
  return realOps.writeBlock(h, block, size, buffer);
}
int32_t CountReadAt(FileHandle h, uint32_t offset, uint32_t count, void* buffer) {
  ++slotCalls;
  return realOps.readAt(h, offset, count, buffer);
}
int32_t CountWriteAt(FileHandle h, uint32_t offset, uint32_t count, const void* buffer) {
  ++slotCalls;
  return realOps.writeAt(h, offset, count, buffer);
}
int32_t CountLock(FileHandle h, uint32_t offset, uint32_t length, int32_t attempts,
                  int32_t delayMs, int32_t limitMs) {
  ++slotCalls;
  return realOps.lock(h, offset, length, attempts, delayMs, limitMs);
}
int32_t CountUnlock(FileHandle h, uint32_t offset, uint32_t length) {
  ++slotCalls;
  return realOps.unlock(h, offset, length);
}
int32_t CountFlush(FileHandle h) {
  ++slotCalls;
  return realOps.flush(h);
}

void ResetCounts() { pageReads = pageWrites = slotCalls = 0; }

// Engine start with the counting slots, and a clean stop.
class Engine {
 public:
  explicit Engine(int32_t frames) {
    ok_ = IdxInit(frames, kCachePageSize) == 1;  // writes the default slots
    realOps = fileOps;
    fileOps.readBlock = CountReadBlock;
    fileOps.writeBlock = CountWriteBlock;
    fileOps.readAt = CountReadAt;
    fileOps.writeAt = CountWriteAt;
    fileOps.lock = CountLock;
    fileOps.unlock = CountUnlock;
    fileOps.flush = CountFlush;
  }
  ~Engine() {
    fileOps = realOps;
    IdxShutdown();
    std::remove(BenchPath().c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The counters of the timed operations.
struct Tally {
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t calls = 0;
  int64_t operations = 0;
  void Add(int64_t done) {
    reads += pageReads;
    writes += pageWrites;
    calls += slotCalls;
    operations += done;
  }
  void Report(benchmark::State& state) const {
    state.SetItemsProcessed(operations);
    const double ops = operations > 0 ? static_cast<double>(operations) : 1.0;
    state.counters["page_reads_per_op"] = static_cast<double>(reads) / ops;
    state.counters["page_writes_per_op"] = static_cast<double>(writes) / ops;
    state.counters["file_ops_per_op"] = static_cast<double>(calls) / ops;
  }
};

// Closes a round's file, untimed.
void CloseUntimed(benchmark::State& state, IndexCursor* c) {
  state.PauseTiming();
  IdxClose(c);
  state.ResumeTiming();
}

// Every round inserts all keys into a new file. The close that ends a round
// is not timed, so an exclusive file's last dirty pages are not counted.
void Insert(benchmark::State& state, int32_t mode, int32_t frames, int32_t count) {
  Engine engine(frames);
  const std::vector<std::string> keys = PathKeys(count);
  Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    IndexCursor* c = NewFile(mode);
    ResetCounts();
    state.ResumeTiming();
    if (c == nullptr || !InsertAll(c, keys, count)) {
      state.SkipWithError("insert failed");
      break;
    }
    tally.Add(count);
    CloseUntimed(state, c);
  }
  tally.Report(state);
}

void Lookup(benchmark::State& state, int32_t mode, int32_t frames, int32_t count) {
  Engine engine(frames);
  const std::vector<std::string> keys = PathKeys(count);
  const std::vector<int32_t> order = ShuffledOrder(count, kLookupSeed);
  IndexCursor* c = FilledFile(mode, keys, count);
  if (c == nullptr) {
    state.SkipWithError("cannot fill the file");
    return;
  }
  ResetCounts();
  Tally tally;
  for (auto _ : state) {
    if (!LookupAll(c, keys, order)) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  tally.Add(static_cast<int64_t>(state.iterations()) * count);
  tally.Report(state);
  IdxClose(c);
}

void Scan(benchmark::State& state, int32_t mode, int32_t frames, int32_t count) {
  Engine engine(frames);
  const std::vector<std::string> keys = PathKeys(count);
  IndexCursor* c = FilledFile(mode, keys, count);
  if (c == nullptr) {
    state.SkipWithError("cannot fill the file");
    return;
  }
  ResetCounts();
  int64_t seen = 0;
  for (auto _ : state) {
    const int32_t n = ScanAll(c);
    if (n != count) {
      state.SkipWithError("scan missed entries");
      break;
    }
    seen += n;
  }
  Tally tally;
  tally.Add(seen);
  tally.Report(state);
  IdxClose(c);
}

void Delete(benchmark::State& state, int32_t mode, int32_t frames, int32_t count) {
  Engine engine(frames);
  const std::vector<std::string> keys = PathKeys(count);
  const std::vector<int32_t> order = ShuffledOrder(count, kDeleteSeed);
  Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    IndexCursor* c = FilledFile(mode, keys, count);
    ResetCounts();
    state.ResumeTiming();
    if (c == nullptr || !DeleteAll(c, keys, order)) {
      state.SkipWithError("delete failed");
      break;
    }
    tally.Add(count);
    CloseUntimed(state, c);
  }
  tally.Report(state);
}

using Workload = void (*)(benchmark::State&, int32_t, int32_t, int32_t);

void RegisterAll() {
  struct Operation {
    const char* name;
    Workload run;
  };
  const Operation operations[] = {
      {"insert", Insert}, {"lookup", Lookup}, {"scan", Scan}, {"delete", Delete}};
  for (const Operation& op : operations) {
    for (int32_t mode : {kShared, kExclusive}) {
      for (int32_t frames : {kProductFrames, kLargeCacheFrames}) {
        for (int32_t count : kKeyCounts) {
          const std::string name = std::string(op.name) + "/" + ModeName(mode) + "/" +
                                   std::to_string(frames) + "/" + std::to_string(count);
          const int32_t rounds =
              count < kOperationsPerBenchmark ? kOperationsPerBenchmark / count : 1;
          benchmark::RegisterBenchmark(name.c_str(), op.run, mode, frames, count)
              ->Iterations(rounds)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
