/*
 * Runs a fixed sequence of note exports against a model of what the store should hold, and stops
 * at the export in which a fault comes. RunWorkload passes every watched export through
 * Runner::Call, which compares its result with the expected one and records the outcome; Store and
 * Delete change the model only once the export has given that result. ListAll reads the store back
 * without watching for faults.
 */
#include "notes_workload.h"

#include <vector>

#include "notes/qmstore.h"

namespace {

const char* const kPathReferences[] = {"Path", nullptr};

// GetKey is handed only a pointer, so the paths used must fit in this with their terminator.
constexpr int32_t kPathBufferSize = 300;

// Calls one export and watches it. `expected` is the result the model
// says it gives; `changing` the note it changes.
struct Runner {
  const std::function<bool()>& fired;
  WorkloadRun run;
  bool stopped = false;

  // True means the result was the expected one, even when the fault came in this call, so the
  // caller still updates the model. The next Call then returns false because of `stopped`, without
  // running its export.
  bool Call(const char* name, int32_t expected, const std::function<int32_t()>& call,
            const std::string& changing = std::string()) {
    if (stopped) return false;
    // Asked before and after the export, so the fault is put down to the export it came in.
    const bool before = fired();
    const int32_t result = call();
    if (!before && fired()) {
      run.exportName = name;
      run.result = result;
      run.changing = changing;
      // With 1 expected, 1 is a success, -1 a failure and -3 a wrong result.
      run.answer = result == expected ? FaultAnswer::success
                   : result == -1     ? FaultAnswer::failure
                                      : FaultAnswer::wrongResult;
      stopped = true;
      return result == expected;
    }
    if (result != expected) {
      run.unexpected = std::string(name) + " " + changing + " gave " + std::to_string(result) +
                       ", not " + std::to_string(expected);
      stopped = true;
      return false;
    }
    return true;
  }
};

bool Store(Runner* r, NoteModel* model, const std::string& path, const std::string& text) {
  if (!r->Call("EditNote", 1, [&] { return EditNote(path.c_str(), text.c_str()); }, path)) {
    return false;
  }
  (*model)[path] = text;
  return true;
}

// The read protocol; the note read must be the model's.
bool Read(Runner* r, const NoteModel& model, const std::string& path) {
  if (!r->Call("SetKey", 2, [&] { return SetKey(path.c_str()); })) return false;
  if (!r->Call("SetNote", 1, [] { return SetNote(); })) return false;
  std::vector<char> buffer(static_cast<size_t>(GetNoteLength()) + 1);
  GetNote(buffer.data());
  // Also reached when SetNote got past a fault, so a wrong text behind a good result is still
  // noticed.
  if (model.at(path) != buffer.data()) {
    r->run.unexpected = "note of " + path + " read as \"" + buffer.data() + "\"";
    r->stopped = true;
    return false;
  }
  return true;
}

bool Delete(Runner* r, NoteModel* model, const std::string& path) {
  if (!r->Call("DelNote", 1, [&] { return DelNote(path.c_str()); }, path)) return false;
  model->erase(path);
  return true;
}

bool List(Runner* r, const NoteModel& model) {
  NoteModel listed;
  // The end of the listing is -3, not an error. A model of two notes expects 1 from FindFirstKey,
  // then 1 and -3 from FindNextKey.
  int32_t expected = model.empty() ? -3 : 1;
  if (!r->Call("FindFirstKey", expected, [] { return FindFirstKey(); })) return false;
  auto next = model.begin();
  while (expected == 1) {
    if (!r->Call("SetNote", 1, [] { return SetNote(); })) return false;
    char path[kPathBufferSize];
    GetKey(path);
    std::vector<char> note(static_cast<size_t>(GetNoteLength()) + 1);
    GetNote(note.data());
    listed[path] = note.data();
    ++next;
    expected = next == model.end() ? -3 : 1;
    if (!r->Call("FindNextKey", expected, [] { return FindNextKey(); })) return false;
  }
  if (listed != model) {
    r->run.unexpected = "the listing differs from the model";
    r->stopped = true;
    return false;
  }
  return true;
}

}  // namespace

const TblIndexDefinition kNotesIndexDefinitions[] = {{"INDX_Path,U", kPathReferences},
                                                     {nullptr, nullptr}};

WorkloadRun RunWorkload(const std::string& noteFolder, NoteModel* model,
                        const std::function<bool()>& fired) {
  Runner r{fired, {}};
  const std::string added1 = noteFolder + "/added one.txt";
  const std::string added2 = noteFolder + "/added two.txt";
  // Existing notes of the base store, by their place in path order.
  std::vector<std::string> paths;
  // Copied before any change, so that existing(i) names the same note after stores and deletes
  // have altered the model. The model must not be empty, as existing() divides by the number of
  // paths.
  for (const auto& entry : *model) paths.push_back(entry.first);
  const auto existing = [&](size_t i) { return paths[i % paths.size()]; };

  // The first step that fails skips all the rest, CloseDB included, so the caller has to close the
  // store after a fault.
  bool ok = r.Call("OpenDB", 1, [] { return OpenDB(); });
  ok = ok && Store(&r, model, added1, "a new note");
  ok = ok && Store(&r, model, added2, std::string(150, 'n'));
  // In a base store whose fourth text is "note number 3+++", this grows it from 16 to 51
  // characters; the next step shrinks another note to one.
  ok = ok && Store(&r, model, existing(3), "replaced by a longer note than it had before, moved");
  ok = ok && Store(&r, model, existing(4), "s");
  ok = ok && Read(&r, *model, existing(5));
  ok = ok && Read(&r, *model, existing(6)) && Delete(&r, model, existing(6));
  // An empty text is still a note: it stays in the model and the listing must show it.
  ok = ok && Store(&r, model, added1, "");
  ok = ok && Store(&r, model, added2, "short again") && Delete(&r, model, added2);
  ok = ok && List(&r, *model);
  ok = ok && r.Call("CloseDB", 1, [] { return CloseDB(); });
  return r.run;
}

// Needs the store open. Only a walk that ends with -3 counts as whole; after any other result
// `out` may hold just part of the notes.
bool ListAll(NoteModel* out) {
  out->clear();
  int32_t r = FindFirstKey();
  for (; r == 1; r = FindNextKey()) {
    if (SetNote() != 1) return false;
    char path[kPathBufferSize];
    GetKey(path);
    std::vector<char> note(static_cast<size_t>(GetNoteLength()) + 1);
    GetNote(note.data());
    (*out)[path] = note.data();
  }
  return r == -3;
}
