// The model table's schema and indexes, and its key order written from the
// key rules: text of "Name" without regard to case (A-Z folded), "Code" byte
// by byte, numbers by value, the tag's bytes unsigned.
#include <cstdlib>
#include <cstring>

#include "table_model.h"

// Position in this list is the field number: ValuesOf appends a record's values in ascending field
// number, so a spec added or moved here has to move in the kM constants, FieldBytes and AddField
// as well.
const std::vector<std::string>& ModelFieldSpecs() {
  static const std::vector<std::string> specs = {"Name",    "Code,C", "Num,I",  "Count,L",
                                                 "Price,D", "Tag,B6", "Note,S"};
  return specs;
}

const std::vector<ModelIndexDef>& ModelIndexes() {
  // Each entry states its key twice, as reference strings for the engine and as field, start and
  // length for the model, and the two must agree: "Name:2,6" is {kMName, 2, 6}, "Name:5" is
  // {kMName, 0, 5}. ByName has to stay first, because the runner takes entry 0 for the unique name
  // index.
  static const std::vector<ModelIndexDef> defs = {
      {"ByName,U", {"Name"}, {{kMName, 0, 0}}, true},
      {"ByMid", {"Name:2,6", "Code,C"}, {{kMName, 2, 6}, {kMCode, 0, 0}}, false},
      {"ByPrefix", {"Name:5", "Price,D"}, {{kMName, 0, 5}, {kMPrice, 0, 0}}, false},
      {"ByCodeNum", {"Code,C:3", "Num,I", "Count,L"}, {{kMCode, 0, 3}, {kMNum, 0, 0}, {kMCount, 0, 0}}, false},
      {"ByTag", {"Tag,B6", "Count,L"}, {{kMTag, 0, 0}, {kMCount, 0, 0}}, false},
  };
  return defs;
}

std::string FoldName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

namespace {

// Length 0 stands for the whole field. With start 2 and length 6, "Bravo" gives "avo" and "Ch"
// gives an empty text; the size test also keeps substr from throwing on a start past the end.
std::string Part(const std::string& text, const ModelKeyField& f) {
  if (f.length == 0) return text;
  if (static_cast<size_t>(f.start) >= text.size()) return std::string();
  return text.substr(static_cast<size_t>(f.start), static_cast<size_t>(f.length));
}

}  // namespace

// A negative count takes the full key, a smaller one the leading parts for a partial search. The
// count must not exceed the index's fields, as nothing here checks it.
ModelKey KeyOf(const ModelIndexDef& index, const ModelRecord& r, int32_t parts) {
  ModelKey key;
  const size_t n = parts < 0 ? index.fields.size() : static_cast<size_t>(parts);
  for (size_t i = 0; i < n; ++i) {
    const ModelKeyField& f = index.fields[i];
    ModelKeyPart p;
    switch (f.field) {
      case kMName: p.kind = 0; p.text = FoldName(Part(r.name, f)); break;
      case kMCode: p.kind = 1; p.text = Part(r.code, f); break;
      case kMNum: p.kind = 2; p.integer = r.num; break;
      case kMCount: p.kind = 2; p.integer = r.count; break;
      case kMPrice: p.kind = 3; p.real = r.price; break;
      case kMTag: p.kind = 4; p.text.assign(r.tag.begin(), r.tag.end()); break;
      default: p.kind = 1; p.text = r.note; break;
    }
    key.push_back(p);
  }
  return key;
}

// Both keys must come from the same index, since the kind is read from the left one alone. When
// the shared parts are equal the shorter key is the lower: ("abc") sorts before ("abc", 4, 1).
int32_t CompareModelKeys(const ModelKey& a, const ModelKey& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const ModelKeyPart& x = a[i];
    const ModelKeyPart& y = b[i];
    int32_t c = 0;
    if (x.kind == 2) {
      c = x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
    } else if (x.kind == 3) {
      c = x.real < y.real ? -1 : (x.real > y.real ? 1 : 0);
    } else {
      // Bytes unsigned, a shorter text first.
      const int r = x.text.compare(y.text);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

