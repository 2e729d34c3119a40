// The store of a load or bad-input test: where it lives, and what is undone
// after the test.
#ifndef QMSTORE_TESTS_NOTES_LOAD_TEST_STORE_H
#define QMSTORE_TESTS_NOTES_LOAD_TEST_STORE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "store_module.h"
#include "test_support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

// Puts a test's store in place before the module loads and sets *folder to
// the folder of its files. Under Windows every process works on the store in
// the system directory, whose files are removed first. Natively the store is
// dir's "store", its settings dir's "config" and the watcher sees only the
// empty folder "watch", not the home directory; the environment carries
// them, so child processes use them too.
inline void SetUpTestStore(const TempDir& dir, std::string* folder) {
#ifdef _WIN32
  (void)dir;
  ASSERT_TRUE(RemoveStoreFiles()) << "the store in " << SystemDirectory() << " is in use";
  *folder = SystemDirectory();
#else
  *folder = dir.Path("store");
  const std::string watch = dir.Path("watch");
  ASSERT_EQ(mkdir(watch.c_str(), 0755), 0);
  setenv("QMSTORE_DIR", folder->c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
  setenv("QMSTORE_WATCH", watch.c_str(), 1);
#endif
}

// Undoes SetUpTestStore: the store's files removed under Windows, the
// environment cleared natively.
inline void TearDownTestStore() {
#ifdef _WIN32
  RemoveStoreFiles();
#else
  unsetenv("QMSTORE_DIR");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("QMSTORE_WATCH");
#endif
}

#endif  // QMSTORE_TESTS_NOTES_LOAD_TEST_STORE_H
