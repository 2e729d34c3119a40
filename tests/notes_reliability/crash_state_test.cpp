// Every state a power loss can leave. A workload of exports is run once with
// every write and flush to the store's three files recorded (creation came
// before: the recording starts from a made and closed store). From the record
// the states are built: every prefix of it; the write in flight torn at each
// 512-byte sector of the file; and writes made since their file's last flush
// lost (all of them, those of one file, one alone, or all but one, for the
// last few of each file). Each state is opened as a host would open it and
// must then check clean without a repair, hold every note whose export had
// returned with its value, no note whose delete had returned, and nothing
// nobody wrote: a note an export was changing when the power went is old or
// new. QM_CRASH_STATES_WIDE=1 widens the lost-write choices to every write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "notes/qmstore.h"
#include "notes_fixture.h"
#include "store_walk.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr int32_t kFiles = 3;  // qm.db, qm.idx, qm.log
const char* const kExtensions[kFiles] = {".db", ".idx", ".log"};
constexpr uint32_t kSector = 512;
// Lost-write choices are made among this many last unflushed writes of each
// file (all of them when widened).
constexpr size_t kLastWrites = 6;

using Image = std::string;  // a file's bytes

struct Event {
  int32_t file;
  bool flush;
  uint32_t offset;
  std::string bytes;
};

// One export of the workload: what it does and how many events had been
// recorded when it began and when it returned.
struct Step {
  std::string path;
  bool erase;
  std::string text;
  size_t begin;
  size_t end;
};

// The recorder: the slots that reach the three files, wrapped.
struct Recorder {
  FileOps below;
  std::string base;                   // the store's base path
  std::map<FileHandle, int32_t> files;
  std::vector<Event> events;
};
Recorder* recorder = nullptr;

int32_t FileOfPath(const char* path) {
  const std::string p = path;
  for (int32_t f = 0; f < kFiles; ++f) {
    if (p == recorder->base + kExtensions[f]) return f;
  }
  return -1;
}

void RememberFile(FileHandle opened, const char* path) {
  const int32_t file = FileOfPath(path);
  if (opened != kInvalidFileHandle && file >= 0) recorder->files[opened] = file;
}

FileHandle RecOpen(const char* path, int32_t mode, int32_t shared) {
  const FileHandle h = recorder->below.open(path, mode, shared);
  RememberFile(h, path);
  return h;
}
FileHandle RecCreate(const char* path) {
  const FileHandle h = recorder->below.create(path);
  RememberFile(h, path);
  return h;
}
int32_t RecClose(FileHandle h) {
  recorder->files.erase(h);
  return recorder->below.close(h);
}
void Record(FileHandle h, bool flush, uint32_t offset, const void* bytes, uint32_t count) {
  const auto found = recorder->files.find(h);
  if (found == recorder->files.end()) return;
  recorder->events.push_back(
      Event{found->second, flush, offset,
            flush ? std::string() : std::string(static_cast<const char*>(bytes), count)});
}
int32_t RecWriteAt(FileHandle h, uint32_t offset, uint32_t count, const void* buffer) {
  const int32_t r = recorder->below.writeAt(h, offset, count, buffer);
  if (r != kOpsFailure) Record(h, false, offset, buffer, count);
  return r;
}
int32_t RecWriteBlock(FileHandle h, uint32_t block, uint32_t size, const void* buffer) {
  const int32_t r = recorder->below.writeBlock(h, block, size, buffer);
  if (r != kOpsFailure) Record(h, false, block * size, buffer, size);
  return r;
}
int32_t RecFlush(FileHandle h) {
  const int32_t r = recorder->below.flush(h);
  if (r != kOpsFailure) Record(h, true, 0, nullptr, 0);
  return r;
}

Image ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteImage(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
}

void Apply(Image* image, uint32_t offset, const std::string& bytes, size_t count) {
  if (image->size() < offset + count) image->resize(offset + count, '\0');
  image->replace(offset, count, bytes, 0, count);
}

// The notes a state holds, read through the engine after its open.
bool ReadNotes(const std::string& base, std::map<std::string, std::string>* out) {
  out->clear();
  TableHandle* t = TblOpen(base.c_str(), 1, 0);
  if (t == nullptr) return false;
  const bool ok = WalkNotesByPath(t, out);
  return TblClose(t) == 1 && ok;
}

class CrashStateTest : public NotesTest {
 protected:
  std::string Base() const { return dir.Path("qm"); }

  // Runs the workload with the recorder on; fills base images and steps.
  void Record(Image base[kFiles], std::vector<Step>* steps, std::vector<Event>* events) {
    ASSERT_EQ(OpenDB(), 1);  // creates the store and starts the engine
    ASSERT_EQ(CloseDB(), 1);
    for (int32_t f = 0; f < kFiles; ++f) base[f] = ReadImage(Base() + kExtensions[f]);
    Recorder rec;
    rec.below = fileOps;
    rec.base = Base();
    recorder = &rec;
    fileOps.open = RecOpen;
    fileOps.create = RecCreate;
    fileOps.close = RecClose;
    fileOps.writeAt = RecWriteAt;
    fileOps.writeBlock = RecWriteBlock;
    fileOps.flush = RecFlush;
    auto run = [&](const std::string& name, bool erase, const std::string& text) {
      Step s{Note(name), erase, text, rec.events.size(), 0};
      if (erase) {
        EXPECT_EQ(SetKey(s.path.c_str()), 2) << name;
        EXPECT_EQ(SetNote(), 1) << name;
        EXPECT_EQ(DelNote(s.path.c_str()), 1) << name;
      } else {
        EXPECT_EQ(EditNote(s.path.c_str(), text.c_str()), 1) << name;
      }
      s.end = rec.events.size();
      steps->push_back(s);
    };
    EXPECT_EQ(OpenDB(), 1);
    for (const char* name : {"a", "b", "c", "d"}) run(name, false, std::string("note ") + name);
    run("b", false, std::string(600, 'B'));   // growing: moves, frees its slot
    run("c", false, "c");                      // shrinking in place
    run("a", false, "NOTE a");                 // same size
    run("d", true, "");                        // delete: a free block
    run("e", false, "note e");                 // into the free list
    run("b", true, "");
    run("f", false, std::string(900, 'F'));
    EXPECT_EQ(CloseDB(), 1);                   // the checkpoint
    fileOps = rec.below;
    recorder = nullptr;
    *events = rec.events;
  }
};

TEST_F(CrashStateTest, EveryStateAPowerLossLeavesOpensCleanWithEveryAcknowledgedChange) {
  Image base[kFiles];
  std::vector<Step> steps;
  std::vector<Event> events;
  ASSERT_NO_FATAL_FAILURE(Record(base, &steps, &events));
  const bool wide = std::getenv("QM_CRASH_STATES_WIDE") != nullptr;
  const size_t lastWrites = wide ? SIZE_MAX : kLastWrites;

  int32_t flushes = 0;
  for (const Event& e : events) flushes += e.flush ? 1 : 0;
  // Opening the states needs no device flush: none of them is kept.
  const FileOps platform = fileOps;
  fileOps.flush = [](FileHandle) { return kOpsSuccess; };
  std::set<std::string> seen;
  int32_t states = 0;
  int32_t failing = 0;
  const std::string stateBase = dir.Path("state");

  // Checks one state: images of the three files after `prefix` events with
  // the writes in `lost` left out and, when torn > 0, that many bytes of the
  // event at `prefix`.
  auto check = [&](size_t prefix, const std::set<size_t>& lost, size_t torn) {
    Image images[kFiles] = {base[0], base[1], base[2]};
    for (size_t i = 0; i < prefix; ++i) {
      const Event& e = events[i];
      if (!e.flush && lost.count(i) == 0) Apply(&images[e.file], e.offset, e.bytes, e.bytes.size());
    }
    if (torn > 0) Apply(&images[events[prefix].file], events[prefix].offset, events[prefix].bytes, torn);
    const std::string key = images[0] + '\x01' + images[1] + '\x01' + images[2];
    if (!seen.insert(key).second) return;
    ++states;
    for (int32_t f = 0; f < kFiles; ++f) WriteImage(stateBase + kExtensions[f], images[f]);

    // What must be there: every step that returned; a step in flight may or
    // may not have happened.
    std::map<std::string, std::string> must;
    const Step* flight = nullptr;
    for (const Step& s : steps) {
      if (s.end <= prefix) {
        if (s.erase) {
          must.erase(s.path);
        } else {
          must[s.path] = s.text;
        }
      } else if (s.begin < prefix + (torn > 0 ? 1 : 0) && flight == nullptr) {
        flight = &s;
      }
    }
    std::map<std::string, std::string> stored;
    std::string problem;
    if (!ReadNotes(stateBase, &stored)) {
      problem = "the store does not open or list (error " + std::to_string(TblLastError()) + ")";
    } else {
      TableCheckReport report;
      if (!CheckTable(stateBase.c_str(), &report)) problem = TableCheckProblemText(report);
      std::map<std::string, std::string> other = must;
      if (flight != nullptr) {
        if (flight->erase) {
          other.erase(flight->path);
        } else {
          other[flight->path] = flight->text;
        }
      }
      if (stored != must && stored != other) problem += "notes differ from every allowed outcome";
    }
    if (!problem.empty()) {
      ++failing;
      if (failing <= 5) {
        ADD_FAILURE() << "state after " << prefix << " events, " << lost.size()
                      << " writes lost, torn " << torn << ": " << problem;
      }
    }
  };

  for (size_t prefix = 0; prefix <= events.size(); ++prefix) {
    // The writes since their file's last flush, by file, in order.
    std::vector<size_t> unflushed[kFiles];
    for (size_t i = 0; i < prefix; ++i) {
      const Event& e = events[i];
      if (e.flush) {
        unflushed[e.file].clear();
      } else {
        unflushed[e.file].push_back(i);
      }
    }
    std::set<size_t> allLost;
    for (int32_t f = 0; f < kFiles; ++f) allLost.insert(unflushed[f].begin(), unflushed[f].end());
    check(prefix, {}, 0);
    check(prefix, allLost, 0);
    for (int32_t f = 0; f < kFiles; ++f) {
      check(prefix, std::set<size_t>(unflushed[f].begin(), unflushed[f].end()), 0);
      const size_t from = unflushed[f].size() > lastWrites ? unflushed[f].size() - lastWrites : 0;
      for (size_t k = from; k < unflushed[f].size(); ++k) {
        std::set<size_t> allButOne(unflushed[f].begin(), unflushed[f].end());
        allButOne.erase(unflushed[f][k]);
        check(prefix, {unflushed[f][k]}, 0);
        check(prefix, allButOne, 0);
      }
    }
    // The write in flight, torn at each sector boundary of its file.
    if (prefix < events.size() && !events[prefix].flush) {
      const Event& e = events[prefix];
      const uint32_t end = e.offset + static_cast<uint32_t>(e.bytes.size());
      for (uint32_t cut = (e.offset / kSector + 1) * kSector; cut < end; cut += kSector) {
        check(prefix, {}, cut - e.offset);
      }
    }
  }
  fileOps = platform;
  std::printf("[ states   ] %zu events (%d flushes) of %zu exports: %d distinct states, %d failing\n",
              events.size(), flushes, steps.size(), states, failing);
  EXPECT_EQ(failing, 0);
  EXPECT_GT(states, static_cast<int32_t>(events.size()));
}

}  // namespace
