// The POSIX host link's own parts: where the store and the profile go, the
// profile file's format and its edits, atomic replacement, and writers
// running at the same time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notes/posix/posix_host.h"
#include "test_support/temp_dir.h"

namespace {

// Checks the link's functions on three levels. The store place is chosen from environment
// variables that EnvGuard sets and restores. PosixIniSet and PosixProfileStructText are pure text
// functions, compared with literal results. The PosixProfileFile fixture then sends writes through
// HostLinkDefaults() into a temporary configuration folder and reads the finished file back, with
// one writer and with four threads.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    // Saves a variable the first time it is set. A second Set on the same name would otherwise
    // save the test's own value and lose the original.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      // The flag keeps an unset variable apart from one set to the empty string, so that the
      // destructor can unset the former.
      saved_[name] = old != nullptr ? std::make_pair(true, std::string(old))
                                    : std::make_pair(false, std::string());
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // The environment belongs to the whole process, so a guard must not be destroyed while threads
  // that read it are running.
  ~EnvGuard() {
    for (const auto& entry : saved_) {
      if (entry.second.first) {
        setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
      } else {
        unsetenv(entry.first.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

TEST(PosixStorePlace, ChosenByTheEnvironmentAndMadePrivate) {
  TempDir dir;
  const std::string home = dir.Path("home");
  // Made with 0755 to differ from the 0700 expected of the folders the link creates itself.
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string storeDir;   // "" unset
    std::string dataHome;   // "" unset
    std::string expected;
  };
  // The first case also needs two folder levels to be made and the trailing slash to be dropped
  // from the result.
  const Case cases[] = {
      {"QMSTORE_DIR first", dir.Path("chosen/deeper/"), dir.Path("data"),
       dir.Path("chosen/deeper")},
      {"then XDG_DATA_HOME", "", dir.Path("data"), dir.Path("data") + "/qmstore"},
      {"a relative XDG_DATA_HOME is ignored", "", "relative/data",
       home + "/.local/share/qmstore"},
      {"then the home folder", "", "", home + "/.local/share/qmstore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so a variable set for one case does not reach the next.
    EnvGuard env;
    env.Set("HOME", home.c_str());
    env.Set("QMSTORE_DIR", c.storeDir.empty() ? nullptr : c.storeDir.c_str());
    env.Set("XDG_DATA_HOME", c.dataHome.empty() ? nullptr : c.dataHome.c_str());
    char buffer[kHostPathBufferSize];
    const uint32_t length = HostLinkDefaults().storeDirectory(buffer, sizeof buffer);
    // The length does not count the terminator, unlike the results of GetKey and GetNote.
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(std::string(buffer), c.expected);
    struct stat info;
    ASSERT_EQ(stat(c.expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Exactly 0700: neither the group nor others get access to the folder that holds the notes.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Too long for the buffer: the length needed, nothing written.
  EnvGuard env;
  env.Set("QMSTORE_DIR", dir.Path(std::string(40, 'x')).c_str());
  char small[16] = "untouched";
  // A result no smaller than the buffer means it did not fit, in contrast to the 0 for a place
  // that cannot be made.
  EXPECT_GE(HostLinkDefaults().storeDirectory(small, sizeof small), sizeof small);
  // The buffer is left as an empty string, so a caller that misses the length check does not get a
  // cut-off path.
  EXPECT_STREQ(small, "");
  // A place that cannot be made.
  std::ofstream(dir.Path("file")) << "x";
  // "file" is a regular file, so no folder can be made beneath it.
  env.Set("QMSTORE_DIR", dir.Path("file/store").c_str());
  char buffer[kHostPathBufferSize];
  EXPECT_EQ(HostLinkDefaults().storeDirectory(buffer, sizeof buffer), 0u);
}

// PosixIniSet takes the whole text and returns the whole edited text. An existing key line is
// rewritten with the caller's spelling and without spaces, so "ipc = 0000000000" becomes
// "IPC=0100000001", while the section line stays "[qmstore]". A new key goes after the last entry
// of its section, ahead of the blank line that separates it from the next one.
TEST(PosixProfile, IniEditsKeepEverythingElse) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  const Case cases[] = {
      {"empty file", "", "QMSTORE", "IPC", "0A0000000A", "[QMSTORE]\nIPC=0A0000000A\n"},
      {"new section after others", "[Other]\nk=v\n", "Quillmark", "MODIFIED", "1",
       "[Other]\nk=v\n\n[Quillmark]\nMODIFIED=1\n"},
      {"value replaced, names without regard to case",
       "[qmstore]\nipc = 0000000000\nother=1\n", "QMSTORE", "IPC", "0100000001",
       "[qmstore]\nIPC=0100000001\nother=1\n"},
      {"new key at the end of its section, before the next",
       "[Quillmark]\nA=1\n\n[QMSTORE]\nIPC=00\n", "Quillmark", "MODIFIED", "1",
       "[Quillmark]\nA=1\nMODIFIED=1\n\n[QMSTORE]\nIPC=00\n"},
      {"same key in another section untouched", "[A]\nIPC=x\n[QMSTORE]\n", "QMSTORE", "IPC",
       "y", "[A]\nIPC=x\n[QMSTORE]\nIPC=y\n"},
      {"comments and a last line without line feed kept", "; note\n[S]\nk=v", "S", "n", "w",
       "; note\n[S]\nk=v\nn=w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PosixIniSet(c.before, c.section, c.key, c.value), c.after);
  }
}

TEST(PosixProfile, StructValueIsHexInMemoryOrderWithChecksum) {
  // The last two digits are the sum of the bytes: 0x44 + 0x33 + 0x22 + 0x11 = 0xAA.
  const uint8_t bytes[4] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(PosixProfileStructText(bytes, 4), "44332211AA");
  // The sum is cut to one byte: 4 * 0xFF = 0x3FC, of which FC is written.
  const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(PosixProfileStructText(high, 4), "FFFFFFFFFC");
  const uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(PosixProfileStructText(zero, 4), "0000000000");
}

// Redirects the profile into a temporary folder. Members are destroyed in reverse order, so env
// puts the variable back before dir goes away.
class PosixProfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Root().empty());
    // The folder itself is not created here; the link has to make it on the first write.
    env.Set("XDG_CONFIG_HOME", dir.Path("config").c_str());
  }
  std::string Folder() const { return dir.Path("config") + "/qmstore"; }
  // Returns an empty list if the folder cannot be opened.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(Folder().c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }
  TempDir dir;
  EnvGuard env;
};

TEST_F(PosixProfileFile, WritesGoToThePrivateProfileAndLeaveNoTemporaryFiles) {
  const HostLink& link = HostLinkDefaults();
  // Stored low byte first, 7 becomes 07 00 00 00 with the checksum 07, which gives the
  // "0700000007" expected below.
  const uint32_t window = 7;
  EXPECT_NE(link.writeProfileStruct("QMSTORE", "IPC", &window, sizeof window), 0);
  EXPECT_NE(link.writeProfileString("Quillmark", "MODIFIED", "1"), 0);
  EXPECT_EQ(ReadText(Folder() + "/profile.ini"),
            "[QMSTORE]\nIPC=0700000007\n\n[Quillmark]\nMODIFIED=1\n");
  struct stat info;
  ASSERT_EQ(stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((Folder() + "/profile.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const std::string& name : FolderEntries()) {
    // The lock file may stay behind; any other name would be a leftover from replacing the
    // profile.
    EXPECT_TRUE(name == "profile.ini" || name == "profile.lock") << name;
  }
  // Text that would break the file's lines is refused.
  EXPECT_EQ(link.writeProfileString("Quillmark", "MODIFIED", "1\n[X]"), 0);
  // A ']' inside the name would end the section line too early, and a line feed in a value would
  // start a line of its own.
  EXPECT_EQ(link.writeProfileString("Quill]mark", "MODIFIED", "1"), 0);
  EXPECT_EQ(ReadText(Folder() + "/profile.ini"),
            "[QMSTORE]\nIPC=0700000007\n\n[Quillmark]\nMODIFIED=1\n");
}

// A value the profile holds already is not written again: the file is the
// same file (no rename over it). Another value is.
TEST_F(PosixProfileFile, TheSameValueIsNotWrittenAgain) {
  const HostLink& link = HostLinkDefaults();
  const std::string path = Folder() + "/profile.ini";
  const uint32_t window = 7;
  ASSERT_NE(link.writeProfileStruct("QMSTORE", "IPC", &window, sizeof window), 0);
  ASSERT_NE(link.writeProfileString("Quillmark", "MODIFIED", "1"), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_NE(link.writeProfileString("Quillmark", "MODIFIED", "1"), 0);
  EXPECT_NE(link.writeProfileStruct("QMSTORE", "IPC", &window, sizeof window), 0);
  struct stat same;
  ASSERT_EQ(stat(path.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  const uint32_t cleared = 0;
  EXPECT_NE(link.writeProfileStruct("QMSTORE", "IPC", &cleared, sizeof cleared), 0);
  struct stat changed;
  ASSERT_EQ(stat(path.c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, before.st_ino);
  EXPECT_EQ(ReadText(path), "[QMSTORE]\nIPC=0000000000\n\n[Quillmark]\nMODIFIED=1\n");
}

// An edit produces the whole text anew, so two writers starting from the same copy would drop one
// of the keys. All 4 * 25 = 100 keys must therefore be present at the end.
TEST_F(PosixProfileFile, WritersAtTheSameTimeLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop goes on changing its variable while
    // the thread runs.
    writers.emplace_back([w] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
        HostLinkDefaults().writeProfileString("Many", key.c_str(), "v");
      }
    });
  }
  for (std::thread& t : writers) t.join();
  const std::string text = ReadText(Folder() + "/profile.ini");
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      // The line feed in front and the "=v" behind make this a whole-line match, so "w0k1" is not
      // found inside "w0k12".
      const std::string line = "\nw" + std::to_string(w) + "k" + std::to_string(k) + "=v\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  }
}

}  // namespace
