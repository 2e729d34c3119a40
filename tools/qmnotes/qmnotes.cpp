// qmnotes: the command-line notes host. It uses the store only through the
// library's exports and their calling protocol, as a desktop host does; only
// `check` (the table checker) and `repair` (the table engine's repair) work
// on the store's files themselves, before the library is loaded.
//
//   qmnotes set PATH TEXT     store TEXT as the note of PATH ("-": standard input)
//   qmnotes get PATH          print the note of PATH
//   qmnotes del PATH          delete the note of PATH
//   qmnotes list [--json]     every note: path, tab, note (or a JSON array)
//   qmnotes backup DIR        copy the store into DIR
//   qmnotes watch [--count N] one line per change notification
//   qmnotes check             check the store's files
//   qmnotes repair            rebuild the index file from the data file
//
// Exit status: 0 done, 1 no such note, 2 usage, 3 the store failed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "qm_version.h"
#include "qmnotes_platform.h"
#include "tablecheck/table_checker.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNoNote = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStoreFailed = 3;

// What the library takes: a full path of at most 259 characters, and a
// record of path and note with their terminators in at most 32767 bytes.
constexpr size_t kMaxPathLength = 259;
constexpr size_t kMaxRecordLength = 32767;
// GetKey's buffer: every stored path fits.
constexpr size_t kPathBufferSize = kMaxPathLength + 1;

// The notes table's one index, for a repair that cannot read the old index
// file's definitions.
const char* const kNotesIndexFields[] = {"Path", nullptr};
const TblIndexDefinition kNotesIndexes[] = {
    {"INDX_Path,U", kNotesIndexFields},
    {nullptr, nullptr},
};

constexpr char kRepairHint[] = "run: qmnotes repair";

constexpr char kUsage[] =
    "usage: qmnotes <command> [arguments]\n"
    "\n"
    "  set PATH TEXT       store TEXT as the note of PATH (TEXT \"-\": read standard input)\n"
    "  get PATH            print the note of PATH\n"
    "  del PATH            delete the note of PATH\n"
    "  list [--json]       print every note in path order: path, a tab, the note\n"
    "                      (control characters shown as \\n, \\t, \\r, \\xHH),\n"
    "                      or a JSON array of {\"path\", \"note\"} objects\n"
    "  backup DIR          copy the store into the existing folder DIR\n"
    "  watch [--count N]   print \"change\" for each change notification until\n"
    "                      interrupted (or N were printed)\n"
    "  check               check the store's files with the table checker\n"
    "  repair              rebuild the store's index file from its data file (every\n"
    "                      other program using the store must be closed first)\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "PATH and DIR are made absolute first; paths compare without regard to case.\n"
    "Exit status: 0 done, 1 no such note, 2 usage, 3 the store failed.\n";

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "qmnotes: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// What a result of the library means, for messages.
const char* ResultMeaning(int32_t result) {
  switch (result) {
    case -4:
      return "another process holds a lock on the store (given up after waiting)";
    case -3:
      return "no note there";
    case -2:
      return "no current note";
    case -1:
      return "the store failed";
    default:
      return "unexpected result";
  }
}

// Reports a failed operation with the cause in words, as far as it can be
// told from outside the library: the result and what is wrong with the
// store's files.
int StoreFailed(const char* operation, int32_t result) {
  std::fprintf(stderr, "qmnotes: %s failed: result %d, %s\n", operation, result,
               ResultMeaning(result));
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return kExitStoreFailed;
  }
  bool filesUsable = true;
  for (const char* name : {"qm.db", "qm.idx"}) {
    const std::string path = folder + PathSeparator() + name;
    const std::string problem = FileProblem(path);
    if (!problem.empty()) {
      std::fprintf(stderr, "qmnotes: %s: %s\n", path.c_str(), problem.c_str());
      filesUsable = false;
    }
  }
  if (filesUsable && result == -1) {
    std::fprintf(stderr,
                 "qmnotes: the store's files in %s can be opened; they may be damaged "
                 "(run: qmnotes check, then qmnotes repair)\n",
                 folder.c_str());
  }
  return kExitStoreFailed;
}

// The path argument made absolute, or an explanation.
bool NotePath(const char* argument, std::string* path) {
  if (argument[0] == '\0') {
    std::fprintf(stderr, "qmnotes: the path is empty\n");
    return false;
  }
  *path = AbsolutePath(argument);
  if (path->empty() && std::strlen(argument) > kMaxPathLength) {
    // The platform may not resolve so long a path at all (Windows' ANSI
    // functions stop at 259 characters).
    *path = argument;
  }
  if (path->empty()) {
    std::fprintf(stderr, "qmnotes: cannot make %s an absolute path\n", argument);
    return false;
  }
  if (path->size() > kMaxPathLength) {
    std::fprintf(stderr, "qmnotes: the path is %zu characters long; at most %zu are stored\n",
                 path->size(), kMaxPathLength);
    return false;
  }
  return true;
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

// The current record's path and note, read with the listing protocol.
struct Note {
  std::string path;
  std::string text;
};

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

int CommandSet(const NotesApi& api, const char* pathArgument, const char* textArgument) {
  std::string path;
  if (!NotePath(pathArgument, &path)) return kExitUsage;
  std::string text;
  if (std::strcmp(textArgument, "-") == 0) {
    if (!ReadAll(stdin, &text)) {
      std::fprintf(stderr, "qmnotes: cannot read the note from standard input: %s\n",
                   std::strerror(errno));
      return kExitUsage;
    }
  } else {
    text = textArgument;
  }
  if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "qmnotes: the note contains a zero byte, which a note cannot hold\n");
    return kExitUsage;
  }
  if (path.size() + text.size() + 2 > kMaxRecordLength) {
    std::fprintf(stderr, "qmnotes: the note is too long (%zu bytes; path and note together "
                 "take at most %zu)\n", text.size(), kMaxRecordLength - 2);
    return kExitUsage;
  }
  const int32_t result = api.EditNote(path.c_str(), text.c_str());
  if (result != 1) return StoreFailed("storing the note", result);
  return kExitDone;
}

// The read-one protocol; kExitDone with the note, kExitNoNote, or a failure.
int FindNote(const NotesApi& api, const std::string& path, Note* note) {
  const int32_t found = api.SetKey(path.c_str());
  if (found == 3) {
    std::fprintf(stderr, "qmnotes: no note for %s\n", path.c_str());
    return kExitNoNote;
  }
  if (found != 2) return StoreFailed("finding the note", found);
  const int32_t read = api.SetNote();
  if (read != 1) return StoreFailed("reading the note", read);
  if (!ReadCurrent(api, note)) return StoreFailed("reading the note", -1);
  return kExitDone;
}

int CommandGet(const NotesApi& api, const char* pathArgument) {
  std::string path;
  if (!NotePath(pathArgument, &path)) return kExitUsage;
  Note note;
  const int status = FindNote(api, path, &note);
  if (status != kExitDone) return status;
  std::fwrite(note.text.data(), 1, note.text.size(), stdout);
  std::fputc('\n', stdout);
  return kExitDone;
}

int CommandDel(const NotesApi& api, const char* pathArgument) {
  std::string path;
  if (!NotePath(pathArgument, &path)) return kExitUsage;
  // The note must be read first: only the note whose text is current goes.
  Note note;
  const int status = FindNote(api, path, &note);
  if (status != kExitDone) return status;
  const int32_t result = api.DelNote(path.c_str());
  if (result == 3) {
    std::fprintf(stderr, "qmnotes: the note of %s was changed or deleted meanwhile; "
                 "nothing deleted\n", path.c_str());
    return kExitNoNote;
  }
  if (result != 1) return StoreFailed("deleting the note", result);
  return kExitDone;
}

// Plain listing: control characters made visible, so one note is one line.
void PrintVisible(const std::string& text) {
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      std::fputs("\\n", stdout);
    } else if (c == '\t') {
      std::fputs("\\t", stdout);
    } else if (c == '\r') {
      std::fputs("\\r", stdout);
    } else if (byte < 0x20 || byte == 0x7F) {
      std::printf("\\x%02X", byte);
    } else {
      std::fputc(c, stdout);
    }
  }
}

void PrintJsonString(const std::string& text) {
  std::fputc('"', stdout);
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': std::fputs("\\\"", stdout); break;
      case '\\': std::fputs("\\\\", stdout); break;
      case '\n': std::fputs("\\n", stdout); break;
      case '\r': std::fputs("\\r", stdout); break;
      case '\t': std::fputs("\\t", stdout); break;
      case '\b': std::fputs("\\b", stdout); break;
      case '\f': std::fputs("\\f", stdout); break;
      default:
        if (byte < 0x20) {
          std::printf("\\u%04X", byte);
        } else {
          std::fputc(c, stdout);
        }
    }
  }
  std::fputc('"', stdout);
}

int CommandList(const NotesApi& api, bool json) {
  std::vector<Note> notes;
  int32_t result = api.FindFirstKey();
  while (result == 1) {
    const int32_t read = api.SetNote();
    if (read != 1) return StoreFailed("reading a note", read);
    Note note;
    if (!ReadCurrent(api, &note)) return StoreFailed("reading a note", -1);
    notes.push_back(note);
    result = api.FindNextKey();
  }
  if (result != -3) return StoreFailed("listing the notes", result);
  if (json) {
    std::fputs("[", stdout);
    for (size_t i = 0; i < notes.size(); ++i) {
      std::fputs(i == 0 ? "\n  {\"path\": " : ",\n  {\"path\": ", stdout);
      PrintJsonString(notes[i].path);
      std::fputs(", \"note\": ", stdout);
      PrintJsonString(notes[i].text);
      std::fputs("}", stdout);
    }
    std::fputs(notes.empty() ? "]\n" : "\n]\n", stdout);
  } else {
    for (const Note& note : notes) {
      PrintVisible(note.path);
      std::fputc('\t', stdout);
      PrintVisible(note.text);
      std::fputc('\n', stdout);
    }
  }
  return kExitDone;
}

int CommandBackup(const NotesApi& api, const char* folderArgument) {
  if (folderArgument[0] == '\0') return Usage("the backup folder is empty");
  const std::string folder = AbsolutePath(folderArgument);
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: cannot make %s an absolute path\n", folderArgument);
    return kExitUsage;
  }
  if (!FolderExists(folder)) {
    std::fprintf(stderr, "qmnotes: no such folder: %s\n", folder.c_str());
    return kExitStoreFailed;
  }
  const int32_t result = api.BackupNotes(folder.c_str());
  if (result != 1) {
    std::fprintf(stderr, "qmnotes: the backup into %s failed (result %d): the folder must "
                 "be writable, hold no other qm.db or qm.idx in use, and its path with "
                 "\"qm.idx\" fit in 255 characters\n", folder.c_str(), result);
    return kExitStoreFailed;
  }
  std::printf("backed up to %s%cqm.db and qm.idx\n", folder.c_str(), PathSeparator());
  return kExitDone;
}

int CommandCheck() {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return kExitStoreFailed;
  }
  const std::string base = folder + PathSeparator() + "qm";
  TableCheckReport report;
  const bool clean = CheckTable(base.c_str(), &report);
  if (report.unreadable) {
    for (const std::string& problem : report.problems) {
      std::fprintf(stderr, "qmnotes: %s\n", problem.c_str());
    }
    std::fprintf(stderr, "qmnotes: the store %s cannot be read\n", base.c_str());
    return kExitStoreFailed;
  }
  for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
  std::printf("%s: %s\n", base.c_str(), TableCheckSummary(report).c_str());
  if (!clean) std::printf("%s\n", kRepairHint);
  return clean ? kExitDone : kExitStoreFailed;
}

// Why a repair failed, in words, by the engine's last error.
const char* RepairFailure(int32_t code) {
  switch (code) {
    case kTblErrInUse:
      return "the store is open in another process; close the programs using it and run "
             "qmnotes repair again";
    case kTblErrAlreadyOpen:
      return "the store is open in this process";
    case kTblErrDataOpen:
      return "the data file qm.db cannot be opened (missing, or not readable and writable)";
    case kTblErrDamaged:
      return "the data file's header is damaged: nothing can be rebuilt from it";
    case kTblErrNoIndexFile:
      return "the index definitions can be read neither from qm.idx nor be given";
    case kTblErrBadPath:
      return "the store's path is too long";
    case kTblErrDataIo:
      return "reading or writing the data file failed";
    case kTblErrIndexFile:
      return "writing the new index file failed; the old one is left as it was";
    case kTblErrNoMemory:
      return "out of memory";
    default:
      return "the repair failed";
  }
}

// Rebuilds the index file from the data file before the library is loaded,
// so that the library's own open at load changes nothing first and the
// counts are those of this repair; then loads the library, which opens the
// repaired store.
int CommandRepair() {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: the store's folder cannot be told\n");
    return kExitStoreFailed;
  }
  const std::string base = folder + PathSeparator() + "qm";
  TblRepairReport report;
  const int32_t result = TblRepair(base.c_str(), kNotesIndexes, &report);
  const int32_t code = TblLastError();
  TblShutdown();
  if (result != 1) {
    std::fprintf(stderr, "qmnotes: repairing %s failed (error %d): %s\n", base.c_str(), code,
                 RepairFailure(code));
    return kExitStoreFailed;
  }
  std::printf("repaired: kept %d notes, dropped %d damaged slots (%d bytes), %d duplicate paths\n",
              report.records, report.damagedSlots, report.bytesFreed, report.duplicates);

  NotesApi api;
  std::string cause;
  if (!OpenNotesApi(&api, &cause)) {
    std::fprintf(stderr, "qmnotes: the store failed: %s\n", cause.c_str());
    return StoreFailed("opening the repaired store", -1);
  }
  // The library opened the store at load; a listing tells that it is usable.
  int32_t listed = api.FindFirstKey();
  while (listed == 1) listed = api.FindNextKey();
  const int status = listed == -3 ? kExitDone : StoreFailed("opening the repaired store", listed);
  CloseNotesApi(&api);
  return status;
}

bool ParseCount(const char* text, long* count) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1) return false;
  *count = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  UseBinaryStreams();
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  if (command == "--version") {
    std::printf("qmnotes %s\n", kQmVersion);
    return kExitDone;
  }

  // Arguments are checked before the library is touched.
  const int operands = argc - 2;
  bool json = false;
  long count = 0;
  if (command == "set") {
    if (operands != 2) return Usage("set takes PATH and TEXT");
  } else if (command == "get" || command == "del") {
    if (operands != 1) return Usage((command + " takes one PATH").c_str());
  } else if (command == "list") {
    if (operands > 1 || (operands == 1 && std::strcmp(argv[2], "--json") != 0)) {
      return Usage("list takes only --json");
    }
    json = operands == 1;
  } else if (command == "backup") {
    if (operands != 1) return Usage("backup takes one DIR");
  } else if (command == "watch") {
    if (operands != 0 && !(operands == 2 && std::strcmp(argv[2], "--count") == 0 &&
                           ParseCount(argv[3], &count))) {
      return Usage("watch takes only --count N (N at least 1)");
    }
  } else if (command == "check") {
    if (operands != 0) return Usage("check takes no arguments");
    return CommandCheck();
  } else if (command == "repair") {
    if (operands != 0) return Usage("repair takes no arguments");
    const int status = CommandRepair();
    std::fflush(stdout);
    return status;
  } else {
    return Usage(("unknown command: " + command).c_str());
  }

  NotesApi api;
  std::string cause;
  if (!OpenNotesApi(&api, &cause)) {
    std::fprintf(stderr, "qmnotes: the store failed: %s\n", cause.c_str());
    return StoreFailed("opening the store", -1);
  }
  int status = kExitDone;
  if (command == "set") {
    status = CommandSet(api, argv[2], argv[3]);
  } else if (command == "get") {
    status = CommandGet(api, argv[2]);
  } else if (command == "del") {
    status = CommandDel(api, argv[2]);
  } else if (command == "list") {
    status = CommandList(api, json);
  } else if (command == "backup") {
    status = CommandBackup(api, argv[2]);
  } else if (command == "watch") {
    status = WatchChanges(&api, count);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "qmnotes: cannot write the output: %s\n", std::strerror(errno));
    if (status == kExitDone) status = kExitStoreFailed;
  }
  CloseNotesApi(&api);
  return status;
}
