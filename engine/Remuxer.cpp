#include "engine/Remuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Containers.h"
#include "engine/TransportStreams.h"
#include "util/Descriptors.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

namespace {

constexpr std::int32_t WorkerSlots = 1000;

// The last WorkerSlots workers started and still running: a worker leaves its slot when it
// ends, and a handle pushed out of the ring by a newer one has been detached.
std::array<std::thread, WorkerSlots> workers;
std::int32_t lastWorker = 0;
std::mutex workersLock;
// Every conversion goes through this line to a worker: a conversion whose thread could not
// be made (no room for its stack) waits here, never dropped, until a worker is free.
std::deque<std::unique_ptr<TRemuxJob>> waitingJobs;
// Worker threads that have started and not yet left the ring.
int runningWorkers = 0;
// Conversions queued and not yet ended, waiting ones and those of detached workers included:
// what a shutdown waits for. Changed under workersLock, read without it by the finishing
// window.
std::atomic<int> unfinishedWorkers{0};
std::condition_variable workersEnded;

// The last thing a worker does, under workersLock: its thread detaches itself from its slot,
// so that the system takes its stack back the moment it returns, and the count of running
// workers drops. A slot already emptied by WaitForRemuxes is being joined instead.
void LeaveRing() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& slot : workers) {
    if (slot.get_id() == self) {
      slot.detach();
      break;
    }
  }
  --runningWorkers;
  workersEnded.notify_all();
}

// Runs the waiting conversions on the calling thread until none is left; called and ended
// under workersLock, which is let go while each conversion runs.
void RunWaitingJobs(std::unique_lock<std::mutex>& lock) {
  while (!waitingJobs.empty()) {
    std::unique_ptr<TRemuxJob> job = std::move(waitingJobs.front());
    waitingJobs.pop_front();
    lock.unlock();
    RemuxWorker(std::move(job));
    lock.lock();
    unfinishedWorkers.fetch_sub(1);
    workersEnded.notify_all();
  }
}

// A worker's thread: the conversion it was started for, then any that found no thread of
// their own, so that a waiting conversion starts the moment another ends.
void ServeJobs() {
  std::unique_lock<std::mutex> lock(workersLock);
  RunWaitingJobs(lock);
  LeaveRing();
}

// Starts a worker for the waiting conversions, under workersLock (so that by the time the
// thread ends and looks for its slot, its handle is in the ring). False when no thread can be
// had: the conversions wait on.
bool StartWorker() noexcept {
  std::thread worker;
  try {
    worker = std::thread(ServeJobs);
  } catch (const std::exception&) {
    return false;
  }
  ++runningWorkers;
  lastWorker += 1;
  if (lastWorker > WorkerSlots - 1) lastWorker = 0;
  std::thread& slot = workers[static_cast<std::size_t>(lastWorker)];
  // A worker still running when its slot comes round again: it runs on detached, and the
  // count still makes the shutdown wait for it.
  if (slot.joinable()) slot.detach();
  slot = std::move(worker);
  return true;
}

// While ffmpeg writes the conversion, its pages are handed to the disk every so often, so
// that the flush that must come before the rename finds little left to write.
class TEarlyWriteback {
 public:
  explicit TEarlyWriteback(std::string path) : path_(std::move(path)) {}
  void Start() {
    if (!fd_.Valid()) fd_ = OpenRetrying(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_.Valid()) ::sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

constexpr std::chrono::milliseconds WritebackInterval{100};

// ffmpeg's own probe window: 5 MB of the file. ffmpeg learns a stream's parameters only from
// its packets, and a stream whose first packet lies beyond the window is dropped without a
// word (or, mapped, fails the conversion). A live stream's audio may start late, so each
// stream gets the default window from its own first packet: a 10 s, 8 Mbit/s recording whose
// audio starts 7 MB in is probed over 12 MB. The time limit is lifted so that only bytes
// bound the window.
constexpr std::uint64_t ProbeBytesPerStream = 5000000;
// ffmpeg keeps every packet it probes in memory: a stream that starts later than this is
// not waited for, and its recording stays a .ts.
constexpr std::uint64_t MaxProbeBytes = std::uint64_t{256} << 20;
// Microseconds: a day of media.
constexpr const char* UnboundedProbeTime = "86400000000";

// What a conversion must carry and how ffmpeg is told to: each video and audio stream of
// the recording that carries data, picked by its PID (or, in another container, by its
// index). Streams that are declared and never carry a packet are left out, since ffmpeg
// cannot write a stream it learnt nothing about. A recording whose streams no container could
// follow faithfully (a container or stream the scan cannot place, a codec or audio format that
// changes inside it, streams that a splice replaced) is not converted at all, wherever in the
// file the change lies: the .ts plays as it is.
struct TStreamPlan {
  bool faithful = true;
  std::string input;  // what ffmpeg reads: the recording, its whole frames, or its pieces
  StrArray inputOptions;
  StrArray maps;
  int video = 0;
  int audio = 0;
  std::vector<TRecordedStream> streams;  // in the order of the maps
};

// A recording the program stopped ends inside a packet and a frame, and ffmpeg copies the
// torn frame, which players fail to decode; -fflags +discardcorrupt does not drop it, since
// nothing marks a frame torn by the end of the input. So ffmpeg reads only the recording's
// whole frames, through its subfile protocol (the recording itself stays as it is); one
// that ends whole, or whose end the scan does not tell (0), is read to its end.
std::string WholeFramesInput(const std::string& recording, std::uint64_t wholeBytes) {
  if (wholeBytes == 0 || wholeBytes >= FileSize(recording)) return recording;
  return "subfile,,start,0,end," + std::to_string(wholeBytes) + ",,:" + recording;
}

// A name quoted for a line of ffmpeg's concat list.
std::string ConcatQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The pieces of a fragmented MP4 recording whose encoder restarted with the same tracks, each
// from one init segment to the next, read in place (subfile) and joined by ffmpeg's concat
// demuxer: it lays each piece after the one before, so the restarted timeline plays on as
// one track per kind. (The mov demuxer alone takes the second timeline for the first's and
// squashes it, and its -use_tfdt 0 does not help: a tfdt still resets its track's end.) The
// list goes on the command line as a data URL, so no file is left behind.
std::string ConcatList(const std::string& recording, const std::vector<std::uint64_t>& starts,
                       std::uint64_t size) {
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    list += "file " +
            ConcatQuoted("subfile,,start," + std::to_string(starts[i]) + ",end," +
                         std::to_string(end) + ",,:" + recording) +
            "\n";
  }
  return "data:text/plain," + list;
}

TStreamPlan PlanStreams(const std::string& recording, TRecordingEnd end) {
  TStreamPlan plan;
  const TRecordingScan scan = ScanRecording(recording, end);
  if (scan.unfaithful != TUnfaithful::none) {
    plan.faithful = false;
    return plan;
  }
  const bool transportStream = scan.container == TContainer::transportStream;
  const bool joined = !scan.initSegments.empty();
  std::uint64_t lastStart = 0;
  for (std::size_t i = 0; i < scan.streams.size(); ++i) {
    const TRecordedStream& stream = scan.streams[i];
    const std::string index = std::to_string(stream.pid);
    plan.maps.insert(plan.maps.end(), {"-map", transportStream ? "0:i:" + index : "0:" + index});
    (stream.kind == TStreamKind::video ? plan.video : plan.audio) += 1;
    lastStart = std::max(lastStart, stream.firstPacket);
  }
  plan.streams = scan.streams;
  plan.input = WholeFramesInput(recording, scan.wholeBytes);
  if (joined) {
    const std::uint64_t size = FileSize(recording);
    plan.input = ConcatList(recording, scan.initSegments,
                            scan.wholeBytes > 0 ? std::min(scan.wholeBytes, size) : size);
    // The pieces' descriptions are the same, so their packets need no conversion to follow
    // one another; the demuxer's automatic one (H.264 to Annex B, which the MP4 muxer then
    // undoes) would take more than the whole copy.
    plan.inputOptions = {
        "-f", "concat", "-safe", "0", "-protocol_whitelist", "data,file,subfile", "-auto_convert",
        "0"};
  }
  const std::uint64_t probe = std::min(lastStart + ProbeBytesPerStream, MaxProbeBytes);
  plan.inputOptions.insert(plan.inputOptions.end(), {"-analyzeduration", UnboundedProbeTime,
                                                     "-probesize", std::to_string(probe)});
  return plan;
}

// Answers whether ffmpeg ran and ended normally with exit code 0. A missing or
// unstartable ffmpeg is simply a failed conversion. ffmpeg leads a process group of its
// own, so that Ctrl-C in the terminal, which signals the whole foreground group, leaves a
// conversion running while the program shuts down in order and waits for it; it still
// dies with the program when the program itself is killed.
bool RunFfmpeg(const std::string& temp, const TStreamPlan& plan, const StrArray& inputOptions) {
  StrArray arguments = {"-loglevel", "error", "-y"};
  arguments.insert(arguments.end(), inputOptions.begin(), inputOptions.end());
  arguments.insert(arguments.end(), plan.inputOptions.begin(), plan.inputOptions.end());
  arguments.insert(arguments.end(), {"-i", plan.input});
  arguments.insert(arguments.end(), plan.maps.begin(), plan.maps.end());
  arguments.insert(arguments.end(), {"-c:v", "copy", "-c:a", "copy", temp});
  try {
    TChildProcess child = TChildProcess::Spawn(
        FfmpegPath(), arguments, TSpawnOptions{.newProcessGroup = true, .dieWithParent = true});
    TEarlyWriteback writeback(temp);
    while (!child.WaitFor(WritebackInterval)) writeback.Start();
    const int status = child.Status();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the file's bytes are on the disk: a quota or a network file system may report a
// failed write only here.
bool FlushPath(const std::string& path) {
  UniqueFd fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd.Valid()) return false;
  const bool flushed = FlushFile(fd.Get()) == 0;
  return fd.Close() == 0 && flushed;
}

// The names ffmpeg gives a track of each codec in an MP4 (sample entries, "mp4a" with its
// object type) and in a Matroska file (codec ids, "A_AAC" with or without a profile after a
// "/"). ffmpeg writes AAC in LATM into Matroska under the generic id of a Windows codec.
struct TTrackNames {
  TMediaCodec codec;
  std::array<std::string_view, 8> names;
};
constexpr std::array<TTrackNames, 7> TrackNames = {{
    {TMediaCodec::mpegAudio, {"mp4a.6B", "mp4a.69", ".mp3", "A_MPEG/L1", "A_MPEG/L2", "A_MPEG/L3"}},
    {TMediaCodec::aac, {"mp4a.40", "mp4a.66", "mp4a.67", "mp4a.68", "A_AAC"}},
    {TMediaCodec::latm, {"A_MS/ACM"}},
    {TMediaCodec::ac3, {"ac-3", "ec-3", "mp4a.A5", "mp4a.A6", "A_AC3", "A_EAC3"}},
    {TMediaCodec::dts, {"mp4a.A9", "dtsc", "dtsh", "dtsl", "dtse", "A_DTS"}},
    {TMediaCodec::trueHd, {"mlpa", "A_TRUEHD"}},
    {TMediaCodec::opus, {"Opus", "A_OPUS"}},
}};

bool TrackHolds(const std::string& track, TMediaCodec codec) {
  for (const TTrackNames& known : TrackNames) {
    if (known.codec != codec) continue;
    for (const std::string_view name : known.names) {
      if (!name.empty() && (track == name || (name == "A_AAC" && track.starts_with("A_AAC/")))) {
        return true;
      }
    }
  }
  return false;
}

// Frames a converted track may lack of its stream, and how many of their time its span may
// fall short: a torn last frame left out, and the rounding of each container's timestamps.
constexpr std::uint64_t SpareFrames = 2;

// Whether a converted track holds its stream: of its kind, with the stream's frames, over the
// time they cover in the recording. A track squashed into a moment, cut short or emptied
// fails, whatever made ffmpeg write it so.
bool TrackCovers(const TContainerTrack& track, const TRecordedStream& stream) {
  if (track.audio != (stream.kind == TStreamKind::audio)) return false;
  if (track.audio && !TrackHolds(track.codec, stream.codec)) return false;
  if (track.samples + SpareFrames < stream.frames) return false;
  const double frame = stream.frames > 0 ? stream.seconds / static_cast<double>(stream.frames) : 0;
  return track.seconds + SpareFrames * frame + 0.001 >= stream.seconds;
}

// The conversion is whole and holds, track by track in the order of the maps, each video and
// audio stream of the recording: its kind, its codec, its frames, its time. Whatever it left
// out, took for something else or squashed would go with the recording.
bool CarriesEveryStream(const std::string& temp, const std::string& format,
                        const TStreamPlan& plan) {
  const std::optional<TContainerTracks> tracks = WholeContainerTracks(temp, format);
  if (!tracks || tracks->video < plan.video || tracks->audio < plan.audio ||
      tracks->tracks.size() < plan.streams.size()) {
    return false;
  }
  for (std::size_t i = 0; i < plan.streams.size(); ++i) {
    if (!TrackCovers(tracks->tracks[i], plan.streams[i])) return false;
  }
  return true;
}

// One ffmpeg run that leaves a whole conversion on the disk under the temporary name; a
// failed run leaves nothing. ffmpeg's exit code alone proves nothing: it answers 0 after
// "Error writing trailer ... No space left on device", so the file itself is examined.
bool ConvertOnce(const std::string& temp, const std::string& format, const TStreamPlan& plan,
                 const StrArray& inputOptions) {
  if (RunFfmpeg(temp, plan, inputOptions) && CarriesEveryStream(temp, format, plan) &&
      FlushPath(temp)) {
    return true;
  }
  if (FileExists(temp)) DeleteFile(temp);
  return false;
}

// The whole, flushed conversion takes the final name in one rename, so no moment exists at
// which a partial file carries it; the recording goes only once that rename is on the disk.
// When the rename fails, the recording stays and the temporary goes.
void ReplaceRecording(const std::string& recording, const std::string& temp,
                      const std::string& finalName) {
  if (::rename(temp.c_str(), finalName.c_str()) != 0) {
    DeleteFile(temp);
    return;
  }
  if (FlushDirectory(DirectoryPart(finalName)) == 0) DeleteFile(recording);
}

void Convert(const std::string& recording, const std::string& format, TRecordingEnd end) {
  // FileSize and the scan may throw here; the caller ends the worker and nothing has been
  // touched.
  if (!FileExists(recording) || FileSize(recording) == 0) return;
  const TStreamPlan plan = PlanStreams(recording, end);
  if (!plan.faithful) return;
  const std::string finalName = RemuxFinalName(recording, format);
  const std::string temp = RemuxTempName(recording, format);
  // A recording stopped by its length, by the user or at shutdown usually ends inside a
  // segment, and the cut AAC frame at its end makes the plain stream copy fail. The second
  // try drops the damaged packets and keeps everything before the cut.
  if (ConvertOnce(temp, format, plan, {}) ||
      ConvertOnce(temp, format, plan, {"-fflags", "+discardcorrupt"})) {
    ReplaceRecording(recording, temp, finalName);
  }
}

}  // namespace

std::string RemuxFinalName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + FileNameNoExt(recording) + "." + format;
}

std::string RemuxTempName(const std::string& recording, const std::string& format) {
  return DirectoryPart(recording) + "." + FileNameNoExt(recording) + "." +
         RandomString(RemuxTempLetters, RemuxTempAlphabet) + ".tmp." + format;
}

bool IsConvertedFormat(const std::string& format) { return format == "mp4" || format == "mkv"; }

bool IsRemuxTempNameOf(const std::string& name, const std::string& stem,
                       const std::string& format) {
  const std::string prefix = "." + stem + ".";
  const std::string suffix = ".tmp." + format;
  if (stem.empty() || !IsConvertedFormat(format) ||
      name.size() != prefix.size() + RemuxTempLetters + suffix.size() ||
      !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string letters = name.substr(prefix.size(), RemuxTempLetters);
  return letters.find_first_not_of(RemuxTempAlphabet) == std::string::npos;
}

void RemoveRemuxTemporaries(const std::string& recording, const std::string& format,
                            const StrArray& listing) {
  const std::string stem = FileNameNoExt(recording);
  for (const std::string& entry : listing) {
    if (EndsWithSeparator(entry) || !IsRemuxTempNameOf(FileNamePart(entry), stem, format)) continue;
    struct stat info{};
    // Only plain files: a link or anything else with such a name was not made by a worker.
    if (::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode)) DeleteFile(entry);
  }
}

void InitRemuxer() {
  const std::lock_guard<std::mutex> lock(workersLock);
  for (std::thread& worker : workers) {
    // A joinable std::thread must never be overwritten; let a leftover run on its own.
    if (worker.joinable()) worker.detach();
  }
  lastWorker = 0;
}

void QueueRemux(const std::string& recording, const std::string& format, TRemuxEnd ended,
                TRecordingEnd end) {
  auto job = std::make_unique<TRemuxJob>(TRemuxJob{recording, format, ended, end});
  const std::lock_guard<std::mutex> lock(workersLock);
  waitingJobs.push_back(std::move(job));
  unfinishedWorkers.fetch_add(1);
  // Without a thread the conversion waits: a worker that ends takes it, RetryWaitingRemuxes
  // tries again while none runs, and WaitForRemuxes runs it at the latest.
  if (!StartWorker()) workersEnded.notify_all();
}

void RetryWaitingRemuxes() {
  const std::lock_guard<std::mutex> lock(workersLock);
  if (runningWorkers == 0 && !waitingJobs.empty()) StartWorker();
}

void RemuxWorker(std::unique_ptr<TRemuxJob> job) {
  const std::string recording = std::move(job->path);
  const std::string format = std::move(job->format);
  const TRemuxEnd ended = job->ended;
  const TRecordingEnd end = job->end;
  job.reset();
  try {
    Convert(recording, format, end);
    // Settled, whatever the outcome; a recording whose size could not be read is not.
    if (ended != nullptr) ended(recording);
  } catch (...) {
    // A worker reports nothing and must never take the program down.
  }
}

int UnfinishedRemuxes() { return unfinishedWorkers.load(); }

void WaitForRemuxes() {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    std::thread worker;
    {
      const std::lock_guard<std::mutex> lock(workersLock);
      worker = std::move(workers[i]);
    }
    if (worker.joinable()) worker.join();
  }
  // Workers detached from the ring while they ran, and conversions that no thread took:
  // with no worker left to take them, this thread runs them itself.
  std::unique_lock<std::mutex> lock(workersLock);
  for (;;) {
    workersEnded.wait(lock, [] {
      return unfinishedWorkers.load() == 0 || (runningWorkers == 0 && !waitingJobs.empty());
    });
    if (unfinishedWorkers.load() == 0) return;
    RunWaitingJobs(lock);
  }
}
