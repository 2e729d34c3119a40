// Writes the fuzzer's seed corpus: real notes stores made through the
// exports (empty, one note, a few, a few hundred with short and with long
// paths so the index has two and three levels, and stores with freed and
// moved records), each as one store pair file (store_pair.h):
//   make_fuzz_corpus <output folder>
// The stores are the same on every run: paths and notes come from a fixed
// pseudo-random sequence.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz_host.h"
#include "notes/qmstore.h"
#include "store_pair.h"

namespace {

constexpr size_t kPathBuffer = 260;

struct Sequence {
  uint32_t state;
  uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }
  uint32_t Below(uint32_t limit) { return Next() % limit; }
};

std::string Words(Sequence& random, size_t length) {
  static const char* const kWords[] = {"alpha", "Budget", "draft", "Photos", "notes",
                                       "Report", "old",   "Music", "tax",    "Project"};
  std::string text;
  while (text.size() < length) {
    if (!text.empty()) text += ' ';
    text += kWords[random.Below(10)];
  }
  text.resize(length);
  return text;
}

// A full path of about `length` characters, unique by `number`.
std::string MakePath(Sequence& random, int number, size_t length) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "\\file %04d.txt", number);
  std::string path = "C:\\Users\\";
  while (path.size() + sizeof tail < length) {
    path += Words(random, 4 + random.Below(12));
    path += '\\';
  }
  path += tail;
  return path.substr(0, kPathBuffer - 1);
}

struct Recipe {
  const char* name;
  int notes;
  size_t pathLength;
  bool churn;  // delete every third note, lengthen every fifth
  uint8_t flags;
};

void Store(const Recipe& recipe) {
  Sequence random{static_cast<uint32_t>(recipe.notes * 31 + recipe.pathLength)};
  std::vector<std::string> paths;
  for (int i = 0; i < recipe.notes; ++i) {
    paths.push_back(MakePath(random, i, recipe.pathLength - random.Below(20)));
    const std::string text = Words(random, random.Below(200));
    EditNote(paths.back().c_str(), text.c_str());
  }
  if (!recipe.churn) return;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i % 5 == 1) EditNote(paths[i].c_str(), Words(random, 300 + random.Below(200)).c_str());
    if (i % 3 == 0 && SetKey(paths[i].c_str()) == 2 && SetNote() == 1) DelNote(paths[i].c_str());
  }
  EditNote("C:\\Users\\empty note.txt", "");
  EditNote("C:\\Users\\J\xf6rg\\\xc4pfel.txt", "non-ASCII path");
}

int Height(const std::vector<uint8_t>& index) {
  if (index.size() < kIndexHeaderSize) return -1;
  return index[kIndexHeightOffset] | index[kIndexHeightOffset + 1] << 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus <output folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  static const Recipe kRecipes[] = {
      {"empty", 0, 60, false, 0},
      {"one-note", 1, 60, false, 0},
      {"few-notes", 5, 60, true, 0},
      {"notes-30", 30, 50, false, 0},
      {"notes-200-short", 200, 40, false, 0},
      {"notes-200-long", 200, 70, false, 0},
      {"churn-120", 120, 80, true, 0},
      {"few-notes-no-index", 5, 60, true, kPairNoIndexFile},
      {"few-notes-no-data", 5, 60, true, kPairNoDataFile},
  };
  int status = 0;
  for (const Recipe& recipe : kRecipes) {
    FuzzStoreFolder();
    FuzzClearStore();
    if (OpenDB() != 1) {
      std::fprintf(stderr, "make_fuzz_corpus: %s: the store does not open\n", recipe.name);
      return 1;
    }
    Store(recipe);
    int notes = 0;
    for (int32_t r = FindFirstKey(); r == 1; r = FindNextKey()) ++notes;
    CloseDB();
    TblShutdown();

    std::vector<uint8_t> data;
    std::vector<uint8_t> index;
    if (!FuzzReadFile(FuzzStoreFile("qm.db"), &data) ||
        !FuzzReadFile(FuzzStoreFile("qm.idx"), &index)) {
      std::fprintf(stderr, "make_fuzz_corpus: %s: the store files cannot be read\n", recipe.name);
      return 1;
    }
    const int height = Height(index);
    if ((recipe.flags & kPairNoDataFile) != 0) data.clear();
    if ((recipe.flags & kPairNoIndexFile) != 0) index.clear();
    const std::vector<uint8_t> pair =
        JoinStorePair(recipe.flags, data.data(), data.size(), index.data(), index.size());
    const std::string path = out + "/" + recipe.name;
    if (!FuzzWriteFile(path, pair.data(), pair.size())) {
      std::fprintf(stderr, "make_fuzz_corpus: cannot write %s\n", path.c_str());
      status = 1;
      continue;
    }
    std::printf("%-20s %4d notes, qm.db %6zu bytes, qm.idx %6zu bytes, index height %d\n",
                recipe.name, notes, data.size(), index.size(), height);
  }
  return status;
}
