// The steps every qmnotes command uses (see qmnotes_common.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "qmnotes_common.h"
#include "store_schema.h"
#include "tablecheck/table_checker.h"

namespace {

// GetKey's buffer: every stored path fits.
constexpr size_t kPathBufferSize = kMaxPathLength + 1;

// A failure's cause in words and the exit status it gives.
struct FailureCause {
  int32_t code;
  int status;
  const char* words;
};

const FailureCause kFailureCauses[] = {
    {QM_ERROR_BUSY, kExitBusy,
     "the store is busy: another process holds a lock on it or has it in use; try again"},
    {QM_ERROR_DISK_FULL, kExitDiskFull, "the disk is full"},
    {QM_ERROR_ACCESS, kExitAccess, "permission denied"},
    {QM_ERROR_NOT_FOUND, kExitNotFound, "the store's folder or one of its files is missing"},
    {QM_ERROR_DAMAGED, kExitDamaged, "the store is damaged"},
    {QM_ERROR_BAD_INPUT, kExitUsage, "the library refused the input"},
    {QM_ERROR_CLOSED, kExitStoreFailed, "the store is closed"},
    {QM_ERROR_NO_MEMORY, kExitStoreFailed, "out of memory"},
    {QM_ERROR_IO, kExitStoreFailed, "reading or writing the store failed"},
    {QM_ERROR_OTHER, kExitStoreFailed, "the store failed"},
};

FailureCause CauseOf(int32_t code) {
  for (const FailureCause& known : kFailureCauses) {
    if (known.code == code) return known;
  }
  return {code, kExitStoreFailed, "the store failed"};
}

// Prints what is wrong with the store's files as far as it can be seen from
// here; the cause of the first file that cannot be opened, else
// QM_ERROR_NONE.
int32_t ReportStoreFiles() {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return QM_ERROR_NONE;
  }
  int32_t first = QM_ERROR_NONE;
  for (const char* name : {"qm.db", "qm.idx"}) {
    const std::string path = folder + PathSeparator() + name;
    int32_t cause = QM_ERROR_NONE;
    const std::string problem = FileProblem(path, &cause);
    if (problem.empty()) continue;
    std::fprintf(stderr, "qmnotes: %s: %s\n", path.c_str(), problem.c_str());
    if (first == QM_ERROR_NONE) first = cause;
  }
  return first;
}

int ReportCause(const char* operation, int32_t code, int32_t result, bool withResult) {
  const FailureCause cause = CauseOf(code);
  if (withResult) {
    std::fprintf(stderr, "qmnotes: %s failed: %s (result %d, cause %d)\n", operation, cause.words,
                 result, code);
  } else {
    std::fprintf(stderr, "qmnotes: %s failed: %s\n", operation, cause.words);
  }
  if (code == QM_ERROR_DAMAGED) {
    std::fprintf(stderr, "qmnotes: run: qmnotes check, then qmnotes repair\n");
  }
  return cause.status;
}

// Reports a failed operation with its cause as the library tells it. The
// repair hint goes only with a damaged store.
}  // namespace

int StoreFailed(const NotesApi& api, const char* operation, int32_t result) {
  int32_t code = api.GetLastErrorCode != nullptr ? api.GetLastErrorCode() : QM_ERROR_OTHER;
  // -4: a lock of another process was not released in time.
  if (result == -4) code = QM_ERROR_BUSY;
  ReportStoreFiles();
  return ReportCause(operation, code, result, true);
}

// The library did not load (the Windows module refuses to when it cannot
// open the store) or lacks exports: its cause cannot be asked, so it is told
// from the store's files: one that cannot be opened, else one the table
// checker cannot read.
int LibraryFailed(const std::string& why) {
  std::fprintf(stderr, "qmnotes: the store failed: %s\n", why.c_str());
  int32_t code = ReportStoreFiles();
  if (code == QM_ERROR_NONE) {
    const std::string folder = StoreFolder();
    TableCheckReport report;
    if (!folder.empty()) {
      const std::string base = folder + PathSeparator() + "qm";
      if (!CheckTable(base.c_str(), &report)) code = QM_ERROR_DAMAGED;
      TblShutdown();
    }
  }
  if (code == QM_ERROR_NONE) code = QM_ERROR_OTHER;
  return ReportCause("opening the store", code, -1, false);
}

namespace {

bool ReadCurrent(const NotesApi& api, Note* note) {
  char path[kPathBufferSize + 1] = {0};
  if (api.GetKey(path) < 1) return false;
  const int32_t length = api.GetNoteLength();
  if (length < 0) return false;
  std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
  if (api.GetNote(text.data()) != length + 1) return false;
  note->path = path;
  note->text.assign(text.data(), static_cast<size_t>(length));
  return true;
}

}  // namespace

bool FitsPathLimit(const std::string& path) {
  if (path.size() > kMaxPathLength) {
    std::fprintf(stderr, "qmnotes: the path is %zu bytes long; at most %zu bytes are stored\n",
                 path.size(), kMaxPathLength);
    return false;
  }
  return true;
}

bool NotePath(const std::string& argument, bool noDeref, std::string* path) {
  if (argument.empty()) {
    std::fprintf(stderr, "qmnotes: the path is empty\n");
    return false;
  }
  *path = CanonicalPath(argument, noDeref);
  if (path->empty() && argument.size() > kMaxPathLength) {
    // The platform may not resolve so long a path at all (Windows' ANSI
    // functions stop at 259 characters).
    *path = argument;
  }
  if (path->empty()) {
    std::fprintf(stderr, "qmnotes: cannot make %s an absolute path\n", argument.c_str());
    return false;
  }
  return FitsPathLimit(*path);
}

bool ReadAll(std::FILE* stream, std::string* text) {
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    text->append(chunk, got);
    if (text->size() > kMaxRecordLength) return true;  // too long anyway
  }
  return std::ferror(stream) == 0;
}

int FindNote(const NotesApi& api, const std::string& path, Note* note, bool quiet) {
  const int32_t found = api.SetKey(path.c_str());
  if (found == 3) {
    if (!quiet) std::fprintf(stderr, "qmnotes: no note for %s\n", path.c_str());
    return kExitNoNote;
  }
  if (found != 2) return StoreFailed(api, "finding the note", found);
  const int32_t read = api.SetNote();
  if (read != 1) return StoreFailed(api, "reading the note", read);
  if (!ReadCurrent(api, note)) return StoreFailed(api, "reading the note", -1);
  return kExitDone;
}

int ListAll(const NotesApi& api, std::vector<Note>* notes) {
  notes->clear();
  int32_t result = api.FindFirstKey();
  while (result == 1) {
    const int32_t read = api.SetNote();
    if (read != 1) return StoreFailed(api, "reading a note", read);
    Note note;
    if (!ReadCurrent(api, &note)) return StoreFailed(api, "reading a note", -1);
    notes->push_back(note);
    result = api.FindNextKey();
  }
  if (result != -3) return StoreFailed(api, "listing the notes", result);
  return kExitDone;
}

int DeleteNote(const NotesApi& api, const std::string& path) {
  // The note must be read first: only the note whose text is current goes.
  Note note;
  const int status = FindNote(api, path, &note);
  if (status != kExitDone) return status;
  const int32_t result = api.DelNote(path.c_str());
  if (result == 3) {
    std::fprintf(stderr,
                 "qmnotes: the note of %s was changed or deleted meanwhile; "
                 "nothing deleted\n",
                 path.c_str());
    return kExitNoNote;
  }
  if (result != 1) return StoreFailed(api, "deleting the note", result);
  return kExitDone;
}

std::string StoreBase() {
  const std::string folder = StoreFolder();
  return folder.empty() ? folder : folder + PathSeparator() + "qm";
}

bool StoreComparesExactly() {
  const std::string base = StoreBase();
  if (base.empty()) return false;
  const std::string spec = StorePathSpec(base);
  TblShutdown();
  return PathSpecIsExact(spec);
}

namespace {

char Folded(char c, bool exact) {
  return (!exact && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SamePrefix(const std::string& a, const std::string& b, size_t length, bool exact) {
  if (a.size() < length || b.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Folded(a[i], exact) != Folded(b[i], exact)) return false;
  }
  return true;
}

}  // namespace

bool SamePath(const std::string& a, const std::string& b, bool exact) {
  return a.size() == b.size() && SamePrefix(a, b, a.size(), exact);
}

bool AtOrBelow(const std::string& path, const std::string& top, bool exact) {
  if (SamePath(path, top, exact)) return true;
  const bool topEndsInSeparator = !top.empty() && top.back() == PathSeparator();
  const size_t length = top.size();
  return path.size() > length && SamePrefix(path, top, length, exact) &&
         (topEndsInSeparator || path[length] == PathSeparator());
}
