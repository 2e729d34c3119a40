// The commands both sides of the two-process table tests run on one shared
// table: the parent in its own process, the child program (engine_child) on
// the parent's behalf. One line in, one answer line out, so a script reads
// the same on either side.
//
//   lock NAME                       -> <result> <lock id> <error>
//   unlock ID                       -> <result> <error>
//   update NAME NOTE                -> <result> <error>   (one try, no lock)
//   delete NAME                     -> <result> <error>   (one try, no lock)
//   insert-range P FIRST COUNT OWNER [desc]  -> ok <inserted> <duplicates> | fail ...
//   update-range P FIRST COUNT OWNER [desc]  -> ok <updated> <missing> | fail ...
//   delete-range P FIRST COUNT [desc]        -> ok <deleted> <missing> | fail ...
//   count                           -> <records by ByName> <result of the walk's end>
//   churn COUNT SEED                -> ok <live churn records> | fail ...
//     (random changes of records of its own, see Churn)
//   walk-physical ROUNDS            -> ok <records read> | fail ...
//     (whole walks of the Physical Index, reading every record it stands on)
//
// Range names are P followed by five digits, with the number in "Num,L". A
// change refused because the other process holds the table or the record
// (26, -4, or the index file's lock code) is tried again, as a caller
// would; range updates and deletes lock the record, read it to make sure it
// is the one sought, change it and unlock it.
#ifndef QMSTORE_TESTS_ENGINE_ENGINE_COMMANDS_H
#define QMSTORE_TESTS_ENGINE_ENGINE_COMMANDS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "keyfile/keyfile.h"
#include "storage/storage.h"

// Fields and indexes of the shared test table.
inline const char* const* SharedTableFields() {
  static const char* const fields[] = {"Name", "Owner", "Num,L", "Note", nullptr};
  return fields;
}
constexpr const char* kSharedByName = "ByName,U";
constexpr const char* kSharedByOwner = "ByOwner";

struct SharedTable {
  TableHandle* table = nullptr;
  TableIndex* byName = nullptr;
  TableIndex* byOwner = nullptr;
};

// Opens the table shared and finds its indexes ("ByOwner" only where the
// table has it); false on failure.
inline bool OpenSharedTable(const std::string& path, SharedTable* s) {
  s->table = TblOpen(path.c_str(), 1, 0);
  if (s->table == nullptr) return false;
  s->byName = TblFindIndex(s->table, kSharedByName);
  s->byOwner = TblFindIndex(s->table, kSharedByOwner);
  return s->byName != nullptr;
}


inline std::string RangeName(const std::string& prefix, int32_t i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", static_cast<int>(i));
  return prefix + digits;
}

// The note a range change writes: its length depends on the owner and the
// number, so that updates grow some records and shrink others.
inline std::string RangeNote(const std::string& owner, int32_t i) {
  const size_t length = (static_cast<size_t>(i) * 37 + owner.size() * 53) % 150;
  return owner + std::string(length, static_cast<char>('a' + i % 26));
}

// True when the failure came from the other process holding a lock.
inline bool Busy(int32_t result) {
  if (result == kLockConflict) return true;
  if (result != kFail) return false;
  return TblLastError() == kTblErrLock ||
         (TblLastError() == kTblErrIndexFile && IdxErrorCode() == kErrLock);
}

constexpr int32_t kBusyAttempts = 400;
constexpr int32_t kBusyPauseMs = 2;
// After a refused record lock the caller waits longer than the table lock's
// retry interval: the lock is held by a process that may be waiting for the
// table write lock, which this process's record-lock attempt kept from it.
constexpr int32_t kRecordBusyPauseMs = 120;

// Runs op until it is not refused for a lock (bounded).
template <class Op>
int32_t Retrying(Op op) {
  int32_t r = kFail;
  for (int32_t attempt = 0; attempt < kBusyAttempts; ++attempt) {
    r = op();
    if (!Busy(r)) break;
    fileOps.sleep(kBusyPauseMs);
  }
  return r;
}

// The record values of one range record.
struct SharedRecord {
  std::string name, owner, note;
  int32_t num = 0;
  const void* values[5] = {};
  SharedRecord(std::string n, std::string o, int32_t i, std::string text)
      : name(std::move(n)), owner(std::move(o)), note(std::move(text)), num(i) {
    values[0] = name.c_str();
    values[1] = owner.c_str();
    values[2] = &num;
    values[3] = note.c_str();
    values[4] = nullptr;
  }
};

// Reads the index's current record's name (text buffers grown by the read,
// fixed fields given their width).
inline int32_t ReadName(SharedTable& s, TableIndex* index, std::string* name) {
  const int32_t fields = TblFieldCount(s.table);
  std::vector<void*> buffers(static_cast<size_t>(fields));
  std::vector<int32_t> sizes(static_cast<size_t>(fields));
  for (int32_t f = 0; f < fields; ++f) {
    const int32_t type = TblFieldType(s.table, f);
    int32_t size = 4;
    if (type == kFieldDouble) size = 8;
    if (type == kFieldBlob) size = TblFieldLength(s.table, f);
    sizes[static_cast<size_t>(f)] = size;
    buffers[static_cast<size_t>(f)] = std::malloc(static_cast<size_t>(size));
  }
  const int32_t r = TblRead(s.table, index, buffers.data(), sizes.data());
  if (r == 1) *name = static_cast<const char*>(buffers[0]);
  for (void* b : buffers) std::free(b);
  return r;
}

// Seeks the name on ByName, locks the record found and makes sure it is the
// one sought. 2 locked (lock id in *id), 3 no such record, -1 failure.
inline int32_t SeekAndLock(SharedTable& s, const std::string& name, int32_t* id) {
  const void* key[] = {name.c_str(), nullptr};
  for (int32_t attempt = 0; attempt < kBusyAttempts; ++attempt) {
    const int32_t found = Retrying([&] { return TblSeek(s.table, s.byName, key); });
    if (found == kNotFound) return kNotFound;
    if (found != kFound) return kFail;
    const int32_t locked = TblLockRecord(s.table, s.byName, id);
    if (Busy(locked)) {
      fileOps.sleep(kRecordBusyPauseMs);
      continue;
    }
    if (locked == kFail && TblLastError() == kTblErrNoCurrent) continue;
    if (locked != kOk) return kFail;
    std::string here;
    const int32_t read = Retrying([&] { return ReadName(s, s.byName, &here); });
    if (read == kOk && here == name) return kFound;
    TblUnlockRecord(s.table, *id);
    if (read != kOk && !Busy(read) && TblLastError() != kTblErrNoCurrent) return kFail;
  }
  return kFail;
}

inline std::string Failure(const char* what, int32_t i, int32_t r) {
  return std::string("fail ") + what + " " + std::to_string(i) + " " + std::to_string(r) + " " +
         std::to_string(TblLastError()) + " " + std::to_string(IdxErrorCode());
}

// The records "churn" writes, of any table whose first field is a text key
// of "ByName,U": every text value is made of '~', which sorts after letters,
// and every block of 0xFF bytes, so that these records come after all others
// in each index of the model table and a model of the others can step over
// them.
constexpr char kChurnMark = '~';
inline std::string ChurnName(int32_t i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", static_cast<int>(i));
  return std::string(8, kChurnMark) + digits;
}
inline bool IsChurnName(const std::string& name) {
  return !name.empty() && name[0] == kChurnMark;
}

// Random inserts, updates (growing and shrinking) and deletes of churn
// records, each tried again while the other process holds a lock. The
// answer is "ok <live churn records>" or a failure.
inline std::string Churn(SharedTable& s, int32_t count, uint32_t seed) {
  constexpr int32_t kNames = 60;
  bool live[kNames] = {};
  int32_t liveCount = 0;
  const int32_t fields = TblFieldCount(s.table);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = static_cast<int32_t>(next() % kNames);
    const std::string name = ChurnName(i);
    // Values of every field by its type; text other than the name grows and
    // shrinks at random.
    std::vector<std::string> texts(static_cast<size_t>(fields));
    std::vector<std::vector<uint8_t>> bytes(static_cast<size_t>(fields));
    std::vector<const void*> values(static_cast<size_t>(fields) + 1, nullptr);
    for (int32_t f = 0; f < fields; ++f) {
      const int32_t type = TblFieldType(s.table, f);
      if (type == kFieldText || type == kFieldTextCase) {
        texts[static_cast<size_t>(f)] = f == 0 ? name : std::string(12 + next() % 200, kChurnMark);
        values[static_cast<size_t>(f)] = texts[static_cast<size_t>(f)].c_str();
      } else {
        const int32_t width = type == kFieldBlob ? TblFieldLength(s.table, f)
                              : type == kFieldDouble ? 8
                              : (type == kFieldInt32 || type == kFieldFloat) ? 4 : 2;
        bytes[static_cast<size_t>(f)].assign(static_cast<size_t>(width), 0xFF);
        if (type != kFieldBlob) {
          // A small integer (or a float or double of its bits' value).
          const int32_t v = static_cast<int32_t>(next() % 7);
          if (type == kFieldDouble) {
            const double d = v;
            std::memcpy(bytes[static_cast<size_t>(f)].data(), &d, sizeof d);
          } else if (type == kFieldFloat) {
            const float x = static_cast<float>(v);
            std::memcpy(bytes[static_cast<size_t>(f)].data(), &x, sizeof x);
          } else {
            std::memcpy(bytes[static_cast<size_t>(f)].data(), &v, static_cast<size_t>(width));
          }
        }
        values[static_cast<size_t>(f)] = bytes[static_cast<size_t>(f)].data();
      }
    }
    if (!live[i]) {
      const int32_t r = Retrying([&] { return TblInsert(s.table, nullptr, values.data()); });
      if (r != kOk) return Failure("churn insert", i, r);
      live[i] = true;
      ++liveCount;
      continue;
    }
    int32_t id = 0;
    const int32_t found = SeekAndLock(s, name, &id);
    if (found != kFound) return Failure("churn seek", i, found);
    const bool remove = next() % 3 == 0;
    const int32_t r = Retrying([&] {
      return remove ? TblDelete(s.table, s.byName) : TblUpdate(s.table, s.byName, values.data());
    });
    const int32_t unlocked = TblUnlockRecord(s.table, id);
    if (r != kOk) return Failure(remove ? "churn delete" : "churn update", i, r);
    if (unlocked != kOk) return Failure("churn unlock", i, unlocked);
    if (remove) {
      live[i] = false;
      --liveCount;
    }
  }
  return "ok " + std::to_string(liveCount);
}

inline std::string RunEngineCommand(SharedTable& s, const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  TblSetError(kTblErrNone);
  if (op == "lock") {
    std::string name;
    in >> name;
    const void* key[] = {name.c_str(), nullptr};
    int32_t id = 0;
    int32_t r = TblSeek(s.table, s.byName, key);
    if (r == kFound) r = TblLockRecord(s.table, s.byName, &id);
    return std::to_string(r) + " " + std::to_string(id) + " " + std::to_string(TblLastError());
  }
  if (op == "unlock") {
    int32_t id = 0;
    in >> id;
    const int32_t r = TblUnlockRecord(s.table, id);
    return std::to_string(r) + " " + std::to_string(TblLastError());
  }
  if (op == "update" || op == "delete") {
    std::string name, note;
    in >> name >> note;
    const void* key[] = {name.c_str(), nullptr};
    int32_t r = TblSeek(s.table, s.byName, key);
    if (r == kFound) {
      SharedRecord rec(name, "cmd", 0, note);
      r = op == "update" ? TblUpdate(s.table, s.byName, rec.values) : TblDelete(s.table, s.byName);
    }
    return std::to_string(r) + " " + std::to_string(TblLastError());
  }
  if (op == "insert-range" || op == "update-range" || op == "delete-range") {
    std::string prefix, owner, order;
    int32_t first = 0, count = 0;
    in >> prefix >> first >> count;
    if (op != "delete-range") in >> owner;
    in >> order;
    int32_t done = 0, other = 0;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t i = order == "desc" ? first + count - 1 - k : first + k;
      const std::string name = RangeName(prefix, i);
      if (op == "insert-range") {
        SharedRecord rec(name, owner, i, RangeNote(owner, i));
        const int32_t r = Retrying([&] { return TblInsert(s.table, nullptr, rec.values); });
        if (r == kOk) {
          ++done;
        } else if (TblLastError() == kTblErrIndexFile && IdxErrorCode() == kErrDuplicateKey) {
          ++other;
        } else {
          return Failure("insert", i, r);
        }
        continue;
      }
      int32_t id = 0;
      const int32_t found = SeekAndLock(s, name, &id);
      if (found == kNotFound) {
        ++other;
        continue;
      }
      if (found != kFound) return Failure("seek", i, found);
      SharedRecord rec(name, owner, i, RangeNote(owner, i));
      const int32_t r = Retrying([&] {
        return op == "update-range" ? TblUpdate(s.table, s.byName, rec.values)
                                    : TblDelete(s.table, s.byName);
      });
      const int32_t unlocked = TblUnlockRecord(s.table, id);
      if (r != kOk) return Failure(op == "update-range" ? "update" : "delete", i, r);
      if (unlocked != kOk) return Failure("unlock", i, unlocked);
      ++done;
    }
    return "ok " + std::to_string(done) + " " + std::to_string(other);
  }
  if (op == "churn") {
    int32_t count = 0;
    uint32_t seed = 0;
    in >> count >> seed;
    return Churn(s, count, seed);
  }
  if (op == "walk-physical") {
    int32_t rounds = 0, seen = 0;
    in >> rounds;
    TableIndex* physical = TblFindIndex(s.table, kPhysicalIndexName);
    if (physical == nullptr) return Failure("find", 0, kFail);
    for (int32_t round = 0; round < rounds; ++round) {
      int32_t r = Retrying([&] { return TblFirst(s.table, physical); });
      while (r == kOk) {
        // The current physical record stays locked: no other process can
        // take it away before it is read.
        std::string name;
        const int32_t read = Retrying([&] { return ReadName(s, physical, &name); });
        if (read != kOk || name.empty()) return Failure("read", seen, read);
        ++seen;
        r = Retrying([&] { return TblNext(s.table, physical); });
      }
      if (r != kAfterLast) return Failure("walk", seen, r);
    }
    return "ok " + std::to_string(seen);
  }
  if (op == "count") {
    int32_t n = 0;
    int32_t r = Retrying([&] { return TblFirst(s.table, s.byName); });
    while (r == kOk) {
      ++n;
      r = Retrying([&] { return TblNext(s.table, s.byName); });
    }
    return std::to_string(n) + " " + std::to_string(r);
  }
  return "unknown " + op;
}

#endif  // QMSTORE_TESTS_ENGINE_ENGINE_COMMANDS_H
