// Keyed files: the header on disk, create and open with their sharing and
// read-only rules, damaged files, flush and close, and their failure paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyfile_fixture.h"
#include "test_support/fault_ops.h"

namespace {

// Each test starts with the engine running on 16 pages of 512 bytes.
class FileTest : public KeyfileTest {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so the tests below may use the
  // cache without checking it. Tests that need another page size must call IdxShutdown first,
  // because a second IdxInit is refused while the engine runs.
  void SetUp() override { ASSERT_EQ(IdxInit(16, 512), 1); }

  // A valid keyed file of the given page size, closed again.
  std::string MakeFile(const std::string& name, int32_t pageSize = 0) {
    // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a string cannot do. Hence the null test before the close. A page size of
    // 0 gives 512 with this cache.
    const std::string path = dir.Path(name);
    IndexCursor* c = IdxCreate(path.c_str(), nullptr, pageSize);
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
      EXPECT_EQ(IdxClose(c), 1);
    }
    return path;
  }

  // Bytes of the file read through the cursor's own platform handle.
  static std::vector<uint8_t> ReadThroughHandle(IndexCursor* c, uint32_t count) {
    std::vector<uint8_t> bytes(count, 0);
    EXPECT_EQ(FileOpsDefaults().readAt(c->file->tree.cacheFile->fileHandle, 0, count,
                                       bytes.data()),
              1);
    return bytes;
  }

  // Both lists are checked because a cursor and the file record it points to are separate objects,
  // and a failure path could free one and leave the other behind.
  static void ExpectNothingOpen() {
    EXPECT_EQ(idxOpenFiles, nullptr);
    EXPECT_EQ(idxCursors, nullptr);
  }
};

// ---------------------------------------------------------------------------
// The header
// ---------------------------------------------------------------------------

TEST(HeaderChecksum, XorOfTheFirstTwelveWordsAndValidity) {
  // With all other bytes zero, the page size is the only non-zero word in the sum, so the checksum
  // of a new header equals its page size, 512.
  uint8_t h[kHeaderSize] = {};
  IdxFillNewHeader(h, 512);
  EXPECT_EQ(LoadLe16(h + kHdrPageSize), 512);
  EXPECT_EQ(LoadLe16(h + kHdrMarker), kHeaderMarkerValue);
  EXPECT_EQ(IdxHeaderChecksum(h), 512);
  EXPECT_EQ(static_cast<uint16_t>(LoadLe16(h + kHdrChecksum)), 512);
  EXPECT_TRUE(IdxHeaderValid(h));

  // The root is four bytes and enters the sum as two words, 0x0003 and 0x0007. Together with the
  // height the sum becomes 0x0200 ^ 0x0003 ^ 0x0007 ^ 0x0100 = 0x0304, while the stored checksum
  // is still 0x0200. The header therefore stays invalid until it is stamped again.
  StoreLe32(h + kHdrRoot, 0x00070003);
  StoreLe16(h + kHdrHeight, 0x0100);
  EXPECT_EQ(IdxHeaderChecksum(h), 512 ^ 0x0003 ^ 0x0007 ^ 0x0100);
  EXPECT_FALSE(IdxHeaderValid(h));
  IdxStampChecksum(h);
  EXPECT_TRUE(IdxHeaderValid(h));

  // The marker, change counter and key count are outside the checksum.
  StoreLe32(h + kHdrChangeCounter, 77);
  StoreLe32(h + kHdrKeyCount, 5);
  StoreLe16(h + kHdrMarker, 1);
  EXPECT_TRUE(IdxHeaderValid(h));
}

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

TEST_F(FileTest, NewFileIsOnePageWithTheNewHeader) {
  const std::string path = dir.Path("new.idx");
  IndexCursor* c = IdxCreate(path.c_str(), nullptr, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(IdxLastOperation(), kOpCreate);
  EXPECT_EQ(c->tree.compare, &BtDefaultCompare);
  EXPECT_EQ(c->readOnly, 0);
  EXPECT_EQ(c->tree.position.state, kBeforeFirst);
  EXPECT_EQ(c->tree.position.page, -1);
  EXPECT_EQ(c->tree.position.slot, -1);
  EXPECT_EQ(c->tree.position.key, nullptr);
  EXPECT_EQ(c->tree.position.keyCapacity, 0);
  EXPECT_EQ(c->tree.second.state, kNeverPositioned);
  IndexFile* f = c->file;
  EXPECT_EQ(idxOpenFiles, f);
  EXPECT_EQ(f->openCount, 1);
  EXPECT_EQ(f->shared, 0);
  EXPECT_EQ(f->lockFlags, 0);
  EXPECT_EQ(f->lockSlot, kLockRegionStart);
  EXPECT_STREQ(f->path, path.c_str());
  EXPECT_NE(f->path, path.c_str());

  {
    FaultOpsGuard faults;
    EXPECT_EQ(IdxClose(c), 1);
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 0);  // an unchanged file is not written
  }
  std::vector<uint8_t> want(512, 0);
  StoreLe16(want.data() + kHdrPageSize, 512);
  StoreLe16(want.data() + kHdrChecksum, 512);
  StoreLe16(want.data() + kHdrMarker, kHeaderMarkerValue);
  EXPECT_EQ(ReadBytes(path), want);
  ExpectNothingOpen();
}

// The page size passed to IdxCreate, and the one the file must end up with after the default and
// the lower bound have been applied.
struct PageSizeCase {
  int32_t asked;
  int32_t made;
};

class CreatePageSizeTest : public FileTest, public ::testing::WithParamInterface<PageSizeCase> {};

TEST_P(CreatePageSizeTest, FileIsOnePageOfTheAdjustedSize) {
  const PageSizeCase& k = GetParam();
  const std::string path = dir.Path("p.idx");
  IndexCursor* c = IdxCreate(path.c_str(), nullptr, k.asked);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HdrGet16(c->file, kHdrPageSize), k.made);
  EXPECT_EQ(c->file->tree.cacheFile->pageSize, k.made);
  ASSERT_EQ(IdxClose(c), 1);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(k.made));
  EXPECT_EQ(LoadLe16(bytes.data()), k.made);
  EXPECT_TRUE(IdxHeaderValid(bytes.data()));
  for (size_t i = kHdrMarker + 2; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(IdxFilePageSize(path.c_str()), k.made);
}

// Sizes below 92, negative ones included, are raised to 92, while 0 asks for the default. 91 and
// 92 sit on either side of the bound, and 300 shows that a size is not rounded to a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, CreatePageSizeTest,
                         ::testing::Values(PageSizeCase{0, 512}, PageSizeCase{50, 92},
                                           PageSizeCase{-3, 92}, PageSizeCase{91, 92},
                                           PageSizeCase{92, 92}, PageSizeCase{300, 300},
                                           PageSizeCase{512, 512}));

TEST_F(FileTest, PageSizeAboveTheCachesCreatesNothing) {
  const std::string path = dir.Path("big.idx");
  // 513 is one byte more than a cache frame of 512 can hold. The refusal has to come before the
  // platform file is created, which the path check below confirms.
  EXPECT_EQ(IdxCreate(path.c_str(), nullptr, 513), nullptr);
  ExpectError(kClsCreatePageSize, kErrPageSize);
  // The check asks the cache page size through IdxPageSize, whose id stays.
  EXPECT_EQ(IdxLastOperation(), kOpPageSize);
  EXPECT_FALSE(PathExists(path));
  ExpectNothingOpen();
}

TEST_F(FileTest, PageSizeTheHeaderCannotHoldIsRefused) {
  ASSERT_EQ(IdxShutdown(), 1);
  ASSERT_EQ(IdxInit(6, 65536), 1);
  const std::string path = dir.Path("huge.idx");
  EXPECT_EQ(IdxCreate(path.c_str(), nullptr, 40000), nullptr);
  ExpectError(kClsCreatePageSize, kErrPageSize);
  EXPECT_FALSE(PathExists(path));
  IndexCursor* c = IdxCreate(path.c_str(), nullptr, kMaxFilePageSize);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HdrGet16(c->file, kHdrPageSize), kMaxFilePageSize);
}

TEST_F(FileTest, CreateReplacesAFileThatIsNotOpen) {
  const std::string path = dir.Path("old.idx");
  // The old content is longer than the new file, 2000 bytes against 92, so a create that overwrote
  // without truncating would leave a tail and fail the size check.
  WriteBytes(path, std::vector<uint8_t>(2000, 0xEE));
  IndexCursor* c = IdxCreate(path.c_str(), nullptr, 92);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(IdxClose(c), 1);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_TRUE(IdxHeaderValid(bytes.data()));
}

TEST_F(FileTest, CreateOfAPathOpenHereIsRefused) {
  const std::string path = MakeFile("open.idx");
  // Opened shared so that ReadBytes can still read the file at the end of the test while this
  // cursor holds it.
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(IdxCreate(path.c_str(), nullptr, 0), nullptr);
  ExpectError(kClsCreate, kErrCreate);
  // A refused create must leave the existing cursor first in the list, its open count unchanged
  // and the file at its full 512 bytes. Replacing the file would pull the pages from under the
  // open cursor.
  EXPECT_EQ(idxCursors, c);
  EXPECT_EQ(c->file->openCount, 1);
  EXPECT_EQ(ReadBytes(path).size(), 512u);
}

TEST_F(FileTest, CreateAndOpenNeedAStartedEngine) {
  ASSERT_EQ(IdxShutdown(), 1);
  const std::string path = dir.Path("x.idx");
  EXPECT_EQ(IdxCreate(path.c_str(), nullptr, 0), nullptr);
  // IdxCreate asks for the cache page size before anything else, so a stopped engine is reported
  // with the page size class and the page size operation id. IdxOpen below reports its own class
  // and id.
  ExpectError(kClsCreatePageSize, kErrNotStarted);
  EXPECT_EQ(IdxLastOperation(), kOpPageSize);
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(IdxOpen(path.c_str(), nullptr, 0, 0), nullptr);
  ExpectError(kClsOpen, kErrNotStarted);
  EXPECT_EQ(IdxLastOperation(), kOpOpen);
  EXPECT_EQ(IdxFilePageSize(path.c_str()), -1);
  ExpectError(kClsReadHeader, kErrNotStarted);
  EXPECT_EQ(IdxLastOperation(), kOpFilePageSize);
}

TEST_F(FileTest, NullPathsFailCleanly) {
  // A null path ends in the same errors as a name that cannot be created or attached, and neither
  // call may leave a record or cursor on the lists.
  EXPECT_EQ(IdxCreate(nullptr, nullptr, 0), nullptr);
  ExpectError(kClsCreate, kErrCreate);
  EXPECT_EQ(IdxOpen(nullptr, nullptr, 0, 0), nullptr);
  ExpectError(kClsOpen, kErrOpenAttach);
  EXPECT_EQ(IdxFilePageSize(nullptr), -1);
  ExpectNothingOpen();
}

// A create that fails part way leaves no record and no file behind.
struct CreateFault {
  const char* name;
  OpsSlot slot;
  // Which call of the slot fails, counted from 1. The header and the zeros after it are both
  // written with writeAt, so they are told apart as calls 1 and 2.
  int32_t n;
  int32_t errorClass;
  uint32_t code;
};

class CreateFaultTest : public FileTest, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(CreateFaultTest, LeavesNothingHalfMade) {
  const CreateFault& k = GetParam();
  const std::string path = dir.Path("f.idx");
  {
    FaultOpsGuard faults;
    // The guard ends with this block, so the fault is gone before the error and the lists are
    // checked and before the last create runs with working operations.
    FailNthCall(k.slot, k.n);
    EXPECT_EQ(IdxCreate(path.c_str(), nullptr, 0), nullptr);
  }
  ExpectError(k.errorClass, k.code);
  EXPECT_FALSE(PathExists(path));
  ExpectNothingOpen();
  EXPECT_NE(IdxCreate(path.c_str(), nullptr, 0), nullptr);  // and it works afterwards
}

// The cases follow the steps of a create: make the file, write the header, write the zeros, then
// attach it as an open would. A failure in the attach steps is reported with the open class, and
// the file, complete by then, must still be removed.
INSTANTIATE_TEST_SUITE_P(
    Steps, CreateFaultTest,
    ::testing::Values(CreateFault{"create", OpsSlot::create, 1, kClsCreate, kErrCreate},
                      CreateFault{"header", OpsSlot::writeAt, 1, kClsCreate, kErrWrite},
                      CreateFault{"zeros", OpsSlot::writeAt, 2, kClsCreate, kErrWrite},
                      CreateFault{"attach_open", OpsSlot::open, 1, kClsOpen, kErrOpenAttach},
                      CreateFault{"attach_read", OpsSlot::readBlock, 1, kClsOpen,
                                  kErrOpenAttach}),
    [](const ::testing::TestParamInfo<CreateFault>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Open: sharing, read-only, damaged files
// ---------------------------------------------------------------------------

TEST_F(FileTest, CursorsOfOnePathShareOneFile) {
  const std::string path = MakeFile("s.idx");
  IndexCursor* a = IdxOpen(path.c_str(), nullptr, 1, 0);
  IndexCursor* b = IdxOpen(path.c_str(), nullptr, 1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->file, b->file);
  EXPECT_EQ(a->file->openCount, 2);
  EXPECT_EQ(a->file->next, nullptr);  // one record on the list
  EXPECT_EQ(a->file->lockFlags, 0);   // the opens left no lock behind

  // Closing one of two cursors only lowers the open count. The file record stays on the list until
  // the last cursor goes, as the second close shows.
  ASSERT_EQ(IdxClose(a), 1);
  EXPECT_EQ(idxOpenFiles, b->file);
  EXPECT_EQ(b->file->openCount, 1);
  EXPECT_EQ(IdxClose(a), -1);  // a closed cursor is refused
  ExpectError(kClsCheckOpen, kErrCursorNotOpen);
  ASSERT_EQ(IdxClose(b), 1);
  ExpectNothingOpen();
}

TEST_F(FileTest, PathsAreComparedAsGiven) {
  const std::string path = MakeFile("c.idx");
  // Both names lead to the same platform file, but the strings differ, so the second open gets a
  // record of its own. Shared mode lets both platform opens succeed.
  const std::string other = dir.Path("./c.idx");
  IndexCursor* a = IdxOpen(path.c_str(), nullptr, 1, 0);
  IndexCursor* b = IdxOpen(other.c_str(), nullptr, 1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->file, b->file);
}

// The sharing argument of the first and the second open of one path, and whether the second may
// join the record the first one made.
struct ShareCase {
  int32_t first;
  int32_t second;
  bool shares;
};

class ShareModeTest : public FileTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareModeTest, SecondOpenMustAskForTheFirstOnesMode) {
  const ShareCase& k = GetParam();
  const std::string path = MakeFile("m.idx");
  IndexCursor* a = IdxOpen(path.c_str(), nullptr, k.first, 0);
  ASSERT_NE(a, nullptr);
  IndexCursor* b = IdxOpen(path.c_str(), nullptr, k.second, 0);
  if (k.shares) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->file->openCount, 2);
  } else {
    EXPECT_EQ(b, nullptr);
    ExpectError(kClsOpen, kErrSharingMode);
    EXPECT_EQ(IdxLastOperation(), kOpOpen);
    // The refusal must come before the count is raised or a cursor is linked. A count left too
    // high would keep the file open after its last cursor was closed.
    EXPECT_EQ(a->file->openCount, 1);
    EXPECT_EQ(idxCursors, a);
  }
}

// The modes are compared as numbers and not merely as zero or non-zero: 1 followed by 2 is refused
// although both are non-zero.
INSTANTIATE_TEST_SUITE_P(Modes, ShareModeTest,
                         ::testing::Values(ShareCase{0, 0, true}, ShareCase{1, 1, true},
                                           ShareCase{0, 1, false}, ShareCase{1, 0, false},
                                           ShareCase{1, 2, false}));

TEST_F(FileTest, ReadOnlyFirstOpenMakesEveryCursorReadOnly) {
  const std::string path = MakeFile("r.idx");
  const std::vector<uint8_t> before = ReadBytes(path);
  IndexCursor* ro = IdxOpen(path.c_str(), nullptr, 0, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->readOnly, 1);
  IndexCursor* rw = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->readOnly, 1);  // the platform file cannot be written through
  // Flush succeeds on a read-only cursor because there is nothing to write. The comparison at the
  // end shows that neither the flush nor the closes touched the file.
  EXPECT_EQ(IdxFlush(rw), 1);
  ASSERT_EQ(IdxClose(rw), 1);
  ASSERT_EQ(IdxClose(ro), 1);
  EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(FileTest, SharedReadOnlyFileIsReadUnderLocks) {
  const std::string path = MakeFile("sr.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 1, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->readOnly, 1);
  EXPECT_EQ(IdxLock(c, kLockRead), 1);
  // The flags are masked to the read lock part before the comparison, so the test depends on that
  // part alone. A read-only open still has to take read locks, as another process may be writing.
  EXPECT_EQ(c->file->lockFlags & kReadLockMask, kReadLockHeld);
  EXPECT_EQ(IdxUnlock(c, kLockRead), 1);
  EXPECT_EQ(IdxFilePageSize(path.c_str()), 512);
}

TEST_F(FileTest, ReadOnlyLaterOpenOfAWritableFile) {
  const std::string path = MakeFile("w.idx");
  IndexCursor* rw = IdxOpen(path.c_str(), nullptr, 0, 0);
  IndexCursor* ro = IdxOpen(path.c_str(), nullptr, 0, 1);
  ASSERT_NE(rw, nullptr);
  ASSERT_NE(ro, nullptr);
  // When the first open is writable, read-only belongs to the cursor alone, and the later
  // read-only open does not take the right to write from the earlier one. The reverse order,
  // tested above, restricts both.
  EXPECT_EQ(rw->readOnly, 0);
  EXPECT_EQ(ro->readOnly, 1);
}

TEST_F(FileTest, CustomCompareIsKept) {
  const std::string path = MakeFile("k.idx");
  auto reverse = [](const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb) -> int32_t {
    return -BtDefaultCompare(a, la, b, lb);
  };
  IndexCursor* c = IdxOpen(path.c_str(), reverse, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->tree.compare, &BtDefaultCompare);
}

// The position of the byte to change in a valid header, and whether an open must then refuse the
// file.
struct FlipCase {
  int32_t offset;
  bool refused;
};

class DamagedHeaderTest : public FileTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(DamagedHeaderTest, OneChangedByteIsRefusedAndNeverWritten) {
  const FlipCase& k = GetParam();
  const std::string path = MakeFile("d.idx");
  std::vector<uint8_t> bytes = ReadBytes(path);
  // One bit is flipped. Within the summed words this changes the computed checksum, within the
  // checksum field it changes the stored one, and in both cases the two no longer match.
  bytes[k.offset] ^= 0x10;
  WriteBytes(path, bytes);
  for (int32_t shared = 0; shared <= 1; ++shared) {
    IndexCursor* c = IdxOpen(path.c_str(), nullptr, shared, 0);
    if (k.refused) {
      EXPECT_EQ(c, nullptr);
      ExpectError(kClsReadHeader, kErrChecksum);
      ExpectNothingOpen();
    } else {
      ASSERT_NE(c, nullptr);  // outside the checksum
      ASSERT_EQ(IdxClose(c), 1);
    }
  }
  // Shutting down before reading the bytes gives any delayed write its chance to reach the file.
  // The content must be the damaged one exactly, and the restart puts the engine back as SetUp
  // left it.
  EXPECT_EQ(IdxShutdown(), 1);
  EXPECT_EQ(ReadBytes(path), bytes);
  ASSERT_EQ(IdxInit(16, 512), 1);
}

// The twelve summed words cover bytes 0 to 23, and bytes 24 and 25 hold the checksum itself. 23
// and 24 are therefore both refused, while 26 is the first offset where a change goes unnoticed.
// Bytes 0 and 1 are left out, since they hold the page size, which has checks of its own.
INSTANTIATE_TEST_SUITE_P(Offsets, DamagedHeaderTest,
                         ::testing::Values(FlipCase{2, true}, FlipCase{7, true},
                                           FlipCase{18, true}, FlipCase{23, true},
                                           FlipCase{24, true}, FlipCase{25, true},
                                           FlipCase{26, false}, FlipCase{29, false},
                                           FlipCase{35, false}));

TEST_F(FileTest, CheckedHeaderWithAnImpossiblePageSizeIsRefused) {
  const std::string path = dir.Path("tiny.idx");
  // 64 bytes are enough for a complete header, so the refusal comes from the page size of 40,
  // below the minimum of 92, and not from a short read.
  std::vector<uint8_t> bytes(64, 0);
  IdxFillNewHeader(bytes.data(), 40);  // checks out, but no keyed file has such pages
  WriteBytes(path, bytes);
  EXPECT_EQ(IdxOpen(path.c_str(), nullptr, 1, 0), nullptr);
  ExpectError(kClsReadHeader, kErrChecksum);
  ExpectNothingOpen();
  EXPECT_EQ(IdxFilePageSize(path.c_str()), -1);
  EXPECT_EQ(ReadBytes(path), bytes);
}

struct BadFileCase {
  const char* name;
  std::vector<uint8_t> bytes;  // the file's content, unless it is missing
  bool missing;
  int32_t errorClass;
  uint32_t code;
};

class BadFileTest : public FileTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, OpenFailsAndLeavesNothingOpen) {
  const BadFileCase& k = GetParam();
  const std::string path = dir.Path("bad.idx");
  // The missing case leaves the path without a file. The check at the end then shows that a failed
  // open neither creates a file nor removes an existing one.
  if (!k.missing) WriteBytes(path, k.bytes);
  for (int32_t shared = 0; shared <= 1; ++shared) {
    EXPECT_EQ(IdxOpen(path.c_str(), nullptr, shared, 0), nullptr);
    ExpectError(k.errorClass, k.code);
    EXPECT_EQ(IdxLastOperation(), kOpOpen);
    ExpectNothingOpen();
  }
  EXPECT_EQ(PathExists(path), !k.missing);
}

// Builds content that is zero except for the page size in the first two bytes. The checksum field
// stays 0, so the header checks out only when the page size is 0 too.
std::vector<uint8_t> PageSizeOnly(int32_t pageSize, size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  StoreLe16(bytes.data(), pageSize);
  return bytes;
}

// The order of the checks can be read from the errors. 1024 has a wrong checksum as well, yet is
// reported as a page size error, so the size is compared with the cache first. The text file
// behaves alike: two bytes of 'a' read as 0x6161 = 24929. Twenty bytes are enough to read the page
// size but not the whole header.
INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(BadFileCase{"missing", {}, true, kClsOpen, kErrOpenAttach},
                      BadFileCase{"empty", {}, false, kClsOpen, kErrOpenAttach},
                      BadFileCase{"shorter_than_header", PageSizeOnly(512, 20), false,
                                  kClsReadHeader, kErrRead},
                      BadFileCase{"pages_above_cache", PageSizeOnly(1024, 1024), false, kClsOpen,
                                  kErrPageSize},
                      // An all-zero first page checks out but is no keyed file;
                      // neither is one whose page size is negative: a bad header.
                      BadFileCase{"all_zero_first_page", PageSizeOnly(0, 512), false,
                                  kClsReadHeader, kErrChecksum},
                      BadFileCase{"negative_page_size", PageSizeOnly(-512, 512), false,
                                  kClsReadHeader, kErrChecksum},
                      BadFileCase{"text", std::vector<uint8_t>(100, 'a'), false, kClsOpen,
                                  kErrPageSize}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

TEST_F(FileTest, FileWithLargerPagesThanTheCacheGives17) {
  ASSERT_EQ(IdxShutdown(), 1);
  // The file must be made with 1024-byte cache pages, since a 512-byte cache would refuse to
  // create it. The engine is then restarted with the smaller pages to meet a file it cannot hold.
  ASSERT_EQ(IdxInit(16, 1024), 1);
  const std::string path = MakeFile("l.idx", 1024);
  ASSERT_EQ(IdxShutdown(), 1);
  ASSERT_EQ(IdxInit(16, 512), 1);
  EXPECT_EQ(IdxOpen(path.c_str(), nullptr, 0, 0), nullptr);
  ExpectError(kClsOpen, kErrPageSize);
  EXPECT_EQ(IdxFilePageSize(path.c_str()), -1);
}

struct OpenFault {
  const char* name;
  // When set, the first readAt returns too little data instead of failing, and the slot field is
  // not used to place the fault.
  bool shortRead;
  OpsSlot slot;
  int32_t errorClass;
  uint32_t code;
};

class OpenFaultTest : public FileTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFaultTest, FailsCleanlyAndTheNextOpenWorks) {
  const OpenFault& k = GetParam();
  const std::string path = MakeFile("o.idx");
  const std::vector<uint8_t> before = ReadBytes(path);
  for (int32_t shared = 0; shared <= 1; ++shared) {
    {
      // The guard is made anew for each mode, so the lock counts cover a single open. For the
      // exclusive one they compare 0 with 0.
      FaultOpsGuard faults;
      if (k.shortRead) {
        ShortNthReadAt(1);
      } else {
        FailNthCall(k.slot, 1);
      }
      EXPECT_EQ(IdxOpen(path.c_str(), nullptr, shared, 0), nullptr);
      ExpectError(k.errorClass, k.code);
      ExpectNothingOpen();
      // Every lock taken was given back.
      EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock));
    }
    // The same path opened in the same mode must work at once, which it could not if the failed
    // attempt had left a handle or a lock behind.
    IndexCursor* c = IdxOpen(path.c_str(), nullptr, shared, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(IdxClose(c), 1);
  }
  EXPECT_EQ(ReadBytes(path), before);
}

// Attaching reads the page size with readBlock, and the header check then reads with readAt. That
// is why the first two faults carry the open class and the last two the header class.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFaultTest,
    ::testing::Values(OpenFault{"open", false, OpsSlot::open, kClsOpen, kErrOpenAttach},
                      OpenFault{"page_size", false, OpsSlot::readBlock, kClsOpen, kErrOpenAttach},
                      OpenFault{"header", false, OpsSlot::readAt, kClsReadHeader, kErrRead},
                      OpenFault{"short_header", true, OpsSlot::readAt, kClsReadHeader, kErrRead}),
    [](const ::testing::TestParamInfo<OpenFault>& info) { return info.param.name; });

TEST_F(FileTest, SharedFirstOpenThatCannotLockFails) {
  const std::string path = MakeFile("lk.idx");
  // The guard lasts to the end of the test, so locks are still refused when the exclusive open
  // runs. Its success is what shows that it asks for none.
  FaultOpsGuard faults;
  UseVirtualTime();
  RefuseLocks();
  EXPECT_EQ(IdxOpen(path.c_str(), nullptr, 1, 0), nullptr);
  ExpectError(kClsReadHeader, kErrLock);
  ExpectNothingOpen();
  // An exclusive open takes no lock at all.
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  EXPECT_NE(c, nullptr);
}

// ---------------------------------------------------------------------------
// Flush and close
// ---------------------------------------------------------------------------

TEST_F(FileTest, FlushWritesHeaderThenPagesOfAnExclusiveFile) {
  const std::string path = MakeFile("fl.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  DirtyPageOne(c, 0xA5);
  // Changes the key count in the header held in memory, so that the flush has a header value to
  // carry to disk besides the highest page number set by the new page.
  HdrSet32(c->file, kHdrKeyCount, 9);
  {
    FaultOpsGuard faults;
    EXPECT_EQ(IdxFlush(c), 1);
    EXPECT_EQ(IdxLastOperation(), kOpFlush);
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);  // header, page 1
    EXPECT_EQ(CallCount(OpsSlot::lock), 0);
  }
  // Read back through the file's own handle: an exclusive file admits no other.
  const std::vector<uint8_t> bytes = ReadThroughHandle(c, 1024);
  EXPECT_TRUE(IdxHeaderValid(bytes.data()));
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrKeyCount), 9);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrHighestPage), 1);
  // Page 1 takes bytes 512 to 1023, so byte 600 is byte 88 of that page and holds the fill value.
  EXPECT_EQ(bytes[600], 0xA5);

  {
    FaultOpsGuard faults;
    EXPECT_EQ(IdxFlush(c), 1);  // no dirty page: only the header again
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 1);
  }
  // A null cursor is refused with the same error as a closed one.
  EXPECT_EQ(IdxFlush(nullptr), -1);
  ExpectError(kClsCheckOpen, kErrCursorNotOpen);
}

TEST_F(FileTest, FlushOfAnUnchangedFileWritesNothing) {
  const std::string path = MakeFile("u.idx");
  for (int32_t shared = 0; shared <= 1; ++shared) {
    IndexCursor* c = IdxOpen(path.c_str(), nullptr, shared, 0);
    ASSERT_NE(c, nullptr);
    // The guard is placed after the open and inside the loop, so the counts cover just one flush
    // and one close in each mode.
    FaultOpsGuard faults;
    EXPECT_EQ(IdxFlush(c), 1);
    EXPECT_EQ(IdxClose(c), 1);
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 0);
    EXPECT_EQ(CallCount(OpsSlot::writeAt), 0);
  }
}

TEST_F(FileTest, SharedFlushWritesDirtyPagesUnderAWriteLock) {
  const std::string path = MakeFile("sf.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 1, 0);
  ASSERT_NE(c, nullptr);
  DirtyPageOne(c, 0x11);
  FaultOpsGuard faults;
  EXPECT_EQ(IdxFlush(c), 1);
  EXPECT_EQ(CallCount(OpsSlot::writeBlock), 1);  // the page; a shared header goes at commit
  // One lock and one unlock cover the whole flush, and the flags below confirm that the file
  // record no longer counts the lock as held.
  EXPECT_EQ(CallCount(OpsSlot::lock), 1);
  EXPECT_EQ(CallCount(OpsSlot::unlock), 1);
  EXPECT_EQ(c->file->lockFlags, 0);
  EXPECT_EQ(ReadBytes(path)[512], 0x11);
}

// Which block write of the flush fails, and the error that must be reported. The header is written
// first and page 1 second.
struct FlushFault {
  int32_t failingWrite;  // n-th writeBlock of the flush
  int32_t errorClass;
  uint32_t code;
};

class FlushFaultTest : public FileTest, public ::testing::WithParamInterface<FlushFault> {};

TEST_P(FlushFaultTest, ReportsTheFirstFailureAndFinishesTheRest) {
  const FlushFault& k = GetParam();
  const std::string path = MakeFile("ff.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  DirtyPageOne(c, 0x42);
  {
    FaultOpsGuard faults;
    // Failing the header write must not stop page 1 from being written, so two writes are counted
    // in both cases. The error reported is that of the write that failed, not the result of a
    // later one that worked.
    FailNthWriteBlock(k.failingWrite);
    EXPECT_EQ(IdxFlush(c), -1);
    ExpectError(k.errorClass, k.code);
    EXPECT_EQ(CallCount(OpsSlot::writeBlock), 2);  // went on after the failure
  }
  // Nothing was lost: the next flush writes what failed.
  EXPECT_EQ(IdxFlush(c), 1);
  // A successful call clears the error of the one before it, so class and code describe only the
  // last operation.
  ExpectError(0, kErrNone);
  ASSERT_EQ(IdxClose(c), 1);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // Two pages of 512 bytes: the header page and page 1. Byte 1000 is byte 488 of page 1, so both
  // the header and the page reached the file, whichever write had failed before.
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(LoadLe32(bytes.data() + kHdrHighestPage), 1);
  EXPECT_EQ(bytes[1000], 0x42);
}

INSTANTIATE_TEST_SUITE_P(Writes, FlushFaultTest,
                         ::testing::Values(FlushFault{1, kClsWriteHeader, kErrWrite},
                                           FlushFault{2, kClsFlush, kErrWriteBack}));

TEST_F(FileTest, CloseThatCannotFlushStillClosesEverything) {
  const std::string path = MakeFile("cf.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  DirtyPageOne(c, 0x42);
  {
    FaultOpsGuard faults;
    FailNthWriteBlock(1, true);
    EXPECT_EQ(IdxClose(c), -1);
    ExpectError(kClsWriteHeader, kErrWrite);  // the first failure
    EXPECT_EQ(IdxLastOperation(), kOpClose);
    // The platform file must be closed exactly once even though the flush before it failed.
    // Skipping the close would keep an exclusive file locked out for later opens.
    EXPECT_EQ(CallCount(OpsSlot::close), 1);
  }
  ExpectNothingOpen();
  // The platform file was closed: an exclusive open succeeds.
  IndexCursor* again = IdxOpen(path.c_str(), nullptr, 0, 0);
  EXPECT_NE(again, nullptr);
}

TEST_F(FileTest, CloseOfACursorWhoseFileIsGoneIsRefused) {
  const std::string path = MakeFile("g.idx");
  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  IndexFile* f = c->file;
  // The cursor stays on the list but loses its file, which separates the two refusals: an unknown
  // cursor gives kErrCursorNotOpen, a known one without an open file gives kErrFileNotOpen. The
  // pointer is put back afterwards so that the cursor and its record can be released in the usual
  // way.
  c->file = nullptr;
  EXPECT_EQ(IdxClose(c), -1);
  ExpectError(kClsCheckOpen, kErrFileNotOpen);
  c->file = f;
}

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

TEST_F(FileTest, CursorsGoToTheFrontAndAreFreedWithTheirKeyBuffers) {
  const std::string path = MakeFile("cu.idx");
  IndexCursor* a = IdxOpen(path.c_str(), nullptr, 0, 0);
  IndexCursor* b = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(idxCursors, b);
  EXPECT_EQ(b->next, a);
  // Key buffers as the tree leaves them; closing must free both (a leak
  // shows under the sanitizers).
  for (IndexPosition* p : {&a->tree.position, &a->tree.second}) {
    p->key = static_cast<uint8_t*>(std::malloc(40));
    p->keyCapacity = 40;
  }
  ASSERT_EQ(IdxClose(a), 1);
  EXPECT_EQ(idxCursors, b);
  EXPECT_EQ(b->next, nullptr);

  IndexCursor stranger = *b;
  EXPECT_EQ(IdxFreeCursor(&stranger), -1);
  ExpectError(kClsFreeCursor, kErrCursorNotOpen);
  EXPECT_EQ(IdxFlush(&stranger), -1);
  ExpectError(kClsCheckOpen, kErrCursorNotOpen);
  EXPECT_EQ(idxCursors, b);
}

// Every operation on a cursor refuses one that was closed, with its own id.
struct ClosedCursorCase {
  const char* name;
  // The id IdxLastOperation must return after the refusal, which shows that each call records its
  // own id before it checks the cursor.
  int32_t op;
  int32_t (*call)(IndexCursor* c);
};

// Gives the calls that return a value through a pointer the one-argument form the table needs. The
// value is dropped, since the test looks only at the result and the error.
int32_t CallWithData(int32_t (*f)(IndexCursor*, int32_t*), IndexCursor* c) {
  int32_t data = 0;
  return f(c, &data);
}

// A key of one byte without a terminator; its length is passed separately in each call.
const uint8_t kKey[] = {'k'};

const ClosedCursorCase kClosedCursorCases[] = {
    {"flush", kOpFlush, [](IndexCursor* c) { return IdxFlush(c); }},
    {"close", kOpClose, [](IndexCursor* c) { return IdxClose(c); }},
    {"find", kOpFind,
     [](IndexCursor* c) { int32_t d = 0; return IdxFind(c, kKey, 1, &d); }},
    {"find_entry", kOpFindEntry,
     [](IndexCursor* c) { int32_t d = 0; return IdxFindEntry(c, kKey, 1, &d); }},
    {"next", kOpNext, [](IndexCursor* c) { return CallWithData(IdxNext, c); }},
    {"prev", kOpPrev, [](IndexCursor* c) { return CallWithData(IdxPrev, c); }},
    {"last", kOpLast, [](IndexCursor* c) { return CallWithData(IdxLast, c); }},
    {"current", kOpCurrent, [](IndexCursor* c) { return CallWithData(IdxCurrent, c); }},
    {"key_length", kOpKeyLength, [](IndexCursor* c) { return CallWithData(IdxKeyLength, c); }},
    {"read_key", kOpReadKey,
     [](IndexCursor* c) { uint8_t b[8]; return IdxReadKey(c, b, 8); }},
    {"insert", kOpInsert, [](IndexCursor* c) { return IdxInsert(c, kKey, 1, 1, 0); }},
    {"delete", kOpDelete, [](IndexCursor* c) { return IdxDelete(c, kKey, 1, 1); }},
    {"replace", kOpReplace,
     [](IndexCursor* c) { return IdxReplace(c, kKey, 1, 1, kKey, 1, 2, 0); }},
    {"lock", kOpLock, [](IndexCursor* c) { return IdxLock(c, kLockRead); }},
    {"unlock", kOpUnlock, [](IndexCursor* c) { return IdxUnlock(c, kLockRead); }},
};

TEST_F(FileTest, ClosedCursorIsRefusedByEveryOperation) {
  const std::string path = MakeFile("closed.idx");
  IndexCursor* keep = IdxOpen(path.c_str(), nullptr, 1, 0);
  IndexCursor* gone = IdxOpen(path.c_str(), nullptr, 1, 0);
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(gone, nullptr);
  // Puts one key with data 1 into the file through the cursor that stays open, so that there is
  // something a wrongly accepted call could damage.
  ASSERT_EQ(IdxInsert(keep, kKey, 1, 1, 0), 1);
  ASSERT_EQ(IdxClose(gone), 1);
  // Only the address is compared with the list: no cursor is made meanwhile,
  // so it cannot have been handed out again.
  for (const ClosedCursorCase& k : kClosedCursorCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(gone), -1);
    ExpectError(kClsCheckOpen, kErrCursorNotOpen);
    EXPECT_EQ(IdxLastOperation(), k.op);
  }
  // The file and its other cursor are untouched.
  EXPECT_EQ(keep->file->openCount, 1);
  EXPECT_EQ(idxCursors, keep);
  int32_t data = 0;
  // Had the delete gone through, the key would be gone; had the replace gone through, its data
  // would be 2. Finding it with data 1 shows that the refused calls did not reach the shared file.
  EXPECT_EQ(IdxFind(keep, kKey, 1, &data), 2);
  EXPECT_EQ(data, 1);
}

// ---------------------------------------------------------------------------
// IdxFilePageSize
// ---------------------------------------------------------------------------

TEST_F(FileTest, FilePageSizeOfMissingOpenAndDamagedFiles) {
  EXPECT_EQ(IdxFilePageSize(dir.Path("none.idx").c_str()), -1);
  // A missing file is reported with the header class here, while IdxOpen uses the open class for
  // the same case. Callers that look at the class must tell the two apart.
  ExpectError(kClsReadHeader, kErrOpenAttach);
  EXPECT_EQ(IdxLastOperation(), kOpFilePageSize);

  // 200 differs from the cache page size of 512, so the answer can only have come from the file.
  const std::string path = MakeFile("ps.idx", 200);
  EXPECT_EQ(IdxFilePageSize(path.c_str()), 200);
  ExpectNothingOpen();

  IndexCursor* c = IdxOpen(path.c_str(), nullptr, 0, 0);
  ASSERT_NE(c, nullptr);
  {
    FaultOpsGuard faults;
    EXPECT_EQ(IdxFilePageSize(path.c_str()), 200);  // from memory
    EXPECT_EQ(CallCount(OpsSlot::open), 0);
  }
  ASSERT_EQ(IdxClose(c), 1);

  std::vector<uint8_t> bytes = ReadBytes(path);
  // Changing the root without stamping the header again breaks the checksum. This call reports it
  // as kErrRead, where IdxOpen gives kErrChecksum for the same kind of damage.
  bytes[kHdrRoot] ^= 1;
  WriteBytes(path, bytes);
  EXPECT_EQ(IdxFilePageSize(path.c_str()), -1);
  ExpectError(kClsReadHeader, kErrRead);
  ExpectNothingOpen();
}

TEST_F(FileTest, FilePageSizeLeavesNoLockOrHandle) {
  const std::string path = MakeFile("pl.idx");
  FaultOpsGuard faults;
  EXPECT_EQ(IdxFilePageSize(path.c_str()), 512);
  // The file is not open in the engine, so the call has to open it for itself. Equal counts show
  // that each lock and handle it took was given back.
  EXPECT_EQ(CallCount(OpsSlot::lock), CallCount(OpsSlot::unlock));
  EXPECT_EQ(CallCount(OpsSlot::open), CallCount(OpsSlot::close));
  // An exclusive open right after shows the handle is closed.
  EXPECT_NE(IdxOpen(path.c_str(), nullptr, 0, 0), nullptr);
}

}  // namespace
