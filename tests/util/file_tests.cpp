/*
 * Checks the path, reading, writing, listing and deleting routines of util/Files.h and the
 * descriptor owner of util/Descriptors.h against what the system itself reports. Most cases run in
 * a temporary base directory that is also the working directory, so relative names and names
 * prefixed with Base() reach the same files. Small helpers set up files and read them back
 * independently, and two others turn a thrown std::system_error into something a test can compare.
 * Many tests are tables of inputs and expected answers walked by one loop. Failures are provoked
 * with real means: /dev/full, a file-size limit in a child process, signals and links that lead
 * nowhere.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/TestSupport.h"
#include "util/Descriptors.h"
#include "util/Files.h"

namespace {

// Set-up and read-back go through the standard library so that the routines under test
// never check themselves.
void Put(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as "", just like an empty one, so a test that must tell them
// apart also asks Exists.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void MakeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// lstat looks at the name itself, so a dangling link exists here although FileExists answers false
// for it.
bool Exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// Names in a directory as readdir reports them, without "." and "..".
StrArray RawNames(const std::string& directory) {
  // A directory that cannot be opened gives an empty list, the same as an empty directory.
  StrArray names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Runs body in a forked child whose file-size limit is limitBytes (SIGXFSZ ignored, so the
// write reports EFBIG) and answers the errno of the std::system_error it threw, or -1 when
// it threw nothing and -2 for anything else.
int ErrorUnderSizeLimit(rlim_t limitBytes, const std::function<void()>& body) {
  // The limit is set in the child because it would otherwise hold for the rest of the test
  // program. Files the child writes stay visible to the parent, but changes to variables do not.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{limitBytes, limitBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(200);
    // An exit status carries only 8 bits, so 255 and 254 stand in for -1 and -2, and an errno has
    // to stay below them.
    int code = 255;  // -1
    try {
      body();
    } catch (const std::system_error& e) {
      code = e.code().value() & 0xff;
    } catch (...) {
      code = 254;  // -2
    }
    ::_exit(code);
  }
  int status = 0;
  // -3 means that there is no result to judge: the fork or the wait failed, or a signal ended the
  // child.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -3;
  const int code = WEXITSTATUS(status);
  // For example, EFBIG is 27 on Linux: the child exits with 27 and the caller gets 27. A body that
  // throws nothing exits with 255, which becomes -1.
  return code == 255 ? -1 : code == 254 ? -2 : code;
}

// Expects the action to throw a std::system_error with the reason that names the path.
void ExpectSystemError(const std::function<void()>& action, std::errc reason,
                       const std::string& path) {
  // Only std::system_error is caught; an exception of another type leaves the helper and fails the
  // test through GoogleTest.
  try {
    action();
    ADD_FAILURE() << "no error for " << path;
  } catch (const std::system_error& e) {
    // Two error codes are equal only when their categories match as well as their values, so the
    // routine has to throw with the generic category that make_error_code gives.
    EXPECT_EQ(e.code(), std::make_error_code(reason)) << path;
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// The path is both the argument of the call and the text that the error message must contain.
struct ErrorCase {
  std::string path;
  std::errc reason;
};

// Base() ends with a slash, so Base() + "file" is an absolute name for the relative "file".
class FilesTest : public ::testing::Test {
 protected:
  TempBaseDir base_;
  const std::string& Base() const { return base_.Path(); }
};

struct PathCase {
  std::string path;
  std::string expected;
};

TEST(PathsTest, EndsWithSeparatorAcceptsBothSeparators) {
  // Only the very last character decides: in "a/ " the slash is followed by a space, so the answer
  // is false.
  const std::array<std::pair<std::string, bool>, 7> cases{{
      {"", false},
      {"/", true},
      {"a/", true},
      {"a\\", true},
      {"a/b", false},
      {"a", false},
      {"a/ ", false},
  }};
  for (const auto& [path, expected] : cases) EXPECT_EQ(EndsWithSeparator(path), expected) << path;
}

TEST(PathsTest, DirectoryPartKeepsTheLastSeparator) {
  // Both kinds of separator count and the later one wins: "a/b\\c" is cut after the backslash.
  // Without a separator there is no directory part, so "c.ts" gives "".
  const std::array cases{
      PathCase{"/a/b/c.ts", "/a/b/"}, PathCase{"c.ts", ""},       PathCase{"/c.ts", "/"},
      PathCase{"/a/b/", "/a/b/"},     PathCase{"a\\b.ts", "a\\"}, PathCase{"", ""},
      PathCase{"a/b\\c", "a/b\\"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(DirectoryPart(c.path), c.expected) << c.path;
}

TEST(PathsTest, FileNamePartIsAfterTheLastSeparator) {
  // When nothing follows the last separator the whole path comes back, "/a/b/" for "/a/b/", so the
  // answer is empty only for an empty path.
  const std::array cases{
      PathCase{"/a/b/c.ts", "c.ts"},
      PathCase{"/a/b/c", "c"},
      PathCase{"/a/b/", "/a/b/"},
      PathCase{"/c.ts", "c.ts"},
      PathCase{"c.ts", "c.ts"},
      PathCase{"a\\b.ts", "b.ts"},
      PathCase{"", ""},
      PathCase{"/", "/"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(FileNamePart(c.path), c.expected) << c.path;
}

TEST(PathsTest, FileNameNoExtCutsTheLastExtensionOnly) {
  // A dot that begins the name starts no extension, so ".hidden" stays whole while ".a.b" loses
  // only ".b". Dots in the directory part do not count: "/a.b/name" gives "name".
  const std::array cases{
      PathCase{"/a/b/c.d.ts", "c.d"},
      PathCase{"/a/b/.hidden", ".hidden"},
      PathCase{"/a/b/name", "name"},
      PathCase{"x.ts", "x"},
      PathCase{"/a.b/name", "name"},
      PathCase{".a.b", ".a"},
      PathCase{"a.", "a"},
      PathCase{"c:\\dir\\file.txt", "file"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(FileNameNoExt(c.path), c.expected) << c.path;
}

// The one write-all and the one flush: every byte or the errno of the failure, for files,
// devices and pipes alike.
TEST_F(FilesTest, WriteAllAndFlushFileAnswerTheErrnoOfTheFailure) {
  Put("read only", "");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const UniqueFd pipeRead(pipeEnds[0]);
  UniqueFd pipeWrite(pipeEnds[1]);
  const std::string bytes(100000, 'k');  // more than a pipe holds at once: several writes
  // The descriptors in the table are opened while it is being built; the loop below then hands
  // each to a UniqueFd, which closes it at the end of its round.
  const struct {
    const char* label;
    int fd;  // -1: the file "written" opened for writing
    int writeError;
    int flushError;
  } cases[] = {
      {"file", -1, 0, 0},
      {"full device", ::open("/dev/full", O_WRONLY | O_CLOEXEC), ENOSPC, EINVAL},
      {"read-only file", ::open("read only", O_RDONLY | O_CLOEXEC), EBADF, 0},
      {"closed descriptor", 1000, EBADF, EBADF},
  };
  // A Linux pipe holds 65536 bytes by default, so writing 100000 would block forever if nobody
  // read. The thread reads until read() returns 0, which happens once the write end is closed.
  std::thread drain([&] {
    char block[4096];
    while (::read(pipeRead.Get(), block, sizeof block) > 0) {
    }
  });
  EXPECT_EQ(WriteAll(pipeWrite.Get(), bytes), 0) << "pipe";
  EXPECT_EQ(FlushFile(pipeWrite.Get()), EINVAL) << "a pipe cannot be flushed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const UniqueFd fd(c.fd >= 0 ? c.fd : ::open("written", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // 1000 is a number that no open file is expected to have, so only the other rows must have
    // opened successfully.
    if (c.fd != 1000) {
      ASSERT_TRUE(fd.Valid());
    }
    EXPECT_EQ(WriteAll(fd.Get(), bytes), c.writeError);
    // Flushing needs no write access, so the read-only file gives 0 even though writing to it
    // failed. /dev/full cannot be synchronised and gives EINVAL.
    EXPECT_EQ(FlushFile(fd.Get()), c.flushError);
  }
  EXPECT_EQ(Get("written"), bytes);
  // The order matters: joining before this close would wait forever, because the thread's read()
  // would never see the end.
  EXPECT_EQ(pipeWrite.Close(), 0);  // ends the drain
  drain.join();
}

// The one descriptor owner: closes what it owns when it goes, hands it on when moved, and
// lets go of it only when asked.
TEST_F(FilesTest, UniqueFdClosesWhatItOwnsOnce) {
  const auto open = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  // F_GETFD fails on a closed descriptor and changes nothing on an open one, so it serves as a
  // plain probe.
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int number = -1;
  {
    // The inner scope ends the owner's life while its number is kept, so the probe after it shows
    // whether the destructor closed it.
    const UniqueFd owner(open());
    number = owner.Get();
    ASSERT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number)) << "not closed when its owner went";

  UniqueFd first(open());
  number = first.Get();
  UniqueFd second(std::move(first));
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is the point here
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(second.Get(), number);
  // Moving back into the emptied owner must carry the descriptor over without closing it on the
  // way.
  first = std::move(second);
  EXPECT_TRUE(isOpen(number));
  // The new descriptor is opened before Reset closes the old one, so it cannot be given the same
  // number. That is why finding the old number closed proves something.
  first.Reset(open());
  EXPECT_FALSE(isOpen(number)) << "Reset kept the old one open";

  // After Release nobody closes the descriptor until another owner takes it over, as again does
  // below.
  const int released = first.Release();
  EXPECT_FALSE(first.Valid());
  EXPECT_TRUE(isOpen(released));
  UniqueFd again(released);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(isOpen(released));
  EXPECT_EQ(again.Close(), 0) << "nothing owned, nothing to close";
}

// open() of a FIFO waits for the other end, and a signal whose handler does not ask for
// restarting ends that wait with EINTR: the open goes on, and a real failure keeps its errno.
TEST_F(FilesTest, OpenRetryingGoesOnAfterASignalAndKeepsTheReasonOfAFailure) {
  // Static, because a signal handler is a plain function pointer and its lambda can capture
  // nothing; atomic, because it runs in the middle of other code.
  static std::atomic<int> handled{0};
  struct sigaction noted{};
  noted.sa_handler = [](int) { ++handled; };
  sigemptyset(&noted.sa_mask);
  noted.sa_flags = 0;  // no SA_RESTART: the waiting open() sees EINTR
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGUSR1, &noted, &before), 0);
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);

  // The signals must interrupt this very thread, the one that will wait in open(). A signal sent
  // to the whole process could land on the writer instead.
  const pthread_t reader = ::pthread_self();
  std::thread writer([reader] {
    // The signals go out roughly 30, 60 and 90 ms after the start, before the writer first tries
    // the FIFO, so the reader is still waiting when they come.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::pthread_kill(reader, SIGUSR1);
    }
    // Non-blocking, so that a reader that gave up cannot leave this thread waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    UniqueFd end;
    // Without a reader, a non-blocking open of a FIFO for writing fails at once with ENXIO, so the
    // writer tries again every 5 ms for up to 5 seconds.
    while (!end.Valid() && std::chrono::steady_clock::now() < deadline) {
      end = OpenRetrying("fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (!end.Valid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const UniqueFd readEnd = OpenRetrying("fifo", O_RDONLY | O_CLOEXEC);
  // errno is saved right away because the calls that follow, join among them, may overwrite it.
  const int openError = errno;
  writer.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_GE(handled.load(), 1) << "no signal reached the waiting open";
  EXPECT_TRUE(readEnd.Valid()) << "gave up: " << std::strerror(openError);

  // Cleared first, so that the ENOENT below can only come from this call and not from an earlier
  // failure.
  errno = 0;
  const UniqueFd missing = OpenRetrying("no-such-file", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(missing.Valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, CurrentDirSlashEndsWithOneSlash) {
  EXPECT_EQ(CurrentDirSlash(), Base());
  // The root is the one directory whose name already ends with a slash, so nothing may be added to
  // it.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(CurrentDirSlash(), "/");
  ASSERT_EQ(::chdir(Base().c_str()), 0);
}

TEST_F(FilesTest, ExistenceFollowsLinks) {
  Put("file", "x");
  MakeDir("dir");
  MakeLink("file", "linkToFile");
  MakeLink("dir", "linkToDir");
  MakeLink("missing", "dangling");
  struct Case {
    std::string path;
    bool file;
    bool dir;
  };
  // FileExists covers whatever exists and is not a directory, so the device /dev/null counts. A
  // dangling link is neither file nor directory, because its target is what gets asked about.
  const std::array cases{
      Case{"file", true, false},          Case{"dir", false, true},
      Case{"dir/", false, true},          Case{"linkToFile", true, false},
      Case{"linkToDir", false, true},     Case{"dangling", false, false},
      Case{"missing", false, false},      Case{"", false, false},
      Case{Base() + "file", true, false}, Case{"/dev/null", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(DirExists(c.path), c.dir) << c.path;
  }
}

TEST_F(FilesTest, FileSizeReportsSizeOrThrowsWithReasonAndPath) {
  Put("empty", "");
  Put("ten", "0123456789");
  EXPECT_EQ(FileSize("empty"), 0u);
  EXPECT_EQ(FileSize("ten"), 10u);
  EXPECT_EQ(FileSize(Base() + "ten"), 10u);

  MakeDir("dir");
  // A directory exists and stat would even report a size for it, yet the expected answer is an
  // error and not that number.
  const std::array cases{
      ErrorCase{"missing.ts", std::errc::no_such_file_or_directory},
      ErrorCase{"nodir/x.ts", std::errc::no_such_file_or_directory},
      ErrorCase{"dir", std::errc::is_a_directory},
  };
  for (const ErrorCase& c : cases) ExpectSystemError([&] { FileSize(c.path); }, c.reason, c.path);
}

TEST_F(FilesTest, ReadAllTextReadsEveryBlock) {
  // The sizes sit around multiples of 8192: one byte less, exact, one more, two full blocks, and
  // three blocks with 5 bytes over, 24581 in all.
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 3u * 8192u + 5u}) {
    std::string content(size, '\0');
    // i * 7 repeats every 256 bytes, so by itself it would make all 8192-byte blocks alike. Adding
    // i / 8192 shifts each block by one: byte 0 is 0 and byte 8192 is 1, so a block lost, repeated
    // or swapped shows.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 8192);
    const std::string path = "data" + std::to_string(size);
    Put(path, content);
    EXPECT_EQ(ReadAllText(path), content) << "size " << size;
  }
  MakeDir("dir");
  ExpectSystemError([] { ReadAllText("missing.txt"); }, std::errc::no_such_file_or_directory,
                    "missing.txt");
  ExpectSystemError([] { ReadAllText("dir"); }, std::errc::is_a_directory, "dir");
}

// Absent means that no file has the name; a name that exists but cannot be read is an error,
// never "not there yet".
TEST_F(FilesTest, ReadTextIfPresentTellsAbsentFromEmptyAndFromUnreadable) {
  Put("empty.txt", "");
  Put("full.txt", "text\n");
  MakeLink("gone.txt", "dangling.txt");
  MakeDir("dir");
  const struct {
    const char* path;
    std::optional<std::string> text;
  } present[] = {{"missing.txt", std::nullopt},
                 {"nodir/x.txt", std::nullopt},
                 {"dangling.txt", std::nullopt},
                 {"empty.txt", ""},
                 {"full.txt", "text\n"}};
  for (const auto& c : present) EXPECT_EQ(ReadTextIfPresent(c.path), c.text) << c.path;
  ExpectSystemError([] { ReadTextIfPresent("dir"); }, std::errc::is_a_directory, "dir");
  // A file used as a directory gives ENOTDIR, which must be thrown, whereas the missing directory
  // in "nodir/x.txt" gives ENOENT and counts as absent.
  ExpectSystemError([] { ReadTextIfPresent("full.txt/x"); }, std::errc::not_a_directory,
                    "full.txt/x");
}

TEST_F(FilesTest, WriteAllTextCreatesAndTruncates) {
  WriteAllText("new.txt", "line\n");
  EXPECT_EQ(Get("new.txt"), "line\n");

  // The old content is much longer than the new, so a write that did not truncate would leave a
  // tail of x behind.
  Put("old.txt", std::string(20000, 'x'));
  WriteAllText("old.txt", "short");
  EXPECT_EQ(Get("old.txt"), "short");
  WriteAllText("old.txt", "");
  // Needed beside the comparison below, since Get also returns "" for a file that is gone.
  EXPECT_TRUE(Exists("old.txt"));
  EXPECT_EQ(Get("old.txt"), "");

  const std::string big(100000, 'b');
  WriteAllText("big.bin", big);
  EXPECT_EQ(Get("big.bin"), big);
}

TEST_F(FilesTest, WriteAllTextThrowsWithReasonAndPath) {
  MakeDir("dir");
  // /dev/full opens normally and refuses the bytes themselves, so it covers a failure after a
  // successful open; the other two rows fail at the open.
  const std::array cases{
      ErrorCase{"nodir/settings.txt", std::errc::no_such_file_or_directory},
      ErrorCase{"dir", std::errc::is_a_directory},
      ErrorCase{"/dev/full", std::errc::no_space_on_device},
  };
  for (const ErrorCase& c : cases) {
    ExpectSystemError([&] { WriteAllText(c.path, "data"); }, c.reason, c.path);
  }
  EXPECT_FALSE(Exists("nodir"));
}

TEST_F(FilesTest, WriteAllTextReportsTheFileSizeLimit) {
  // With 4096 bytes allowed, the system can accept the first part of the 10000 and report EFBIG
  // only for the next write. Stopping at the short write would hide the error.
  const int error =
      ErrorUnderSizeLimit(4096, [] { WriteAllText("limited.txt", std::string(10000, 'z')); });
  EXPECT_EQ(error, EFBIG);
}

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndLeavesNoTemporary) {
  WriteFileAtomic("streams.json", "first");
  EXPECT_EQ(Get("streams.json"), "first");
  Put("other.txt", "keep");
  // The same file as before, now by its absolute name and already existing, so this is a
  // replacement and not a creation.
  WriteFileAtomic(Base() + "streams.json", "second, longer content");
  EXPECT_EQ(Get("streams.json"), "second, longer content");
  WriteFileAtomic("streams.json", "");
  EXPECT_EQ(Get("streams.json"), "");

  // readdir promises no order, hence the sort. RawNames includes hidden names, so a temporary left
  // behind would show up here.
  StrArray names = RawNames(Base());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (StrArray{"other.txt", "streams.json"}));
}

TEST_F(FilesTest, WriteFileAtomicCreatesWithMode0644UnderTheUmask) {
  // The mask belongs to the whole process, so it is put back before any check can leave the test
  // early. It takes away group write and everything for others: 0666 & ~027 is 0640.
  const mode_t old = ::umask(027);
  WriteFileAtomic("masked.txt", "x");
  ::umask(old);
  struct stat info{};
  ASSERT_EQ(::stat("masked.txt", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsTheOldFile) {
  Put("settings.txt", "old content\n");
  // The limit stops the write of the new content halfway, at a point where the old file must not
  // have been touched yet.
  const int error =
      ErrorUnderSizeLimit(4096, [] { WriteFileAtomic("settings.txt", std::string(10000, 'n')); });
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(Get("settings.txt"), "old content\n");

  // A directory in the way: the rename fails, the directory stays as it was.
  MakeDir("target");
  Put("target/inner", "i");
  ExpectSystemError([] { WriteFileAtomic("target", "data"); }, std::errc::is_a_directory, "target");
  EXPECT_EQ(Get("target/inner"), "i");

  // Just the two original names may remain, which shows that neither the failed write nor the
  // failed rename left its temporary file.
  StrArray names = RawNames(Base());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (StrArray{"settings.txt", "target"}));

  EXPECT_THROW(WriteFileAtomic("nodir/settings.txt", "x"), std::system_error);
  EXPECT_FALSE(Exists("nodir"));
}

TEST_F(FilesTest, CreateDirMakesOneLevel) {
  EXPECT_TRUE(CreateDir("videos"));
  EXPECT_TRUE(DirExists("videos"));
  // The parent exists by now, so one level is enough, and a trailing slash is accepted.
  EXPECT_TRUE(CreateDir(Base() + "videos/inner/"));
  EXPECT_TRUE(DirExists("videos/inner"));
  // False means that this call made nothing, not that the directory is missing; a caller that
  // needs to know asks DirExists.
  EXPECT_FALSE(CreateDir("videos"));  // already there
  EXPECT_FALSE(CreateDir("missing/child"));
  EXPECT_FALSE(Exists("missing"));
  EXPECT_FALSE(CreateDir(""));
}

TEST_F(FilesTest, ListDirMarksRealDirectoriesOnly) {
  MakeDir("d");
  MakeDir("d/sub");
  MakeDir("outside");
  Put("d/a.b", "1");
  Put("d/.hidden", "2");
  Put("d/plain", "3");
  // A relative link target is resolved from the directory that holds the link, so from d this
  // leads to the outside directory next to it.
  MakeLink("../outside", "d/linkToDir");
  MakeLink("a.b", "d/linkToFile");
  MakeLink("nowhere", "d/dangling");
  ASSERT_EQ(::mkfifo("d/fifo", 0644), 0);

  const StrArray withSlash = ListDir("d/");
  const StrArray withoutSlash = ListDir("d");
  EXPECT_EQ(withSlash, withoutSlash);

  // OS order: the same order readdir gives, each entry with the directory text in front.
  StrArray expected;
  for (const std::string& name : RawNames("d")) {
    // Only sub gets the slash. linkToDir goes without it although it leads to a directory, so a
    // caller that descends on the slash does not leave the tree through a link.
    expected.push_back("d/" + name + (name == "sub" ? "/" : ""));
  }
  EXPECT_EQ(withSlash, expected);

  StrArray sorted = withSlash;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (StrArray{"d/.hidden", "d/a.b", "d/dangling", "d/fifo", "d/linkToDir",
                              "d/linkToFile", "d/plain", "d/sub/"}));

  // An empty directory and a missing one give the same empty list, so the result alone does not
  // tell them apart.
  EXPECT_EQ(ListDir(Base() + "d/sub"), StrArray{});
  EXPECT_EQ(ListDir("missing"), StrArray{});
  EXPECT_EQ(CurrentDirSlash(), Base());
}

TEST_F(FilesTest, ClearDirEmptiesTheTreeButNeverFollowsLinks) {
  MakeDir("outside");
  Put("outside/precious", "keep me");
  Put("outsideFile", "keep me too");

  MakeDir("temp");
  for (const char* name : {"temp/a.b", "temp/.hidden", "temp/x.", "temp/plain"}) Put(name, "1");
  MakeDir("temp/.hiddenDir");
  Put("temp/.hiddenDir/.x", "2");
  MakeDir("temp/n1");
  MakeDir("temp/n1/n2");
  MakeDir("temp/n1/n2/n3");
  Put("temp/n1/n2/n3/deep.ts", "3");
  Put("temp/n1/f.c", "4");
  // Links to a directory are placed at the top and one level down, since each level of the removal
  // has to delete the link itself and leave its target's content alone.
  MakeLink(Base() + "outside", "temp/linkToDir");
  MakeLink(Base() + "outside", "temp/n1/linkToDir");
  MakeLink("../outsideFile", "temp/linkToFile");
  MakeLink("gone", "temp/dangling");

  // The directory to clear is itself a link: it leads nowhere.
  MakeLink(Base() + "outside", "linkedTemp");
  // Both spellings matter: with a trailing slash the system resolves the link even for calls that
  // otherwise look at the link itself.
  ClearDir("linkedTemp/");
  ClearDir(Base() + "linkedTemp");

  ClearDir("temp");

  // Checked first, because RawNames gives an empty list for a missing directory too, and the
  // cleared directory itself must remain.
  EXPECT_TRUE(DirExists("temp"));
  EXPECT_EQ(RawNames("temp"), StrArray{});
  EXPECT_EQ(Get("outside/precious"), "keep me");
  EXPECT_EQ(Get("outsideFile"), "keep me too");
  EXPECT_EQ(CurrentDirSlash(), Base());
}

TEST_F(FilesTest, ClearDirIgnoresEmptyAndMissingDirectories) {
  Put("kept", "1");
  ClearDir("");  // must not touch the working directory
  EXPECT_EQ(Get("kept"), "1");
  // A missing directory is passed over without an exception, which would otherwise end the test
  // here.
  ClearDir("missing/");
  MakeDir("empty");
  ClearDir(Base() + "empty/");
  EXPECT_TRUE(DirExists("empty"));
}

TEST_F(FilesTest, DeleteFileRemovesFilesAndLinksOnly) {
  Put("target", "t");
  MakeLink("target", "link");
  MakeDir("dir");
  // The link goes first, while its target still exists, so that the next lines can show that only
  // the link was removed.
  EXPECT_TRUE(DeleteFile("link"));
  EXPECT_FALSE(Exists("link"));
  EXPECT_EQ(Get("target"), "t");
  EXPECT_TRUE(DeleteFile("target"));
  EXPECT_FALSE(Exists("target"));
  // The file is already gone, and that is answered with false and not with an exception.
  EXPECT_FALSE(DeleteFile("target"));
  // A directory is refused even when it is empty, as this one is.
  EXPECT_FALSE(DeleteFile("dir"));
  EXPECT_TRUE(DirExists("dir"));
}

}  // namespace
