// export and import: every note as one JSON object per line (JSON Lines),
// {"path": ..., "note": ...}, in the JSON form of text_forms.h, so that a
// path or note of any bytes comes back exactly. import merges into the
// store: a path that has a note keeps it, unless --replace.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmnotes_commands.h"
#include "text_forms.h"

namespace {

// Tells why the file operand cannot be read or written ("read", "write").
void TellCannot(const char* what, const Options& options) {
  std::fprintf(stderr, "qmnotes: cannot %s %s: %s\n", what, options.operands[0].c_str(),
               std::strerror(errno));
}

// The file operand, or standard input / output for none or "-"; null (told)
// when the file cannot be opened.
std::FILE* OpenStream(const Options& options, const char* mode, bool* own) {
  *own = false;
  const bool reading = mode[0] == 'r';
  if (options.operands.empty() || options.operands[0] == "-") return reading ? stdin : stdout;
  *own = true;
  std::FILE* stream = std::fopen(options.operands[0].c_str(), mode);
  if (stream == nullptr) TellCannot(reading ? "read" : "write", options);
  return stream;
}

bool ReadLine(std::FILE* stream, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stream)) != EOF) {
    any = true;
    if (c == '\n') return true;
    *line += static_cast<char>(c);
  }
  return any;
}

}  // namespace

int CommandExport(const NotesApi& api, const Options& options) {
  std::vector<Note> notes;
  const int status = ListAll(api, &notes);
  if (status != kExitDone) return status;
  bool own = false;
  std::FILE* out = OpenStream(options, "wb", &own);
  if (out == nullptr) return kExitUsage;
  for (const Note& note : notes) {
    std::fputs(JsonNote(note.path, note.text).c_str(), out);
    std::fputc('\n', out);
  }
  if (own) {
    const bool failed = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
      TellCannot("write", options);
      return kExitStoreFailed;
    }
    std::fprintf(stderr, "qmnotes: exported %zu notes\n", notes.size());
  }
  return kExitDone;
}

int CommandImport(const NotesApi& api, const Options& options) {
  bool own = false;
  std::FILE* in = OpenStream(options, "rb", &own);
  if (in == nullptr) return kExitUsage;
  // Every line is read and checked before the first note is stored, so a
  // bad file changes nothing.
  std::vector<Note> notes;
  std::string line;
  int lineNumber = 0;
  int status = kExitDone;
  while (status == kExitDone && ReadLine(in, &line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::pair<std::string, std::string>> members;
    std::string problem;
    Note note;
    const bool parsed = ParseJsonObject(line, &members, &problem);
    if (!parsed) {
      // problem says why
    } else if (JsonText(members, "path", &note.path) != 1) {
      problem = "no path (or a bad one)";
    } else if (JsonText(members, "note", &note.text) != 1) {
      problem = "no note (or a bad one)";
    } else if (note.path.empty() || note.path.size() > kMaxPathLength ||
               note.path.find('\0') != std::string::npos ||
               note.text.find('\0') != std::string::npos ||
               note.path.size() + note.text.size() + 2 > kMaxRecordLength) {
      problem = "a path or note the store cannot hold";
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "qmnotes: line %d: %s; nothing imported\n", lineNumber, problem.c_str());
      status = kExitUsage;
    }
    notes.push_back(note);
  }
  if (own) std::fclose(in);
  if (status != kExitDone) return status;

  int added = 0;
  int replaced = 0;
  int kept = 0;
  for (const Note& note : notes) {
    Note existing;
    const int found = FindNote(api, note.path, &existing, true);
    if (found != kExitDone && found != kExitNoNote) return found;
    if (found == kExitDone && !options.replace) {
      ++kept;
      continue;
    }
    const int32_t result = api.EditNote(note.path.c_str(), note.text.c_str());
    if (result != 1) return StoreFailed(api, "storing a note", result);
    ++(found == kExitDone ? replaced : added);
  }
  std::fprintf(stderr, "qmnotes: imported %d notes: %d added, %d replaced, %d kept\n",
               added + replaced, added, replaced, kept);
  return kExitDone;
}
