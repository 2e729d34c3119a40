// The text forms of qmnotes: plain list escapes, --json for every byte
// string, and export / import round-tripping every note exactly and merging
// into a store that has notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmnotes_fixture.h"

namespace {

TEST_F(QmnotesTest, PlainListEscapesTheSameWayEveryTime) {
  struct Case {
    std::string name;
    std::string note;
    std::string shownName;
    std::string shownNote;
  };
  const std::vector<Case> cases = {
      {"a", "back\\slash and \\n as text", "a", "back\\\\slash and \\\\n as text"},
      {"b", "line\nfeed\ttab\rreturn", "b", "line\\nfeed\\ttab\\rreturn"},
      {"c", std::string("bell\x07 del\x7F"), "c", "bell\\x07 del\\x7F"},
      {"d\\x", "high \xE9 bytes as they are", "d\\\\x", "high \xE9 bytes as they are"},
  };
  std::string expected;
  for (const Case& c : cases) {
    const std::string path = Absolute(c.name);
    Expect(kDone, {"set", path, c.note});
    expected += Plain(dir.Root() + kPathSeparator) + c.shownName + "\t" + c.shownNote + "\n";
  }
  EXPECT_EQ(Expect(kDone, {"list"}).out, expected);
  EXPECT_EQ(Expect(kDone, {"orphans"}).out, expected);
}

TEST_F(QmnotesTest, JsonIsValidForEveryByteString) {
  const std::string utf8 = Absolute("caf\xC3\xA9");
  const std::string latin = Absolute("caf\xE9");
  Expect(kDone, {"set", utf8, "na\xC3\xAFve \"quoted\"\x01"});
  Expect(kDone, {"set", latin, "\xE9t\xE9"});
  const std::string json = Expect(kDone, {"list", "--json"}).out;
  // UTF-8 as JSON strings; anything else as base64 of its bytes.
  EXPECT_TRUE(Contains(json, "\"note\": \"na\xC3\xAFve \\\"quoted\\\"\\u0001\"")) << json;
  EXPECT_TRUE(Contains(json, "\"note_base64\": \"6XTp\"")) << json;  // E9 74 E9
  EXPECT_TRUE(Contains(json, "\"path_base64\": \"")) << json;
  EXPECT_FALSE(Contains(json, "\xE9t")) << json;
  for (const char c : json) EXPECT_NE(c, '\x01');
}

TEST_F(QmnotesTest, ExportAndImportRoundTripEveryNote) {
  const std::vector<std::pair<std::string, std::string>> notes = {
      {Absolute("plain"), "a note"},
      {Absolute("empty"), ""},
      {Absolute("quotes"), "\"q\" \\ / \b\f\n\r\t\x1F end\n"},
      {Absolute("caf\xE9"), "\xE9t\xE9 \xFF\xFE"},
      {Absolute("utf8 \xE2\x82\xAC"), "\xF0\x9F\x93\x9D emoji"},
  };
  for (const auto& [path, note] : notes) Expect(kDone, {"set", path, note});
  const std::string listing = Expect(kDone, {"list"}).out;
  const std::string file = Absolute("notes.jsonl");
  Expect(kDone, {"export", file});
  const std::string exported = ReadBytes(file);
  EXPECT_EQ(Expect(kDone, {"export"}).out, exported);
  size_t lines = 0;
  for (const char c : exported) lines += c == '\n';
  EXPECT_EQ(lines, notes.size());

  RemoveStoreFiles();
  const ToolResult imported = Expect(kDone, {"import", file});
  EXPECT_TRUE(Contains(imported.err, "5 added, 0 replaced, 0 kept")) << imported.err;
  EXPECT_EQ(Expect(kDone, {"list"}).out, listing);
  for (const auto& [path, note] : notes) {
    EXPECT_EQ(Expect(kDone, {"get", path}).out, note + "\n") << path;
  }
  // From standard input too, and the export again is the same file.
  RemoveStoreFiles();
  Expect(kDone, {"import"}, exported);
  EXPECT_EQ(Expect(kDone, {"export"}).out, exported);
}

TEST_F(QmnotesTest, ImportMergesKeepingOrReplacing) {
  Expect(kDone, {"set", Absolute("both"), "old"});
  const std::string lines = "{\"path\": \"" + Plain(Absolute("both")) +
                            "\", \"note\": \"new\"}\n\n{\"note\": \"b\", \"path\": \"" +
                            Plain(Absolute("only-new")) + "\"}\n";
  const ToolResult kept = Expect(kDone, {"import"}, lines);
  EXPECT_TRUE(Contains(kept.err, "1 added, 0 replaced, 1 kept")) << kept.err;
  EXPECT_EQ(Expect(kDone, {"get", Absolute("both")}).out, "old\n");
  EXPECT_EQ(Expect(kDone, {"get", Absolute("only-new")}).out, "b\n");
  const ToolResult replaced = Expect(kDone, {"import", "--replace"}, lines);
  EXPECT_TRUE(Contains(replaced.err, "0 added, 2 replaced, 0 kept")) << replaced.err;
  EXPECT_EQ(Expect(kDone, {"get", Absolute("both")}).out, "new\n");

  // A bad line stops the import before anything is stored.
  const std::string before = Expect(kDone, {"list"}).out;
  struct Bad {
    std::string line;
    const char* said;
  };
  const std::vector<Bad> bad = {
      {"{\"path\": \"" + Plain(Absolute("x")) + "\", \"note\": \"x\"}\nnot json\n",
       "line 2: not a JSON object"},
      {"{\"path\": \"" + Plain(Absolute("x")) + "\"}\n", "line 1: no note"},
      {"{\"path_base64\": \"!!\", \"note\": \"x\"}\n", "line 1: no path"},
      {"{\"path\": \"\", \"note\": \"x\"}\n", "line 1: a path or note the store cannot hold"},
      {"{\"path\": \"\\ud800\", \"note\": \"x\"}\n", "line 1: a lone surrogate"},
  };
  for (const Bad& b : bad) {
    const ToolResult refused = Expect(kUsage, {"import"}, b.line);
    EXPECT_TRUE(Contains(refused.err, b.said)) << refused.err;
  }
  EXPECT_EQ(Expect(kDone, {"list"}).out, before);
  Expect(kUsage, {"import", Absolute("no-such-file")});
}

}  // namespace
