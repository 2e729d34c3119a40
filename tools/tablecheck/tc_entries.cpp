// The index file's entries, read along the leaf chain, and the index
// definitions among them.
#include <cstdlib>
#include <set>

#include "tablecheck/tc_internal.h"

namespace {

// An empty text is refused, so "Name:" and "Name:3," are not taken as references with a part.
bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only, as IsDigits ensures. The 64-bit sum is tested after every digit, so a
// number of any length ends as INT32_MAX without overflowing.
int32_t DecimalOf(const std::string& s) {
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// The field a reference names and its text part: a field's whole name, or
// "Field:len" / "Field:start,len" split at the last ":" (start and len
// decimal, len above 0).
bool ParseReference(const TcTable& t, const std::string& ref, int32_t* field, TcPart* part) {
  auto lookup = [&t](const std::string& name) -> int32_t {
    for (size_t i = 0; i < t.fields.size(); ++i) {
      if (TcCompareNames(t.fields[i].name, name) == 0) return static_cast<int32_t>(i);
    }
    return -1;
  };
  *part = TcPart{0, 0};
  *field = lookup(ref);
  if (*field >= 0) return true;
  const size_t colon = ref.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string rest = ref.substr(colon + 1);
  const size_t comma = rest.find(',');
  TcPart p{0, 0};
  if (comma == std::string::npos) {
    if (!IsDigits(rest)) return false;
    p.length = DecimalOf(rest);
  } else {
    if (!IsDigits(rest.substr(0, comma)) || !IsDigits(rest.substr(comma + 1))) return false;
    p.start = DecimalOf(rest.substr(0, comma));
    p.length = DecimalOf(rest.substr(comma + 1));
  }
  if (p.length <= 0) return false;
  *field = lookup(ref.substr(0, colon));
  if (*field < 0) return false;
  const uint8_t type = t.fields[static_cast<size_t>(*field)].type;
  if (type == kFieldText || type == kFieldTextCase) *part = p;
  return true;
}

uint8_t UniqueMarks(const std::string& spec) {
  uint8_t count = 0;
  // Written as i + 1 < size so that an empty name does not wrap around and every comma looked at
  // has a character after it.
  for (size_t i = 0; i + 1 < spec.size(); ++i) {
    if (spec[i] == ',' && (spec[i + 1] == 'U' || spec[i + 1] == 'u')) ++count;
  }
  return count;
}

}  // namespace

bool TcReadEntries(const char* path, TcTable* t) {
  const FileHandle h = TcOpenFile("index file", path, t);
  if (h == kInvalidFileHandle) return false;
  bool ok = true;
  uint32_t size = 0;
  uint8_t header[kHeaderSize] = {};
  int32_t pageSize = 0;
  if (fileOps.getSize(h, &size) == kOpsFailure || size < static_cast<uint32_t>(kHeaderSize) ||
      fileOps.readAt(h, 0, kHeaderSize, header) == kOpsFailure) {
    t->Problem("index file: entries cannot be read: the header cannot be read");
    ok = false;
  } else {
    pageSize = LoadLe16(header + kHdrPageSize);
    if (pageSize < kMinFilePageSize) {
      t->Problem("index file: entries cannot be read: page size %d", pageSize);
      ok = false;
    }
  }
  if (ok && LoadLe32(header + kHdrRoot) != 0) {
    const int32_t highest = LoadLe32(header + kHdrHighestPage);
    const int64_t inFile = static_cast<int64_t>(size / static_cast<uint32_t>(pageSize)) - 1;
    const int32_t lastPage = static_cast<int32_t>(highest < inFile ? highest : inFile);
    std::vector<uint8_t> page(static_cast<size_t>(pageSize));
    std::vector<bool> seen(static_cast<size_t>(lastPage > 0 ? lastPage + 1 : 1), false);
    const int32_t maxSlots = (pageSize - kPageHeaderSize) / kLeafSlotSize;
    int32_t n = LoadLe32(header + kHdrFirstLeaf);
    while (ok && n != 0) {
      if (n < 1 || n > lastPage || seen[static_cast<size_t>(n)]) {
        t->Problem("index file: entries cannot be read: the leaf chain reaches page %d", n);
        ok = false;
        break;
      }
      seen[static_cast<size_t>(n)] = true;
      if (fileOps.readAt(h, static_cast<uint32_t>(n) * static_cast<uint32_t>(pageSize),
                         static_cast<uint32_t>(pageSize), page.data()) == kOpsFailure) {
        t->Problem("index file: entries cannot be read: page %d cannot be read", n);
        ok = false;
        break;
      }
      const int32_t slots = LoadLe16(page.data() + kPgSlotCount);
      if (LoadLe32(page.data() + kPgLeftmostChild) != kLeafMarker || slots < 0 || slots > maxSlots) {
        t->Problem("index file: entries cannot be read: page %d on the leaf chain is not a leaf", n);
        ok = false;
        break;
      }
      for (int32_t i = 0; i < slots && ok; ++i) {
        const uint8_t* slot = page.data() + kPageHeaderSize + i * kLeafSlotSize;
        const int32_t offset = LoadLe16(slot + kSlotKeyOffset);
        const int32_t length = LoadLe16(slot + kSlotKeyLength);
        if (length < 1 || offset < kPageHeaderSize || offset + length > pageSize) {
          t->Problem("index file: entries cannot be read: page %d slot %d has its key outside the page",
                     n, i);
          ok = false;
          break;
        }
        TcEntry e;
        e.key.assign(reinterpret_cast<const char*>(page.data() + offset), static_cast<size_t>(length));
        e.data = LoadLe32(slot + kSlotData);
        t->entries.push_back(std::move(e));
      }
      n = LoadLe32(page.data() + kPgNextPage);
    }
  }
  fileOps.close(h);
  t->entriesRead = ok;
  t->report->entries = static_cast<int32_t>(t->entries.size());
  return ok;
}

void TcLoadDefinitions(TcTable* t) {
  std::set<int32_t> numbers;
  bool physical = false;
  for (const TcEntry& e : t->entries) {
    if (static_cast<uint8_t>(e.key[0]) != kTcDefinitionNumber) continue;
    // 0, the index name and its zero byte, then each reference with its zero byte.
    std::vector<std::string> texts;
    size_t at = 1;
    bool terminated = true;
    while (at < e.key.size()) {
      const size_t zero = e.key.find('\0', at);
      if (zero == std::string::npos) {
        terminated = false;
        break;
      }
      texts.push_back(e.key.substr(at, zero - at));
      at = zero + 1;
    }
    if (texts.empty() || !terminated) {
      t->Problem("definitions: entry %s (data %d) is not a name and references each ended by a zero byte",
                 TcShowKey(e.key).c_str(), e.data);
      continue;
    }
    TcIndex index;
    index.name = texts[0];
    index.number = e.data;
    index.unique = UniqueMarks(index.name) != 0;
    const char* name = index.name.c_str();
    for (const TcIndex& other : t->indexes) {
      if (TcCompareNames(other.name, index.name) == 0) {
        t->Problem("definitions: two definitions named '%s'", name);
      }
    }
    if (index.name == kPhysicalIndexName) {
      if (index.number != 0) t->Problem("definitions: '%s' has number %d, not 0", name, index.number);
      if (texts.size() > 1) t->Problem("definitions: '%s' has field references", name);
      physical = true;
      t->indexes.push_back(index);
      continue;
    }
    if (index.number < 1 || index.number > kMaxIndexNumber) {
      t->Problem("definitions: index '%s' has number %d, outside 1 to %d", name, index.number,
                 kMaxIndexNumber);
    } else if (!numbers.insert(index.number).second) {
      t->Problem("definitions: index '%s' has number %d, which another index has", name, index.number);
    }
    if (texts.size() < 2) t->Problem("definitions: index '%s' has no key fields", name);
    index.usable = texts.size() >= 2 && index.number >= 1 && index.number <= kMaxIndexNumber;
    for (size_t i = 1; i < texts.size(); ++i) {
      int32_t field = -1;
      TcPart part{0, 0};
      if (!ParseReference(*t, texts[i], &field, &part)) {
        t->Problem("definitions: index '%s' names field '%s', which the table does not have", name,
                   texts[i].c_str());
        index.usable = false;
        continue;
      }
      index.fields.push_back(field);
      index.parts.push_back(part);
    }
    t->indexes.push_back(index);
  }
  if (!physical) t->Problem("definitions: there is no '%s' definition", kPhysicalIndexName);
  // Only the first index of a number is used to judge its keys.
  for (const TcIndex& index : t->indexes) {
    if (index.usable && t->byNumber[index.number] == nullptr) t->byNumber[index.number] = &index;
    if (index.number != 0 || index.name != kPhysicalIndexName) ++t->report->indexes;
  }
}
