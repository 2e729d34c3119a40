// The qmcheck command: exit statuses and what goes to which stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "checker/checker.h"
#include "keyed_image.h"
#include "test_support/temp_dir.h"

namespace {

// Runs the qmcheck entry point in-process and checks its exit status and both output streams. The
// fixture's Run puts the program name in front of the arguments, sends the two streams to files in
// a temporary directory and reads them back into a CliRun. The test feeds it wrong argument
// counts, a missing file, a good image and one with two planted problems.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class QmCheckCliTest : public ::testing::Test {
 protected:
  CliRun Run(std::vector<const char*> args) {
    args.insert(args.begin(), "qmcheck");
    const std::string outPath = dir_.Path("out.txt"), errPath = dir_.Path("err.txt");
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    std::FILE* err = std::fopen(errPath.c_str(), "wb");
    CliRun run{RunQmCheck(static_cast<int>(args.size()), args.data(), out, err), "", ""};
    // Both streams are closed before the files are read back, because buffered output may not have
    // reached them until then.
    std::fclose(out);
    std::fclose(err);
    const std::vector<uint8_t> o = ReadWholeFile(outPath), e = ReadWholeFile(errPath);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
  }
  TempDir dir_;
};

TEST_F(QmCheckCliTest, ExitStatuses) {
  const std::string clean = dir_.Path("clean.idx");
  ThreeLevelImage good;
  ASSERT_TRUE(good.image.WriteTo(clean));
  const std::string broken = dir_.Path("broken.idx");
  ThreeLevelImage bad;
  // The leaves are pages 1, 2, 4 and 5, so page 2 now points at 5 where the walk expects 4.
  bad.image.Set32(bad.leaves[1], 8, bad.leaves[3]);  // a leaf's nextPage skips a leaf
  bad.image.keyCount = 13;
  // The constructor already sealed the image with 12. Sealing again stores 13 and renews the
  // checksum, so the expected output lists just the two planted problems.
  bad.image.Seal();
  ASSERT_TRUE(bad.image.WriteTo(broken));
  const std::string missing = dir_.Path("missing.idx");

  CliRun r = Run({});
  EXPECT_EQ(r.status, kQmCheckUsage);
  EXPECT_NE(r.err.find("usage: qmcheck <keyed file>"), std::string::npos);
  EXPECT_TRUE(r.out.empty());

  r = Run({clean.c_str(), clean.c_str()});
  EXPECT_EQ(r.status, kQmCheckUsage);

  r = Run({missing.c_str()});
  EXPECT_EQ(r.status, kQmCheckUsage);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos);
  EXPECT_TRUE(r.out.empty());

  r = Run({clean.c_str()});
  EXPECT_EQ(r.status, kQmCheckClean);
  EXPECT_EQ(r.out, clean + ": clean: page size 128, 9 pages (7 in the tree, 2 free), 12 entries "
                           "(key count 12), height 3\n");
  EXPECT_TRUE(r.err.empty());

  // One line per problem, then the summary.
  r = Run({broken.c_str()});
  EXPECT_EQ(r.status, kQmCheckProblems);
  EXPECT_EQ(r.out,
            "level 2: page 2 has nextPage 5, expected 4\n"
            "key count 13 in the header, 12 entries in the leaves\n" +
                broken + ": 2 problems: page size 128, 9 pages (7 in the tree, 2 free), 12 "
                         "entries (key count 13), height 3\n");
}

}  // namespace
