// qmnotes' command-line habits: help for every command, a note piped from
// get into set coming back the same, a relative store folder, canonical
// paths through symbolic links (and --no-deref), and the warning of set on
// a path that does not exist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qmnotes_fixture.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

TEST_F(QmnotesTest, HelpForEveryCommandBothWays) {
  const ToolResult all = Expect(kDone, {"help"});
  for (const char* name : {"set", "get", "del", "list", "export", "import", "mv", "orphans",
                           "prune", "backup", "watch", "check", "repair"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Contains(all.out, std::string("  ") + name + " ")) << all.out;
    const ToolResult asked = Expect(kDone, {"help", name});
    EXPECT_EQ(asked.out.rfind(std::string("usage: qmnotes ") + name, 0), 0u) << asked.out;
    EXPECT_TRUE(asked.err.empty()) << asked.err;
    // CMD --help says the same, whatever else is on the line, and touches
    // no store.
    EXPECT_EQ(Expect(kDone, {name, "--help"}).out, asked.out);
    EXPECT_EQ(Expect(kDone, {name, "x", "--help"}).out, asked.out);
  }
  EXPECT_FALSE(PathExists(StoreFile("qm.db")));
}

TEST_F(QmnotesTest, GetPipedIntoSetGivesBackTheSameNote) {
  const std::string path = Absolute("piped");
  for (const std::string& text : std::vector<std::string>{"plain", "ends in a line feed\n",
                                                          "two at the end\n\n", "", "a\nb", "\n"}) {
    SCOPED_TRACE(text);
    Expect(kDone, {"set", path, text});
    const std::string first = Expect(kDone, {"get", path}).out;
    EXPECT_EQ(first, text + "\n");
    // Three times round: nothing is added.
    for (int round = 0; round < 3; ++round) {
      const std::string got = Expect(kDone, {"get", path}).out;
      Expect(kDone, {"set", path, "-"}, got);
    }
    EXPECT_EQ(Expect(kDone, {"get", path}).out, first);
  }
}

TEST_F(QmnotesTest, SetOnAPathThatDoesNotExistWarnsAndStores) {
  const std::string missing = Absolute("not-made-yet");
  const ToolResult warned = Expect(kDone, {"set", missing, "early note"});
  EXPECT_TRUE(Contains(warned.err, "does not exist")) << warned.err;
  EXPECT_EQ(Expect(kDone, {"get", missing}).out, "early note\n");
  const std::string there = Absolute("made");
  TouchFile(there);
  EXPECT_EQ(Expect(kDone, {"set", there, "note"}).err, "");
}

#ifndef _WIN32
TEST_F(QmnotesTest, PathsAreMadeCanonicalThroughSymbolicLinks) {
  // a/real is a folder; b/link leads to it.
  ASSERT_TRUE(MakeFolder(Absolute("a")));
  ASSERT_TRUE(MakeFolder(Absolute("a/real")));
  ASSERT_TRUE(MakeFolder(Absolute("b")));
  ASSERT_EQ(symlink("../a/real", Absolute("b/link").c_str()), 0);
  TouchFile(Absolute("a/real/file.txt"));
  ASSERT_EQ(symlink("real/file.txt", Absolute("a/file-link").c_str()), 0);
  const std::string real = CanonicalRoot();

  struct Case {
    std::vector<std::string> args;  // set ... TEXT
    std::string stored;             // under the canonical temporary folder
  };
  const std::vector<Case> cases = {
      // Through the folder link.
      {{"set", Absolute("b/link/file.txt"), "1"}, "/a/real/file.txt"},
      // ".." after a link goes up from where the link leads, as the system does.
      {{"set", Absolute("b/link/../new.txt"), "2"}, "/a/new.txt"},
      // A link to a file: resolved, or kept with --no-deref.
      {{"set", Absolute("a/file-link"), "3"}, "/a/real/file.txt"},
      {{"set", "--no-deref", Absolute("a/file-link"), "4"}, "/a/file-link"},
      {{"set", "--no-deref", Absolute("b/link/file.txt"), "5"}, "/a/real/file.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    RemoveStoreFiles();
    Expect(kDone, c.args);
    EXPECT_EQ(Expect(kDone, {"list"}).out, real + c.stored + "\t" + c.args.back() + "\n");
  }
}

TEST_F(QmnotesTest, ARelativeStoreFolderIsTakenFromTheCurrentFolder) {
  const std::string here = CurrentFolder();
  ASSERT_TRUE(MakeFolder(Absolute("work")));
  setenv("QMSTORE_DIR", "relative-store", 1);
  ASSERT_EQ(chdir(Absolute("work").c_str()), 0);
  Expect(kDone, {"set", Absolute("n"), "kept"});
  const std::string check = Expect(kDone, {"check"}).out;
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_TRUE(PathExists(Absolute("work/relative-store/qm.db")));
  EXPECT_TRUE(Contains(check, CanonicalRoot() + "/work/relative-store/qm:") ||
              Contains(check, Absolute("work/relative-store/qm:")))
      << check;
  setenv("QMSTORE_DIR", storeFolder.c_str(), 1);
}
#endif

}  // namespace
