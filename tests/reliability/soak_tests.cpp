// Load: 200 streams recording at once from fake recorders, 50 monitored offline streams and
// 20 monitored MP4 and MKV streams whose short recordings the real ffmpeg converts again and
// again, under the real scheduler thread, for a few minutes (KESTROLA_SOAK_SECONDS, default
// 150).
// A stand-in GUI thread runs the queued redraws and takes StreamsLock every few
// milliseconds, reporting how long it waits; a sentinel stream that it flips counts the
// passes. Afterwards no descriptor, thread or zombie is left and memory has stayed flat.
// Nothing here is timed: the figures are printed, the goals are the benchmarks'.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/Functionality.h"
#include "engine/Remuxer.h"
#include "engine/Scheduler.h"
#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"
#include "util/Timers.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::size_t kRecording = 200;
constexpr std::size_t kOffline = 50;
constexpr std::size_t kSentinel = kRecording + kOffline;  // position of the pass counter
constexpr std::size_t kConverting = 20;                   // after the sentinel
constexpr std::size_t kFirstConverting = kSentinel + 1;
constexpr const char* kConvertingLength = "00:00:04";
constexpr std::int64_t kNeverMs = std::int64_t{1} << 50;

int SoakSeconds() {
  const char* text = std::getenv("KESTROLA_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 150;
}

// A whole-broadcast ts stream, or one recorded for `time` and converted to `format`.
TStream MakeStream(const std::string& name, const std::string& link,
                   const std::string& format = "ts", const std::string& time = " ") {
  TStream stream;
  stream.name = name;
  stream.link = link;
  stream.format = format;
  stream.fullDur = format == "ts";
  stream.time = time;
  return stream;
}

// The GUI thread as the scheduler sees it: it runs the calls queued by Notify and, between
// them, takes StreamsLock as a user's actions would. While it holds the lock it moves the
// sentinel one step on: every step it sees was made by one scheduler pass.
class StandInGuiThread {
 public:
  StandInGuiThread() {
    SetGuiQueue([this](std::function<void()> call) {
      const std::lock_guard<std::mutex> lock(queueMutex_);
      queue_.push_back(std::move(call));
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~StandInGuiThread() { Stop(); }
  StandInGuiThread(const StandInGuiThread&) = delete;
  StandInGuiThread& operator=(const StandInGuiThread&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    SetGuiQueue(nullptr);
  }
  // The redraw that the main window installs: it reads every status under the lock.
  void Redraw() {
    const Guard lock(*this);
    std::size_t downloading = 0;
    for (const TStream& stream : Streams) downloading += stream.status == "downloading";
    lastDownloading_ = downloading;
    ++redraws_;
  }

  double WorstWaitMs() const { return worstWaitMs_; }
  // The worst wait that began at or after the moment, and how many of those passed 100 ms.
  double WorstWaitFrom(Clock::time_point moment) const {
    double worst = 0;
    for (const auto& [began, waited] : longWaits_) {
      if (began >= moment) worst = std::max(worst, waited);
    }
    return worst;
  }
  std::size_t WaitsOver100MsFrom(Clock::time_point moment) const {
    return static_cast<std::size_t>(
        std::count_if(longWaits_.begin(), longWaits_.end(),
                      [&](const auto& wait) { return wait.first >= moment && wait.second > 100; }));
  }
  const std::vector<Clock::time_point>& Steps() const { return steps_; }
  // How many steps so far; may be read while the thread runs.
  std::size_t StepCount() const { return stepCount_; }
  long Redraws() const { return redraws_; }
  long Probes() const { return probes_; }

 private:
  // Takes StreamsLock and records how long that took.
  class Guard {
   public:
    explicit Guard(StandInGuiThread& gui) {
      const auto start = Clock::now();
      StreamsLock.lock();
      const double waited = Ms(Clock::now() - start).count();
      gui.worstWaitMs_ = std::max(gui.worstWaitMs_, waited);
      if (waited > 20) gui.longWaits_.emplace_back(start, waited);
    }
    ~Guard() { StreamsLock.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };

  void Run() {
    while (!stop_) {
      std::deque<std::function<void()>> calls;
      {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        calls.swap(queue_);
      }
      for (auto& call : calls) call();
      Probe();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Probe() {
    const Guard lock(*this);
    ++probes_;
    if (Streams.size() <= kSentinel) return;
    TStream& sentinel = Streams[kSentinel];
    if (sentinel.status == "monitoring" && sentinel.monitor) {
      sentinel.monitor = false;  // the next pass turns it "idle"
      steps_.push_back(Clock::now());
      ++stepCount_;
    } else if (sentinel.status == "idle" && !sentinel.monitor) {
      sentinel.monitor = true;  // the next pass turns it "monitoring"; the retry never comes
      TimerStart(sentinel.retryTimer, kNeverMs);
      steps_.push_back(Clock::now());
      ++stepCount_;
    }
  }

  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> stop_{false};
  double worstWaitMs_ = 0;
  std::vector<std::pair<Clock::time_point, double>> longWaits_;
  std::vector<Clock::time_point> steps_;
  std::atomic<std::size_t> stepCount_{0};
  std::size_t lastDownloading_ = 0;
  long redraws_ = 0;
  long probes_ = 0;
  std::thread thread_;
};

struct TProcessCounts {
  std::size_t descriptors;
  std::size_t threads;
  std::size_t zombies;
  long residentKb;
  std::size_t heapBytes;
};

TProcessCounts CountNow() {
  return {OpenDescriptorCount(), ThreadCount(), ZombieChildCount(), ResidentKb(), HeapInUseBytes()};
}

// Among the whole-broadcast recordings.
std::size_t CountRecording() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  return static_cast<std::size_t>(
      std::count_if(Streams.begin(), Streams.begin() + kRecording,
                    [](const TStream& s) { return s.status == "downloading"; }));
}

// What the conversions left in the videos directory.
struct TConversions {
  std::size_t converted = 0;   // .mp4 and .mkv files
  std::size_t playable = 0;    // of those, in their container with a video and an audio stream
  std::size_t recordings = 0;  // .ts files of the converting streams still there
  std::size_t temporaries = 0;
  std::string firstUnplayable;
};

TConversions InspectConversions(const std::string& videos) {
  TConversions found;
  for (const std::string& file : ListDir(videos)) {
    const std::string name = FileNamePart(file);
    if (name.starts_with(".") && name.find(".tmp.") != std::string::npos) {
      ++found.temporaries;
      continue;
    }
    if (!name.starts_with("Media ")) continue;
    if (name.ends_with(".ts")) {
      ++found.recordings;
      continue;
    }
    ++found.converted;
    if (IsPlayableConversion(file)) {
      ++found.playable;
    } else if (found.firstUnplayable.empty()) {
      found.firstUnplayable = name;
    }
  }
  return found;
}

// How far the monitored streams have come: streamlink runs of the offline streams, and
// conversions of the converting streams that reached their final name.
struct TRounds {
  std::size_t offlineRuns = 0;
  std::size_t converted = 0;
};

TRounds CountRounds(const std::string& log, const std::string& videos) {
  TRounds rounds;
  for (const TFakeRun& run : ReadFakeRuns(log)) {
    rounds.offlineRuns += run.Link().rfind("offline/", 0) == 0;
  }
  for (const std::string& file : ListDir(videos)) {
    const std::string name = FileNamePart(file);
    rounds.converted +=
        name.starts_with("Media ") && (name.ends_with(".mp4") || name.ends_with(".mkv"));
  }
  return rounds;
}

TEST(SoakTest, TwoHundredRecordingsAndFiftyMonitoredOfflineStreams) {
  const int seconds = SoakSeconds();
  TempBaseDir base;
  const TFreshProgramState fresh;
  const std::string log = base.Path() + "fake.log";
  const EnvOverride logTo(FakeLogVariable, log);
  const EnvOverride media(FakeMediaVariable, FakeMediaSample());
  ASSERT_TRUE(CreateDir(base.Path() + "Dependencies"));
  ASSERT_EQ(::symlink("/usr/bin/ffmpeg", (base.Path() + "Dependencies/ffmpeg").c_str()), 0);
  VenvPythonPath = FakeToolPath();
  PrepareTempDir();
  PrepareVideosDir();
  LoadSettings();
  Settings.streamTimeout = 10;  // the growth watchdog looks at every file every 10 s
  CreateNotifier();
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    for (std::size_t i = 0; i < kRecording; ++i) {
      AppendStream(MakeStream("Live " + std::to_string(i),
                              "https://example.invalid/live/" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < kOffline; ++i) {
      AppendStream(MakeStream("Offline " + std::to_string(i), "offline/" + std::to_string(i)));
    }
    AppendStream(MakeStream("Sentinel", "offline/sentinel"));
    for (std::size_t i = 0; i < kConverting; ++i) {
      AppendStream(MakeStream("Media " + std::to_string(i),
                              "https://example.invalid/media/" + std::to_string(i),
                              i % 2 == 0 ? "mp4" : "mkv", kConvertingLength));
    }
  }
  // A sanitizer runtime starts a helper thread of its own with the first thread of the
  // process, and the thread that spawns every child meant to die with the process lives from
  // the first such child on; let both happen before the threads are counted.
  std::thread([] {}).join();
  RunWordsAndWait({"/bin/true"});
  const TProcessCounts before = CountNow();

  StandInGuiThread gui;
  Notifier->SetCallback([&gui](bool) { gui.Redraw(); });
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    for (std::size_t i = 0; i < kRecording; ++i) StartDownload(Streams[i]);
    for (std::size_t i = kRecording; i < kSentinel; ++i) StartMonitoring(Streams[i]);
    for (std::size_t i = kFirstConverting; i < Streams.size(); ++i) StartMonitoring(Streams[i]);
  }
  const auto start = Clock::now();
  StartScheduler();
  const bool allRecording =
      WaitFor([] { return CountRecording() >= kRecording; }, std::chrono::seconds(60));
  const auto warm = Clock::now();
  const std::size_t stepsAtWarm = gui.StepCount();
  const TProcessCounts warmCounts = CountNow();
  EXPECT_TRUE(allRecording) << "only " << CountRecording() << " streams recording";

  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  // Passes go on once everything records: the sentinel keeps moving. Waited for, not counted
  // within the soak's time, which a loaded machine may spend on warming up.
  const bool passesGoOn =
      WaitFor([&] { return gui.StepCount() >= stepsAtWarm + 2; }, std::chrono::seconds(60));
  // Every offline stream tried again after its 30 s pause, and every converting stream
  // recorded, converted, recorded and converted again: waited for as long as a loaded machine
  // needs, not counted within the soak's time (a guard of five minutes against a hang).
  const auto twoRounds = [&] {
    const TRounds rounds = CountRounds(log, base.Path() + "videos/");
    return rounds.offlineRuns >= 2 * kOffline && rounds.converted >= 2 * kConverting;
  };
  bool roundsDone = twoRounds();
  for (const auto guard = Clock::now() + std::chrono::minutes(5);
       !roundsDone && Clock::now() < guard; roundsDone = twoRounds()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const TProcessCounts end = CountNow();
  const std::size_t recordingAtEnd = CountRecording();
  StopScheduler();
  gui.Stop();
  StopAllDownloads();
  WaitForRemuxes();
  const bool threadsBack = WaitFor([&] { return ThreadCount() == before.threads; });
  const TProcessCounts after = CountNow();

  // Passes: the sentinel steps, and the longest time between two of them.
  const auto& steps = gui.Steps();
  double longestGapMs = 0;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    longestGapMs = std::max(longestGapMs, Ms(steps[i] - steps[i - 1]).count());
  }
  const double meanGapMs = steps.size() > 1 ? Ms(steps.back() - steps.front()).count() /
                                                  static_cast<double>(steps.size() - 1)
                                            : 0;
  const auto runs = ReadFakeRuns(log);
  std::size_t offlineRuns = 0;
  for (const TFakeRun& run : runs) offlineRuns += run.Link().rfind("offline/", 0) == 0;
  std::size_t grownFiles = 0;
  std::size_t mediaRuns = 0;
  for (const TFakeRun& run : runs) mediaRuns += run.Link().find("/media/") != std::string::npos;
  for (const std::string& file : ListDir(base.Path() + "videos/")) {
    grownFiles += FileNamePart(file).starts_with("Live ") && FileSize(file) > 0;
  }
  const TConversions conversions = InspectConversions(base.Path() + "videos/");

  std::printf("soak: %d s, %zu recording + %zu monitored offline + %zu converting streams\n",
              seconds, kRecording, kOffline, kConverting);
  std::printf(
      "soak: %zu recordings of the converting streams, %zu converted by ffmpeg (%zu "
      "playable), %zu left as .ts, %zu temporaries left\n",
      mediaRuns, conversions.converted, conversions.playable, conversions.recordings,
      conversions.temporaries);
  std::printf(
      "soak: passes seen %zu, mean pass period %.0f ms, longest %.0f ms "
      "(pass time = period - %lld ms pause)\n",
      steps.size(), meanGapMs, longestGapMs, static_cast<long long>(SchedulerPauseMs));
  std::printf(
      "soak: GUI lock waits: worst %.1f ms while the %zu recordings started, %.1f ms "
      "once all were recording (%zu waits over 100 ms then; %ld probes, %ld redraws)\n",
      gui.WorstWaitMs(), kRecording, gui.WorstWaitFrom(warm), gui.WaitsOver100MsFrom(warm),
      gui.Probes(), gui.Redraws());
  std::printf("soak: first pass to all recording %.0f ms; streamlink runs %zu (offline %zu)\n",
              Ms(warm - start).count(), runs.size(), offlineRuns);
  std::printf(
      "soak: descriptors %zu -> %zu, threads %zu -> %zu, zombies %zu -> %zu "
      "(%zu at the end of the run)\n",
      before.descriptors, after.descriptors, before.threads, after.threads, before.zombies,
      after.zombies, end.zombies);
  std::printf(
      "soak: VmRSS %ld kB before, %ld kB once recording, %ld kB at the end, %ld kB "
      "after; heap in use %zu kB once recording, %zu kB at the end\n",
      before.residentKb, warmCounts.residentKb, end.residentKb, after.residentKb,
      warmCounts.heapBytes / 1024, end.heapBytes / 1024);

  EXPECT_EQ(recordingAtEnd, kRecording) << "recordings ended during the soak";
  EXPECT_EQ(grownFiles, kRecording);
  // Every offline stream was tried, and tried again after its 30 s pause. Every converting
  // stream recorded, was converted and recorded again after its pause; every conversion gave a
  // playable file and left no temporary behind.
  EXPECT_TRUE(roundsDone) << "the monitored streams did not come round twice";
  EXPECT_GE(offlineRuns, kOffline * 2);
  EXPECT_GE(mediaRuns, kConverting * 2);
  EXPECT_GE(conversions.converted, kConverting * 2);
  EXPECT_EQ(conversions.playable, conversions.converted)
      << conversions.firstUnplayable << " is not a playable video";
  EXPECT_EQ(conversions.temporaries, 0u);
  // Every pass completes: the sentinel kept moving once everything was recording. How long
  // the passes and the GUI's waits took is only reported above; speed goals live in the
  // benchmarks (bench_responsiveness), where a loaded machine cannot fail a correct build.
  EXPECT_TRUE(passesGoOn) << "the scheduler stopped passing";
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_TRUE(threadsBack) << "threads " << before.threads << " -> " << ThreadCount();
  EXPECT_EQ(after.zombies, 0u);
  // Flat memory between "all recording" and the end of the run: the heap in use (VmRSS is
  // only reported, since a sanitizer's quarantine makes it grow by design).
  EXPECT_LE(end.heapBytes, warmCounts.heapBytes + 256 * 1024);
}

}  // namespace
