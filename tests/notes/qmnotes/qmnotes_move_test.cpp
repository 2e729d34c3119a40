// Notes that follow their files: mv of a file's note and of a folder's notes,
// its refusal when the new path has a note (and --force), orphans and prune,
// and watch --follow moving notes on a rename it sees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qmnotes_fixture.h"

namespace {

std::string Sub(const std::string& folder, const std::string& name) {
  return folder + kPathSeparator + name;
}

TEST_F(QmnotesTest, MvMovesTheNoteOfAFile) {
  const std::string old = Absolute("old.txt");
  const std::string renamed = Absolute("new.txt");
  TouchFile(renamed);  // already renamed on disk
  Expect(kDone, {"set", old, "text of the file"});
  EXPECT_EQ(Expect(kDone, {"mv", old, renamed}).out,
            "moved " + Plain(old) + " -> " + Plain(renamed) + "\n");
  EXPECT_EQ(Expect(kDone, {"get", renamed}).out, "text of the file\n");
  Expect(kNoNote, {"get", old});
  // Nothing left to move.
  const ToolResult none = Expect(kNoNote, {"mv", old, renamed});
  EXPECT_TRUE(Contains(none.err, "no note at or below")) << none.err;
}

TEST_F(QmnotesTest, MvMovesAFolderAndEveryNoteBelowIt) {
  const std::string a = Absolute("a");
  const std::string b = Absolute("b");
  Expect(kDone, {"set", a, "the folder"});
  Expect(kDone, {"set", Sub(a, "x"), "x"});
  Expect(kDone, {"set", Sub(Sub(a, "sub"), "y"), "y"});
  Expect(kDone, {"set", Absolute("ab"), "not below a"});
  const std::string moved = Expect(kDone, {"mv", a, b}).out;
  EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 3) << moved;
  EXPECT_EQ(Expect(kDone, {"get", b}).out, "the folder\n");
  EXPECT_EQ(Expect(kDone, {"get", Sub(b, "x")}).out, "x\n");
  EXPECT_EQ(Expect(kDone, {"get", Sub(Sub(b, "sub"), "y")}).out, "y\n");
  EXPECT_EQ(Expect(kDone, {"get", Absolute("ab")}).out, "not below a\n");
  Expect(kNoNote, {"get", Sub(a, "x")});
  EXPECT_TRUE(Expect(kDone, {"check"}).out.find("clean") != std::string::npos);
}

TEST_F(QmnotesTest, MvRefusesWhenTheNewPathHasANoteUnlessForced) {
  const std::string old = Absolute("old");
  const std::string taken = Absolute("taken");
  Expect(kDone, {"set", old, "moving"});
  Expect(kDone, {"set", Sub(old, "inner"), "inner"});
  Expect(kDone, {"set", Sub(taken, "inner"), "in the way"});
  const std::string before = Expect(kDone, {"list"}).out;
  const ToolResult refused = Expect(9, {"mv", old, taken});
  EXPECT_TRUE(Contains(refused.err, "has a note already")) << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_EQ(Expect(kDone, {"list"}).out, before);
  Expect(kDone, {"mv", "--force", old, taken});
  EXPECT_EQ(Expect(kDone, {"get", Sub(taken, "inner")}).out, "inner\n");
  EXPECT_EQ(Expect(kDone, {"get", taken}).out, "moving\n");
}

TEST_F(QmnotesTest, OrphansAreListedAndPruned) {
  const std::string kept = Absolute("kept");
  TouchFile(kept);
  Expect(kDone, {"set", kept, "k"});
  Expect(kDone, {"set", Absolute("gone-1"), "g1"});
  Expect(kDone, {"set", Absolute("gone-2"), "g2"});
  const std::string shown =
      Plain(Absolute("gone-1")) + "\tg1\n" + Plain(Absolute("gone-2")) + "\tg2\n";
  EXPECT_EQ(Expect(kDone, {"orphans"}).out, shown);
  const std::string dry = Expect(kDone, {"prune", "--dry-run"}).out;
  EXPECT_TRUE(Contains(dry, "would delete")) << dry;
  EXPECT_EQ(Expect(kDone, {"orphans"}).out, shown);
  const std::string pruned = Expect(kDone, {"prune"}).out;
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), '\n'), 2) << pruned;
  EXPECT_EQ(Expect(kDone, {"orphans"}).out, "");
  EXPECT_EQ(Expect(kDone, {"get", kept}).out, "k\n");
}

#ifndef _WIN32
TEST_F(QmnotesTest, WatchFollowMovesTheNotesOfARename) {
  const std::string folder = watchFolder + "/folder";
  ASSERT_TRUE(MakeFolder(folder));
  TouchFile(folder + "/file");
  Expect(kDone, {"set", folder + "/file", "follows"});
  ToolResult watched;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    watched = RunTool(ChildExe("qmnotes"), {"watch", "--follow", "--count", "2"}, "",
                      dir.Path("runs"), "follow");
    MarkFinished(&finished, dir.Path("runs"), "follow");
  });
  const std::string runs = dir.Path("runs");
  // Its own watches are set up before it says it is watching.
  const bool watching = WaitForText(runs + "/follow.err", "watching", finished);
  if (!watching) watcher.join();
  ASSERT_TRUE(watching) << watched.err;
  ASSERT_EQ(std::rename(folder.c_str(), (watchFolder + "/renamed").c_str()), 0);
  WaitForText(runs + "/follow.out", "moved", finished);
  // Changes until it has printed its two lines.
  const std::string probe = watchFolder + "/probe";
  ProbeUntilFinished(probe, runs + "/follow.out", finished);
  watcher.join();
  EXPECT_EQ(watched.status, kDone) << watched.err;
  EXPECT_TRUE(
      Contains(watched.out, "moved " + folder + "/file -> " + watchFolder + "/renamed/file\n"))
      << watched.out;
  EXPECT_EQ(Expect(kDone, {"get", watchFolder + "/renamed/file"}).out, "follows\n");
  Expect(kNoNote, {"get", folder + "/file"});
}
#endif

}  // namespace
