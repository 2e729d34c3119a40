// Exports racing another process: the export is stopped at each of its file
// operations in turn, and there the other process tries a change of the same
// note. Whatever it answers, the store afterwards must be one of the two
// orders of the whole changes, with the export's result of that order: the
// other change happened before the export, after it, or (busy) not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "notes_fixture.h"
#include "table/db_table.h"
#include "test_support/child_session.h"
#include "test_support/folder_change.h"
#include "test_support/ops_hook.h"
#include "test_support/temp_dir.h"
#include "tablecheck/table_checker.h"

namespace {

// One order of the two changes: the other process's answer, the export's
// result and what the store holds afterwards.
struct Outcome {
  const char* answer;
  int32_t result;
  std::vector<ListedNote> notes;
};

enum class Export { kEdit, kDelete };

struct RaceCase {
  const char* title;
  Export op;
  const char* path;      // the export's path
  const char* text;      // EditNote's note
  const char* other;     // the other process's command, "%s" for the full path of b
  std::vector<Outcome> outcomes;  // every order allowed
};

// Waits until one of two files of one folder exists, woken by each change
// in that folder; false when neither came in time.
bool WaitForEither(const std::string& folder, const std::string& first,
                   const std::string& second) {
  FolderChange change(folder);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (PathExists(first) || PathExists(second)) return true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const int left = kChildTimeoutMs - static_cast<int>(waited.count());
    if (left <= 0 || !change.Wait(left)) return PathExists(first) || PathExists(second);
  }
}

class NotesRaceTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_TRUE(MakeFolder(dir.Path("channel")));
  }

  // A new store holding a, b and c, with b's note read (the note buffer).
  void FreshStore() {
    CloseDB();
    std::remove(dir.Path("qm.db").c_str());
    std::remove(dir.Path("qm.idx").c_str());
    ASSERT_EQ(OpenDB(), 1);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_EQ(EditNote(Note(name).c_str(), (std::string("old ") + name).c_str()), 1);
    }
    ASSERT_EQ(SetKey(Note("b").c_str()), 2);
    ASSERT_EQ(SetNote(), 1);
  }

  int32_t RunExport(const RaceCase& c) {
    const std::string path = Note(c.path);
    return c.op == Export::kEdit ? EditNote(path.c_str(), c.text) : DelNote(path.c_str());
  }

  std::string OtherCommand(const RaceCase& c) {
    char command[1024];
    std::snprintf(command, sizeof command, c.other, Note("b").c_str());
    return command;
  }

  std::vector<ListedNote> Notes(std::vector<std::pair<const char*, const char*>> list) {
    std::vector<ListedNote> notes;
    for (const auto& n : list) notes.push_back({Note(n.first), n.second});
    return notes;
  }
};

TEST_F(NotesRaceTest, AnExportIsOneChangeWhereverTheOtherProcessComesIn) {
  const std::vector<RaceCase> cases = {
      {"replace while b is deleted", Export::kEdit, "b", "new b", "del\t%s",
       {{"deleted", 1, Notes({{"a", "old a"}, {"b", "new b"}, {"c", "old c"}})},
        {"deleted", 1, Notes({{"a", "old a"}, {"c", "old c"}})},
        {"busy", 1, Notes({{"a", "old a"}, {"b", "new b"}, {"c", "old c"}})}}},
#ifdef _WIN32
      // Paths are the same in any letter case where the platform's are.
      {"replace in other letter case while b is deleted", Export::kEdit, "B", "new b",
       "del\t%s",
       {{"deleted", 1, Notes({{"a", "old a"}, {"B", "new b"}, {"c", "old c"}})},
        {"deleted", 1, Notes({{"a", "old a"}, {"c", "old c"}})},
        {"busy", 1, Notes({{"a", "old a"}, {"b", "new b"}, {"c", "old c"}})}}},
#endif
      {"delete while b is replaced", Export::kDelete, "b", nullptr, "put\t%s\tother b",
       {{"replaced", 3, Notes({{"a", "old a"}, {"b", "other b"}, {"c", "old c"}})},
        {"inserted", 1, Notes({{"a", "old a"}, {"b", "other b"}, {"c", "old c"}})},
        {"busy", 1, Notes({{"a", "old a"}, {"c", "old c"}})}}},
      {"delete while b is deleted", Export::kDelete, "b", nullptr, "del\t%s",
       {{"deleted", 3, Notes({{"a", "old a"}, {"c", "old c"}})},
        {"absent", 1, Notes({{"a", "old a"}, {"c", "old c"}})},
        {"busy", 1, Notes({{"a", "old a"}, {"c", "old c"}})}}},
  };
  ChildSession other("notes_race_child", dir.Path("qm"), dir.Path("channel"));
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.title);
    int32_t busy = 0;
    // Stops at the 1st, 2nd, ... file operation until the export ends first.
    for (int32_t point = 1;; ++point) {
      SCOPED_TRACE("stopped at file operation " + std::to_string(point));
      FreshStore();
      ASSERT_EQ(other.Ask("open"), "1");
      std::string answer;
      int32_t calls = 0;
      int32_t result = 0;
      {
        OpsHookGuard hook([&](OpsSlot) {
          if (++calls == point) answer = other.Ask(OtherCommand(c));
        });
        result = RunExport(c);
      }
      const bool reached = calls >= point;
      if (!reached) answer = other.Ask(OtherCommand(c));
      ASSERT_EQ(other.Ask("close"), "1");
      const std::vector<ListedNote> notes = ListNotes();
      bool serial = false;
      for (const Outcome& o : c.outcomes) {
        serial = serial || (answer == o.answer && result == o.result && notes == o.notes);
      }
      EXPECT_TRUE(serial) << "the other process answered " << answer << ", the export "
                          << result << "; the store holds " << ::testing::PrintToString(notes);
      TableCheckReport report;
      EXPECT_TRUE(CheckTable(dir.Path("qm").c_str(), &report)) << TableCheckProblemText(report);
      if (answer == "busy") ++busy;
      if (!reached || HasFatalFailure()) break;
    }
    // The other process was kept out for the export's change, so some
    // point found the lock held.
    EXPECT_GT(busy, 0);
  }
  EXPECT_EQ(other.Quit(), 0);
}

// A writer killed at any point of its change: the process still running goes
// on storing, replacing and deleting, and finds every note it stored.
TEST_F(NotesRaceTest, AfterAWriterIsKilledAnywhereTheSurvivorGoesOnStoring) {
  const std::string longer(700, 'x');
  for (int32_t point = 1;; ++point) {
    SCOPED_TRACE("killed at file operation " + std::to_string(point));
    FreshStore();
    // A channel of its own for each writer: the killed one's files stay.
    const std::string channel = dir.Path("writer" + std::to_string(point));
    ASSERT_TRUE(MakeFolder(channel));
    const std::string stopped = channel + kHostPathSeparator + "stopped";
    const std::string passed = channel + kHostPathSeparator + "passed";
    bool finished = false;
    {
      ChildSession writer("notes_race_child", dir.Path("qm"), channel);
      ASSERT_EQ(writer.Ask("open"), "1");
      ASSERT_EQ(writer.Ask("stop\t" + std::to_string(point)), "armed");
      // A growing replacement: the record moves and its old slot is freed.
      ASSERT_TRUE(writer.Send("put\t" + Note("b") + "\t" + longer));
      ASSERT_TRUE(WaitForEither(channel, stopped, passed));
      finished = PathExists(passed);
      if (finished) {
        EXPECT_EQ(writer.Answer(), "replaced");
      }
    }  // the writer is killed where it stands
    for (const char* name : {"d", "e"}) {
      EXPECT_EQ(EditNote(Note(name).c_str(), (std::string("new ") + name).c_str()), 1) << name;
    }
    EXPECT_EQ(EditNote(Note("a").c_str(), longer.c_str()), 1);
    ASSERT_EQ(SetKey(Note("c").c_str()), 2);
    ASSERT_EQ(SetNote(), 1);
    EXPECT_EQ(DelNote(Note("c").c_str()), 1);
    std::vector<ListedNote> notes = ListNotes();
    // b is the killed writer's: old or new, never anything else.
    ASSERT_EQ(notes.size(), 4u) << ::testing::PrintToString(notes);
    EXPECT_EQ(notes[0], (ListedNote{Note("a"), longer}));
    EXPECT_EQ(notes[1].path, Note("b"));
    if (finished || notes[1].note != "old b") {
      EXPECT_EQ(notes[1].note, longer);
    }
    EXPECT_EQ(notes[2], (ListedNote{Note("d"), "new d"}));
    EXPECT_EQ(notes[3], (ListedNote{Note("e"), "new e"}));
    if (finished || HasFatalFailure()) break;
  }
}

}  // namespace
