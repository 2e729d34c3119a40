// qmnotes: the command-line notes host. It uses the store only through the
// library's exports and their calling protocol, as a desktop host does; only
// `check` (the table checker) and `repair` (the table engine's repair) work
// on the store's files themselves, before the library is loaded.
//
// This file reads the command line: the command, its options and operands,
// `help` and `--help`; the commands themselves are in commands_*.cpp.
//
// Exit status: 0 done, 1 no such note, 2 usage, 3 the store failed (other
// causes), 4 busy, 5 disk full, 6 permission denied, 7 not found, 8 damaged,
// 9 mv refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qm_version.h"
#include "qmnotes_commands.h"

namespace {

// The options a command may take.
enum OptionFlag : unsigned {
  kOptJson = 1u << 0,
  kOptReplace = 1u << 1,
  kOptForce = 1u << 2,
  kOptNoDeref = 1u << 3,
  kOptDryRun = 1u << 4,
  kOptFollow = 1u << 5,
  kOptCount = 1u << 6,
};

struct Command {
  const char* name;
  const char* synopsis;  // after "qmnotes NAME"
  const char* summary;   // one line for the overview
  const char* help;      // what it does, lines of at most 78 characters
  size_t minOperands;
  size_t maxOperands;
  unsigned options;
  int (*withStore)(const NotesApi& api, const Options& options);  // null: on the files
  int (*onFiles)(const Options& options);
};

const Command kCommands[] = {
    {"set", "[--no-deref] PATH TEXT", "store TEXT as the note of PATH (\"-\": stdin)",
     "Stores TEXT as the note of PATH. TEXT \"-\" reads the note from standard\n"
     "input and drops one line feed at its end (the one get adds), so\n"
     "`qmnotes get P | qmnotes set P -` stores the same note. A PATH that does\n"
     "not exist is told on standard error; the note is stored all the same.\n",
     2, 2, kOptNoDeref, CommandSet, nullptr},
    {"get", "[--no-deref] PATH", "print the note of PATH",
     "Prints the note of PATH and a line feed.\n", 1, 1, kOptNoDeref, CommandGet, nullptr},
    {"del", "[--no-deref] PATH", "delete the note of PATH", "Deletes the note of PATH.\n", 1, 1,
     kOptNoDeref, CommandDel, nullptr},
    {"list", "[--json]", "every note in path order (or a JSON array)",
     "Prints every note in path order: the path, a tab, the note, one line each,\n"
     "with \\\\ for a backslash, \\n, \\t, \\r and \\xHH for other control bytes.\n"
     "--json prints a JSON array of {\"path\", \"note\"} objects instead; a path or\n"
     "note that is not UTF-8 is given as \"path_base64\" / \"note_base64\".\n",
     0, 0, kOptJson, CommandList, nullptr},
    {"export", "[FILE]", "every note as JSON Lines",
     "Writes every note to FILE (default: standard output) as JSON Lines: one\n"
     "{\"path\": ..., \"note\": ...} object per line, with \"path_base64\" /\n"
     "\"note_base64\" for bytes that are not UTF-8. import reads it back exactly.\n",
     0, 1, 0, CommandExport, nullptr},
    {"import", "[--replace] [FILE]", "add the notes of an export",
     "Adds the notes of FILE (default: standard input; the form export writes)\n"
     "to the store. A path that has a note keeps it, unless --replace. A bad\n"
     "line stops the import before anything is stored.\n",
     0, 1, kOptReplace, CommandImport, nullptr},
    {"mv", "[--force] [--no-deref] OLD NEW", "move a file's note, or a folder's notes",
     "Moves the note of OLD, or of the folder OLD and every note below it, to\n"
     "NEW, keeping the texts: run it after renaming or moving a file or folder.\n"
     "Refused, changing nothing, when a new path has a note already, unless\n"
     "--force (which replaces that note).\n",
     2, 2, kOptForce | kOptNoDeref, CommandMove, nullptr},
    {"orphans", "", "notes whose path no longer exists",
     "Lists the notes whose path no longer exists (as list does).\n", 0, 0, 0, CommandOrphans,
     nullptr},
    {"prune", "[--dry-run]", "delete those notes",
     "Deletes the notes whose path no longer exists; --dry-run only says which.\n", 0, 0,
     kOptDryRun, CommandPrune, nullptr},
    {"backup", "DIR", "copy the store into the folder DIR",
     "Copies the store into the existing folder DIR.\n", 1, 1, 0, CommandBackup, nullptr},
    {"watch", "[--count N] [--follow]", "one line per change notification",
     "Prints \"change\" for each change notification until interrupted (or N\n"
     "lines were printed); a watch the library could not set up is told on\n"
     "standard error. --follow (Linux) also watches the folders of QMSTORE_WATCH itself\n"
     "and moves the notes of what is renamed or moved within them, printing\n"
     "each move; a move into or out of them, or lost events, are printed so\n"
     "that `qmnotes orphans` can be run.\n",
     0, 0, kOptCount | kOptFollow, CommandWatch, nullptr},
    {"check", "", "check the store's files and its letter-case rule",
     "Checks the store's files with the table checker and says which letter-case\n"
     "rule the store uses.\n",
     0, 0, 0, nullptr, CommandCheck},
    {"repair", "[--dry-run]", "rebuild the index file from the data file",
     "Rebuilds the store's index file from its data file (every other program\n"
     "using the store must be closed first) and prints what it kept, dropped\n"
     "and cut off; --dry-run prints the same and changes nothing.\n",
     0, 0, kOptDryRun, nullptr, CommandRepair},
};

constexpr char kGeneral[] =
    "Paths are made absolute and canonical first (symbolic links resolved, as\n"
    "realpath does; --no-deref keeps a link's own path); a path is at most 259\n"
    "bytes. A store made on Linux compares paths exactly; one made on Windows\n"
    "(or by an earlier Linux library) without regard to letter case; check says\n"
    "which.\n"
    "Exit status: 0 done, 1 no such note, 2 usage, 3 the store failed, 4 the store\n"
    "is busy, 5 the disk is full, 6 permission denied, 7 the store's folder or a file\n"
    "is missing, 8 the store is damaged, 9 mv refused.\n";

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

void PrintUsage(std::FILE* out) {
  std::fputs("usage: qmnotes <command> [arguments]   (qmnotes help COMMAND for more)\n\n", out);
  for (const Command& command : kCommands) {
    const std::string line = std::string(command.name) + " " + command.synopsis;
    std::fprintf(out, "  %-34s %s\n", line.c_str(), command.summary);
  }
  std::fprintf(out, "  %-34s %s\n", "help [COMMAND]", "this text, or one command's in full");
  std::fprintf(out, "  %-34s %s\n\n", "--version", "the version of qmnotes");
  std::fputs(kGeneral, out);
}

void PrintCommandHelp(const Command& command, std::FILE* out) {
  std::fprintf(out, "usage: qmnotes %s %s\n\n%s", command.name, command.synopsis, command.help);
}

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "qmnotes: %s\n", problem);
  PrintUsage(stderr);
  return kExitUsage;
}

int CommandUsage(const Command& command, const std::string& problem) {
  std::fprintf(stderr, "qmnotes: %s\n", problem.c_str());
  PrintCommandHelp(command, stderr);
  return kExitUsage;
}

bool ParseCount(const char* text, long* count) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1) return false;
  *count = value;
  return true;
}

// The options and operands after the command's name. "--" ends the options;
// a lone "-" is an operand. 0 parsed, 1 help asked, 2 bad usage (told).
int ParseArguments(const Command& command, int argc, char** argv, Options* options) {
  bool optionsEnd = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      options->operands.push_back(arg);
      continue;
    }
    struct Flag {
      const char* text;
      unsigned flag;
      bool* value;
    };
    const Flag flags[] = {
        {"--json", kOptJson, &options->json},        {"--replace", kOptReplace, &options->replace},
        {"--force", kOptForce, &options->force},     {"--no-deref", kOptNoDeref, &options->noDeref},
        {"--dry-run", kOptDryRun, &options->dryRun}, {"--follow", kOptFollow, &options->follow},
    };
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return 1;
    bool known = false;
    for (const Flag& flag : flags) {
      if (arg == flag.text && (command.options & flag.flag) != 0) {
        *flag.value = true;
        known = true;
      }
    }
    if (!known && arg == "--count" && (command.options & kOptCount) != 0) {
      if (i + 1 >= argc || !ParseCount(argv[i + 1], &options->count)) {
        CommandUsage(command, std::string(command.name) + " --count takes N (at least 1)");
        return 2;
      }
      ++i;
      known = true;
    }
    if (!known) {
      CommandUsage(command, std::string(command.name) + " has no option " + arg);
      return 2;
    }
  }
  const size_t count = options->operands.size();
  if (count < command.minOperands || count > command.maxOperands) {
    CommandUsage(command, std::string(command.name) + ": wrong number of operands");
    return 2;
  }
  return 0;
}

template <typename T>
void FindInto(const char* name, T* slot, std::string* missing) {
  *slot = reinterpret_cast<T>(FindExport(name));
  if (*slot == nullptr) *missing += std::string(" ") + name;
}

}  // namespace

int32_t FileCause(int32_t libraryCause) {
  return libraryCause == QM_ERROR_NONE ? QM_ERROR_IO : libraryCause;
}

std::string FindNotesExports(NotesApi* api) {
  std::string missing;
#define QM_FIND_EXPORT(name, parameters) FindInto(#name, &api->name, &missing);
  QM_NOTES_EXPORTS(QM_FIND_EXPORT)
#undef QM_FIND_EXPORT
  return missing;
}

int main(int argc, char** argv) {
  UseBinaryStreams();
  if (argc < 2) return Usage(nullptr);
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) {
      const Command* command = FindCommand(argv[2]);
      if (command == nullptr || argc > 3) {
        return Usage(("no such command: " + std::string(argv[2])).c_str());
      }
      PrintCommandHelp(*command, stdout);
      return kExitDone;
    }
    PrintUsage(stdout);
    return kExitDone;
  }
  if (name == "--version") {
    std::printf("qmnotes %s\n", kQmVersion);
    return kExitDone;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) return Usage(("unknown command: " + name).c_str());

  // Arguments are checked before the library is touched.
  Options options;
  const int parsed = ParseArguments(*command, argc, argv, &options);
  if (parsed == 1) {
    PrintCommandHelp(*command, stdout);
    return kExitDone;
  }
  if (parsed != 0) return kExitUsage;
  if (command->onFiles != nullptr) {
    const int status = command->onFiles(options);
    std::fflush(stdout);
    return status;
  }

  NotesApi api;
  std::string cause;
  if (!OpenNotesApi(&api, &cause)) return LibraryFailed(cause);
  int status = command->withStore(api, options);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "qmnotes: cannot write the output: %s\n", std::strerror(errno));
    if (status == kExitDone) status = kExitStoreFailed;
  }
  CloseNotesApi(&api);
  return status;
}
