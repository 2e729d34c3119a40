// A writer that dies after its change reached the commit log but before all
// of its ranges reached the files: another process that only reads, with
// its table opened (and its pages cached) before, must see that change whole
// under its read lock, and the files must be brought up to the log. A
// read-only reader, which cannot write the files, is refused instead of being
// shown half a change. The writer is a forked process that ends itself at a
// chosen write after its log flush.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine_fixture.h"
#include "record_helpers.h"
#include "tablecheck/table_checker.h"
#include "test_support/ops_hook.h"

namespace {

constexpr int32_t kNotes = 40;
constexpr int kDiedAsPlanned = 42;   // ended itself at the chosen write
constexpr int kChangeFinished = 43;  // the change ended before that write
constexpr int kChildFailed = 44;     // could not open or insert

const char* const kNewPath = "new note";
const char* const kNewNote = "the dead writer's note";

struct Case {
  const char* name;
  int32_t writesBeforeDeath;  // writes after the log flush that are made
  bool readOnlyReader;
};

class ReaderCatchUpTest : public EngineTest {
 protected:
  // The notes table "qm" with "INDX_Path,U" and kNotes notes, closed.
  void MakeNotes() {
    TableHandle* t = CreateTable("qm", {"Path", "Remark"});
    ASSERT_NE(t, nullptr);
    ASSERT_NE(CreateIndex(t, "INDX_Path,U", {"Path"}), nullptr);
    for (int32_t i = 0; i < kNotes; ++i) {
      RecordValues v;
      v.Text("p" + std::to_string(1000 + i)).Text("note " + std::to_string(i));
      ASSERT_EQ(Insert(t, v), 1);
    }
    ASSERT_EQ(TblClose(t), 1);
  }

  // The forked writer: waits for the parent's go on `go`, opens the table
  // shared and inserts the new note, ending itself at the write after its
  // log flush that follows `writes` writes.
  [[noreturn]] void Writer(int go, int32_t writes) {
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(kChildFailed);
    TableHandle* t = TblOpen(TablePathOf("qm").c_str(), 1, 0);
    if (t == nullptr) _exit(kChildFailed);
    bool flushed = false;
    int32_t made = 0;
    OpsHookGuard hook([&](OpsSlot slot) {
      if (slot == OpsSlot::flush) flushed = true;
      if (flushed && (slot == OpsSlot::writeAt || slot == OpsSlot::writeBlock) &&
          made++ == writes) {
        _exit(kDiedAsPlanned);
      }
    });
    RecordValues v;
    v.Text(kNewPath).Text(kNewNote);
    _exit(Insert(t, v) == 1 ? kChangeFinished : kChildFailed);
  }

  // Seeks a path; TblSeek's result.
  static int32_t Seek(TableHandle* t, TableIndex* index, const std::string& path) {
    RecordValues v;
    v.Text(path);
    return TblSeek(t, index, v.Get());
  }
};

TEST_F(ReaderCatchUpTest, ReaderSeesADeadWritersLoggedChangeWhole) {
  const Case cases[] = {
      {"dead before its first range", 0, false},
      {"dead after its first range", 1, false},
      {"dead after two ranges", 2, false},
      {"dead before its first range, read-only reader", 0, true},
      {"dead after its first range, read-only reader", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TblShutdown();
    ASSERT_EQ(system(("rm -f '" + TablePathOf("qm") + "'.* '" + TablePathOf("copy") + "'.*")
                         .c_str()),
              0);
    MakeNotes();

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      Writer(go[0], c.writesBeforeDeath);
    }
    close(go[0]);

    // The reader opens first and caches every page of the index.
    TableHandle* reader = TblOpen(TablePathOf("qm").c_str(), 1, c.readOnlyReader ? 1 : 0);
    ASSERT_NE(reader, nullptr) << TblLastError();
    TableIndex* paths = TblFindIndex(reader, "INDX_Path,U");
    ASSERT_NE(paths, nullptr);
    ASSERT_EQ(rows::Walk(reader, paths).size(), static_cast<size_t>(kNotes));

    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kDiedAsPlanned) << "the writer did not die where planned";

    if (c.readOnlyReader) {
      // It cannot bring the files up: refused, not shown half a change.
      EXPECT_EQ(Seek(reader, paths, kNewPath), -1);
      EXPECT_EQ(TblLastError(), kTblErrReadOnly);
      EXPECT_EQ(TblFirst(reader, paths), -1);
      EXPECT_EQ(TblLastError(), kTblErrReadOnly);
      EXPECT_EQ(reader->lockBits, 0);
      ASSERT_EQ(TblClose(reader), 1);
      continue;
    }

    // The reader sees the change whole: the new note found and read, every
    // note once in the walk.
    ASSERT_EQ(Seek(reader, paths, kNewPath), 2) << TblLastError();
    int32_t r = 0;
    const rows::Row row = rows::Read(reader, paths, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(row.at(1), kNewNote);
    const std::vector<rows::Row> all = rows::Walk(reader, paths);
    EXPECT_EQ(all.size(), static_cast<size_t>(kNotes + 1));
    EXPECT_EQ(reader->lockBits, 0);

    // The files themselves (without their log) hold it and check clean.
    const std::string copy = TablePathOf("copy");
    ASSERT_TRUE(WriteFileBytes(copy + ".db", ReadFileBytes(TablePathOf("qm") + ".db")));
    ASSERT_TRUE(WriteFileBytes(copy + ".idx", ReadFileBytes(TablePathOf("qm") + ".idx")));
    TableCheckReport check;
    EXPECT_TRUE(CheckTable(copy.c_str(), &check)) << TableCheckProblemText(check);
    TableHandle* files = TblOpen(copy.c_str(), 0, 1);
    ASSERT_NE(files, nullptr);
    TableIndex* copyPaths = TblFindIndex(files, "INDX_Path,U");
    ASSERT_NE(copyPaths, nullptr);
    EXPECT_EQ(Seek(files, copyPaths, kNewPath), 2);
    EXPECT_EQ(rows::Walk(files, copyPaths).size(), static_cast<size_t>(kNotes + 1));
    ASSERT_EQ(TblClose(files), 1);
    ASSERT_EQ(TblClose(reader), 1);
  }
}

}  // namespace

#endif  // _WIN32
