// streams.json and settings.txt under write faults (a file-size limit, a full file system,
// a read-only file system) and under SIGKILL in the middle of saving: the error reaches the
// caller with the OS reason, the old file stays whole, memory keeps the change, and the
// next save after the fault goes through.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "catalogue/Functionality.h"
#include "support/ProcessSupport.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

enum class TFault { FileSizeLimit, FullFileSystem, ReadOnlyFileSystem };
enum class TTarget { Streams, Settings };

struct TSaveFaultCase {
  const char* name;
  TTarget target;
  TFault fault;
  int expectedErrno;
};

TStream Sample(const std::string& name) {
  return MakeStream(name, "https://example.invalid/" + name, false, "01:02:03", "mkv");
}

// Fills the file system of the working directory until it has no block left.
void FillFileSystem() {
  const std::string block(4096, 'x');
  const int fd = ::open("filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

bool LockIsFree() {
  bool free = false;
  std::thread other([&free] {
    free = StreamsLock.try_lock();
    if (free) StreamsLock.unlock();
  });
  other.join();
  return free;
}

std::string EntriesOfWorkingDir() {
  StrArray names;
  for (const std::string& entry : ListDir(BaseDir())) names.push_back(FileNamePart(entry));
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += name + " ";
  return joined;
}

// Whether the name is that of a temporary file of an atomic save of streams.json.
bool IsStreamsTemporary(const std::string& name) {
  const std::string prefix = "streams.json.tmp-";
  return name.size() == prefix.size() + 8 && name.rfind(prefix, 0) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= 'a' && c <= 'z'; });
}

// Runs in the child: the old file, the fault, the failed save, the recovery.
std::string SaveUnderFault(const TSaveFaultCase& c, const std::string& base) {
  const std::string mountPoint = base + "mnt";
  if (c.fault != TFault::FileSizeLimit) {
    const std::string reason = EnterSmallTmpfs(mountPoint, "64k");
    if (!reason.empty()) return "skip=" + reason;
  }
  const bool streams = c.target == TTarget::Streams;
  const std::string file = streams ? StreamsFile() : SettingsFile();
  if (streams) {
    Streams = {Sample("Old")};
    SaveStreams();
  } else {
    Settings = TSettings{BaseDir(), 1, 1080, 240, 60};
    SaveSettings();
  }
  const std::string oldBytes = ReadAllText(file);

  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  switch (c.fault) {
    case TFault::FileSizeLimit: {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit tiny{16, oldLimit.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &tiny);
      break;
    }
    case TFault::FullFileSystem:
      FillFileSystem();
      break;
    case TFault::ReadOnlyFileSystem:
      if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("skip=read-only remount: ") + std::strerror(errno);
      }
      break;
  }

  std::string report;
  try {
    if (streams) {
      AppendStream(Sample("New"));
      SaveStreams();
    } else {
      ApplySettings(BaseDir(), 2, 720, 480, 30);
    }
    report += "error=none\n";
  } catch (const std::system_error& error) {
    report += "error=" + std::to_string(error.code().value()) + "\nwhat=" + error.what() + "\n";
  }
  const bool kept = streams ? Streams.size() == 2 && Streams[1].name == "New"
                            : Settings.dateFormat == 2 && Settings.minResolution == 480;
  report += std::string("memory=") + (kept ? "kept" : "lost") + "\n";
  report += std::string("file=") + (ReadAllText(file) == oldBytes ? "intact" : "changed") + "\n";
  report += std::string("lock=") + (LockIsFree() ? "free" : "held") + "\n";
  report += "entries=" + EntriesOfWorkingDir() + "\n";

  switch (c.fault) {
    case TFault::FileSizeLimit:
      ::setrlimit(RLIMIT_FSIZE, &oldLimit);
      break;
    case TFault::FullFileSystem:
      DeleteFile("filler");
      break;
    case TFault::ReadOnlyFileSystem:
      ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, nullptr);
      break;
  }
  streams ? SaveStreams() : SaveSettings();
  const std::string expected = streams ? StreamsToText(Streams) : SettingsToText(Settings);
  report += std::string("recovered=") + (ReadAllText(file) == expected ? "yes" : "no") + "\n";
  return report;
}

class SaveFaultTest : public ::testing::TestWithParam<TSaveFaultCase> {};

TEST_P(SaveFaultTest, ErrorReachesCallerAndNothingIsLost) {
  const TSaveFaultCase& c = GetParam();
  TempBaseDir base;
  const auto report = ParseReport(RunInChild([&] { return SaveUnderFault(c, base.Path()); }));
  if (report.count("skip") != 0) GTEST_SKIP() << "no private tmpfs here: " << report.at("skip");
  ASSERT_EQ(report.count("error"), 1u) << "the child reported nothing usable";
  const bool withFiller = c.fault == TFault::FullFileSystem;
  const std::string file = c.target == TTarget::Streams ? "streams.json" : "settings.txt";

  EXPECT_EQ(report.at("error"), std::to_string(c.expectedErrno));
  EXPECT_THAT(report.at("what"), ::testing::HasSubstr(std::strerror(c.expectedErrno)));
  EXPECT_EQ(report.at("memory"), "kept");
  EXPECT_EQ(report.at("file"), "intact");
  EXPECT_EQ(report.at("lock"), "free") << "the failed save left StreamsLock held";
  // No temporary file of the failed save is left behind.
  EXPECT_EQ(report.at("entries"), withFiller ? "filler " + file + " " : file + " ");
  EXPECT_EQ(report.at("recovered"), "yes");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveFaultTest,
    ::testing::Values(
        TSaveFaultCase{"StreamsFileSizeLimit", TTarget::Streams, TFault::FileSizeLimit, EFBIG},
        TSaveFaultCase{"StreamsFullDisk", TTarget::Streams, TFault::FullFileSystem, ENOSPC},
        TSaveFaultCase{"StreamsReadOnly", TTarget::Streams, TFault::ReadOnlyFileSystem, EROFS},
        TSaveFaultCase{"SettingsFileSizeLimit", TTarget::Settings, TFault::FileSizeLimit, EFBIG},
        TSaveFaultCase{"SettingsFullDisk", TTarget::Settings, TFault::FullFileSystem, ENOSPC},
        TSaveFaultCase{"SettingsReadOnly", TTarget::Settings, TFault::ReadOnlyFileSystem, EROFS}),
    CaseName());

// A child saves two catalogues in turn, for ever; it is killed at random moments. After
// every kill streams.json must be one of the two, byte for byte; the only other file may be
// the temporary of the save that was cut off, and loading the catalogue (what the next
// start does) removes it.
TEST(KillWhileSavingTest, FileAlwaysHoldsOneWholeCatalogue) {
  TempBaseDir base;
  const TStreams small = {Sample("First"), Sample("Second"), Sample("Third")};
  TStreams large;
  for (int i = 0; i < 400; ++i) {
    large.push_back(Sample("Stream " + std::to_string(i) + std::string(400, 'n')));
  }
  const std::string smallText = StreamsToText(small);
  const std::string largeText = StreamsToText(large);
  constexpr int kRounds = 50;
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delayUs(0, 40000);
  int sawSmall = 0;
  int sawLarge = 0;
  int sawTemporary = 0;

  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      try {
        Streams = small;
        SaveStreams();
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        for (;;) {
          Streams = large;
          SaveStreams();
          Streams = small;
          SaveStreams();
        }
      } catch (...) {
        ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A random moment, not a wait for something: the child is meant to be anywhere.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "round " << round << ": the child failed before its first save";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the saving child ended by itself, status " << status;

    const std::string text = ReadAllText(StreamsFile());
    ASSERT_TRUE(text == smallText || text == largeText)
        << "round " << round << ": streams.json is neither catalogue (" << text.size() << " bytes)";
    (text == smallText ? sawSmall : sawLarge) += 1;

    StrArray others;
    for (const std::string& entry : ListDir(base.Path())) {
      if (FileNamePart(entry) != "streams.json") others.push_back(FileNamePart(entry));
    }
    EXPECT_LE(others.size(), 1u) << "round " << round << ": more than the one cut-off save";
    for (const std::string& name : others) {
      EXPECT_TRUE(IsStreamsTemporary(name)) << "round " << round << ": stray file " << name;
    }
    sawTemporary += others.empty() ? 0 : 1;

    LoadStreams();
    EXPECT_EQ(Streams.size(), text == smallText ? small.size() : large.size());
    StrArray left;
    for (const std::string& entry : ListDir(base.Path())) left.push_back(FileNamePart(entry));
    ASSERT_EQ(left, StrArray{"streams.json"})
        << "round " << round << ": loading left the temporaries of the killed save";
  }
  std::printf("kill while saving: %d rounds, %d small, %d large, %d cut off mid-save\n", kRounds,
              sawSmall, sawLarge, sawTemporary);
  // Most kills land inside a save (its flushes take the time); none would leave the
  // clean-up above untested.
  EXPECT_GT(sawTemporary, 0) << "no kill interrupted a save";
}

}  // namespace
