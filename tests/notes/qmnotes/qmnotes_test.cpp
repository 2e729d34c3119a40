// qmnotes, the command-line notes host, run as its users run it: every
// subcommand with its output and exit status, bad usage, a missing note, a
// store that cannot be opened, the watcher, and two qmnotes processes adding
// notes at once.
//
// Natively the store, the profile and the watched folder are in a temporary
// folder (QMSTORE_DIR, XDG_CONFIG_HOME, QMSTORE_WATCH). Under Windows the
// store is the one in the system directory, shared with the host tests:
// every scenario starts without it, and the suites run one at a time.
#include "qmnotes_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "table/db_table.h"

namespace {


TEST_F(QmnotesTest, HelpAndBadUsage) {
  ToolResult help = Expect(kDone, {"--help"});
  EXPECT_TRUE(Contains(help.out, "usage: qmnotes")) << help.out;
  EXPECT_TRUE(help.err.empty()) << help.err;

  const std::string longPath = Absolute(std::string(300, 'p'));
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{}, "usage: qmnotes"},
      {{"frob"}, "unknown command: frob"},
      {{"set", "only-a-path"}, "set: wrong number of operands"},
      {{"set", "a", "b", "c"}, "set: wrong number of operands"},
      {{"get"}, "get: wrong number of operands"},
      {{"del", "a", "b"}, "del: wrong number of operands"},
      {{"list", "--xml"}, "list has no option --xml"},
      {{"list", "--force"}, "list has no option --force"},
      {{"mv", "a"}, "mv: wrong number of operands"},
      {{"import", "a", "b"}, "import: wrong number of operands"},
      {{"prune", "--force"}, "prune has no option --force"},
      {{"backup"}, "backup: wrong number of operands"},
      {{"watch", "--count", "0"}, "watch --count takes N"},
      {{"watch", "--count", "x"}, "watch --count takes N"},
      {{"check", "extra"}, "check: wrong number of operands"},
      {{"help", "frob"}, "no such command: frob"},
      {{"set", "", "text"}, "the path is empty"},
      {{"set", longPath, "text"}, "at most 259 bytes are stored"},
  };
  for (const Case& c : cases) {
    ToolResult result = Expect(kUsage, c.args);
    EXPECT_TRUE(Contains(result.err, c.said)) << c.said << "\nerr: " << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(Expect(kDone, {"list"}).out, "");
}

TEST_F(QmnotesTest, StoreReadListAndDeleteNotes) {
  // Relative paths are made absolute against the current folder.
  const std::string here = CurrentFolder();
  const std::string relative = std::string("notes-test-file.txt");
  const std::string absolute = here + kPathSeparator + relative;
  const std::string other = Absolute("Other.txt");

  EXPECT_EQ(Expect(kDone, {"set", relative, "first text"}).out, "");
  Expect(kDone, {"set", other, "-"}, "from\tstandard input\n");
  EXPECT_EQ(Expect(kDone, {"get", absolute}).out, "first text\n");
  EXPECT_EQ(Expect(kDone, {"get", relative}).out, "first text\n");
  Expect(kDone, {"set", other, "replaced"});
  EXPECT_EQ(Expect(kDone, {"get", other}).out, "replaced\n");

  // Listing in path order, control characters made visible.
  Expect(kDone, {"set", Absolute("multi"), "line one\nline two"});
  std::vector<std::pair<std::string, std::string>> expected = {
      {absolute, "first text"}, {Absolute("multi"), "line one\\nline two"},
      {other, "replaced"}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return PathKey(a.first) < PathKey(b.first);
  });
  std::string listing;
  for (const auto& entry : expected) listing += Plain(entry.first) + "\t" + entry.second + "\n";
  EXPECT_EQ(Expect(kDone, {"list"}).out, listing);

  // The JSON listing escapes what JSON needs.
  Expect(kDone, {"set", other, "say \"hi\"\t\\"});
  const std::string json = Expect(kDone, {"list", "--json"}).out;
  std::string escapedOther;
  for (char c : other) {
    if (c == '\\') escapedOther += '\\';
    escapedOther += c;
  }
  const std::string expectedEntry =
      "{\"path\": \"" + escapedOther + "\", \"note\": \"say \\\"hi\\\"\\t\\\\\"}";
  EXPECT_TRUE(Contains(json, expectedEntry)) << json;
  EXPECT_EQ(json.front(), '[');

  // Deleting, and the missing note.
  Expect(kDone, {"del", relative});
  ToolResult gone = Expect(kNoNote, {"get", relative});
  EXPECT_TRUE(Contains(gone.err, "no note for " + absolute)) << gone.err;
  EXPECT_TRUE(gone.out.empty());
  Expect(kNoNote, {"del", relative});
  Expect(kNoNote, {"get", Absolute("never-stored")});
  // An empty note is a note.
  Expect(kDone, {"set", Absolute("empty"), ""});
  EXPECT_EQ(Expect(kDone, {"get", Absolute("empty")}).out, "\n");
}

// Photo.jpg and photo.jpg: two notes where a store compares paths exactly
// (made by the Linux library), one where it ignores case (made on Windows,
// or made before); check says which rule the store uses.
TEST_F(QmnotesTest, LetterCaseFollowsTheRuleTheStoreWasMadeWith) {
  const std::string upper = Absolute("Photo.jpg");
  const std::string lower = Absolute("photo.jpg");
  TouchFile(upper);
  TouchFile(lower);
  for (const bool madeIgnoringCase : {kNewStoreIgnoresCase, true}) {
    SCOPED_TRACE(madeIgnoringCase ? "store ignoring case" : "store comparing exactly");
    RemoveStoreFiles();
    if (madeIgnoringCase != kNewStoreIgnoresCase) {
      // A store as the library made it before: its path field ignores case.
#ifndef _WIN32
      MakeFolder(storeFolder);
#endif
      const std::string base = storeFolder + kPathSeparator + "qm";
      const char* const fields[] = {"Path", "Remark", nullptr};
      const char* const indexFields[] = {"Path", nullptr};
      DbTable table;
      ASSERT_EQ(table.Create(base.c_str(), 512, fields), 1);
      ASSERT_EQ(table.CreateIndex("INDX_Path,U", indexFields), 1);
      table.Close();
      TblShutdown();
    }
    Expect(kDone, {"set", upper, "A"});
    Expect(kDone, {"set", lower, "B"});
    const std::string check = Expect(kDone, {"check"}).out;
    if (madeIgnoringCase) {
      EXPECT_EQ(Expect(kDone, {"list"}).out, Plain(upper) + "\tB\n");
      EXPECT_EQ(Expect(kDone, {"get", upper}).out, "B\n");
      EXPECT_TRUE(Contains(check, "without regard to letter case")) << check;
      Expect(kDone, {"del", lower});
      EXPECT_EQ(Expect(kDone, {"list"}).out, "");
    } else {
      EXPECT_EQ(Expect(kDone, {"list"}).out, Plain(upper) + "\tA\n" + Plain(lower) + "\tB\n");
      EXPECT_EQ(Expect(kDone, {"get", upper}).out, "A\n");
      EXPECT_TRUE(Contains(check, "exactly (byte for byte")) << check;
      Expect(kDone, {"del", lower});
      EXPECT_EQ(Expect(kDone, {"list"}).out, Plain(upper) + "\tA\n");
      Expect(kNoNote, {"get", lower});
      // A rebuilt index file keeps the rule.
      RemoveFile(StoreFile("qm.idx"));
      Expect(kDone, {"repair"});
      Expect(kDone, {"set", lower, "B again"});
      EXPECT_EQ(Expect(kDone, {"list"}).out, Plain(upper) + "\tA\n" + Plain(lower) + "\tB again\n");
    }
  }
}

TEST_F(QmnotesTest, BackupIntoAFolderAndIntoAMissingOne) {
  Expect(kDone, {"set", Absolute("kept"), "kept note"});
  const std::string folder = Absolute("backup");
  ASSERT_TRUE(MakeFolder(folder));
  const ToolResult backup = Expect(kDone, {"backup", folder});
  EXPECT_TRUE(Contains(backup.out, "backed up to")) << backup.out;
  EXPECT_TRUE(PathExists(folder + kPathSeparator + "qm.db"));
  EXPECT_TRUE(PathExists(folder + kPathSeparator + "qm.idx"));
  for (const char* name : {"qm.db", "qm.idx"}) {
    const std::string note = Expect(kDone, {"get", folder + kPathSeparator + name}).out;
    EXPECT_EQ(note.rfind("Quillmark Backup - ", 0), 0u) << note;
    EXPECT_EQ(note.substr(note.size() - 2), "\n\n") << note;
  }
  // Again into the same folder: still one note per file.
  Expect(kDone, {"backup", folder});
  const std::string listing = Expect(kDone, {"list"}).out;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;

  const ToolResult missing = Expect(kStoreFailed, {"backup", Absolute("missing")});
  EXPECT_TRUE(Contains(missing.err, "no such folder")) << missing.err;
  EXPECT_EQ(Expect(kDone, {"list"}).out, listing);
}

TEST_F(QmnotesTest, CheckFindsTheStoreClean) {
  Expect(kDone, {"set", Absolute("a"), "1"});
  Expect(kDone, {"set", Absolute("b"), "2"});
  // Leaves a deleted record behind, which check must not take for damage.
  Expect(kDone, {"del", Absolute("a")});
  const ToolResult check = Expect(kDone, {"check"});
  EXPECT_TRUE(Contains(check.out, "clean")) << check.out;
}

TEST_F(QmnotesTest, AStoreThatCannotBeOpenedFailsWithItsCause) {
  // A folder where the data file should be.
#ifndef _WIN32
  ASSERT_TRUE(MakeFolder(storeFolder));
#endif
  const std::string data = storeFolder + kPathSeparator + "qm.db";
  ASSERT_TRUE(MakeFolder(data));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"set", Absolute("x"), "y"},
        std::vector<std::string>{"get", Absolute("x")}}) {
    const ToolResult result = Expect(kStoreFailed, args);
    EXPECT_TRUE(Contains(result.err, "Unable to open the Quillmark Database")) << result.err;
    EXPECT_FALSE(Contains(result.err, "qmnotes repair")) << result.err;
    EXPECT_TRUE(Contains(result.err, data)) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  const ToolResult check = Expect(kStoreFailed, {"check"});
  EXPECT_FALSE(check.err.empty());
  ASSERT_TRUE(RemoveFolder(data));
}

// The library's cause of a failure decides the words and the exit status;
// only a damaged store gets the repair hint.
TEST_F(QmnotesTest, AFailureSaysItsCause) {
  Expect(kDone, {"set", Absolute("kept"), "kept note"});
  {
    // Another process holds the data file exclusive.
#ifdef _WIN32
    const HANDLE held = CreateFileA(StoreFile("qm.db").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    const int held = open(StoreFile("qm.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
#endif
    const ToolResult busy = Expect(kBusy, {"get", Absolute("kept")});
    EXPECT_TRUE(Contains(busy.err, "busy")) << busy.err;
    EXPECT_FALSE(Contains(busy.err, "qmnotes repair")) << busy.err;
#ifdef _WIN32
    CloseHandle(held);
#else
    close(held);
#endif
  }
  EXPECT_EQ(Expect(kDone, {"get", Absolute("kept")}).out, "kept note\n");

  // A data file whose header is not the format's.
  ASSERT_TRUE(WriteBytes(StoreFile("qm.db"), std::string(600, '\x77')));
  const ToolResult damaged = Expect(kDamaged, {"get", Absolute("kept")});
  EXPECT_TRUE(Contains(damaged.err, "damaged")) << damaged.err;
  EXPECT_TRUE(Contains(damaged.err, "qmnotes repair")) << damaged.err;
}

TEST_F(QmnotesTest, WatchPrintsOneLinePerChange) {
  // Under Wine only changes directly in the watched folder are reported:
  // the test changes the root of the watched folder (C:\ there).
  ToolResult watched;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    watched = RunTool(ChildExe("qmnotes"), {"watch", "--count", "2"}, "", dir.Path("runs"),
                      "watch");
    MarkFinished(&finished, dir.Path("runs"), "watch");
  });
  const std::string probe = watchFolder + kPathSeparator + "qmnotes-watch-probe";
  // Changes are made until the watcher has seen two; the run's own time
  // limit ends it otherwise.
  ProbeUntilFinished(probe, dir.Path("runs") + kPathSeparator + "watch.out", finished);
  watcher.join();
  EXPECT_EQ(watched.status, kDone) << watched.err;
  EXPECT_EQ(watched.out, "change\nchange\n");
}

#ifndef _WIN32
TEST_F(QmnotesTest, WatchSaysWhichFolderCouldNotBeWatched) {
  const std::string missing = Absolute("not-there");
  setenv("QMSTORE_WATCH", (missing + ":" + watchFolder).c_str(), 1);
  ToolResult watched;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    watched = RunTool(ChildExe("qmnotes"), {"watch", "--count", "1"}, "", dir.Path("runs"),
                      "watch");
    MarkFinished(&finished, dir.Path("runs"), "watch");
  });
  const std::string probe = watchFolder + kPathSeparator + "qmnotes-watch-probe";
  ProbeUntilFinished(probe, dir.Path("runs") + kPathSeparator + "watch.out", finished);
  watcher.join();
  EXPECT_EQ(watched.status, kDone) << watched.err;
  EXPECT_EQ(watched.out, "change\n");
  EXPECT_TRUE(Contains(watched.err, "a watch could not be set up: No such file or directory"))
      << watched.err;
  EXPECT_TRUE(Contains(watched.err, "not watched: " + missing)) << watched.err;
}
#endif

TEST_F(QmnotesTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kNotesEach = 15;
  Expect(kDone, {"set", Absolute("first-note"), "so the store exists"});
  std::vector<std::thread> writers;
  std::vector<std::vector<int>> statuses(2);
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < kNotesEach; ++i) {
        const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
        const int run = ++runs;
        const ToolResult result =
            RunTool(ChildExe("qmnotes"), {"set", Absolute(name), "note " + name}, "",
                    dir.Path("runs"), "writer" + std::to_string(run));
        statuses[writer].push_back(result.status);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::vector<int>& each : statuses) {
    for (int status : each) EXPECT_EQ(status, kDone);
  }
  const std::string listing = Expect(kDone, {"list"}).out;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1 + 2 * kNotesEach) << listing;
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kNotesEach; ++i) {
      const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
      EXPECT_TRUE(Contains(listing, Plain(Absolute(name)) + "\tnote " + name + "\n")) << name;
    }
  }
  const ToolResult check = Expect(kDone, {"check"});
  EXPECT_TRUE(Contains(check.out, "clean")) << check.out;
}

TEST_F(QmnotesTest, DamagedStoreIsReportedByCheckAndMendedByRepair) {
  enum class Damage { kGarbageIndex, kMissingIndex, kTruncatedIndex, kTornDataTail };
  struct Case {
    const char* name;
    Damage damage;
    const char* dropped;  // what repair says it dropped
  };
  const Case cases[] = {
      {"garbage index file", Damage::kGarbageIndex, "dropped 0 damaged, dropped 0 not in the "
                                                    "index, cut 0 torn tail (0 bytes)"},
      {"missing index file", Damage::kMissingIndex, "dropped 0 damaged, dropped 0 not in the "
                                                    "index, cut 0 torn tail (0 bytes)"},
      {"truncated index file", Damage::kTruncatedIndex, "dropped 0 damaged, dropped 0 not in "
                                                        "the index, cut 0 torn tail (0 bytes)"},
      {"torn last record", Damage::kTornDataTail, "dropped 0 damaged, dropped 0 not in the "
                                                  "index, cut 1 torn tail (9 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveStoreFiles();
    for (int i = 0; i < 8; ++i) {
      Expect(kDone, {"set", Absolute("n" + std::to_string(i)), "note " + std::to_string(i)});
    }
    Expect(kDone, {"set", Absolute("n2"), "replaced by a longer note"});
    Expect(kDone, {"del", Absolute("n4")});
    const std::string listing = Expect(kDone, {"list"}).out;
    ASSERT_EQ(std::count(listing.begin(), listing.end(), '\n'), 7) << listing;

    const std::string index = ReadBytes(StoreFile("qm.idx"));
    ASSERT_GT(index.size(), 64u);
    switch (c.damage) {
      case Damage::kGarbageIndex:
        ASSERT_TRUE(WriteBytes(StoreFile("qm.idx"), std::string(index.size(), '\x5A')));
        break;
      case Damage::kMissingIndex:
        RemoveFile(StoreFile("qm.idx"));
        break;
      case Damage::kTruncatedIndex:
        ASSERT_TRUE(WriteBytes(StoreFile("qm.idx"), index.substr(0, 30)));
        break;
      case Damage::kTornDataTail:
        // A record's length word and the start of its payload, as a writer
        // stopped midway leaves them.
        ASSERT_TRUE(WriteBytes(StoreFile("qm.db"), std::string("\x40\x00" "C:\\part", 9), true));
        break;
    }

    const ToolResult check = Expect(kStoreFailed, {"check"});
    EXPECT_TRUE(Contains(check.out, "run: qmnotes repair")) << check.out << check.err;
    // A dry run tells the same counts and leaves both files as they are.
    const std::string data = ReadBytes(StoreFile("qm.db"));
    const std::string damagedIndex = ReadBytes(StoreFile("qm.idx"));
    const ToolResult dry = Expect(kDone, {"repair", "--dry-run"});
    EXPECT_TRUE(Contains(dry.out, "nothing changed")) << dry.out;
    EXPECT_TRUE(Contains(dry.out, "kept 7 notes")) << dry.out;
    EXPECT_TRUE(Contains(dry.out, c.dropped)) << dry.out;
    EXPECT_EQ(ReadBytes(StoreFile("qm.db")), data);
    EXPECT_EQ(ReadBytes(StoreFile("qm.idx")), damagedIndex);
    EXPECT_EQ(PathExists(StoreFile("qm.idx")), c.damage != Damage::kMissingIndex);
    EXPECT_FALSE(PathExists(StoreFile("qm.idx.new")));
    const ToolResult repair = Expect(kDone, {"repair"});
    EXPECT_TRUE(Contains(repair.out, "repaired: kept 7 notes")) << repair.out;
    EXPECT_TRUE(Contains(repair.out, c.dropped)) << repair.out;
    EXPECT_FALSE(PathExists(StoreFile("qm.idx.new")));
    const ToolResult clean = Expect(kDone, {"check"});
    EXPECT_TRUE(Contains(clean.out, "clean")) << clean.out;
    EXPECT_FALSE(Contains(clean.out, "repair")) << clean.out;
    EXPECT_EQ(Expect(kDone, {"list"}).out, listing);
    // The repaired store takes changes.
    Expect(kDone, {"set", Absolute("n4"), "back"});
    EXPECT_EQ(Expect(kDone, {"get", Absolute("n4")}).out, "back\n");
  }
  const ToolResult usage = Expect(kUsage, {"repair", "now"});
  EXPECT_TRUE(Contains(usage.err, "repair: wrong number of operands")) << usage.err;
  // Without a data file there is nothing to rebuild from, and no store is
  // made by the failed repair.
  RemoveStoreFiles();
  const ToolResult nothing = Expect(kStoreFailed, {"repair"});
  EXPECT_TRUE(Contains(nothing.err, "qm.db cannot be opened")) << nothing.err;
  EXPECT_FALSE(PathExists(StoreFile("qm.db")));
  EXPECT_FALSE(PathExists(StoreFile("qm.idx")));
}

TEST_F(QmnotesTest, LibraryRebuildsAnUnusableIndexFileWhenItLoads) {
  // No repair command: the library's own open at load mends the store.
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing index file" : "garbage index file");
    RemoveStoreFiles();
    Expect(kDone, {"set", Absolute("one"), "first"});
    Expect(kDone, {"set", Absolute("two"), "second"});
    const std::string listing = Expect(kDone, {"list"}).out;
    if (missing) {
      RemoveFile(StoreFile("qm.idx"));
    } else {
      // Overwrites the index file with bytes that do not form one, whatever its size was.
      ASSERT_TRUE(WriteBytes(StoreFile("qm.idx"), std::string(1024, '\x11')));
    }
    const ToolResult listed = Expect(kDone, {"list"});
    EXPECT_EQ(listed.out, listing);
    // The rebuild happens without a message, so the user sees the normal listing and nothing else.
    EXPECT_TRUE(listed.err.empty()) << listed.err;
    const ToolResult check = Expect(kDone, {"check"});
    EXPECT_TRUE(Contains(check.out, "clean")) << check.out;
  }
}

TEST_F(QmnotesTest, DamageMetByAListingIsMendedByTheLibrary) {
  // An index entry naming a block the data file calls free: the listing
  // meets it, the library repairs once, and the listing is whole.
  for (int i = 0; i < 6; ++i) {
    Expect(kDone, {"set", Absolute("n" + std::to_string(i)), "note " + std::to_string(i)});
  }
  const std::string listing = Expect(kDone, {"list"}).out;
  std::string data = ReadBytes(StoreFile("qm.db"));
  const size_t at = data.find(Absolute("n3") + std::string(1, '\0'));
  ASSERT_NE(at, std::string::npos);
  const int length = static_cast<unsigned char>(data[at - 2]) |
                     (static_cast<unsigned char>(data[at - 1]) << 8);
  data[at - 2] = static_cast<char>((-length) & 0xFF);
  data[at - 1] = static_cast<char>(((-length) >> 8) & 0xFF);
  ASSERT_TRUE(WriteBytes(StoreFile("qm.db"), data));
  Expect(kStoreFailed, {"check"});
  EXPECT_EQ(Expect(kDone, {"list"}).out, listing);
  const ToolResult check = Expect(kDone, {"check"});
  EXPECT_TRUE(Contains(check.out, "clean")) << check.out;
}

TEST_F(QmnotesTest, RepairIsRefusedWhileAnotherProcessHasTheStoreOpen) {
  Expect(kDone, {"set", Absolute("kept"), "kept note"});
  const std::string data = ReadBytes(StoreFile("qm.db"));
  const std::string index = ReadBytes(StoreFile("qm.idx"));
  // A watching qmnotes keeps the library loaded with the store open; it
  // says so on standard error once the library is loaded.
  ToolResult watched;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    watched = RunTool(ChildExe("qmnotes"), {"watch", "--count", "1"}, "", dir.Path("runs"),
                      "holder");
    MarkFinished(&finished, dir.Path("runs"), "holder");
  });
  const std::string holderErr = dir.Path("runs") + kPathSeparator + "holder.err";
  const bool holding = WaitForText(holderErr, "watching", finished);
  if (!holding) watcher.join();
  ASSERT_TRUE(holding) << "the holder ended before it held the store: " << watched.err;
  const ToolResult refused = Run({"repair"});
  EXPECT_EQ(refused.status, kStoreFailed) << refused.out << refused.err;
  // Nothing was changed by the refused repair.
  EXPECT_EQ(ReadBytes(StoreFile("qm.db")), data);
  EXPECT_EQ(ReadBytes(StoreFile("qm.idx")), index);

  const std::string probe = watchFolder + kPathSeparator + "qmnotes-repair-probe";
  ProbeUntilFinished(probe, dir.Path("runs") + kPathSeparator + "holder.out", finished);
  watcher.join();
  EXPECT_EQ(watched.status, kDone) << watched.err;
  // Once it is gone, the repair runs.
  const ToolResult repaired = Expect(kDone, {"repair"});
  EXPECT_TRUE(Contains(repaired.out, "repaired: kept 1 notes")) << repaired.out;
  EXPECT_EQ(Expect(kDone, {"get", Absolute("kept")}).out, "kept note\n");
}

}  // namespace
