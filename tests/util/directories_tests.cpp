// The base directory and the directories prepared at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Directories.h"
#include "util/Files.h"

namespace {

// A backslash does not count here: "a\\" is expected to give false, while EndsWithSeparator in
// util/Files.h is tested to accept both separators.
TEST(EndsWithSlashTest, OnlyATrailingSlashCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"/", true}, {"a/", true}, {"a", false}, {"a\\", false}, {"/a", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(EndsWithSlash(text), expected) << text;
}

// The parameter goes to TempBaseDir and picks a base path with a space (true) or without one
// (false).
class BaseDirTest : public ::testing::TestWithParam<bool> {};

TEST_P(BaseDirTest, IsTheWorkingDirectoryWithOneSlash) {
  const TempBaseDir base(GetParam());
  EXPECT_EQ(BaseDir(), base.Path());
  EXPECT_EQ(DefaultVideosDir(), base.Path() + "videos/");
  ASSERT_TRUE(CreateDir(base.Path() + "sub"));
  // Each chdir must show in the next BaseDir() call. The root is the edge case: it already ends
  // with its slash, so adding another would give "//" and "//videos/".
  ASSERT_EQ(chdir("sub"), 0);
  EXPECT_EQ(BaseDir(), base.Path() + "sub/") << "never cached";
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(BaseDir(), "/");
  EXPECT_EQ(DefaultVideosDir(), "/videos/");
}

INSTANTIATE_TEST_SUITE_P(Names, BaseDirTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithSpace" : "Plain";
                         });

TEST(BaseDirLongTest, WorksBeyondPathMax) {
  const TempBaseDir base;
  const std::string level(200, 'd');
  std::string expected = base.Path();
  // Each level adds 201 bytes, 200 letters and a slash, so about 30 levels take the path past
  // 6000, well over Linux's PATH_MAX of 4096.
  int depth = 0;
  // Relative steps, so the kernel never sees the whole path at once.
  while (expected.size() <= 6000) {
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
    expected += level + "/";
    ++depth;
  }
  EXPECT_EQ(BaseDir(), expected);
  // The tree is too deep for a removal by full path names: undo it step by step.
  for (; depth > 0; --depth) {
    // Step out first, then remove by the short relative name; the directory just left is empty
    // because its own child went in the step before.
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(level.c_str()), 0);
  }
}

// Members are built in this order and destroyed in reverse, so the base directory outlives the
// fresh program state.
class PrepareDirsTest : public ::testing::Test {
 protected:
  TempBaseDir base_;
  TFreshProgramState fresh_;
};

TEST_F(PrepareDirsTest, TempDirIsCreatedThenEmptiedOfLeftovers) {
  ASSERT_TRUE(CreateDir("Dependencies"));
  PrepareTempDir();
  EXPECT_EQ(TempDir, base_.Path() + "Dependencies/temp/");
  ASSERT_TRUE(DirExists(TempDir));

  WriteAllText(TempDir + "leftover.ts", "x");
  WriteAllText(TempDir + ".hidden", "x");
  ASSERT_TRUE(CreateDir(TempDir + "nested"));
  WriteAllText(TempDir + "nested/deeper.txt", "x");
  // The first call had nothing to empty. This one meets a plain file, a hidden file and a
  // directory with content, and must remove all three while keeping the directory itself.
  PrepareTempDir();
  EXPECT_TRUE(DirExists(TempDir));
  EXPECT_TRUE(ListDir(TempDir).empty());
  EXPECT_TRUE(DirExists(base_.Path() + "Dependencies/"));
}

TEST_F(PrepareDirsTest, VideosDirIsCreatedAgainAndItsContentKept) {
  PrepareVideosDir();
  ASSERT_TRUE(DirExists(base_.Path() + "videos/"));
  WriteAllText(base_.Path() + "videos/recording.mp4", "data");
  PrepareVideosDir();
  EXPECT_EQ(ReadAllText(base_.Path() + "videos/recording.mp4"), "data");

  // With the whole directory gone, the next call has to create it anew instead of relying on the
  // earlier calls.
  RemoveTree(base_.Path() + "videos");
  ASSERT_FALSE(DirExists(base_.Path() + "videos/"));
  PrepareVideosDir();
  EXPECT_TRUE(DirExists(base_.Path() + "videos/"));
}

}  // namespace
