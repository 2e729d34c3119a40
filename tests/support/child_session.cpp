// The command channel between a test and its child process (child_session.h).
#include "test_support/child_session.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "storage/storage.h"
#include "test_support/temp_dir.h"

namespace {

// How long to wait before reading a file again that is not complete yet.
constexpr int32_t kRereadMs = 5;

// Reads a command or answer file whole. A complete one ends its line; right
// after the other side's rename the file may not open yet (seen under Wine),
// so an incomplete read is tried again for a while. False when it stays
// incomplete; *text then holds what was read last.
bool ReadWhole(const std::string& path, std::string* text) {
  for (int32_t waited = 0; waited < kChildTimeoutMs; waited += kRereadMs) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    *text = all.str();
    if (!text->empty() && text->back() == '\n') return true;
    fileOps.sleep(kRereadMs);
  }
  return false;
}

// Writes the text and a line end under a temporary name and renames it, so
// the other side only ever sees complete files.
bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text << '\n';
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string ChannelPath(const std::string& folder, const char* stem, int32_t n) {
  return folder + kPathSeparator + stem + std::to_string(n);
}

}  // namespace

ChildSession::ChildSession(const std::string& exe, const std::string& target,
                           const std::string& folder)
    : folder_(folder) {
  child_ = Start(ChildExe(exe), {target, folder});
}

bool ChildSession::Send(const std::string& command) {
  ++sent_;
  return WriteAtomically(Path("cmd-", sent_), command);
}

std::string ChildSession::Answer() {
  const std::string path = Path("res-", sent_);
  if (!WaitForFile(path, kChildTimeoutMs)) return "<no answer>";
  std::string text;
  ReadWhole(path, &text);
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ChildSession::Ask(const std::string& command) {
  return Send(command) ? Answer() : "<not sent>";
}

int ChildSession::Quit() {
  Ask("quit");
  return Wait(child_, kChildTimeoutMs);
}

int ChildSession::WaitExit() { return Wait(child_, kChildTimeoutMs); }

std::string ChildSession::Path(const char* stem, int32_t n) const {
  return ChannelPath(folder_, stem, n);
}

void ServeChildCommands(const std::string& folder,
                        const std::function<std::string(const std::string&)>& run,
                        const std::function<void()>& beforeBye) {
  for (int32_t n = 1;; ++n) {
    const std::string command = ChannelPath(folder, "cmd-", n);
    const std::string answer = ChannelPath(folder, "res-", n);
    std::string line;
    if (!WaitForFile(command, kChildTimeoutMs) || !ReadWhole(command, &line)) break;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "quit") {
      if (beforeBye) beforeBye();
      WriteAtomically(answer, "bye");
      break;
    }
    if (!WriteAtomically(answer, run(line))) break;
  }
}
