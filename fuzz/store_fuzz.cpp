// The fuzz target: one damaged notes store (see store_pair.h) is written into
// the store folder, opened through the exports, and a host's whole session
// runs on it: list every note, read notes, store new ones (enough to split
// pages), replace, delete, list again, close, open again and list.
//
// Whatever the files hold, every export must answer with one of its results
// and copy no more than the documented sizes; a listing must end. Anything
// else stops the program with a message on standard error (and under the
// sanitizers any bad memory access or undefined behaviour stops it too).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz_host.h"
#include "notes/qmstore.h"
#include "store_pair.h"

namespace {

// The host's path buffer: the documented size for GetKey.
constexpr size_t kHostPathBuffer = 260;
// Notes read back one by one after the first listing.
constexpr size_t kNotesRead = 8;
// New notes stored in one run: long paths, so a leaf splits.
constexpr int kNotesAdded = 12;
// Stores of at most this many notes have all of them deleted.
constexpr size_t kNotesEmptied = 8;
// Every result an export of the note operations gives.
constexpr int32_t kResults[] = {1, 2, 3, -1, -2, -3, -4};

[[noreturn]] void Fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("store fuzz: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

int32_t Expect(const char* call, int32_t result) {
  for (int32_t known : kResults) {
    if (result == known) return result;
  }
  Fail("%s gave %d", call, result);
}

struct Note {
  std::string path;
  std::string text;
};

// Faults already reported and not yet mended, named in QM_FUZZ_KNOWN_FAULTS
// (comma-separated), are counted instead of stopping the run, so the fuzzer
// can go on past them:
//   long-path  GetKey copies a stored path longer than the documented
//              260-byte buffer (a damaged data file holds one)
bool KnownFault(const char* name) {
  static const std::string known = [] {
    const char* value = std::getenv("QM_FUZZ_KNOWN_FAULTS");
    return "," + std::string(value == nullptr ? "" : value) + ",";
  }();
  return known.find("," + std::string(name) + ",") != std::string::npos;
}

// GetKey into a buffer with room for any record, so that a copy past the
// documented size is reported by its result instead of corrupting memory.
std::string CurrentPath() {
  static std::vector<char> buffer(static_cast<size_t>(kMaxSlotLength) + 1);
  buffer[0] = '\0';
  const int32_t copied = GetKey(buffer.data());
  if (copied == -1) return std::string();
  if (copied < 1 || copied > kMaxSlotLength) Fail("GetKey gave %d", copied);
  if (std::strlen(buffer.data()) + 1 != static_cast<size_t>(copied)) {
    Fail("GetKey gave %d for a path of %zu characters", copied, std::strlen(buffer.data()));
  }
  if (static_cast<size_t>(copied) > kHostPathBuffer && !KnownFault("long-path")) {
    Fail("GetKey copied %d bytes, more than the documented %zu-byte path buffer", copied,
         kHostPathBuffer);
  }
  return std::string(buffer.data());
}

// GetNote into a heap buffer of GetNoteLength + 1 bytes.
std::string CurrentText() {
  const int32_t length = GetNoteLength();
  if (length < 0 || length > kMaxSlotLength) Fail("GetNoteLength gave %d", length);
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  const int32_t copied = GetNote(buffer.data());
  if (copied == -1) return std::string();
  if (copied != length + 1) Fail("GetNote gave %d after GetNoteLength %d", copied, length);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

// The listing protocol, with a bound no real listing reaches: every note
// needs its own slot in the data file and its own entry in the index file.
std::vector<Note> ListAll(size_t bound) {
  std::vector<Note> notes;
  for (int32_t r = Expect("FindFirstKey", FindFirstKey()); r == 1;
       r = Expect("FindNextKey", FindNextKey())) {
    if (notes.size() > bound) Fail("the listing goes past %zu notes", bound);
    if (Expect("SetNote", SetNote()) != 1) continue;
    Note note;
    note.path = CurrentPath();
    note.text = CurrentText();
    notes.push_back(note);
  }
  return notes;
}

// The read protocol; also leaves the note in the buffers for DelNote.
void ReadOne(const std::string& path) {
  if (Expect("SetKey", SetKey(path.c_str())) != 2) return;
  if (Expect("SetNote", SetNote()) != 1) return;
  CurrentPath();
  CurrentText();
}

std::string AddedPath(int number) {
  char path[kHostPathBuffer];
  std::snprintf(path, sizeof path,
                "C:\\Fuzz\\A rather long folder name for splitting pages\\"
                "and another one below it\\note %03d.txt",
                number);
  return path;
}

// Every export on a store that is not open: each fails, GetKey and GetNote
// copy nothing.
void ClosedSession() {
  char buffer[kHostPathBuffer] = "unchanged";
  Expect("FindFirstKey", FindFirstKey());
  Expect("FindNextKey", FindNextKey());
  Expect("SetNote", SetNote());
  Expect("SetKey", SetKey("C:\\Fuzz\\closed.txt"));
  Expect("EditNote", EditNote("C:\\Fuzz\\closed.txt", "closed"));
  Expect("DelNote", DelNote("C:\\Fuzz\\closed.txt"));
  if (GetKey(buffer) != -1 || GetNote(buffer) != -1 || std::strcmp(buffer, "unchanged") != 0) {
    Fail("GetKey or GetNote copied with the store closed");
  }
  if (GetNoteLength() != 0) Fail("GetNoteLength gave %d with the store closed", GetNoteLength());
}

void OpenSession(size_t bound) {
  const std::vector<Note> listed = ListAll(bound);
  for (size_t i = 0; i < listed.size() && i < kNotesRead; ++i) ReadOne(listed[i].path);

  // Store, replace by a longer and by an empty text (the record moves and
  // shrinks), and the same path in other letter case.
  Expect("EditNote", EditNote("C:\\Fuzz\\new note.txt", "a new note"));
  Expect("EditNote", EditNote("c:\\FUZZ\\NEW NOTE.TXT", "the same note, another case"));
  if (!listed.empty()) {
    const Note& first = listed.front();
    const std::string longer = first.text + " and some more text to make the record move";
    Expect("EditNote", EditNote(first.path.c_str(), longer.c_str()));
    Expect("EditNote", EditNote(listed.back().path.c_str(), ""));
  }

  for (int i = 0; i < kNotesAdded; ++i) {
    const std::string text(static_cast<size_t>(i) * 7, static_cast<char>('a' + i));
    Expect("EditNote", EditNote(AddedPath(i).c_str(), text.c_str()));
  }
  // Deletes: the added notes (merging pages again), one listed note or all
  // of a small store, and the first new note right after reading it.
  for (int i = 0; i < kNotesAdded; ++i) {
    ReadOne(AddedPath(i));
    Expect("DelNote", DelNote(AddedPath(i).c_str()));
  }
  if (listed.size() <= kNotesEmptied) {
    // A small store is emptied: the tree loses its last levels.
    for (const Note& note : listed) {
      ReadOne(note.path);
      Expect("DelNote", DelNote(note.path.c_str()));
    }
  } else {
    const std::string& middle = listed[listed.size() / 2].path;
    ReadOne(middle);
    Expect("DelNote", DelNote(middle.c_str()));
  }
  ReadOne("C:\\Fuzz\\new note.txt");
  Expect("DelNote", DelNote("C:\\Fuzz\\new note.txt"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const StorePair pair = SplitStorePair(bytes, size);
  FuzzStoreFolder();
  FuzzClearStore();
  if ((pair.flags & kPairNoDataFile) == 0 &&
      !FuzzWriteFile(FuzzStoreFile("qm.db"), pair.data, pair.dataSize)) {
    Fail("cannot write the data file");
  }
  if ((pair.flags & kPairNoIndexFile) == 0 &&
      !FuzzWriteFile(FuzzStoreFile("qm.idx"), pair.index, pair.indexSize)) {
    Fail("cannot write the index file");
  }
  // No listing can hold more notes than either file has room for.
  const size_t bound = pair.dataSize + pair.indexSize + 64;

  // A failed open may still leave the table open (the index is missing):
  // the session runs whatever OpenDB said, as a host might call on.
  Expect("OpenDB", OpenDB());
  OpenSession(bound);
  Expect("CloseDB", CloseDB());
  ClosedSession();
  // What the session left is opened and listed again.
  if (Expect("OpenDB", OpenDB()) == 1) ListAll(bound + kNotesAdded + 4);
  CloseDB();
  // The engine stops, so every run starts from nothing.
  TblShutdown();
  return 0;
}
