// QmStore.dll's version resource as Windows reads it for the file's
// properties: the fixed version numbers and the strings of its US English
// block carry the project's version and the product's names.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_version.h"

namespace {

constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;
constexpr WORD kUsEnglish = 0x0409;
constexpr WORD kUnicodeCodePage = 1200;

// QmStore.dll beside this test program.
std::string ModulePath() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  const std::string path(self, length);
  return path.substr(0, path.find_last_of('\\') + 1) + "QmStore.dll";
}

class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = ModulePath();
    ASSERT_FALSE(path.empty());
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path << " has no version resource (error " << GetLastError() << ")";
    info.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  }

  // One value of the US English, Unicode string block; "(missing)" if none.
  std::string Text(const std::string& name) {
    const std::string query = "\\StringFileInfo\\040904B0\\" + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), query.c_str(), &value, &length) || value == nullptr) {
      return "(missing)";
    }
    return std::string(static_cast<const char*>(value));
  }

  std::vector<char> info;
};

TEST_F(VersionResourceTest, FixedNumbersAreTheProjectVersion) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, kFixedInfoSignature);
  const DWORD high = MAKELONG(kQmVersionMinor, kQmVersionMajor);
  const DWORD low = MAKELONG(0, kQmVersionPatch);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionResourceTest, StringsNameTheProductAndItsVersion) {
  // The translation table points the file's properties at the string block.
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_GE(length, 2 * sizeof(WORD));
  EXPECT_EQ(static_cast<const WORD*>(value)[0], kUsEnglish);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], kUnicodeCodePage);

  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"FileVersion", kQmVersion},
      {"ProductVersion", kQmVersion},
      {"ProductName", "QmStore"},
      {"FileDescription", "QmStore notes store"},
      {"OriginalFilename", "QmStore.dll"},
      {"InternalName", "QmStore"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.name), c.expected) << c.name;
}

}  // namespace
