// Record and index looks for the engine tests.
#include "record_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "engine_fixture.h"

namespace rows {

// Finds the index by its number, 0, not by its name; CheckEntries skips the same number. Gives
// null when the table has no such index.
TableIndex* Physical(TableHandle* table) {
  for (TableIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->number == 0) return i;
  }
  return nullptr;
}

// A failed read gives an empty row, and `result`, when not null, receives the code of TblRead.
// Fixed fields come back as raw bytes, so a 4-byte integer is a 4-character string that may hold
// zero bytes; text ends at its first zero byte.
Row Read(TableHandle* table, TableIndex* index, int32_t* result) {
  const int32_t count = table->fieldCount;
  std::vector<void*> buffers(static_cast<size_t>(count));
  std::vector<int32_t> sizes(static_cast<size_t>(count));
  for (int32_t f = 0; f < count; ++f) {
    // Text buffers start at one byte and grow; fixed fields get their width.
    const bool text = table->fieldTypes[f] == kFieldText || table->fieldTypes[f] == kFieldTextCase;
    sizes[f] = text ? 1 : FieldWidth(table, f, nullptr);
    buffers[f] = std::malloc(static_cast<size_t>(sizes[f]));
  }
  const int32_t r = TblRead(table, index, buffers.data(), sizes.data());
  if (result != nullptr) *result = r;
  Row row;
  for (int32_t f = 0; f < count; ++f) {
    if (r == 1) {
      const bool text =
          table->fieldTypes[f] == kFieldText || table->fieldTypes[f] == kFieldTextCase;
      const char* p = static_cast<const char*>(buffers[f]);
      row.emplace_back(p, text ? std::strlen(p) : static_cast<size_t>(sizes[f]));
    }
    // Freed through the array as it stands after TblRead, because a text buffer that grew may have
    // moved. This runs after a failed read too.
    std::free(buffers[f]);
  }
  return row;
}

// `bound` ends the walk if the index chain runs in a circle. A failed TblNext looks the same as
// the end of the index.
std::vector<Row> Walk(TableHandle* table, TableIndex* index, size_t bound) {
  std::vector<Row> out;
  int32_t r = TblFirst(table, index);
  while (r == 1 && out.size() < bound) {
    int32_t read = 0;
    // The row is added before its result is tested, so a failed read leaves an empty row at the
    // end and a comparison with the expected rows notices it.
    out.push_back(Read(table, index, &read));
    if (read != 1) break;
    r = TblNext(table, index);
  }
  return out;
}

// {"a", "b"} becomes "a|b". A "|" inside a field is not escaped.
std::vector<std::string> Joined(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string s;
    for (size_t i = 0; i < row.size(); ++i) s += (i ? "|" : "") + row[i];
    out.push_back(s);
  }
  return out;
}

// Collects the stored keys of one index, number byte included, with their record positions, in key
// order. An error ends the list early without a report; CheckEntries notices the shortage only
// when `complete` is set.
std::vector<std::pair<std::string, int32_t>> Entries(TableHandle* table, TableIndex* index) {
  std::vector<std::pair<std::string, int32_t>> out;
  SetCurrentTable(table);
  const uint8_t number = static_cast<uint8_t>(index->number);
  int32_t data = 0;
  // Searching for the number byte alone leads to the start of the keys that begin with it. The
  // three accepted results are treated alike, since the key read next decides whether the entry
  // belongs here.
  int32_t r = IdxFind(index->cursor, &number, 1, &data);
  while (r == 1 || r == 2 || r == 3) {
    int32_t length = 0;
    if (IdxKeyLength(index->cursor, &length) != 1 || length < 1) break;
    std::string key(static_cast<size_t>(length), '\0');
    if (IdxReadKey(index->cursor, reinterpret_cast<uint8_t*>(&key[0]), length) != 1) break;
    // Keys of another index may follow directly; a different first byte marks the end of this one.
    if (static_cast<uint8_t>(key[0]) != number) break;
    out.emplace_back(key, data);
    r = IdxNext(index->cursor, &data);
  }
  return out;
}

std::vector<int32_t> LivePositions(TableHandle* table) {
  std::vector<int32_t> out;
  for (const DataSlot& s : ReadDataSlots(DataPathOf(table))) {
    // A negative length marks a freed slot, so a length of zero still counts as live.
    if (s.length >= 0) out.push_back(s.position);
  }
  return out;
}

// Returns the first problem found, or an empty string. The slots are tested first because the free
// blocks and live positions used afterwards are read from them.
std::string Check(TableHandle* table, bool complete) {
  const std::string dataPath = DataPathOf(table);
  bool tiles = false;
  ReadDataSlots(dataPath, &tiles);
  if (!tiles) return "the slots do not tile the data file";

  bool ok = false;
  const SpaceEntries space = ReadSpaceEntries(table, &ok);
  if (!ok) return "the free-space entries cannot be read";
  std::vector<FreeBlock> blocks = FreeBlocksInData(dataPath);
  std::sort(blocks.begin(), blocks.end());
  // Both lists are compared with the same sorted blocks, so a missing, extra or misplaced entry in
  // either one fails.
  if (space.bySize != blocks) return "size entries differ from the free blocks";
  if (space.byPosition != blocks) return "position entries differ from the free blocks";
  return CheckEntries(table, complete);
}

// Works without the free-space entries, so it can be used alone after a failed delete. With
// `complete` false an index may lack records, but the entries it has must still be right.
std::string CheckEntries(TableHandle* table, bool complete) {
  const std::vector<int32_t> live = LivePositions(table);
  const std::set<int32_t> liveSet(live.begin(), live.end());
  std::vector<uint8_t> key(static_cast<size_t>(tblScratchSize));
  for (TableIndex* index = table->indexes; index != nullptr; index = index->next) {
    if (index->number == 0) continue;
    const auto entries = Entries(table, index);
    std::map<int32_t, int32_t> seen;
    for (size_t e = 0; e < entries.size(); ++e) {
      const int32_t position = entries[e].second;
      const std::string where = std::string(index->name) + " entry at " + std::to_string(position);
      if (liveSet.count(position) == 0) return where + " points at no live record";
      ++seen[position];
      RecordImage image{nullptr, 0, 0, nullptr, 0};
      if (ReadRecord(table, position, &image) != 1) return where + " cannot be read";
      SetCurrentTable(table);
      const int32_t length = BuildKey(index, reinterpret_cast<const void* const*>(image.fields),
                                      key.data(), static_cast<int32_t>(key.size()));
      // ReadRecord's two allocations are released once BuildKey has used the fields.
      std::free(image.bytes);
      std::free(image.fields);
      const std::string& stored = entries[e].first;
      // Equal keys may share one stored copy, so equal means equal in the
      // key order, not byte for byte.
      if (length < 0 ||
          CompareKeys(key.data(), length, reinterpret_cast<const uint8_t*>(stored.data()),
                      static_cast<int32_t>(stored.size())) != 0) {
        return where + " does not hold the record's key";
      }
      // Entries come in key order, so equal keys are neighbours and comparing with the one before
      // is enough.
      if (index->unique != 0 && e > 0) {
        const std::string& before = entries[e - 1].first;
        if (CompareKeys(reinterpret_cast<const uint8_t*>(before.data()),
                        static_cast<int32_t>(before.size()),
                        reinterpret_cast<const uint8_t*>(stored.data()),
                        static_cast<int32_t>(stored.size())) == 0) {
          return where + " repeats a key of a unique index";
        }
      }
    }
    for (const auto& s : seen) {
      if (s.second != 1) return std::string(index->name) + " has a record twice";
    }
    // By now each seen position is live and occurs once, so equal counts mean equal sets: with 3
    // live records and 2 seen, one has no entry.
    if (complete && seen.size() != live.size()) {
      return std::string(index->name) + " lacks entries of live records";
    }
  }
  return "";
}

}  // namespace rows
