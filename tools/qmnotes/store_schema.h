// What the store's own files say of it, read before the library is loaded:
// the path field's definition, which carries the letter-case rule the
// store was made with.
#ifndef QMSTORE_TOOLS_QMNOTES_STORE_SCHEMA_H
#define QMSTORE_TOOLS_QMNOTES_STORE_SCHEMA_H

#include <string>

// The path field's definition in the data file of the table at base (no
// extension): "Path" (paths compare without regard to letter case) or
// "Path,C" (exactly, byte for byte); empty when the data file cannot be
// read. Starts the table engine when it is stopped; the caller shuts it down.
std::string StorePathSpec(const std::string& base);

// True for "Path,C": paths compared exactly.
bool PathSpecIsExact(const std::string& spec);
// The rule of a path field's definition in words.
const char* PathRuleWords(const std::string& spec);

#endif  // QMSTORE_TOOLS_QMNOTES_STORE_SCHEMA_H
