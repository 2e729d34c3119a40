// Another process changing the notes table while a test's export is stopped
// at one of its points: notes_race_child BASE FOLDER, commands through the
// folder (ChildSession), fields separated by tabs:
//   open | close                 -> 1 / -1
//   del<TAB>PATH                 -> deleted / absent / busy / fail
//   put<TAB>PATH<TAB>TEXT        -> replaced / inserted / busy / fail
//   stop<TAB>N                   -> armed; the N-th file operation of the next
//                                   command touches FOLDER/stopped and waits
//                                   there until the test kills the process; a
//                                   command with fewer touches FOLDER/passed
// Each change is one change of its own (BeginChange / EndChange). A lock
// another process holds is tried once, so a refusal is answered at once as
// "busy".
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "table/db_table.h"
#include "test_support/child_process.h"
#include "test_support/child_session.h"
#include "test_support/ops_hook.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int32_t kCachePages = 16;
constexpr int32_t kPageSize = 512;
constexpr const char* kIndexName = "INDX_Path,U";

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::string Change(DbTable* table, const std::vector<std::string>& f) {
  const bool put = f[0] == "put";
  const int32_t begun = table->BeginChange();
  if (begun == kLockConflict) return "busy";
  if (begun != 1) return "fail";
  std::string answer = "fail";
  if (table->SetField(table->FieldIndex("Path"), f[1].c_str()) == 1) {
    const int32_t found = table->Seek();
    if (found == 2 && !put) {
      if (table->Delete() == 1) answer = "deleted";
    } else if (found == 2) {
      if (table->Read(0) == 1 && table->SetField(table->FieldIndex("Remark"), f[2].c_str()) == 1 &&
          table->Update() == 1) {
        answer = "replaced";
      }
    } else if (found == 3 && !put) {
      answer = "absent";
    } else if (found == 3) {
      if (table->SetField(table->FieldIndex("Remark"), f[2].c_str()) == 1 &&
          table->Insert() == 1) {
        answer = "inserted";
      }
    } else if (found == kLockConflict) {
      answer = "busy";
    }
  }
  if (table->EndChange() != 1) answer = "fail";
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notes_race_child BASE FOLDER\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string folder = argv[2];
  if (DbTable::StartEngine(kCachePages, kPageSize) != 1) return 1;
  // After the engine's start, which fills the slots with the defaults.
  static FileOps platform;
  platform = fileOps;
  fileOps.lock = [](FileHandle h, uint32_t offset, uint32_t length, int32_t, int32_t delayMs,
                    int32_t limitMs) { return platform.lock(h, offset, length, 1, delayMs, limitMs); };
  int32_t stopAt = 0;
  OpsHookGuard hook([&](OpsSlot) {
    if (stopAt == 0 || --stopAt != 0) return;
    TouchFile(folder + kPathSeparator + "stopped");
    WaitForFile(folder + kPathSeparator + "never", kChildTimeoutMs);
  });
  DbTable table;
  ServeChildCommands(folder, [&](const std::string& line) -> std::string {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) return "unknown";
    if (f[0] == "open") {
      if (table.Open(base.c_str(), kDbShared) != 1) return "-1";
      return std::to_string(table.SelectIndex(kIndexName));
    }
    if (f[0] == "close") return std::to_string(table.Close());
    if ((f[0] == "del" && f.size() == 2) || (f[0] == "put" && f.size() == 3)) {
      const std::string answer = Change(&table, f);
      if (stopAt != 0) {
        stopAt = 0;
        TouchFile(folder + kPathSeparator + "passed");
      }
      return answer;
    }
    if (f[0] == "stop" && f.size() == 2) {
      stopAt = std::stoi(f[1]);
      return "armed";
    }
    return "unknown " + f[0];
  }, [&] { table.Close(); });
  TblShutdown();
  return 0;
}
