// Where the two files must agree: the free-space entries against the data
// file's free blocks, and each keyed index's entries against the live records.
#include <map>
#include <string>

#include "tablecheck/tc_internal.h"

namespace {

// Callers check the key length first, as nothing here bounds the read. The key bytes FF 01 2C read
// from 1 for 2 bytes give 0x012C, 300.
int32_t BigEndian(const std::string& key, size_t from, size_t count) {
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<uint8_t>(key[from + i]);
  return static_cast<int32_t>(v);
}

// What lies at a data-file position that is not the one expected.
std::string WhatIsAt(const TcTable& t, int32_t position) {
  // Known slots are looked up before the range tests, so the vaguer answers are left for positions
  // where the slot walk recorded nothing.
  if (t.records.count(position) != 0) return "a live record";
  auto free = t.freeBlocks.find(position);
  if (free != t.freeBlocks.end()) return "a free block of size " + std::to_string(free->second);
  if (position < 0 || static_cast<uint32_t>(position) >= t.data.size()) {
    return "past the end of the data file";
  }
  if (position < t.dataStart) return "inside the data file's header";
  return "not the start of a slot";
}

// Uses the table's key order, so tcCompareTable must be set around every caller; CheckTableFiles
// does that for TcCheckIndexKeys.
int32_t Compare(const std::string& a, const std::string& b) {
  return TcCompareKeys(reinterpret_cast<const uint8_t*>(a.data()), static_cast<int32_t>(a.size()),
                       reinterpret_cast<const uint8_t*>(b.data()), static_cast<int32_t>(b.size()));
}

}  // namespace

// Works in both directions: first each free-space entry must name a free block of the right size,
// then each free block must have been named once by either kind. The first pass finds stray
// entries, the second finds missing and duplicate ones.
void TcCheckFreeSpace(TcTable* t) {
  std::map<int32_t, int32_t> sizeEntries;      // position -> matching size entries
  std::map<int32_t, int32_t> positionEntries;  // position -> matching position entries
  for (const TcEntry& e : t->entries) {
    const uint8_t first = static_cast<uint8_t>(e.key[0]);
    if (first != kTcSizeEntry && first != kTcPositionEntry) continue;
    const bool bySize = first == kTcSizeEntry;
    const size_t want = static_cast<size_t>(bySize ? kTcSizeKeyLength : kTcPositionKeyLength);
    const char* kind = bySize ? "size" : "position";
    // The length is settled before the key is decoded, because BigEndian below reads two or four
    // bytes after the marker byte.
    if (e.key.size() != want) {
      t->Problem("free space: %s entry %s has a key of %d bytes, not %d", kind,
                 TcShowKey(e.key).c_str(), static_cast<int>(e.key.size()), static_cast<int>(want));
      continue;
    }
    // The two kinds mirror each other: a size entry keeps the size in its key and the position as
    // data, a position entry the reverse. A free block of 300 bytes at 1000 has the key FF 01 2C
    // with data 1000 and the key FE 00 00 03 E8 with data 300.
    const int32_t position = bySize ? e.data : BigEndian(e.key, 1, 4);
    const int32_t size = bySize ? BigEndian(e.key, 1, 2) : e.data;
    auto block = t->freeBlocks.find(position);
    if (block == t->freeBlocks.end()) {
      t->Problem("free space: %s entry (position %d, size %d) names %s", kind, position, size,
                 WhatIsAt(*t, position).c_str());
    } else if (block->second != size) {
      t->Problem("free space: %s entry (position %d, size %d) names the free block at %d of size %d",
                 kind, position, size, position, block->second);
    } else {
      // Only entries that agree on both position and size are counted. An entry with the wrong
      // size therefore gives its own line here and leaves its block one entry short in the second
      // pass.
      ++(bySize ? sizeEntries : positionEntries)[position];
    }
  }
  for (const auto& block : t->freeBlocks) {
    const int32_t bySize = sizeEntries.count(block.first) ? sizeEntries[block.first] : 0;
    const int32_t byPosition = positionEntries.count(block.first) ? positionEntries[block.first] : 0;
    if (bySize != 1) {
      t->Problem("free space: the free block at %d (size %d) has %d size entries, not 1", block.first,
                 block.second, bySize);
    }
    if (byPosition != 1) {
      t->Problem("free space: the free block at %d (size %d) has %d position entries, not 1",
                 block.first, block.second, byPosition);
    }
  }
}

// One pass over the entries judges each key and tallies entries per record; a second pass over the
// defined indexes finds the records whose tally is not 1.
void TcCheckIndexKeys(TcTable* t) {
  std::map<int32_t, int32_t> orphans;  // number without definition -> entries
  std::map<int32_t, std::map<int32_t, int32_t>> perRecord;  // number -> position -> entries
  std::map<int32_t, const TcEntry*> previous;               // number -> last entry met
  for (const TcEntry& e : t->entries) {
    const uint8_t n = static_cast<uint8_t>(e.key[0]);
    if (n == kTcDefinitionNumber || n == kTcPositionEntry || n == kTcSizeEntry) continue;
    const TcIndex* index = t->byNumber[n];
    // byNumber holds usable definitions only. If the number belongs to a definition that was
    // rejected or could not be used, TcLoadDefinitions has already reported it and its entries are
    // passed over; otherwise they are tallied, to give one line per number instead of one per
    // entry.
    if (index == nullptr) {
      bool defined = false;
      for (const TcIndex& i : t->indexes) defined = defined || i.number == n;
      if (!defined) ++orphans[n];
      continue;
    }
    const char* name = index->name.c_str();
    auto record = t->records.find(e.data);
    if (record == t->records.end()) {
      t->Problem("index '%s': entry %s points at %d, which is %s", name, TcShowKey(e.key).c_str(),
                 e.data, WhatIsAt(*t, e.data).c_str());
    } else {
      // Counted before the key is compared, so an entry with a wrong key is reported once for the
      // key and not again as a missing entry.
      ++perRecord[n][e.data];
      // An incomplete record has null values for some fields, so no key can be built from it; its
      // entry still counts.
      if (record->second.complete) {
        const std::string expected = TcBuildKey(*t, *index, record->second);
        if (Compare(expected, e.key) != 0) {
          t->Problem("index '%s': the entry for the record at %d has key %s, the record's key is %s",
                     name, e.data, TcShowKey(e.key).c_str(), TcShowKey(expected).c_str());
        }
      }
    }
    // Entries are in file order, where equal keys stand next to each other, so comparing with the
    // last entry of the same number is enough. The stored pointers stay valid because t->entries
    // does not change during this loop.
    const TcEntry* before = previous[n];
    if (index->unique && before != nullptr && Compare(before->key, e.key) == 0) {
      t->Problem("index '%s' is unique but holds the equal keys %s (record %d) and %s (record %d)",
                 name, TcShowKey(before->key).c_str(), before->data, TcShowKey(e.key).c_str(), e.data);
    }
    previous[n] = &e;
  }
  for (const auto& o : orphans) {
    t->Problem("index file: %d entries of index number %d, which has no definition", o.second, o.first);
  }
  // Driven by the definitions and not by the entries met, so an index without a single entry is
  // judged too: with three live records it gives three lines.
  for (int32_t n = 1; n <= kMaxIndexNumber; ++n) {
    const TcIndex* index = t->byNumber[n];
    if (index == nullptr) continue;
    const std::map<int32_t, int32_t>& seen = perRecord[n];
    for (const auto& r : t->records) {
      auto it = seen.find(r.first);
      const int32_t count = it == seen.end() ? 0 : it->second;
      if (count != 1) {
        t->Problem("index '%s': the record at %d has %d entries, not 1", index->name.c_str(), r.first,
                   count);
      }
    }
  }
}
