// A save that cannot be completed leaves the old file intact, raises the OS reason,
// releases the lock and keeps the change in memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include "catalogue/Functionality.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

// Exit codes of the child that attempts the save.
enum ChildResult {
  // These are values for _exit, and waitpid passes back only the low eight bits, so a new code
  // must stay within 0 to 255 and differ from the others.
  kRaisedFileTooLarge = 0,
  kDidNotThrow = 1,
  kWrongErrorCode = 2,
  kOtherException = 3,
  kNoReasonInText = 4,
  kChangeLost = 5,
  kLockStillHeld = 6,
};

// The forked child inherits these functions along with the state. writeOld runs in the parent,
// while changeAndSave and changeKept run in the child, so the parent's Streams and Settings never
// see the larger change.
struct SaveCase {
  const char* label;
  std::function<std::string()> file;
  std::function<void()> writeOld;       // a successful save of the old state
  std::function<void()> changeAndSave;  // must fail: the new text is larger than the limit
  std::function<bool()> changeKept;
  // Failures name the case, not its bytes.
  friend void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.label; }
};

// Runs in a forked child: writes larger than the limit fail with EFBIG instead of
// killing the process, as a full disk or quota would fail them.
int AttemptSaveOverSizeLimit(const SaveCase& c, rlim_t limit) {
  // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the save
  // can turn into an exception.
  signal(SIGXFSZ, SIG_IGN);
  // The limit belongs to the calling process, so the parent can go on writing files of any size.
  const rlimit fileSize{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return kOtherException;
  try {
    c.changeAndSave();
    return kDidNotThrow;
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::file_too_large) return kWrongErrorCode;
    if (std::string(error.what()).find("File too large") == std::string::npos) {
      return kNoReasonInText;
    }
  } catch (...) {
    return kOtherException;
  }
  // Reached only after the expected exception. The lock check below also comes after unwinding, so
  // a lock held by a scope inside the save has had its chance to be released.
  if (!c.changeKept()) return kChangeLost;
  if (!OtherThreadGetsLock()) return kLockStillHeld;
  return kRaisedFileTooLarge;
}

class SaveFailureTest : public ::testing::TestWithParam<SaveCase> {
 protected:
  // Members are destroyed in reverse order: fresh_ puts the program's state back while the
  // directory of base_ still exists.
  TempBaseDir base_;
  TFreshProgramState fresh_;
};

TEST_P(SaveFailureTest, OldFileStaysWholeAndTheErrorCarriesTheReason) {
  const SaveCase& c = GetParam();
  // The old file is written before the fork, with no limit in force. Its size then sets the limit
  // for the child.
  c.writeOld();
  const std::string old = ReadAllText(c.file());
  ASSERT_FALSE(old.empty());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // One byte above the old size is enough to rewrite the old text but not the new one. For
  // Settings, the part after the base directory grows from 18 to 213 bytes. _exit leaves without
  // running the fixture's destructors or flushing inherited output buffers, which belong to the
  // parent.
  if (child == 0) _exit(AttemptSaveOverSizeLimit(c, old.size() + 1));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child ended by a signal must stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kRaisedFileTooLarge);

  EXPECT_EQ(ReadAllText(c.file()), old);
  StrArray files;
  for (const std::string& entry : ListDir(base_.Path())) {
    // The Settings case creates directories of its own, so only entries without a closing
    // separator are compared.
    if (!EndsWithSeparator(entry)) files.push_back(entry);
  }
  EXPECT_EQ(files, StrArray{c.file()}) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(Files, SaveFailureTest,
                         ::testing::Values(SaveCase{"Streams", StreamsFile,
                                                    [] {
                                                      Streams = {MakeStream("old")};
                                                      SaveStreams();
                                                    },
                                                    [] {
                                                      // The child starts with the one stream saved by
                                                      // writeOld, so 50 more make the 51 that changeKept
                                                      // looks for.
                                                      for (int i = 0; i < 50; ++i)
                                                        AppendStream(MakeStream("new"));
                                                      SaveStreams();
                                                    },
                                                    [] { return Streams.size() == 51; }},
                                           SaveCase{"Settings", SettingsFile,
                                                    [] {
                                                      CreateDir(BaseDir() + "old");
                                                      ApplySettings(BaseDir() + "old", 0, 720, 0,
                                                                    86400);
                                                    },
                                                    [] {
                                                      const std::string longName(200, 'n');
                                                      // The directory has to exist: ApplySettings refuses
                                                      // a missing one by returning false, without saving,
                                                      // and the child would then report kDidNotThrow.
                                                      CreateDir(BaseDir() + longName);
                                                      ApplySettings(BaseDir() + longName, 1, 1080,
                                                                    0, 60);
                                                    },
                                                    [] {
                                                      // writeOld left 720 and 0 here, so both values prove
                                                      // that the failed save did not roll the change back.
                                                      return Settings.maxResolution == 1080 &&
                                                             Settings.dateFormat == 1;
                                                    }}),
                         [](const ::testing::TestParamInfo<SaveCase>& p) { return p.param.label; });

}  // namespace
