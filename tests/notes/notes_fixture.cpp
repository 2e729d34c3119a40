#include "notes_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include "notes/notes_internal.h"

FakeHost host;

std::ostream& operator<<(std::ostream& out, const ListedNote& note) {
  return out << "{" << note.path << ", \"" << note.note << "\"}";
}

std::string FakeHost::Profile(const std::string& section, const std::string& key) const {
  // A lookup with find adds no entry, so a test can still check that the profile is empty
  // afterwards.
  auto found = profile.find({section, key});
  return found == profile.end() ? std::string() : found->second;
}

QmWindowHandle FakeWindow(int32_t value) {
#ifdef _WIN32
  return reinterpret_cast<QmWindowHandle>(static_cast<uintptr_t>(value));
#else
  return value;
#endif
}

namespace {

uint32_t FakeStoreDirectory(char* buffer, uint32_t size) {
  if (size > 0) buffer[0] = '\0';
  if (host.storeUnavailable) return 0;
  const std::string& folder = host.storeFolder;
  // A buffer without room for the terminator gets the size needed instead: a folder of 10
  // characters gives 11 for size 10, but 10 once size is 11. A result below size therefore means
  // the path was copied.
  if (folder.size() >= size) return static_cast<uint32_t>(folder.size() + 1);
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<uint32_t>(folder.size());
}

int32_t FakeFileExists(const char* path) { return PathExists(path) ? 1 : 0; }

int32_t FakeWriteProfileString(const char* section, const char* key, const char* value) {
  ++host.profileWrites;
  host.profile[{section, key}] = value;
  return 1;
}

// Structs are kept as the Windows profile stores them: hex digits, checksum.
int32_t FakeWriteProfileStruct(const char* section, const char* key, const void* bytes,
                               uint32_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  ++host.profileWrites;
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  std::string text;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) {
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 15];
    sum += data[i];
  }
  // Only the low byte of the sum is kept: FF 01 00 00 adds up to 0x100 and ends in 00.
  text += kHex[(sum >> 4) & 15];
  text += kHex[sum & 15];
  host.profile[{section, key}] = text;
  return 1;
}

int32_t FakeMessageBox(const char* text, const char* caption) {
  host.messages.emplace_back(text, caption);
  return 1;
}

int32_t FakeNotifyWindow(QmWindowHandle window, uint32_t wParam, uint32_t lParam) {
  host.notified.push_back(window);
  host.notices.emplace_back(wParam, lParam);
  return 1;
}

void FakeLinkWindow(QmWindowHandle window) { host.linkedWindows.push_back(window); }

int32_t FakeAddMenuItems(QmWindowHandle window) {
  host.menuWindows.push_back(window);
  return host.menuResult;
}

int32_t FakeStartWatcher(HostChangeCallback onChange, HostWatchFailureCallback onFailure) {
  host.watchFailureCallback = onFailure;
  ++host.watcherStarts;
  host.watcherCallback = onChange;
  return 1;
}

int32_t FakeStopWatcher() {
  ++host.watcherStops;
  return host.stopResult;
}

void FakeEndWatcher() { ++host.watcherEnds; }

int32_t FakeLocalTime(HostTime* time) {
  if (host.timeUnavailable) return -1;
  *time = host.time;
  return 1;
}

constexpr HostLink kFakeHostLink = {
    FakeStoreDirectory, FakeFileExists,   FakeWriteProfileString, FakeWriteProfileStruct,
    FakeMessageBox,     FakeNotifyWindow, FakeAddMenuItems,       FakeStartWatcher,
    FakeLinkWindow,     FakeStopWatcher,  FakeEndWatcher,         FakeLocalTime,
    nullptr,
};

}  // namespace

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void NotesTest::SetUp() {
  ASSERT_FALSE(dir.Root().empty());
  host = FakeHost();
  host.storeFolder = dir.Root();
  hostLink = kFakeHostLink;
  // System error codes mean what they mean on the platform.
  hostLink.platformErrorCause = HostLinkDefaults().platformErrorCause;
}

void NotesTest::TearDown() {
  CloseDB();
  // The engine stops so the next test starts from nothing.
  TblShutdown();
  hostLink = HostLinkDefaults();
}

std::string NotesTest::Note(const std::string& name) const {
  return dir.Root() + kHostPathSeparator + "files" + kHostPathSeparator + name;
}

std::vector<ListedNote> ListNotes() {
  std::vector<ListedNote> notes;
  for (int32_t r = FindFirstKey(); r == 1; r = FindNextKey()) {
    // The length and text are read only after SetNote gives 1; a failure ends the walk with the
    // notes gathered so far.
    if (SetNote() != 1) break;
    std::vector<char> path(kFullPathSize + 1);
    std::vector<char> note(static_cast<size_t>(GetNoteLength()) + 1);
    GetKey(path.data());
    GetNote(note.data());
    notes.push_back({path.data(), note.data()});
  }
  return notes;
}

bool ReadNote(const std::string& path, std::string* note) {
  // Any result but 2 from SetKey counts as no note, and *note is then left as it was.
  if (SetKey(path.c_str()) != 2 || SetNote() != 1) return false;
  std::vector<char> buffer(static_cast<size_t>(GetNoteLength()) + 1);
  GetNote(buffer.data());
  *note = buffer.data();
  return true;
}

int32_t LastNotesError() { return notesTable.LastError(); }

bool MakeFolder(const std::string& path) {
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  mkdir(path.c_str(), 0700);
#endif
  // The folder's presence decides, not the creation call's result, so a folder that already exists
  // counts as success.
  return PathExists(path);
}

bool MakeStoreWithPathRule(const std::string& base, const char* pathSpec) {
  const char* const fields[] = {pathSpec, "Remark", nullptr};
  const char* const indexFields[] = {pathSpec, nullptr};
  DbTable table;
  bool made = table.Create(base.c_str(), kNotesIndexPageSize, fields) == 1 &&
              table.CreateIndex(kNotesIndexName, indexFields) == 1;
  table.Close();
  return made;
}

std::string StorePathSpec(const std::string& base) {
  DbTable table;
  if (table.Open(base.c_str(), kDbReadOnly) != 1) return std::string();
  const int32_t field = table.FieldIndex(kNotesPathField);
  const std::string spec = field >= 0 ? TblFieldNames(table.Handle())[field] : "";
  table.Close();
  return spec;
}
