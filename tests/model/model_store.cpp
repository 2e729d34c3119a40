// The ordered model of a keyed file.
#include "model_store.h"

#include <climits>
#include <iterator>
#include <cstdio>

#include "checker/checker.h"

int32_t CompareModelKeys(const std::string& a, const std::string& b) {
  return CheckDefaultCompare(reinterpret_cast<const uint8_t*>(a.data()),
                             static_cast<int32_t>(a.size()),
                             reinterpret_cast<const uint8_t*>(b.data()),
                             static_cast<int32_t>(b.size()));
}

bool ModelEntryLess::operator()(const ModelEntry& a, const ModelEntry& b) const {
  const int32_t r = CompareModelKeys(a.key, b.key);
  if (r != 0) return r < 0;
  return a.data < b.data;
}

bool SameEntry(const ModelEntry& a, const ModelEntry& b) {
  return a.data == b.data && CompareModelKeys(a.key, b.key) == 0;
}

std::string Describe(const ModelEntry& e) {
  std::string text = "(key ";
  char hex[4];
  constexpr size_t kShownBytes = 40;  // long keys are shown by their start
  for (size_t i = 0; i < e.key.size() && i < kShownBytes; ++i) {
    const unsigned char ch = static_cast<unsigned char>(e.key[i]);
    // Spaces, control bytes and bytes from 0x7F up are written as hex. The backslash is too, so a
    // \x in the text always starts an escape: the key "a b" shows as a\x20b.
    if (ch >= 0x21 && ch < 0x7F && ch != '\\') {
      text += static_cast<char>(ch);
    } else {
      std::snprintf(hex, sizeof hex, "%02x", ch);
      text += "\\x";
      text += hex;
    }
  }
  if (e.key.size() > kShownBytes) text += "...";
  text += " [" + std::to_string(e.key.size()) + " bytes], data " + std::to_string(e.data) + ")";
  return text;
}

bool ModelStore::HasKey(const std::string& key) const {
  // INT32_MIN sorts first among entries with an equal key, so this finds that key's lowest entry
  // if it has one, else a greater key or null.
  const ModelEntry* e = AtOrAfter(ModelEntry{key, INT32_MIN});
  return e != nullptr && CompareModelKeys(e->key, key) == 0;
}

bool ModelStore::Insert(const ModelEntry& e) {
  // pool_.size() is the place push_back is about to fill; an entry already present leaves both
  // containers unchanged.
  if (!index_.emplace(e, pool_.size()).second) return false;
  pool_.push_back(e);
  return true;
}

bool ModelStore::Erase(const ModelEntry& e) {
  auto it = index_.find(e);
  if (it == index_.end()) return false;
  const size_t place = it->second;
  index_.erase(it);
  // The last entry fills the gap, so nothing shifts: erasing place 1 of 4 moves the entry at 3 to
  // 1 and updates its index. When the erased entry is itself the last this must be skipped, or
  // index_[...] would insert it again.
  if (place + 1 != pool_.size()) {
    pool_[place] = pool_.back();
    index_[pool_[place]] = place;
  }
  pool_.pop_back();
  return true;
}

const ModelEntry* ModelStore::After(const ModelEntry& e) const {
  auto it = index_.upper_bound(e);
  return it == index_.end() ? nullptr : &it->first;
}

const ModelEntry* ModelStore::AtOrAfter(const ModelEntry& e) const {
  auto it = index_.lower_bound(e);
  return it == index_.end() ? nullptr : &it->first;
}

const ModelEntry* ModelStore::Before(const ModelEntry& e) const {
  auto it = index_.lower_bound(e);
  // No entry is smaller when the bound is the first one; an empty map ends here too, since begin
  // equals end.
  if (it == index_.begin()) return nullptr;
  return &std::prev(it)->first;
}
