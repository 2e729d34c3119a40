// The in-memory model of a keyed file: the set of (key, data) entries in the
// tree's order, with random picks in constant time.
#ifndef QMSTORE_TESTS_MODEL_MODEL_STORE_H
#define QMSTORE_TESTS_MODEL_MODEL_STORE_H

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

struct ModelEntry {
  std::string key;
  int32_t data = 0;
};

// Keys by the default compare function (capitals folded), then data signed.
int32_t CompareModelKeys(const std::string& a, const std::string& b);
struct ModelEntryLess {
  bool operator()(const ModelEntry& a, const ModelEntry& b) const;
};
bool SameEntry(const ModelEntry& a, const ModelEntry& b);

std::string Describe(const ModelEntry& e);

class ModelStore {
 public:
  using Map = std::map<ModelEntry, size_t, ModelEntryLess>;

  size_t Size() const { return pool_.size(); }
  bool Empty() const { return pool_.empty(); }
  bool Contains(const ModelEntry& e) const { return index_.count(e) != 0; }
  // True when some entry has a key equal to `key` (any data).
  bool HasKey(const std::string& key) const;
  bool Insert(const ModelEntry& e);
  bool Erase(const ModelEntry& e);

  const ModelEntry& Random(std::mt19937& rng) const { return pool_[rng() % pool_.size()]; }
  const ModelEntry& First() const { return index_.begin()->first; }
  const ModelEntry& Last() const { return index_.rbegin()->first; }
  // First entry greater than e, first not smaller than e, last smaller than
  // e; null when there is none.
  const ModelEntry* After(const ModelEntry& e) const;
  const ModelEntry* AtOrAfter(const ModelEntry& e) const;
  const ModelEntry* Before(const ModelEntry& e) const;

  Map::const_iterator begin() const { return index_.begin(); }
  Map::const_iterator end() const { return index_.end(); }

 private:
  Map index_;                     // entry -> its place in pool_
  std::vector<ModelEntry> pool_;  // the same entries, for random picks
};

#endif  // QMSTORE_TESTS_MODEL_MODEL_STORE_H
