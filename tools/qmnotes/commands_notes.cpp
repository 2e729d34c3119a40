// The commands on single notes and the listing: set, get, del, list, backup.
//
// get prints the note and one line feed; set with "-" reads the note from
// standard input and drops one line feed at its end, if there is one. So
// `qmnotes get P | qmnotes set P -` stores the same note again, and a note
// that ends in a line feed keeps it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmnotes_commands.h"
#include "text_forms.h"

int CommandSet(const NotesApi& api, const Options& options) {
  std::string path;
  if (!NotePath(options.operands[0], options.noDeref, &path)) return kExitUsage;
  std::string text;
  if (options.operands[1] == "-") {
    if (!ReadAll(stdin, &text)) {
      std::fprintf(stderr, "qmnotes: cannot read the note from standard input: %s\n",
                   std::strerror(errno));
      return kExitUsage;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
  } else {
    text = options.operands[1];
  }
  if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "qmnotes: the note contains a zero byte, which a note cannot hold\n");
    return kExitUsage;
  }
  if (path.size() + text.size() + 2 > kMaxRecordLength) {
    std::fprintf(stderr,
                 "qmnotes: the note is too long (%zu bytes; path and note together "
                 "take at most %zu)\n",
                 text.size(), kMaxRecordLength - 2);
    return kExitUsage;
  }
  if (!PathExists(path)) {
    std::fprintf(stderr, "qmnotes: warning: %s does not exist; the note is stored all the same\n",
                 path.c_str());
  }
  const int32_t result = api.EditNote(path.c_str(), text.c_str());
  if (result != 1) return StoreFailed(api, "storing the note", result);
  return kExitDone;
}

int CommandGet(const NotesApi& api, const Options& options) {
  std::string path;
  if (!NotePath(options.operands[0], options.noDeref, &path)) return kExitUsage;
  Note note;
  const int status = FindNote(api, path, &note);
  if (status != kExitDone) return status;
  std::fwrite(note.text.data(), 1, note.text.size(), stdout);
  std::fputc('\n', stdout);
  return kExitDone;
}

int CommandDel(const NotesApi& api, const Options& options) {
  std::string path;
  if (!NotePath(options.operands[0], options.noDeref, &path)) return kExitUsage;
  return DeleteNote(api, path);
}

int CommandList(const NotesApi& api, const Options& options) {
  std::vector<Note> notes;
  const int status = ListAll(api, &notes);
  if (status != kExitDone) return status;
  if (options.json) {
    std::fputs("[", stdout);
    for (size_t i = 0; i < notes.size(); ++i) {
      std::fputs(i == 0 ? "\n  " : ",\n  ", stdout);
      std::fputs(JsonNote(notes[i].path, notes[i].text).c_str(), stdout);
    }
    std::fputs(notes.empty() ? "]\n" : "\n]\n", stdout);
  } else {
    for (const Note& note : notes) {
      std::printf("%s\t%s\n", PlainText(note.path).c_str(), PlainText(note.text).c_str());
    }
  }
  return kExitDone;
}

int CommandBackup(const NotesApi& api, const Options& options) {
  const std::string& argument = options.operands[0];
  if (argument.empty()) {
    std::fprintf(stderr, "qmnotes: the backup folder is empty\n");
    return kExitUsage;
  }
  const std::string folder = AbsolutePath(argument);
  if (folder.empty()) {
    std::fprintf(stderr, "qmnotes: cannot make %s an absolute path\n", argument.c_str());
    return kExitUsage;
  }
  if (!FolderExists(folder)) {
    std::fprintf(stderr, "qmnotes: no such folder: %s\n", folder.c_str());
    return kExitStoreFailed;
  }
  const int32_t result = api.BackupNotes(folder.c_str());
  if (result != 1) {
    std::fprintf(stderr,
                 "qmnotes: the backup into %s failed (result %d): the folder must "
                 "be writable, hold no other qm.db or qm.idx in use, and its path with "
                 "\"qm.idx\" fit in 255 bytes\n",
                 folder.c_str(), result);
    return kExitStoreFailed;
  }
  std::printf("backed up to %s%cqm.db and qm.idx\n", folder.c_str(), PathSeparator());
  return kExitDone;
}

int CommandWatch(const NotesApi& api, const Options& options) {
  return WatchChanges(api, options.count, options.follow);
}
