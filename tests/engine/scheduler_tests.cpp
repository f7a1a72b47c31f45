// The stream states driven pass by pass against a fake streamlink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "engine/Scheduler.h"
#include "scheduler_fixture.h"
#include "support/EnvOverride.h"
#include "support/TestMedia.h"
#include "util/Descriptors.h"
#include "util/Files.h"

namespace {

// True once the process no longer exists, which for our own child means it was reaped.
bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// ---- StreamDuration ------------------------------------------------------------------

struct DurationCase {
  // When set, the expected length no longer depends on time: " " and "00:00:01" both give
  // 2000000000.
  bool fullDur;
  const char* time;
  // Milliseconds, the unit in which the duration and retry timers are checked further down.
  std::int64_t expected;
};

// The text is read as hours, minutes and seconds: "01:30:00" is 5400 s, hence 5400000. A blank
// time gives 0 rather than an error, and fullDur wins over whatever the text says.
TEST(StreamDurationTest, FixedLengthsAndWholeBroadcast) {
  constexpr std::array<DurationCase, 6> cases{{
      {false, "01:30:00", 5400000},
      {false, "00:00:01", 1000},
      {false, "23:59:59", 86399000},
      {false, " ", 0},
      {true, " ", 2000000000},
      {true, "00:00:01", 2000000000},
  }};
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(std::string(c.time) + (c.fullDur ? " full" : ""));
    TStream stream;
    stream.fullDur = c.fullDur;
    stream.time = c.time;
    EXPECT_EQ(StreamDuration(stream), c.expected);
  }
}

// ---- Operations of the GUI thread ----------------------------------------------------

using SchedulerTest = SchedulerFixture;

// The streams here are locals that are not in the catalogue, so no pass can touch them and no lock
// is needed. Three of the four rows expect the status back unchanged, so a repeated request cannot
// restart a stream that is already under way.
TEST_F(SchedulerTest, StartDownloadMovesOnlyAnIdleStream) {
  struct Case {
    const char* from;
    const char* to;
  };
  constexpr std::array<Case, 4> cases{{{"idle", "checking"},
                                       {"checking", "checking"},
                                       {"downloading", "downloading"},
                                       {"monitoring", "monitoring"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TStream stream;
    stream.status = c.from;
    StartDownload(stream);
    EXPECT_EQ(stream.status, c.to);
  }
}

TEST_F(SchedulerTest, StopDownloadWithoutRecorderClearsMonitoringAndNeverRecords) {
  for (const char* status : {"idle", "checking", "monitoring"}) {
    SCOPED_TRACE(status);
    const std::size_t i = Add(LiveLink);
    StartMonitoring(At(i));
    // Set by hand after StartMonitoring, so that each status meets StopDownload with the monitor
    // flag on and no recorder, without running the passes that would lead there.
    At(i).status = status;
    {
      const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
      StopDownload(At(i));
    }
    EXPECT_EQ(At(i).status, "idle");
    EXPECT_FALSE(At(i).monitor);
    // A pass turns an idle stream with its monitor flag still on into "monitoring", and a
    // "checking" one into a recording. Staying idle through this pass therefore shows that both
    // the flag and the status were really reset.
    TickOnce();
    EXPECT_EQ(At(i).status, "idle");
    EXPECT_EQ(At(i).recorder, nullptr);
  }
  EXPECT_TRUE(VideoFiles().empty());
}

TEST_F(SchedulerTest, StartMonitoringTwiceKeepsTheRunningTimer) {
  const std::size_t i = Add(LiveLink);
  StartMonitoring(At(i));
  EXPECT_TRUE(At(i).monitor);
  EXPECT_EQ(At(i).retryTimer.length, 0);
  // Start and length are arbitrary marks. A second StartMonitoring that set the timer up anew
  // would put the length back to 0, as the first call did, and a retry already being waited for
  // would lose its remaining time.
  At(i).retryTimer = TTimer{12345, 30000};
  StartMonitoring(At(i));
  EXPECT_TRUE(At(i).monitor);
  EXPECT_EQ(At(i).retryTimer.start, 12345);
  EXPECT_EQ(At(i).retryTimer.length, 30000);
}

// StopMonitoring clears just the flag. The status stays "monitoring" until a pass sees the flag
// gone, and that pass answers true because it changed something.
TEST_F(SchedulerTest, StopMonitoringLetsTheNextPassSetIdle) {
  const std::size_t i = Add(LiveLink);
  StartMonitoring(At(i));
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "monitoring");
  StopMonitoring(At(i));
  EXPECT_FALSE(At(i).monitor);
  EXPECT_EQ(At(i).status, "monitoring");
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "idle");
}

// ---- One recording -------------------------------------------------------------------

TEST_F(SchedulerTest, OneOffRecordingRunsUntilItsDurationAndKeepsTheTsFile) {
  const std::size_t i = Add(LiveLink, "ts", "01:00:00");
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    StartDownload(At(i));
  }
  EXPECT_EQ(At(i).status, "checking");

  EXPECT_TRUE(TickOnce());
  ASSERT_EQ(At(i).status, "downloading");
  ASSERT_NE(At(i).recorder, nullptr);
  EXPECT_EQ(At(i).durationTimer.length, 3600000);
  EXPECT_EQ(DownloaderAt(i).link, LiveLink);
  // Taken while the recorder exists: ending the recording resets the recorder, and the path is
  // needed afterwards to check the file.
  const std::string file = At(i).recorder->OutputFile();
  EXPECT_EQ(file.rfind(videos + "Late Show 0 ", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 3), ".ts");
  // The fake streamlink writes from its own process, so the bytes arrive some time after the pass.
  // Ending the recording earlier could leave an empty file, which a pass deletes instead of
  // keeping.
  ASSERT_TRUE(WaitFor([&] { return HasBytes(file); }));

  // The process runs and the duration has not passed: nothing changes.
  EXPECT_FALSE(TickOnce());
  EXPECT_EQ(At(i).status, "downloading");
  ASSERT_TRUE(DownloaderAt(i).process.has_value());
  // Read now because the process object goes away with the recorder, while the reaping check below
  // still needs the pid.
  const pid_t pid = DownloaderAt(i).process->Pid();

  // Moves the start back by 3600000 + 1000 ms, so the one-hour recording counts as over at the
  // next pass without any waiting.
  MakeDue(At(i).durationTimer);
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_EQ(At(i).recorder, nullptr);
  // A killed child that nobody has waited for still answers signal 0, so this holds only if the
  // pass both ended and reaped it.
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(At(i).retryTimer.length, 0);  // not monitored: no retry planned

  WaitForRemuxes();
  EXPECT_EQ(VideoFiles(), std::vector<std::string>{std::filesystem::path(file).filename()});
  EXPECT_EQ(Content(file), RecordedBytes);
}

TEST_F(SchedulerTest, RecordingEndsWhenStreamlinkExits) {
  const std::size_t i = Add(ShortLink, "ts", "01:00:00");
  const std::string file = StartRecordingAt(i);
  ASSERT_EQ(At(i).status, "downloading");
  // The process exits in its own time, so the number of passes needed is not fixed. The one-hour
  // duration is far from over, which leaves the exit as the reason for the end.
  EXPECT_TRUE(TickUntil(i, "idle"));
  EXPECT_EQ(At(i).recorder, nullptr);
  EXPECT_EQ(Content(file), RecordedBytes);
}

TEST_F(SchedulerTest, StopDownloadEndsAMonitoredRecordingAndItsMonitoring) {
  const std::size_t i = Add(LiveLink, "ts");
  StartMonitoring(At(i));
  // Puts the monitored stream straight into "checking", skipping the wait for the retry timer, and
  // lets one pass start the recorder.
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(WaitFor([&] { return HasBytes(file); }));
  const pid_t pid = DownloaderAt(i).process->Pid();
  EndRecordingAt(i, true);
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_FALSE(At(i).monitor);
  EXPECT_EQ(At(i).recorder, nullptr);
  EXPECT_TRUE(ProcessGone(pid));
  // With the monitor flag cleared, the idle stream has nothing left to do. Had the flag survived,
  // this pass would answer true and show "monitoring".
  EXPECT_FALSE(TickOnce());
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_EQ(Content(file), RecordedBytes);
}

TEST_F(SchedulerTest, StopMonitoringDuringCheckingStillRecordsOnceThenStaysIdle) {
  const std::size_t i = Add(LiveLink, "ts");
  StartMonitoring(At(i));
  TickOnce();
  // The length is 0 at this point, so the start moves back by 1000 ms and the timer has clearly
  // elapsed at the next pass.
  MakeDue(At(i).retryTimer);
  TickOnce();
  ASSERT_EQ(At(i).status, "checking");
  StopMonitoring(At(i));

  // A stream in "checking" goes on to record whether or not it is still monitored. The cleared
  // flag matters at the end, where no 30000 ms retry is set.
  TickOnce();
  EXPECT_EQ(At(i).status, "downloading");
  ASSERT_NE(At(i).recorder, nullptr);
  MakeDue(At(i).durationTimer);
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_EQ(At(i).retryTimer.length, 0);  // no retry after the end
  EXPECT_FALSE(TickOnce());
  EXPECT_EQ(At(i).status, "idle");
}

// How a recording ends, and whether its file is expected to stay.
struct EmptyCase {
  const char* name;
  // Selects the branch of EndRecordingAt: true calls StopDownload, false makes the duration due
  // and runs a pass.
  bool byStopDownload;
  bool fileStays;
};

// An empty file is deleted when a pass ends the recording, but StopDownload leaves it.
class EmptyRecordingTest : public SchedulerFixture,
                           public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyRecordingTest, EmptyFileIsNeverConverted) {
  const std::size_t i = Add(EmptyLink, "mp4");
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  // The file is created by the other process. Ending the recording before it exists would leave
  // nothing to delete or keep, and the case expecting the file to stay would fail.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }));

  EndRecordingAt(i, GetParam().byStopDownload);
  EXPECT_EQ(At(i).status, "idle");
  // Conversions run on workers, so the directory is looked at only after they are done; otherwise
  // a late output file could be missed.
  WaitForRemuxes();
  EXPECT_EQ(std::filesystem::exists(file), GetParam().fileStays);
  EXPECT_EQ(VideoFiles().size(), GetParam().fileStays ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, EmptyRecordingTest,
                         ::testing::Values(EmptyCase{"AtPass", false, false},
                                           EmptyCase{"ByStopDownload", true, true}),
                         CaseName());

// A recording whose size cannot be read (a socket opens with ENXIO, even for root) is
// neither deleted nor converted, and the stream still ends "idle".
class UnreadableSizeTest : public SchedulerFixture,
                           public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(UnreadableSizeTest, RecordingStaysAndStreamEndsIdle) {
  // The offline fake exits without creating a file, which leaves the output path free. bind needs
  // that, as it fails on a path that already exists.
  const std::size_t i = Add(OfflineLink, "mp4");
  StartMonitoring(At(i));
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_GE(fd.Get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so at least one zero byte of the zero-initialised address remains after the
  // path; copy adds no terminator itself.
  ASSERT_LT(file.size(), sizeof address.sun_path);
  file.copy(address.sun_path, file.size());
  // Binding creates the socket as a directory entry at the recording's path. No pass runs between
  // the start and this line, so the recorder is still in place when the entry appears.
  ASSERT_EQ(bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  if (GetParam().byStopDownload) {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    EXPECT_NO_THROW(StopDownload(At(i)));
  } else {
    EXPECT_TRUE(TickUntil(i, "idle"));
    // The stream is still monitored here, so its end plans a retry. The StopDownload branch has no
    // such check.
    EXPECT_EQ(At(i).retryTimer.length, 30000);
  }
  EXPECT_EQ(At(i).status, "idle");
  EXPECT_EQ(At(i).recorder, nullptr);
  WaitForRemuxes();
  EXPECT_EQ(VideoFiles(), std::vector<std::string>{std::filesystem::path(file).filename()});
}

INSTANTIATE_TEST_SUITE_P(Ends, UnreadableSizeTest,
                         ::testing::Values(EmptyCase{"AtPass", false, true},
                                           EmptyCase{"ByStopDownload", true, true}),
                         CaseName());

// ---- Recordings that cannot run: never stuck, retried while monitored ------------------

struct FailedCase {
  const char* name;
  const char* link;
  bool interpreterMissing;
  bool endsAtNextPass;  // no process was ever started (a missing interpreter still forks)
};

class FailedRecordingTest : public SchedulerFixture,
                            public ::testing::WithParamInterface<FailedCase> {};

// Walks one full retry cycle, a pass per step: idle, monitoring, checking, downloading, idle, then
// monitoring and checking again. A failed start goes through "downloading" like a good one, and
// the next step ends it.
TEST_P(FailedRecordingTest, MonitoringRetriesThirtySecondsAfterEachAttempt) {
  const FailedCase& c = GetParam();
  // Has to be set before the pass that starts the recording. The fixture's constructor sets the
  // path again for each test, so the change does not reach the next case.
  if (c.interpreterMissing) VenvPythonPath = base.Path() + "missing/python3";
  const std::size_t i = Add(c.link, "mp4");
  StartMonitoring(At(i));

  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "monitoring");
  MakeDue(At(i).retryTimer);  // the first try is due at the first check
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "checking");
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "downloading");

  // Without a process, the very next pass must end the recording. With one, its exit has to be
  // waited for over an unknown number of passes.
  if (c.endsAtNextPass) {
    EXPECT_TRUE(TickOnce());
    EXPECT_EQ(At(i).status, "idle");
  } else {
    EXPECT_TRUE(TickUntil(i, "idle"));
  }
  EXPECT_EQ(At(i).recorder, nullptr);
  EXPECT_EQ(At(i).retryTimer.length, 30000);

  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "monitoring");
  EXPECT_FALSE(TickOnce());  // 30 s have not passed
  EXPECT_EQ(At(i).status, "monitoring");
  // Moves the start back by 31000 ms, past the 30 s wait, so this pass begins a second attempt.
  MakeDue(At(i).retryTimer);
  EXPECT_TRUE(TickOnce());
  EXPECT_EQ(At(i).status, "checking");
  EXPECT_EQ(At(i).retryTimer.length, 30000);  // started again with its old length

  EXPECT_TRUE(VideoFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, FailedRecordingTest,
    ::testing::Values(FailedCase{"Offline", OfflineLink, false, false},
                      FailedCase{"LinkLikeAnOption", "-http://127.0.0.1/live", false, true},
                      FailedCase{"LinkLikeAnArgumentFile", "@args", false, true},
                      FailedCase{"LinkWithBlank", "http://127.0.0.1/live now", false, true},
                      FailedCase{"LinkWithControl", "http://127.0.0.1/live\x01", false, true},
                      FailedCase{"MissingInterpreter", LiveLink, true, false}),
    CaseName());

// ---- Whole passes --------------------------------------------------------------------

TEST_F(SchedulerTest, EmptyCatalogueNeverChanges) {
  EXPECT_FALSE(TickOnce());
  EXPECT_FALSE(TickOnce());
}

TEST_F(SchedulerTest, SeveralChangesInOnePassAnswerTrueOnce) {
  const std::size_t quiet = Add(LiveLink);
  for (int n = 0; n < 3; ++n) {
    const std::size_t i = Add(LiveLink);
    StartMonitoring(At(i));
    // StartMonitoring leaves a length of 0, with which the second pass could already move the
    // streams on to "checking" and answer true. An hour rules that out.
    TimerStart(At(i).retryTimer, 3600000);  // keeps the second pass quiet
  }
  EXPECT_TRUE(TickOnce());
  // Starts at 1 because position 0 is the unmonitored stream, which has to stay idle while its
  // three neighbours change.
  for (std::size_t i = 1; i < Streams.size(); ++i) EXPECT_EQ(At(i).status, "monitoring");
  EXPECT_EQ(At(quiet).status, "idle");
  EXPECT_FALSE(TickOnce());
}

// One step per stream per pass: "idle" with monitoring reaches "checking" only a pass later.
TEST_F(SchedulerTest, OneStepPerStreamPerPass) {
  const std::size_t i = Add(LiveLink);
  StartMonitoring(At(i));
  // The timer is due before the first pass, so it is not the timer that holds the stream at
  // "monitoring" but the limit of one step.
  MakeDue(At(i).retryTimer);
  TickOnce();
  EXPECT_EQ(At(i).status, "monitoring");
  TickOnce();
  EXPECT_EQ(At(i).status, "checking");
  EXPECT_EQ(At(i).recorder, nullptr);
}

// ---- Hand-over to a remux worker ------------------------------------------------------

struct RemuxCase {
  const char* name;
  const char* format;
  bool byStopDownload;
};

class RemuxHandOverTest : public SchedulerFixture,
                          public ::testing::WithParamInterface<RemuxCase> {};

TEST_P(RemuxHandOverTest, FinishedRecordingIsConverted) {
  const RemuxCase& c = GetParam();
  std::filesystem::create_directory(base.Path() + "Dependencies");
  // The fake ffmpeg copies the "-i" file into its output.
  InstallFakeTool(base.Path() + "Dependencies/ffmpeg");
  // Both overrides must be in place before the processes that read them are started, and must last
  // until the workers are done.
  const EnvOverride copying(FakeFfmpegVariable, "copy");
  // The fake streamlink appends a transport stream of one frame every 200 ms.
  const std::string piece = TinyTransportStream();
  // Lies beside the videos directory, not in it, so it does not show up in the final listing.
  const std::string media = base.Path() + "piece.ts";
  WriteAllText(media, piece);
  const EnvOverride recordsMedia(FakeMediaVariable, media);
  const std::size_t i = Add("http://127.0.0.1/media/live", c.format);
  const std::string file = StartRecordingAt(i);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(WaitFor([&] { return HasBytes(file); }));

  EndRecordingAt(i, c.byStopDownload);
  EXPECT_EQ(At(i).status, "idle");
  WaitForRemuxes();

  // A "ts" recording is never handed over, even with ffmpeg at hand.
  const std::string result = file.substr(0, file.size() - 2) + c.format;
  const std::string recorded =
      c.format == std::string("ts") ? Content(result) : FakeConversionPayload(result);
  // A size of 0 would pass the remainder check below for a "ts" recording, so emptiness has to be
  // ruled out first.
  ASSERT_FALSE(recorded.empty());
  // A stopped recording may end inside its last video frame, which nothing in a transport
  // stream marks: its conversion reads the recording up to that frame's packet.
  const std::size_t lastFrame = c.format == std::string("ts") ? 0 : 188;
  // The fake may have appended any number of pieces by the time it was stopped. Three pieces of n
  // bytes convert to 3n - 188, and adding the 188 back gives a multiple of n; a "ts" file must be
  // a multiple as it stands.
  EXPECT_EQ((recorded.size() + lastFrame) % piece.size(), 0u);
  // Compares just the first piece without its last packet, since that is all a conversion holds if
  // a single piece was recorded.
  EXPECT_EQ(recorded.substr(0, piece.size() - lastFrame),
            piece.substr(0, piece.size() - lastFrame));
  // For "mp4" and "mkv" this also shows that the source recording is gone once its conversion has
  // finished.
  EXPECT_EQ(VideoFiles(),
            std::vector<std::string>{std::filesystem::path(result).filename()});  // nothing else
}

INSTANTIATE_TEST_SUITE_P(Ends, RemuxHandOverTest,
                         ::testing::Values(RemuxCase{"Mp4AtPass", "mp4", false},
                                           RemuxCase{"MkvByStopDownload", "mkv", true},
                                           RemuxCase{"TsAtPass", "ts", false},
                                           RemuxCase{"TsByStopDownload", "ts", true}),
                         CaseName());

}  // namespace
