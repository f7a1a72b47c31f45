// Reading never mistakes a short block or a failed read for the end of a file; replacing a
// file follows its links and keeps its mode; renaming aside never replaces; the file lock
// excludes other holders until they end, however they end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsLink(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat info{};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class FileSafetyTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return base_.Path() + name; }
  TempBaseDir base_;
};

// A pipe hands over what has been written so far: the first read is short, and the rest
// only comes after a pause.
TEST_F(FileSafetyTest, ReadAllTextReadsPastShortBlocksToTheEnd) {
  const std::string fifo = At("slow source");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string first(100, 'a');
  const std::string second(9000, 'b');
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) _exit(1);
    bool ok = write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
    usleep(200000);
    ok = ok && write(fd, second.data(), second.size()) == static_cast<ssize_t>(second.size());
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  const std::string text = ReadAllText(fifo);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text.size(), first.size() + second.size());
  EXPECT_TRUE(text == first + second);
}

TEST_F(FileSafetyTest, ReadAllTextReportsWhyItCannotRead) {
  ASSERT_TRUE(CreateDir(At("a directory")));
  ASSERT_EQ(symlink("nowhere", At("dangling").c_str()), 0);
  const std::pair<std::string, std::errc> cases[] = {
      {At("missing"), std::errc::no_such_file_or_directory},
      {At("dangling"), std::errc::no_such_file_or_directory},
      {At("a directory"), std::errc::is_a_directory},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    try {
      ReadAllText(path);
      ADD_FAILURE() << "read as a text";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(reason));
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

TEST_F(FileSafetyTest, WriteFileAtomicReplacesTheFileAtTheEndOfALinkChain) {
  ASSERT_TRUE(CreateDir(At("elsewhere")));
  WriteAllText(At("elsewhere/real.json"), "old");
  ASSERT_EQ(chmod(At("elsewhere/real.json").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.json", At("elsewhere/middle").c_str()), 0);          // relative
  ASSERT_EQ(symlink(At("elsewhere/middle").c_str(), At("first").c_str()), 0);  // absolute
  WriteFileAtomic(At("first"), "new");
  EXPECT_TRUE(IsLink(At("first")));
  EXPECT_TRUE(IsLink(At("elsewhere/middle")));
  EXPECT_EQ(Get(At("elsewhere/real.json")), "new");
  EXPECT_EQ(ModeOf(At("elsewhere/real.json")), 0640u);
  EXPECT_EQ(ResolveLinks(At("first")), At("elsewhere/real.json"));

  // A link to a file not made yet: the file is made where the link points.
  ASSERT_EQ(symlink("elsewhere/later.json", At("ahead").c_str()), 0);
  WriteFileAtomic(At("ahead"), "made");
  EXPECT_TRUE(IsLink(At("ahead")));
  EXPECT_EQ(Get(At("elsewhere/later.json")), "made");

  // Temporaries left by a killed save are found beside the file the link names.
  WriteAllText(At("elsewhere/real.json.tmp-abcdefgh"), "half");
  RemoveStaleTemporaries(At("first"));
  EXPECT_FALSE(FileExists(At("elsewhere/real.json.tmp-abcdefgh")));

  ASSERT_EQ(symlink("loop", At("loop").c_str()), 0);
  EXPECT_THROW(WriteFileAtomic(At("loop"), "x"), std::system_error);
  EXPECT_TRUE(IsLink(At("loop")));
}

TEST_F(FileSafetyTest, WriteFileAtomicKeepsModeIncludingSetIdBitsAndMakesNewFilesUsual) {
  for (const mode_t mode : {0600u, 0604u, 0660u, 0755u, 02644u}) {
    SCOPED_TRACE(mode);
    const std::string path = At("file" + std::to_string(mode));
    WriteAllText(path, "old");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    WriteFileAtomic(path, "new");
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(Get(path), "new");
  }
  const mode_t old = umask(002);
  WriteFileAtomic(At("new file"), "x");
  umask(old);
  EXPECT_EQ(ModeOf(At("new file")), 0664u);
}

TEST_F(FileSafetyTest, RenameToFreeNameNeverReplaces) {
  WriteAllText(At("a"), "first");
  WriteAllText(At("kept"), "taken already");
  EXPECT_EQ(RenameToFreeName(At("a"), At("kept")), At("kept-2"));
  EXPECT_EQ(Get(At("kept")), "taken already");
  EXPECT_EQ(Get(At("kept-2")), "first");
  EXPECT_FALSE(FileExists(At("a")));
  try {
    RenameToFreeName(At("a"), At("kept"));
    ADD_FAILURE() << "renamed a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// Another process holds the lock until it ends; SIGKILL ends it as well as an exit does.
TEST_F(FileSafetyTest, FileLockExcludesOtherHoldersUntilTheyEnd) {
  const std::string path = At("app.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const TFileLock lock(path);
    const char answer = lock.Held() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, 'y');
  {
    const TFileLock second(path);
    EXPECT_FALSE(second.Held());
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  const TFileLock afterwards(path);
  EXPECT_TRUE(afterwards.Held());
  // Within one process a second open file is a second holder too.
  const TFileLock again(path);
  EXPECT_FALSE(again.Held());
}

}  // namespace
