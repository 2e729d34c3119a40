// A listing by the per-call protocol while another process changes the store
// between two of its calls. Whatever that process does to the note the
// listing stands on or to its neighbours (rewrites it elsewhere or in place,
// in another spelling, deletes it, splits or merges the pages under it), the
// listing returns every note nobody touched exactly once, in strictly
// increasing order, and nothing nobody stored.
//
// The other process is notes_load_worker running a script of changes; the
// listing goes on once it has ended, so every change is complete by then.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store_module.h"
#include "test_store.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace {

constexpr int kNotes = 120;
constexpr int kCursor = 50;  // the note the listing stands on when the other process acts
// A long note early in the store: deleting it leaves a free block before the
// cursor's record that a growing rewrite of the cursor's note fits into.
constexpr int kEarlyLong = 3;
constexpr size_t kEarlyLongLength = 300;

// When the other process acts: right after the step reached the note, or
// after the note was read and before the next step.
enum class Moment { kBeforeRead, kAfterRead };

enum class Action {
  kReplaceLonger,          // grows: the record moves to the end of the data file
  kReplaceShorter,         // shrinks in place
  kReplaceIntoEarlierBlock,// grows into a freed block before the record
  kReplaceOtherSpelling,   // grows, path in capitals
  kDelete,
  kNeighbours,             // both neighbours deleted, new ones beside the note
  kSplit,                  // enough new notes right after it to split its page many times
  kMerge,                  // enough notes around it deleted to merge its pages
};

struct ListingCase {
  const char* name;
  Action action;
};

const ListingCase kCases[] = {
    {"ReplaceLonger", Action::kReplaceLonger},
    {"ReplaceShorter", Action::kReplaceShorter},
    {"ReplaceIntoEarlierBlock", Action::kReplaceIntoEarlierBlock},
    {"ReplaceOtherSpelling", Action::kReplaceOtherSpelling},
    {"Delete", Action::kDelete},
    {"Neighbours", Action::kNeighbours},
    {"Split", Action::kSplit},
    {"Merge", Action::kMerge},
};

std::string NotePath(const std::string& name) {
  return std::string(kNoteRoot) + kPathSeparator + "list" + kPathSeparator + name;
}

std::string Numbered(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "doc %03d.txt", n);
  return NotePath(name);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The changes the other process makes, and what they do to the expectation.
struct Script {
  std::vector<std::string> lines;
  std::set<std::string> touched;  // folded paths whose notes changed or went
  std::set<std::string> added;    // folded paths of new notes
  void Set(const std::string& path, const std::string& text, bool isNew) {
    lines.push_back("set\t" + path + "\t" + text);
    (isNew ? added : touched).insert(FoldCase(path));
  }
  void Delete(const std::string& path) {
    lines.push_back("del\t" + path);
    touched.insert(FoldCase(path));
  }
};

Script MakeScript(Action action) {
  Script s;
  const std::string cursor = Numbered(kCursor);
  switch (action) {
    case Action::kReplaceLonger:
      s.Set(cursor, std::string(200, 'L'), false);
      break;
    case Action::kReplaceShorter:
      s.Set(cursor, "s", false);
      break;
    case Action::kReplaceIntoEarlierBlock:
      s.Delete(Numbered(kEarlyLong));
      s.Set(cursor, std::string(kEarlyLongLength - 40, 'E'), false);
      break;
    case Action::kReplaceOtherSpelling:
      s.Set(Upper(cursor), std::string(200, 'U'), false);
      break;
    case Action::kDelete:
      s.Delete(cursor);
      break;
    case Action::kNeighbours:
      s.Delete(Numbered(kCursor - 1));
      s.Delete(Numbered(kCursor + 1));
      s.Set(NotePath("doc 049z.txt"), "new before", true);
      s.Set(NotePath("doc 050a.txt"), "new after", true);
      break;
    case Action::kSplit:
      for (int k = 0; k < 200; ++k) {
        char name[40];
        std::snprintf(name, sizeof name, "doc %03d-%03d.txt", kCursor, k);
        s.Set(NotePath(name), "split " + std::to_string(k), true);
      }
      break;
    case Action::kMerge:
      for (int k = kCursor - 20; k <= kCursor + 40; ++k) {
        if (k != kCursor) s.Delete(Numbered(k));
      }
      break;
  }
  return s;
}

class ListingTest : public ::testing::TestWithParam<std::tuple<ListingCase, Moment>> {
 protected:
  void SetUp() override {
    SetUpTestStore(dir, &storeFolder);
    std::string problem;
    ASSERT_TRUE(LoadStoreModule(&module, &problem)) << problem;
    for (int n = 0; n < kNotes; ++n) {
      const std::string text = n == kEarlyLong ? std::string(kEarlyLongLength, 'x')
                                               : "note " + std::to_string(n) + " of the listing";
      ASSERT_EQ(module.EditNote(Numbered(n).c_str(), text.c_str()), 1);
      initial[FoldCase(Numbered(n))] = text;
    }
  }
  void TearDown() override {
    UnloadStoreModule(&module);
    TearDownTestStore();
  }

  // SetNote and the current note's path and text; SetNote's result.
  int32_t ReadCurrent(ListedNote* note) {
    const int32_t read = module.SetNote();
    if (read != 1) return read;
    char path[kPathBufferSize] = {0};
    module.GetKey(path);
    const int32_t length = module.GetNoteLength();
    std::vector<char> text(static_cast<size_t>(length < 0 ? 0 : length) + 1, '\0');
    module.GetNote(text.data());
    note->path = path;
    note->note = text.data();
    return read;
  }

  void RunOtherProcess(const Script& script) {
    const std::string file = dir.Path("script.txt");
    {
      std::ofstream out(file, std::ios::binary);
      for (const std::string& line : script.lines) out << line << '\n';
    }
    ChildProcess other = Start(ChildExe("notes_load_worker"), {"script", file});
    ASSERT_TRUE(other.Running());
    ASSERT_EQ(Wait(other, kChildTimeoutMs), 0) << "the other process's changes failed";
  }

  TempDir dir;
  std::string storeFolder;
  QmStoreModule module;
  std::map<std::string, std::string> initial;  // folded path -> note
};

TEST_P(ListingTest, EveryUntouchedNoteOnceAndInOrder) {
  const ListingCase& c = std::get<0>(GetParam());
  const Moment moment = std::get<1>(GetParam());
  const Script script = MakeScript(c.action);

  std::vector<ListedNote> listed;
  int32_t step = module.FindFirstKey();
  for (int n = 0; n < kCursor; ++n) {
    ASSERT_EQ(step, 1);
    ListedNote note;
    ASSERT_EQ(ReadCurrent(&note), 1);
    listed.push_back(note);
    step = module.FindNextKey();
  }
  ASSERT_EQ(step, 1);
  if (moment == Moment::kAfterRead) {
    ListedNote note;
    ASSERT_EQ(ReadCurrent(&note), 1);
    ASSERT_EQ(FoldCase(note.path), FoldCase(Numbered(kCursor)));
    listed.push_back(note);
    ASSERT_NO_FATAL_FAILURE(RunOtherProcess(script));
    step = module.FindNextKey();
  } else {
    ASSERT_NO_FATAL_FAILURE(RunOtherProcess(script));
  }
  // The walk goes on to its end; a note that went under the position cannot
  // be read, and the next step goes on after it.
  for (int guard = 0; step == 1 && guard < 10 * kNotes; ++guard) {
    ListedNote note;
    if (ReadCurrent(&note) == 1) listed.push_back(note);
    step = module.FindNextKey();
  }
  ASSERT_EQ(step, -3) << "the listing did not end normally";

  std::map<std::string, int> seen;
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string folded = FoldCase(listed[i].path);
    ++seen[folded];
    if (i > 0) {
      EXPECT_LT(FoldCase(listed[i - 1].path), folded)
          << "out of order or twice: " << listed[i - 1].path << " then " << listed[i].path;
    }
    EXPECT_TRUE(initial.count(folded) != 0 || script.added.count(folded) != 0)
        << "listed a note nobody stored: " << listed[i].path;
  }
  for (const auto& [path, text] : initial) {
    if (script.touched.count(path) != 0) continue;
    EXPECT_EQ(seen[path], 1) << "untouched note listed " << seen[path] << " times: " << path;
  }
  // The note the listing stood on exists throughout unless it was deleted:
  // it is listed once, with its old or its new text.
  if (c.action != Action::kDelete) {
    EXPECT_EQ(seen[FoldCase(Numbered(kCursor))], 1) << "the note the listing stood on";
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<ListingCase, Moment>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Moment::kBeforeRead ? "BeforeRead" : "AfterRead");
}

INSTANTIATE_TEST_SUITE_P(OtherProcessActs, ListingTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Moment::kBeforeRead, Moment::kAfterRead)),
                         CaseName);

}  // namespace
