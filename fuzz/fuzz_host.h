// The store place and host link of the fuzz programs: the notes code runs in
// process over a host link that keeps the store in a folder of our own and
// has no watcher, window or profile, so each run is only the store files and
// the exports.
#ifndef QMSTORE_FUZZ_FUZZ_HOST_H
#define QMSTORE_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Makes the store folder (once per process, under QM_TEST_TMPDIR or the
// system's temporary folder, removed at exit) and puts the quiet host link
// in place. Returns the folder.
const std::string& FuzzStoreFolder();

// The path of a file of the store folder.
std::string FuzzStoreFile(const char* name);

// Empties the store folder.
void FuzzClearStore();

// Writes a file whole; false on failure.
bool FuzzWriteFile(const std::string& path, const uint8_t* bytes, size_t size);
// Reads a file whole; false when it cannot be read.
bool FuzzReadFile(const std::string& path, std::vector<uint8_t>* bytes);

#endif  // QMSTORE_FUZZ_FUZZ_HOST_H
