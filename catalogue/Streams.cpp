// The catalogue: its records, its operations, streams.json on disk and the time texts.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "catalogue/Functionality.h"
#include "util/Descriptors.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

TStreams Streams;
std::recursive_mutex StreamsLock;

// ---- TStream ---------------------------------------------------------------------------

TStreamId NewStreamId() {
  // Whichever thread makes a record.
  static std::atomic<TStreamId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A recorder has one owner, so a copy starts without one.
TStream::TStream(const TStream& other)
    : id(other.id),
      name(other.name),
      link(other.link),
      format(other.format),
      fullDur(other.fullDur),
      monitor(other.monitor),
      time(other.time),
      status(other.status),
      retryTimer(other.retryTimer),
      durationTimer(other.durationTimer) {}

TStream& TStream::operator=(const TStream& other) {
  if (this == &other) return *this;
  id = other.id;
  name = other.name;
  link = other.link;
  format = other.format;
  fullDur = other.fullDur;
  monitor = other.monitor;
  time = other.time;
  status = other.status;
  recorder.reset();
  retryTimer = other.retryTimer;
  durationTimer = other.durationTimer;
  return *this;
}

TStream::~TStream() = default;

void LockStreams() { StreamsLock.lock(); }
void UnlockStreams() { StreamsLock.unlock(); }

// ---- streams.json on disk -----------------------------------------------------------------

namespace {

// Writes the bytes to a new file; answers 0 or the errno of the failure (EEXIST: the name is
// taken).
int WriteNewFile(const std::string& path, const std::string& bytes) {
  // Private: the catalogue it copies may have been readable by its owner alone.
  const UniqueFd file = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file.Valid()) return errno;
  int error = WriteAll(file.Get(), bytes);
  if (error == 0) error = FlushFile(file.Get());
  if (error == 0) return 0;
  unlink(path.c_str());
  return error;
}

// The next save replaces a file we could not understand; its bytes stay beside it under a
// name no earlier kept copy has. Answers why no copy could be written (nothing on success).
std::error_code KeepAside(const std::string& path, const std::string& bytes) {
  const std::string base = KeptAsideName(path);
  int error = EEXIST;
  for (std::int32_t n = 1; n <= 1000 && error == EEXIST; ++n) {
    error = WriteNewFile(n == 1 ? base : base + "-" + IntToText(n), bytes);
  }
  return std::error_code(error, std::generic_category());
}

// "[" and "]" with only JSON whitespace around and between them.
bool IsEmptyCatalogueText(const std::string& text) {
  std::string rest;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') rest += c;
    if (rest.size() > 2) return false;
  }
  return rest == "[]";
}

// Why the streams.json found at start-up (unreadable, or not understood and not copied) must
// outlive the saves of this run, while it still stands where a save would replace it (it
// could not be moved aside either); no error while it is out of the way.
std::error_code unkeptStreamsFile;
const char* unkeptStreamsWhat = "";

// Moves the file out of the way; when even that fails, saves refuse to replace it for the
// rest of the run.
void MoveUnkeptAside(const std::string& path, const std::error_code& reason, const char* what) {
  try {
    MoveAside(path);
    unkeptStreamsFile.clear();
  } catch (const std::system_error& error) {
    // Gone meanwhile: nothing is left to keep.
    const bool gone = error.code() == std::errc::no_such_file_or_directory;
    unkeptStreamsFile = gone ? std::error_code() : reason;
    unkeptStreamsWhat = what;
  }
}

constexpr const char* UnreadableWhat = "could not be read";
constexpr const char* NotUnderstoodWhat = "could not be understood nor copied";

}  // namespace

std::string StreamsFile() { return BaseDir() + "streams.json"; }

void LoadStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  RemoveStaleTemporaries(path);
  unkeptStreamsFile.clear();
  std::string text;
  try {
    text = ReadAllText(path);
  } catch (const std::system_error& error) {
    // Missing (a dangling link included): a new catalogue. Present but unreadable: the
    // file must outlive the saves of this run.
    Streams.clear();
    if (error.code() != std::errc::no_such_file_or_directory) {
      MoveUnkeptAside(path, error.code(), UnreadableWhat);
    }
    return;
  }
  Streams = TextToStreams(text);
  if (Streams.empty() && !text.empty() && !IsEmptyCatalogueText(text)) {
    // No copy (a full disk, say): the file itself moves aside, which takes no room, or else
    // stays untouched.
    const std::error_code failed = KeepAside(path, text);
    if (failed) MoveUnkeptAside(path, failed, NotUnderstoodWhat);
  }
}

void SaveStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  if (unkeptStreamsFile) {
    MoveUnkeptAside(path, unkeptStreamsFile, unkeptStreamsWhat);
    if (unkeptStreamsFile) {
      throw std::system_error(unkeptStreamsFile,
                              "\"" + path + "\" " + unkeptStreamsWhat + " and is kept as it is");
    }
  }
  WriteFileAtomic(path, StreamsToText(Streams));
}

// ---- catalogue operations -----------------------------------------------------------------

void AppendStream(const TStream& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(stream);
  Streams.back().id = NewStreamId();
}

void AppendStream(TStream&& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(std::move(stream));
  Streams.back().id = NewStreamId();
}

void DeleteStream(std::int32_t position) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  if (position < 0 || static_cast<std::size_t>(position) >= Streams.size()) return;
  Streams.erase(Streams.begin() + position);
}

TStreams WithoutStreams(TStreams& streams, const IntArray& positions) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  std::vector<bool> removed(streams.size(), false);
  for (const std::int32_t position : positions) {
    if (position >= 0 && static_cast<std::size_t>(position) < streams.size()) {
      removed[position] = true;
    }
  }
  TStreams result;
  result.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!removed[i]) result.push_back(std::move(streams[i]));
  }
  return result;
}

std::int32_t FindStream(const std::string& name) {
  for (std::size_t i = 0; i < Streams.size(); ++i) {
    if (Streams[i].name == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t FindStreamById(TStreamId id) {
  for (std::size_t i = 0; i < Streams.size(); ++i) {
    if (Streams[i].id == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool HasStream(const std::string& name) { return FindStream(name) != -1; }

void CopyStream(const std::string& name, TStream& record) {
  const std::int32_t position = FindStream(name);
  if (position != -1) record = Streams[position];
}

bool NameTaken(const TStreams& streams, const TStream& candidate,
               std::optional<TStreamId> leaveOut) {
  for (const TStream& stream : streams) {
    if (stream.name == candidate.name && stream.id != leaveOut) return true;
  }
  return false;
}

bool IsUnsafeLink(const std::string& link) {
  if (!link.empty() && (link.front() == '-' || link.front() == '@')) return true;
  for (const char c : link) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) return true;
  }
  return false;
}

bool ValidateStream(const TStreams& streams, const TStream& candidate,
                    std::optional<TStreamId> leaveOut) {
  const char* refusal = nullptr;
  if (candidate.name.empty()) {
    refusal = "Stream name can't be empty.";
  } else if (candidate.link.empty()) {
    refusal = "Stream link can't be empty.";
  } else if (NameTaken(streams, candidate, leaveOut)) {
    refusal = StreamAlreadyAddedText;
  } else if (!candidate.fullDur && candidate.time == "00:00:00") {
    refusal = "Download time can't be 00:00:00.";
  } else if (IsUnsafeLink(candidate.link)) {
    // streamlink would read such a link as an option or an argument file.
    refusal =
        "Stream link can't begin with \"-\" or \"@\" or contain spaces or control "
        "characters.";
  }
  if (refusal == nullptr) return true;
  ShowMessage(refusal);
  return false;
}

// ---- time texts ---------------------------------------------------------------------------

std::string Pad2(std::int32_t value) {
  const std::string text = IntToText(value);
  return text.size() == 1 ? "0" + text : text;
}

std::string FormatTime(std::int32_t hours, std::int32_t minutes, std::int32_t seconds) {
  return Pad2(hours) + ":" + Pad2(minutes) + ":" + Pad2(seconds);
}

THms ParseTime(const std::string& text) {
  const StrArray parts = Split(text, ":");
  if (parts.size() < 3) return {};
  return {StrToIntBase(parts[0], 10), StrToIntBase(parts[1], 10), StrToIntBase(parts[2], 10)};
}

std::int64_t TimeToMs(const std::string& text) {
  const THms hms = ParseTime(text);
  return std::int64_t{hms.hours} * 3600000 + std::int64_t{hms.minutes} * 60000 +
         std::int64_t{hms.seconds} * 1000;
}
