// GetLastErrorCode: the cause of a failure as a host sees it, for bad input,
// a closed store, a failed open (kept while the store stays closed), a
// damaged data file, and the system's errors behind a failed read or write.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "notes/notes_internal.h"
#include "notes_fixture.h"
#include "storage/storage.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// System error codes as the platform's file calls leave them.
#ifdef _WIN32
constexpr int32_t kSystemDiskFull = ERROR_DISK_FULL;
constexpr int32_t kSystemAccess = ERROR_ACCESS_DENIED;
constexpr int32_t kSystemNotFound = ERROR_FILE_NOT_FOUND;
constexpr int32_t kSystemBusy = ERROR_SHARING_VIOLATION;
constexpr int32_t kSystemOther = ERROR_CRC;
#else
constexpr int32_t kSystemDiskFull = ENOSPC;
constexpr int32_t kSystemAccess = EACCES;
constexpr int32_t kSystemNotFound = ENOENT;
constexpr int32_t kSystemBusy = EWOULDBLOCK;
constexpr int32_t kSystemOther = EIO;
#endif

// The system error the failing slots below leave.
int32_t injectedError = 0;

int32_t FailingWriteAt(FileHandle, uint32_t, uint32_t, const void*) {
  lastPlatformError = injectedError;
  return kOpsFailure;
}
int32_t FailingWriteBlock(FileHandle, uint32_t, uint32_t, const void*) {
  lastPlatformError = injectedError;
  return kOpsFailure;
}
int32_t FailingFlush(FileHandle) {
  lastPlatformError = injectedError;
  return kOpsFailure;
}
FileHandle FailingOpen(const char*, int32_t, int32_t) {
  lastPlatformError = injectedError;
  return kInvalidFileHandle;
}

class NotesErrorTest : public NotesTest {
 protected:
  void TearDown() override {
    fileOps = savedOps;
    NotesTest::TearDown();
  }
  FileOps savedOps = fileOps;
};

TEST_F(NotesErrorTest, BadInputAndAClosedStore) {
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_NONE);
  const std::string tooLong(300, 'p');
  EXPECT_EQ(EditNote(nullptr, "x"), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_BAD_INPUT);
  EXPECT_EQ(SetKey(tooLong.c_str()), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_BAD_INPUT);
  ASSERT_EQ(CloseDB(), 1);
  EXPECT_EQ(EditNote(Note("a").c_str(), "x"), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_CLOSED);
  // A successful open forgets the last cause.
  ASSERT_EQ(OpenDB(), 1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_NONE);
}

TEST_F(NotesErrorTest, AFailedOpenKeepsItsCauseWhileTheStoreStaysClosed) {
  ASSERT_EQ(OpenDB(), 1);
  ASSERT_EQ(EditNote(Note("a").c_str(), "x"), 1);
  ASSERT_EQ(CloseDB(), 1);
  // A data file whose header is not the format's.
  {
    std::ofstream data(dir.Root() + kHostPathSeparator + "qm.db",
                       std::ios::binary | std::ios::trunc);
    data << std::string(600, '\x77');
  }
  EXPECT_EQ(OpenDB(), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_DAMAGED);
  EXPECT_EQ(EditNote(Note("a").c_str(), "x"), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_DAMAGED);
  // Closed on purpose: the store is simply closed.
  ASSERT_EQ(CloseDB(), 1);
  EXPECT_EQ(EditNote(Note("a").c_str(), "x"), -1);
  EXPECT_EQ(GetLastErrorCode(), QM_ERROR_CLOSED);
}

TEST_F(NotesErrorTest, TheSystemsErrorTellsTheCauseOfAFailedWriteOrOpen) {
  struct Case {
    const char* name;
    int32_t systemError;
    int32_t cause;
  };
  const Case cases[] = {
      {"disk full", kSystemDiskFull, QM_ERROR_DISK_FULL},
      {"permission denied", kSystemAccess, QM_ERROR_ACCESS},
      {"not found", kSystemNotFound, QM_ERROR_NOT_FOUND},
      {"share mode held elsewhere", kSystemBusy, QM_ERROR_BUSY},
      {"another error", kSystemOther, QM_ERROR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injectedError = c.systemError;
    ASSERT_EQ(OpenDB(), 1);
    fileOps.writeAt = FailingWriteAt;
    fileOps.writeBlock = FailingWriteBlock;
    fileOps.flush = FailingFlush;
    const std::string path = Note(std::string("note-") + c.name);
    EXPECT_EQ(EditNote(path.c_str(), std::string(2000, 'n').c_str()), -1);
    EXPECT_EQ(GetLastErrorCode(), c.cause);
    fileOps = savedOps;
    ASSERT_EQ(CloseDB(), 1);

    fileOps.open = FailingOpen;
    EXPECT_EQ(OpenDB(), -1);
    fileOps = savedOps;
    EXPECT_EQ(GetLastErrorCode(), c.cause);
    EXPECT_EQ(FindFirstKey(), -1);
    EXPECT_EQ(GetLastErrorCode(), c.cause);
  }
}

}  // namespace
