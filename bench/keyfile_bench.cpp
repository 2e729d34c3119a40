// Key operations on a keyed file of 100,000 random keys of 20 to 60 bytes in
// an exclusive file: insertion, point lookups, a full forward scan and the
// deletion of every entry. Reports operations per second (items_per_second)
// and page reads per operation (reads of a page from the file, counted at the
// readBlock slot, i.e. cache misses) and page writes per operation.
//
// The file lives in QM_BENCH_DIR, else in /dev/shm when the machine has it
// (every page write is synchronous, so on a disk the disk is what is
// measured), else in the current folder. The argument is the number of cache
// frames of 512 bytes (16 is what the product uses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keyfile/keyfile.h"

namespace {

constexpr int32_t kEntries = 100000;
constexpr int32_t kShortestKey = 20;
constexpr int32_t kLongestKey = 60;
constexpr int32_t kCachePageSize = 512;
constexpr uint32_t kKeySeed = 12345u;

// Page transfers seen at the readBlock and writeBlock slots.
int64_t pageReads = 0;
int64_t pageWrites = 0;
int32_t (*realReadBlock)(FileHandle, uint32_t, uint32_t, void*) = nullptr;
int32_t (*realWriteBlock)(FileHandle, uint32_t, uint32_t, const void*) = nullptr;

int32_t CountingReadBlock(FileHandle h, uint32_t block, uint32_t size, void* buffer) {
  ++pageReads;
  return realReadBlock(h, block, size, buffer);
}
int32_t CountingWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  ++pageWrites;
  return realWriteBlock(h, block, size, buffer);
}

std::string BenchFolder() {
  if (const char* dir = std::getenv("QM_BENCH_DIR")) return dir;
  if (std::FILE* probe = std::fopen("/dev/shm/.qm_bench_probe", "wb")) {
    std::fclose(probe);
    std::remove("/dev/shm/.qm_bench_probe");
    return "/dev/shm";
  }
  return ".";
}

const std::string& BenchPath() {
  static const std::string path = BenchFolder() + "/qm_keyfile_bench.idx";
  return path;
}

// The same 100,000 distinct keys for every benchmark.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937 rng(kKeySeed);
    std::vector<std::string> out;
    std::vector<std::string> sorted;
    while (static_cast<int32_t>(out.size()) < kEntries) {
      std::string key(kShortestKey + rng() % (kLongestKey - kShortestKey + 1), 'a');
      for (char& ch : key) ch = static_cast<char>('a' + rng() % 26);
      out.push_back(key);
    }
    return out;
  }();
  return keys;
}

// Engine start with the counting slots, and a clean stop.
class Engine {
 public:
  explicit Engine(int32_t frames) {
    ok_ = IdxInit(frames, kCachePageSize) == 1;
    realReadBlock = fileOps.readBlock;
    realWriteBlock = fileOps.writeBlock;
    fileOps.readBlock = CountingReadBlock;
    fileOps.writeBlock = CountingWriteBlock;
  }
  ~Engine() {
    fileOps.readBlock = realReadBlock;
    fileOps.writeBlock = realWriteBlock;
    IdxShutdown();
    std::remove(BenchPath().c_str());
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t Length(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Inserts the keys in their order, entry i with data i; false after a failure.
bool InsertAll(benchmark::State& state, IndexCursor* c) {
  const std::vector<std::string>& keys = Keys();
  for (int32_t i = 0; i < kEntries; ++i) {
    if (IdxInsert(c, Bytes(keys[i]), Length(keys[i]), i, 0) != 1) {
      state.SkipWithError("insert failed");
      return false;
    }
  }
  return true;
}

IndexCursor* FilledFile(benchmark::State& state) {
  std::remove(BenchPath().c_str());
  IndexCursor* c = IdxCreate(BenchPath().c_str(), nullptr, kCachePageSize);
  if (c == nullptr) {
    state.SkipWithError("cannot create the file");
    return nullptr;
  }
  if (!InsertAll(state, c)) {
    IdxClose(c);
    return nullptr;
  }
  return c;
}

// Entry numbers 0..kEntries-1 in an order fixed by the seed.
std::vector<int32_t> ShuffledOrder(uint32_t seed) {
  std::vector<int32_t> order(kEntries);
  for (int32_t i = 0; i < kEntries; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

// Page transfers and operations of the timed rounds that make their own file.
struct Tally {
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t operations = 0;
  // Ends a round of kEntries timed operations: counts its transfers and
  // closes its file, untimed.
  void EndRound(benchmark::State& state, IndexCursor* c) {
    state.PauseTiming();
    reads += pageReads;
    writes += pageWrites;
    operations += kEntries;
    IdxClose(c);
    state.ResumeTiming();
  }
};

// Reports the counters of `operations` timed operations.
void Report(benchmark::State& state, int64_t operations, int64_t reads, int64_t writes) {
  state.SetItemsProcessed(operations);
  const double ops = operations > 0 ? static_cast<double>(operations) : 1.0;
  state.counters["page_reads_per_op"] = static_cast<double>(reads) / ops;
  state.counters["page_writes_per_op"] = static_cast<double>(writes) / ops;
}

void BM_Insert(benchmark::State& state) {
  Engine engine(static_cast<int32_t>(state.range(0)));
  Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(BenchPath().c_str());
    IndexCursor* c = IdxCreate(BenchPath().c_str(), nullptr, kCachePageSize);
    pageReads = pageWrites = 0;
    state.ResumeTiming();
    InsertAll(state, c);
    tally.EndRound(state, c);
  }
  Report(state, tally.operations, tally.reads, tally.writes);
}

void BM_Lookup(benchmark::State& state) {
  Engine engine(static_cast<int32_t>(state.range(0)));
  IndexCursor* c = FilledFile(state);
  if (c == nullptr) return;
  const std::vector<int32_t> order = ShuffledOrder(7);
  const std::vector<std::string>& keys = Keys();
  IdxFlush(c);
  pageReads = pageWrites = 0;
  int64_t operations = 0;
  for (auto _ : state) {
    for (int32_t i : order) {
      int32_t data = 0;
      if (IdxFind(c, Bytes(keys[i]), Length(keys[i]), &data) != 2 || data != i) {
        state.SkipWithError("lookup failed");
        break;
      }
    }
    operations += kEntries;
  }
  Report(state, operations, pageReads, pageWrites);
  IdxClose(c);
}

void BM_Scan(benchmark::State& state) {
  Engine engine(static_cast<int32_t>(state.range(0)));
  IndexCursor* c = FilledFile(state);
  if (c == nullptr) return;
  IdxFlush(c);
  pageReads = pageWrites = 0;
  int64_t operations = 0;
  for (auto _ : state) {
    const uint8_t none = 0;
    int32_t data = INT32_MIN;
    int32_t r = IdxFindEntry(c, &none, 0, &data);  // the empty key sorts first
    int32_t seen = 0;
    while (r == 2 || r == 3 || r == 1) {
      ++seen;
      r = IdxNext(c, &data);
    }
    if (seen != kEntries) state.SkipWithError("scan missed entries");
    operations += seen;
  }
  Report(state, operations, pageReads, pageWrites);
  IdxClose(c);
}

void BM_DeleteAll(benchmark::State& state) {
  Engine engine(static_cast<int32_t>(state.range(0)));
  const std::vector<int32_t> order = ShuffledOrder(9);
  const std::vector<std::string>& keys = Keys();
  Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    IndexCursor* c = FilledFile(state);
    if (c == nullptr) break;
    IdxFlush(c);
    pageReads = pageWrites = 0;
    state.ResumeTiming();
    for (int32_t i : order) {
      if (IdxDelete(c, Bytes(keys[i]), Length(keys[i]), i) != 1) {
        state.SkipWithError("delete failed");
        break;
      }
    }
    tally.EndRound(state, c);
  }
  Report(state, tally.operations, tally.reads, tally.writes);
}

constexpr int64_t kProductFrames = 16;
constexpr int64_t kLargeCacheFrames = 1024;

BENCHMARK(BM_Insert)->Arg(kProductFrames)->Arg(kLargeCacheFrames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup)->Arg(kProductFrames)->Arg(kLargeCacheFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Scan)->Arg(kProductFrames)->Arg(kLargeCacheFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeleteAll)->Arg(kProductFrames)->Arg(kLargeCacheFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
