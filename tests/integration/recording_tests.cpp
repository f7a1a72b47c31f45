// Whole recordings through the real engine and the real peers: StartDownload or
// StartMonitoring under the catalogue lock, the scheduler thread ticking once a second,
// Debian's streamlink from a venv recording ffmpeg's live HLS on 127.0.0.1, and
// Dependencies/ffmpeg remuxing the result, which ffprobe then reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Downloader.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/LiveHls.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"
#include "util/Timers.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using StreamsGuard = std::lock_guard<std::recursive_mutex>;

// Far above anything a working recording needs; a bound only so that no fault hangs.
constexpr auto Patience = seconds(60);

bool HasKind(const TMediaInfo& info, const std::string& kind) {
  return std::find(info.streamKinds.begin(), info.streamKinds.end(), kind) !=
         info.streamKinds.end();
}

std::string Listing(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += "[" + name + "] ";
  return text;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VenvPythonPath = InstallTestDependencies(base.Path(), KESTROLA_TEST_VENV);
    Settings = DefaultSettings();
    Settings.videosDir = base.Path() + "videos/";
    Settings.streamTimeout = 10;
    std::filesystem::create_directory(Settings.videosDir);
    CreateNotifier();
    // The GUI thread's queue is replaced by an immediate call: every notified pass
    // records the status the list would show.
    SetGuiQueue([](const std::function<void()>& call) { call(); });
    Notifier->SetCallback([this](bool) {
      const StreamsGuard lock(StreamsLock);
      const std::lock_guard<std::mutex> historyLock(historyMutex);
      if (!Streams.empty()) shown.push_back(Streams[0].status);
    });
  }

  // Catalogues one stream of the live fixture or of another link.
  void Catalogue(const std::string& name, const std::string& link, const std::string& format,
                 const std::string& time) {
    TStream stream;
    stream.name = name;
    stream.link = link;
    stream.format = format;
    stream.fullDur = time == " ";
    stream.time = time;
    const StreamsGuard lock(StreamsLock);
    AppendStream(std::move(stream));
  }

  void Download() {
    const StreamsGuard lock(StreamsLock);
    StartDownload(Streams[0]);
  }

  void RunScheduler() {
    StartScheduler();
    schedulerStarted = true;
  }

  // Stops the scheduler and waits for the conversions it queued.
  void FinishUp() {
    StopScheduler();
    schedulerStarted = false;
    WaitForRemuxes();
  }

  std::string Status() {
    const StreamsGuard lock(StreamsLock);
    return Streams[0].status;
  }

  bool WaitForStatus(const std::string& status) {
    return WaitFor([&] { return Status() == status; }, Patience);
  }

  std::vector<std::string> Shown() {
    const std::lock_guard<std::mutex> lock(historyMutex);
    return shown;
  }

  // Every entry of the videos directory, hidden ones included.
  std::vector<std::string> VideoFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Settings.videosDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::uintmax_t LargestVideoFile() const {
    std::uintmax_t largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Settings.videosDir)) {
      std::error_code error;
      const std::uintmax_t size = entry.file_size(error);
      if (!error) largest = std::max(largest, size);
    }
    return largest;
  }

  TempBaseDir base{true};  // a space in the base path catches any shell-style splitting
  std::unique_ptr<TLiveHls> hls;
  bool schedulerStarted = false;
  std::mutex historyMutex;
  std::vector<std::string> shown;  // statuses of Streams[0] at each notification
  // Last: the scheduler and the recorders end while the history and the directory stand.
  TFreshProgramState fresh;
};

struct TFormatCase {
  const char* format;
  const char* extension;
};

void PrintTo(const TFormatCase& c, std::ostream* out) { *out << c.format; }

class RecordingFormatTest : public RecordingTest,
                            public ::testing::WithParamInterface<TFormatCase> {};

// A six-second recording ends by its duration while streamlink still records; "mp4" and
// "mkv" are remuxed into their container, "ts" keeps streamlink's file. Either way the
// videos directory ends with exactly one playable file: no .ts beside a conversion and no
// hidden temporary file.
TEST_P(RecordingFormatTest, RecordsForItsDurationAndLeavesOneFinishedFile) {
  const TFormatCase& c = GetParam();
  hls = std::make_unique<TLiveHls>();
  Catalogue("Fixture Live!", hls->Url(), c.format, "00:00:06");
  Download();
  RunScheduler();

  ASSERT_TRUE(WaitForStatus("downloading"));
  const auto started = Clock::now();
  ASSERT_TRUE(WaitForStatus("idle"));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(5900))
      << "the recording ended before its duration";
  FinishUp();

  EXPECT_EQ(Shown(), (std::vector<std::string>{"downloading", "idle"}));
  const auto files = VideoFiles();
  ASSERT_EQ(files.size(), 1u) << Listing(files);
  const std::string& file = files.front();
  EXPECT_TRUE(file.starts_with("Fixture Live ")) << file;
  EXPECT_TRUE(file.ends_with(c.extension)) << file;
  EXPECT_GT(std::filesystem::file_size(Settings.videosDir + file), 0u);
  const TMediaInfo info = ProbeMedia(Settings.videosDir + file);
  EXPECT_TRUE(HasKind(info, "video")) << file;
  EXPECT_TRUE(HasKind(info, "audio")) << file;
  // streamlink starts a few segments behind the live edge, then records in real time.
  EXPECT_GE(info.durationSeconds, 5.0) << file;
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordingFormatTest,
                         ::testing::Values(TFormatCase{"mp4", ".mp4"}, TFormatCase{"mkv", ".mkv"},
                                           TFormatCase{"ts", ".ts"}),
                         [](const auto& param) { return std::string(param.param.format); });

// Recordings ended by their length are stopped while streamlink writes a segment, so their
// last segment is usually cut short. Six of them, stopped at six different moments, must
// all end as their format: no .ts kept beside or instead of a conversion.
TEST_F(RecordingTest, RecordingsStoppedMidSegmentAllEndAsTheirFormat) {
  const struct {
    const char* name;
    const char* format;
    const char* time;
  } cases[] = {
      {"Cut Nine", "mp4", "00:00:09"},     {"Cut Ten", "mkv", "00:00:10"},
      {"Cut Eleven", "mp4", "00:00:11"},   {"Cut Twelve", "mkv", "00:00:12"},
      {"Cut Thirteen", "mp4", "00:00:13"}, {"Cut Fourteen", "mkv", "00:00:14"},
  };
  hls = std::make_unique<TLiveHls>();
  for (const auto& c : cases) Catalogue(c.name, hls->Url(), c.format, c.time);
  {
    const StreamsGuard lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
  }
  const auto allAre = [&](const std::string& status) {
    const StreamsGuard lock(StreamsLock);
    return std::all_of(Streams.begin(), Streams.end(),
                       [&](const TStream& stream) { return stream.status == status; });
  };
  RunScheduler();
  ASSERT_TRUE(WaitFor([&] { return allAre("downloading"); }, Patience));
  ASSERT_TRUE(WaitFor([&] { return allAre("idle"); }, Patience));
  FinishUp();

  const auto files = VideoFiles();
  EXPECT_EQ(files.size(), std::size(cases)) << Listing(files);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = std::find_if(files.begin(), files.end(), [&](const std::string& name) {
      return name.starts_with(std::string(c.name) + " ");
    });
    ASSERT_TRUE(file != files.end()) << "nothing of it is left: " << Listing(files);
    EXPECT_TRUE(file->ends_with(std::string(".") + c.format)) << *file;
    const TMediaInfo info = ProbeMedia(Settings.videosDir + *file);
    EXPECT_TRUE(HasKind(info, "video")) << *file;
    EXPECT_TRUE(HasKind(info, "audio")) << *file;
  }
}

// What ffprobe reads of a file's video: its frames, and the seconds from the first to the end
// of the last (by their own timestamps, not the container's duration, which another track
// may set).
struct TVideoSpan {
  int frames = 0;
  double seconds = 0;
};
TVideoSpan VideoSpan(const std::string& path) {
  const std::string report =
      RunWordsAndCapture({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                          "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
  TVideoSpan span;
  double first = 0;
  double last = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const double pts = std::strtod(line.c_str(), nullptr);
    if (span.frames == 0 || pts < first) first = pts;
    if (span.frames == 0 || pts > last) last = pts;
    ++span.frames;
  }
  if (span.frames > 0) span.seconds = last - first + 1.0 / 25;
  return span;
}

// streamlink records fMP4 HLS whose encoder goes away for two seconds and comes back (a
// discontinuity, a new init segment with the same settings, its timeline from 0), until the
// broadcast ends: streamlink writes the new init segment and its fragments after the old ones.
// Each conversion holds every frame of the recording, 25 for every second it lasts.
TEST_F(RecordingTest, AnFmp4StreamWhoseEncoderRestartsConvertsWhole) {
  hls = std::make_unique<TLiveHls>(TLiveHlsOptions{.fragmented = true});
  Catalogue("Restart mp4", hls->Url(), "mp4", " ");
  Catalogue("Restart mkv", hls->Url(), "mkv", " ");
  {
    const StreamsGuard lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
  }
  RunScheduler();
  ASSERT_TRUE(WaitForStatus("downloading"));
  const auto recordings = [&] {
    std::vector<std::string> names;
    for (const std::string& name : VideoFiles()) {
      if (!name.starts_with(".") && name.ends_with(".ts")) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(WaitFor([&] { return recordings().size() == 2; }, Patience)) << "nothing recorded";
  // A second name for each recording, which keeps all that streamlink writes after the
  // conversion has replaced it: what the recording held, counted by ffprobe.
  for (const std::string& name : recordings()) {
    ASSERT_EQ(::link((Settings.videosDir + name).c_str(), (base.Path() + name).c_str()), 0);
  }
  std::this_thread::sleep_for(seconds(2));
  hls->RestartEncoder(seconds(2));
  // Both recordings hold the second init segment and three fragments after it; then the
  // broadcast ends and so do they.
  const auto restartedInBoth = [&] {
    int restarted = 0;
    for (const std::string& name : recordings()) {
      const std::string bytes = ReadTextIfPresent(Settings.videosDir + name).value_or("");
      const std::size_t second = bytes.find("moov", bytes.find("moov") + 4);
      std::size_t fragments = 0;
      for (std::size_t at = bytes.find("moof", second);
           second != std::string::npos && at != std::string::npos;
           at = bytes.find("moof", at + 4)) {
        ++fragments;
      }
      if (fragments >= 3) ++restarted;
    }
    return restarted == 2;
  };
  ASSERT_TRUE(WaitFor(restartedInBoth, Patience)) << "streamlink recorded no second piece";
  hls->EndBroadcast();
  ASSERT_TRUE(WaitFor(
      [&] {
        const StreamsGuard lock(StreamsLock);
        return std::all_of(Streams.begin(), Streams.end(),
                           [](const TStream& stream) { return stream.status == "idle"; });
      },
      Patience));
  FinishUp();

  const auto files = VideoFiles();
  EXPECT_EQ(files.size(), 2u) << Listing(files);
  for (const char* format : {"mp4", "mkv"}) {
    SCOPED_TRACE(format);
    const auto file = std::find_if(files.begin(), files.end(), [&](const std::string& name) {
      return name.starts_with(std::string("Restart ") + format);
    });
    ASSERT_TRUE(file != files.end()) << Listing(files);
    ASSERT_TRUE(file->ends_with(std::string(".") + format))
        << "the recording stayed a .ts: " << *file;
    const TVideoSpan span = VideoSpan(Settings.videosDir + *file);
    const std::string recording = file->substr(0, file->size() - 3) + "ts";
    const TVideoSpan recorded = VideoSpan(base.Path() + recording);
    ASSERT_GT(recorded.frames, 0) << recording;
    // Every frame, each at its time: none lost, none squashed.
    EXPECT_NEAR(span.frames, recorded.frames, 2)
        << span.frames << " frames in " << span.seconds << " s";
    EXPECT_NEAR(span.seconds, recorded.frames / 25.0, 0.2)
        << span.frames << " frames in " << span.seconds << " s";
  }
}

// A whole-broadcast recording ends when the broadcast does. The watchdog period and
// streamlink's own timeout are long, so only streamlink leaving the ended stream can bring
// the stream back to "idle" within the wait.
TEST_F(RecordingTest, WholeBroadcastRecordingEndsWhenTheBroadcastEnds) {
  Settings.streamTimeout = 300;
  hls = std::make_unique<TLiveHls>();
  Catalogue("Whole Show", hls->Url(), "ts", " ");
  Download();
  RunScheduler();

  ASSERT_TRUE(WaitForStatus("downloading"));
  ASSERT_TRUE(WaitFor([&] { return LargestVideoFile() > 0; }, Patience)) << "nothing recorded";
  hls->EndBroadcast();
  const auto ended = Clock::now();
  ASSERT_TRUE(WaitForStatus("idle"));
  RecordProperty(
      "ms_from_broadcast_end_to_idle",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()));
  FinishUp();

  EXPECT_EQ(Shown(), (std::vector<std::string>{"downloading", "idle"}));
  const auto files = VideoFiles();
  ASSERT_EQ(files.size(), 1u) << Listing(files);
  EXPECT_TRUE(files.front().ends_with(".ts")) << files.front();
  const TMediaInfo info = ProbeMedia(Settings.videosDir + files.front());
  EXPECT_TRUE(HasKind(info, "video"));
  EXPECT_TRUE(HasKind(info, "audio"));
}

class OfflineTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    // Neither the watchdog (one period) nor the duration can end a recording within
    // the waits below: only streamlink giving up can.
    Settings.streamTimeout = 60;
    Catalogue("Offline", "http://127.0.0.1:" + std::to_string(port.Port()) + "/x.m3u8", "mp4",
              "01:00:00");
  }

  TRefusingPort port;
};

TEST_F(OfflineTest, OneOffRecordingEndsAtTheNextTickAfterStreamlinkGivesUp) {
  Download();
  RunScheduler();
  ASSERT_TRUE(WaitForStatus("downloading"));

  // The moment streamlink has ended, seen through the recorder under the catalogue lock
  // (or the stream is already back, if a pass noticed first).
  ASSERT_TRUE(WaitFor(
      [&] {
        const StreamsGuard lock(StreamsLock);
        const TStream& stream = Streams[0];
        auto* recorder = dynamic_cast<TDownloader*>(stream.recorder.get());
        return stream.status != "downloading" || !recorder || !recorder->process ||
               !recorder->process->Running();
      },
      seconds(45)))
      << "streamlink never gave up on a refused connection";
  const auto gone = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Status() == "idle"; }, seconds(45)));
  const auto lag = Clock::now() - gone;
  RecordProperty(
      "ms_from_streamlink_end_to_idle",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(lag).count()));
  // An end that went unnoticed never turns the stream idle (the wait above); how soon it is
  // noticed is recorded, not bounded, since a loaded machine delays passes.

  {
    const StreamsGuard lock(StreamsLock);
    EXPECT_FALSE(Streams[0].monitor);
    EXPECT_EQ(Streams[0].recorder, nullptr);
  }
  FinishUp();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"downloading", "idle"}));
  EXPECT_TRUE(VideoFiles().empty()) << Listing(VideoFiles());
}

// The first try comes at once; after the failed attempt the stream waits 30 s (read from
// its retry timer rather than waited out) and shows "monitoring" meanwhile; stopping the
// monitoring returns it to "idle" at the next pass.
TEST_F(OfflineTest, MonitoredStreamIsRetriedThirtySecondsAfterTheFailedAttempt) {
  {
    const StreamsGuard lock(StreamsLock);
    StartMonitoring(Streams[0]);
  }
  RunScheduler();

  TTimer retry;
  ASSERT_TRUE(WaitFor(
      [&] {
        const StreamsGuard lock(StreamsLock);
        retry = Streams[0].retryTimer;
        return Streams[0].status == "monitoring" && retry.length == RetryDelayMs;
      },
      Patience))
      << "no retry was scheduled; status " << Status() << ", retry length " << retry.length
      << ", shown " << Listing(Shown());
  EXPECT_EQ(retry.length, 30000);
  EXPECT_FALSE(TimerElapsed(retry));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"monitoring", "checking", "downloading", "idle",
                                               "monitoring"}));

  // The retry is not due for a long time yet: the next passes keep the stream waiting.
  EXPECT_FALSE(WaitFor([&] { return Status() != "monitoring"; }, seconds(3)));
  {
    const StreamsGuard lock(StreamsLock);
    EXPECT_TRUE(Streams[0].monitor);
    EXPECT_EQ(Streams[0].retryTimer.start, retry.start) << "the timer was restarted early";
  }

  {
    const StreamsGuard lock(StreamsLock);
    StopMonitoring(Streams[0]);
  }
  EXPECT_TRUE(WaitForStatus("idle"));
  FinishUp();
  EXPECT_TRUE(VideoFiles().empty()) << Listing(VideoFiles());
}

// Streams named in Cyrillic and CJK, two of them with the same safe name, started in one
// pass against the same broadcast: real streamlink refuses an output file that exists, so
// only a file of its own for each lets all four record.
TEST_F(RecordingTest, NamesInOtherScriptsStartedInOnePassEachRecordTheirOwnFile) {
  hls = std::make_unique<TLiveHls>();
  const struct {
    const char* name;
    const char* format;
    const char* safe;
  } streams[] = {
      {"Новости", "ts", "Новости"},
      {"Спорт", "mp4", "Спорт"},
      {"新闻", "mkv", "新闻"},
      {"新闻!", "ts", "新闻"},
  };
  for (const auto& s : streams) Catalogue(s.name, hls->Url(), s.format, "01:00:00");
  {
    const StreamsGuard lock(StreamsLock);
    for (TStream& stream : Streams) StartDownload(stream);
  }
  RunScheduler();

  // Four streamlinks start at once on a busy machine: wait until each has written, then
  // stop them the user's way, which hands the mp4 and mkv recordings to the converters.
  const auto allRecording = [&] {
    const StreamsGuard lock(StreamsLock);
    return std::all_of(Streams.begin(), Streams.end(), [](const TStream& stream) {
      std::error_code error;
      return stream.recorder != nullptr &&
             std::filesystem::file_size(stream.recorder->OutputFile(), error) > 0 && !error;
    });
  };
  const auto anyEnded = [&] {
    const StreamsGuard lock(StreamsLock);
    return std::any_of(Streams.begin(), Streams.end(),
                       [](const TStream& stream) { return stream.status == "idle"; });
  };
  WaitFor([&] { return allRecording() || anyEnded(); }, Patience);
  const bool recorded = allRecording();
  StopScheduler();
  schedulerStarted = false;
  StopAllDownloads();
  WaitForRemuxes();
  ASSERT_TRUE(recorded) << "not every stream recorded: " << Listing(VideoFiles());

  const auto files = VideoFiles();
  ASSERT_EQ(files.size(), 4u) << Listing(files);
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    const std::string extension = std::string(".") + s.format;
    const auto match = std::find_if(files.begin(), files.end(), [&](const std::string& file) {
      return file.starts_with(std::string(s.safe) + " ") && file.ends_with(extension);
    });
    ASSERT_NE(match, files.end()) << Listing(files);
    const TMediaInfo info = ProbeMedia(Settings.videosDir + *match);
    EXPECT_TRUE(HasKind(info, "video")) << *match;
  }
}

}  // namespace
