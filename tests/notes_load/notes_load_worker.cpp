// One worker process of the load test: loads the notes module as a host does
// and runs a seeded mix of note operations on the one store the environment
// (natively) or the system directory (Windows) names.
//
//   notes_load_worker <id> <operations> <folder>
//   notes_load_worker delete <path>     the delete protocol on one path
//
// It says <folder>/w<id>.ready, waits for <folder>/go, then works on its own
// paths (only it changes them, so every result is known in advance) and on a
// few paths all workers share. A read of its own paths that does not show
// what it stored (a misread) is counted, told on standard error, and ends
// the worker. A busy store (-1 or -4 from the lock retry
// running out) is retried until kGiveUpMs. At the end it writes
// <folder>/w<id>.left (written beside and renamed into place):
//   O <path>\t<note>    a note of its own it left in the store
//   S <path>\t<note>    a note it stored on a shared path
//   F <operations> <busy> <longest wait ms> <elapsed ms> <lists> <misreads>
// Exit status: 0 all well, 2 bad arguments, 3 the module did not load, 4 the
// go flag never came, 5 a result other than the one its own paths call for
// (the message says which), 6 the store stayed busy past kGiveUpMs, 7 the
// report could not be written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_module.h"
#include "test_support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOwnPaths = 48;     // paths only this worker changes
constexpr int kSharedPaths = 12;  // paths every worker changes
constexpr int64_t kGiveUpMs = 60000;
constexpr int kRetryPauseMs = 2;

enum WorkerExit {
  kExitDone = 0,
  kExitUsage = 2,
  kExitNoModule = 3,
  kExitNoGo = 4,
  kExitWrongResult = 5,
  kExitStuck = 6,
  kExitNoReport = 7,
};

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Join(std::initializer_list<std::string> parts) {
  std::string path = kNoteRoot;
  for (const std::string& part : parts) {
    path += kPathSeparator;
    path += part;
  }
  return path;
}

class Worker {
 public:
  Worker(const QmStoreModule& module, int id) : module_(module), id_(id), random_(1000 + id) {
    for (int k = 0; k < kOwnPaths; ++k) {
      own_.push_back(Join({"w" + std::to_string(id), "project" + std::to_string(k % 5),
                           "Document " + std::to_string(k) + ".txt"}));
    }
  }

  int Run(int operations) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < operations && status_ == kExitDone; ++i) {
      sequence_ = i;
      const int pick = Draw(100);
      if (pick < 22) {
        StoreOwn(false);
      } else if (pick < 40) {
        StoreOwn(true);
      } else if (pick < 62) {
        ReadOwn();
      } else if (pick < 77) {
        DeleteOwn();
      } else if (pick < 80) {
        List();
      } else if (pick < 90) {
        StoreShared();
      } else if (pick < 95) {
        ReadShared();
      } else {
        DeleteShared();
      }
    }
    elapsedMs_ = MillisecondsSince(start);
    return status_;
  }

  bool Report(const std::string& path, int operations) const {
    const std::string temporary = path + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    for (const auto& [slot, note] : state_) {
      std::fprintf(out, "O %s\t%s\n", own_[static_cast<size_t>(slot)].c_str(), note.c_str());
    }
    for (const auto& [shared, note] : sharedWritten_) {
      std::fprintf(out, "S %s\t%s\n", shared.c_str(), note.c_str());
    }
    std::fprintf(out, "F %d %lld %lld %lld %d %lld\n", operations, static_cast<long long>(busy_),
                 static_cast<long long>(longestWaitMs_), static_cast<long long>(elapsedMs_),
                 lists_, static_cast<long long>(misreads_));
    const bool written = std::fclose(out) == 0;
    std::remove(path.c_str());
    return written && std::rename(temporary.c_str(), path.c_str()) == 0;
  }

 private:
  int Draw(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  std::string NewNote(const char* kind) {
    std::string note = "w" + std::to_string(id_) + " " + kind + " " + std::to_string(sequence_);
    const int filler = Draw(80);
    if (filler > 0) note += ' ';
    for (int i = 0; i < filler; ++i) note += static_cast<char>('a' + Draw(26));
    return note;
  }

  // A shared path, where the store ignores letter case in a case of its own:
  // it keeps one note per path whatever the case.
  std::string SharedPath(int k) {
    std::string name = "Shared Note " + std::to_string(k) + ".md";
    for (char& c : name) {
      if (kPathsIgnoreCase && c >= 'a' && c <= 'z' && Draw(2) == 0) {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return Join({"common", name});
  }

  // Runs `step` until it gives something other than a busy result; true
  // with its result in `result`, false (and the worker stops) when the store
  // stays busy past kGiveUpMs.
  template <typename Step>
  bool Retry(const char* what, Step step, int32_t* result) {
    const Clock::time_point start = Clock::now();
    bool waited = false;
    for (;;) {
      *result = step();
      if (*result != -1 && *result != -4) break;
      ++busy_;
      if (verbose_) std::fprintf(stderr, "worker %d: %s busy: %d\n", id_, what, *result);
      waited = true;
      if (MillisecondsSince(start) > kGiveUpMs) {
        std::fprintf(stderr, "worker %d: %s stayed busy (%d) for %lld ms\n", id_, what, *result,
                     static_cast<long long>(MillisecondsSince(start)));
        status_ = kExitStuck;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    if (waited) {
      const int64_t waitedMs = MillisecondsSince(start);
      if (waitedMs > longestWaitMs_) longestWaitMs_ = waitedMs;
    }
    return true;
  }

  // True (and the worker stops) when a protocol has been started again for
  // longer than kGiveUpMs.
  bool GaveUp(const char* what, Clock::time_point start) {
    if (MillisecondsSince(start) <= kGiveUpMs) return false;
    std::fprintf(stderr, "worker %d: %s stayed busy for %lld ms\n", id_, what,
                 static_cast<long long>(MillisecondsSince(start)));
    status_ = kExitStuck;
    return true;
  }

  // A read that does not show what this worker knows is stored (its own
  // paths change only through it): counted, told and fatal.
  void Misread(const std::string& what) {
    ++misreads_;
    std::fprintf(stderr, "worker %d, operation %d: misread: %s\n", id_, sequence_, what.c_str());
    status_ = kExitWrongResult;
  }

  void Wrong(const std::string& what) {
    std::fprintf(stderr, "worker %d, operation %d: %s\n", id_, sequence_, what.c_str());
    status_ = kExitWrongResult;
  }

  // SetKey then SetNote and the note; 2 with the note, 3 when there is none,
  // or 0 after a failure has been reported.
  int32_t ReadNote(const std::string& path, std::string* note, std::string* storedPath) {
    int32_t found = 0;
    bool complete = false;
    const Clock::time_point start = Clock::now();
    while (!complete) {
      if (GaveUp("SetKey and SetNote", start)) return 0;
      if (!Retry("SetKey", [&] { return module_.SetKey(path.c_str()); }, &found)) return 0;
      if (found != 2) return found;
      const int32_t read = module_.SetNote();
      if (read == -1 || read == -4) {
        ++busy_;
        continue;  // busy between the two calls: look the path up again
      }
      if (read != 1) {
        Wrong("SetNote after SetKey 2 gave " + std::to_string(read) + " for " + path);
        return 0;
      }
      char key[kPathBufferSize] = {0};
      module_.GetKey(key);
      const int32_t length = module_.GetNoteLength();
      std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
      const int32_t copied = module_.GetNote(text.data());
      if (copied != length + 1) {
        Wrong("GetNote gave " + std::to_string(copied) + " for a length of " +
              std::to_string(length));
        return 0;
      }
      *note = text.data();
      *storedPath = key;
      complete = true;
    }
    return found;
  }

  void StoreOwn(bool replace) {
    std::vector<int> candidates;
    for (int k = 0; k < kOwnPaths; ++k) {
      if ((state_.count(k) != 0) == replace) candidates.push_back(k);
    }
    if (candidates.empty()) return;
    const int slot = candidates[static_cast<size_t>(Draw(static_cast<int>(candidates.size())))];
    const std::string note = NewNote(replace ? "replaced" : "stored");
    const std::string& path = own_[static_cast<size_t>(slot)];
    int32_t result = 0;
    if (!Retry("EditNote", [&] { return module_.EditNote(path.c_str(), note.c_str()); }, &result)) {
      return;
    }
    if (result != 1) return Wrong("EditNote " + path + " gave " + std::to_string(result));
    state_[slot] = note;
  }

  void ReadOwn() {
    const int slot = Draw(kOwnPaths);
    const std::string& path = own_[static_cast<size_t>(slot)];
    std::string note;
    std::string storedPath;
    const int32_t found = ReadNote(path, &note, &storedPath);
    if (found == 0) return;
    const auto known = state_.find(slot);
    if (known == state_.end()) {
      if (found != 3) Misread("SetKey of deleted " + path + " gave " + std::to_string(found));
      return;
    }
    if (found != 2) return Misread("SetKey of stored " + path + " gave " + std::to_string(found));
    if (storedPath != path || note != known->second) {
      Misread("read " + path + ": got " + storedPath + " = \"" + note + "\", stored \"" +
            known->second + "\"");
    }
  }

  void DeleteOwn() {
    if (state_.empty()) return;
    auto it = state_.begin();
    std::advance(it, Draw(static_cast<int>(state_.size())));
    const std::string& path = own_[static_cast<size_t>(it->first)];
    // The delete protocol: read the note, then DelNote while the buffer holds it.
    const Clock::time_point start = Clock::now();
    bool triedBusy = false;
    for (;;) {
      if (GaveUp("DelNote", start)) return;
      std::string note;
      std::string storedPath;
      const int32_t found = ReadNote(path, &note, &storedPath);
      if (found == 0) return;
      if (found == 3 && triedBusy) break;  // the busy delete did happen
      if (found != 2) return Misread("SetKey before DelNote " + path + " gave " + std::to_string(found));
      const int32_t result = module_.DelNote(path.c_str());
      if (result == 1) break;
      if (result == -1 || result == -4) {
        ++busy_;
        triedBusy = true;
        continue;  // a busy delete may or may not have happened: read again
      }
      return Wrong("DelNote " + path + " gave " + std::to_string(result));
    }
    state_.erase(it);
  }

  // A whole listing: in order, no path twice, and this worker's own notes
  // exactly as it left them (nobody else changes them). A busy result in the
  // middle starts the listing again.
  void List() {
    const Clock::time_point start = Clock::now();
    for (;;) {
      if (GaveUp("listing", start)) return;
      int32_t result = 0;
      const std::vector<ListedNote> notes = ListStore(module_, &result);
      if (result == -1 || result == -4) {
        ++busy_;
        continue;
      }
      if (result != 0) return Wrong("listing ended with " + std::to_string(result));
      ++lists_;
      std::map<std::string, std::string> seenOwn;
      for (size_t i = 0; i < notes.size(); ++i) {
        if (i > 0 && !(FoldCase(notes[i - 1].path) < FoldCase(notes[i].path))) {
          return Misread("listing out of order: " + notes[i - 1].path + " then " + notes[i].path);
        }
        seenOwn[notes[i].path] = notes[i].note;
      }
      for (int k = 0; k < kOwnPaths; ++k) {
        const std::string& path = own_[static_cast<size_t>(k)];
        const auto listed = seenOwn.find(path);
        const auto known = state_.find(k);
        if (known == state_.end() && listed != seenOwn.end()) {
          return Misread("listing shows deleted " + path);
        }
        if (known != state_.end() &&
            (listed == seenOwn.end() || listed->second != known->second)) {
          return Misread("listing " + std::string(listed == seenOwn.end() ? "misses " : "changed ") +
                       path + " (" + std::to_string(notes.size()) + " notes listed" +
                       Neighbours(notes, path) + ")");
        }
      }
      return;
    }
  }

  // The listed paths on either side of where `path` belongs, for messages.
  static std::string Neighbours(const std::vector<ListedNote>& notes, const std::string& path) {
    size_t at = 0;
    while (at < notes.size() && FoldCase(notes[at].path) < FoldCase(path)) ++at;
    std::string text;
    if (at > 0) text += "; after " + notes[at - 1].path;
    if (at < notes.size()) text += "; before " + notes[at].path;
    return text;
  }

  void StoreShared() {
    const std::string path = SharedPath(Draw(kSharedPaths));
    const std::string note = NewNote("shared");
    int32_t result = 0;
    if (!Retry("EditNote", [&] { return module_.EditNote(path.c_str(), note.c_str()); }, &result)) {
      return;
    }
    if (result != 1) return Wrong("EditNote " + path + " gave " + std::to_string(result));
    sharedWritten_.insert({FoldCase(path), note});
  }

  void ReadShared() {
    const std::string path = SharedPath(Draw(kSharedPaths));
    std::string note;
    std::string storedPath;
    const int32_t found = ReadNote(path, &note, &storedPath);
    if (found == 2 && FoldCase(storedPath) != FoldCase(path)) {
      Misread("SetKey " + path + " = 2 read the note of " + storedPath);
    }
  }

  // Another worker may change the note between the read and DelNote; then 3
  // (the text no longer matches) is right and the note stays.
  void DeleteShared() {
    const std::string path = SharedPath(Draw(kSharedPaths));
    std::string note;
    std::string storedPath;
    const int32_t found = ReadNote(path, &note, &storedPath);
    if (found != 2) return;
    const int32_t result = module_.DelNote(path.c_str());
    if (result == -1 || result == -4) {
      ++busy_;
    } else if (result != 1 && result != 3) {
      Wrong("DelNote " + path + " gave " + std::to_string(result));
    }
  }

  const QmStoreModule& module_;
  const int id_;
  std::mt19937 random_;
  std::vector<std::string> own_;
  std::map<int, std::string> state_;  // own slot -> the note it holds
  std::set<std::pair<std::string, std::string>> sharedWritten_;  // folded path, note
  int sequence_ = 0;
  int status_ = kExitDone;
  int64_t busy_ = 0;
  int64_t longestWaitMs_ = 0;
  int64_t elapsedMs_ = 0;
  int lists_ = 0;
  int64_t misreads_ = 0;
  const bool verbose_ = std::getenv("QM_LOAD_VERBOSE") != nullptr;
};

}  // namespace

// notes_load_worker delete <path>: the delete protocol on one path, by
// another process than the one that has the path current.
int DeleteOne(const char* path) {
  QmStoreModule module;
  std::string problem;
  if (!LoadStoreModule(&module, &problem)) {
    std::fprintf(stderr, "delete: %s\n", problem.c_str());
    return kExitNoModule;
  }
  const int32_t found = module.SetKey(path);
  const int32_t read = found == 2 ? module.SetNote() : 0;
  const int32_t deleted = read == 1 ? module.DelNote(path) : 0;
  UnloadStoreModule(&module);
  if (deleted == 1) return kExitDone;
  std::fprintf(stderr, "delete %s: SetKey %d, SetNote %d, DelNote %d\n", path, found, read, deleted);
  return kExitWrongResult;
}

// notes_load_worker set <path> <text>: stores one note, by another process
// than the one that has the path current.
int SetOne(const char* path, const char* text) {
  QmStoreModule module;
  std::string problem;
  if (!LoadStoreModule(&module, &problem)) {
    std::fprintf(stderr, "set: %s\n", problem.c_str());
    return kExitNoModule;
  }
  const int32_t stored = module.EditNote(path, text);
  UnloadStoreModule(&module);
  if (stored == 1) return kExitDone;
  std::fprintf(stderr, "set %s: EditNote %d\n", path, stored);
  return kExitWrongResult;
}

// notes_load_worker script <file>: the changes of a file in one process, a
// line each: "set<TAB>path<TAB>text" or "del<TAB>path" (by the delete
// protocol). Stops at the first that fails.
int RunScript(const char* file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "script: cannot read %s\n", file);
    return kExitUsage;
  }
  QmStoreModule module;
  std::string problem;
  if (!LoadStoreModule(&module, &problem)) {
    std::fprintf(stderr, "script: %s\n", problem.c_str());
    return kExitNoModule;
  }
  int status = kExitDone;
  std::string line;
  while (status == kExitDone && std::getline(in, line)) {
    const size_t tab = line.find('\t');
    const std::string verb = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (verb == "set") {
      const size_t second = rest.find('\t');
      const std::string path = rest.substr(0, second);
      const std::string text = second == std::string::npos ? std::string() : rest.substr(second + 1);
      const int32_t stored = module.EditNote(path.c_str(), text.c_str());
      if (stored != 1) {
        std::fprintf(stderr, "script set %s: EditNote %d\n", path.c_str(), stored);
        status = kExitWrongResult;
      }
    } else if (verb == "del") {
      const int32_t found = module.SetKey(rest.c_str());
      const int32_t read = found == 2 ? module.SetNote() : 0;
      const int32_t deleted = read == 1 ? module.DelNote(rest.c_str()) : 0;
      if (deleted != 1) {
        std::fprintf(stderr, "script del %s: SetKey %d, SetNote %d, DelNote %d\n", rest.c_str(),
                     found, read, deleted);
        status = kExitWrongResult;
      }
    } else {
      std::fprintf(stderr, "script: bad line \"%s\"\n", line.c_str());
      status = kExitUsage;
    }
  }
  UnloadStoreModule(&module);
  return status;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "delete") return DeleteOne(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "script") return RunScript(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "set") return SetOne(argv[2], argv[3]);
  if (argc != 4) return kExitUsage;
  const int id = std::atoi(argv[1]);
  const int operations = std::atoi(argv[2]);
  const std::string folder = argv[3];
  const std::string flag = folder + kPathSeparator + "w" + std::to_string(id);

  QmStoreModule module;
  std::string problem;
  if (!LoadStoreModule(&module, &problem)) {
    std::fprintf(stderr, "worker %d: %s\n", id, problem.c_str());
    return kExitNoModule;
  }
  int status = kExitDone;
  if (!TouchFile(flag + ".ready") ||
      !WaitForFile(folder + kPathSeparator + "go", kChildTimeoutMs)) {
    status = kExitNoGo;
  }
  Worker worker(module, id);
  if (status == kExitDone) status = worker.Run(operations);
  if (status == kExitDone && !worker.Report(flag + ".left", operations)) status = kExitNoReport;
  UnloadStoreModule(&module);
  return status;
}
