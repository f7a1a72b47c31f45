#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "catalogue/Functionality.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Texts.h"

TStreams Streams;
std::recursive_mutex StreamsLock;

// ---- TStream ---------------------------------------------------------------------------

// A recorder has one owner, so a copy starts without one.
TStream::TStream(const TStream& other)
    : name(other.name),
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

// ---- streams.json writing ----------------------------------------------------------------

namespace {

// Appends the text as a JSON string. Runs of bytes that need no escape are copied in one
// go, which keeps saving a large catalogue fast.
void AppendQuoted(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 32 && byte != '"' && byte != '\\') continue;
    out.append(text, runStart, i - runStart);
    runStart = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
  }
  out.append(text, runStart, std::string::npos);
  out += '"';
}

void AppendMember(std::string& out, const char* key, const std::string& value) {
  out += "    \"";
  out += key;
  out += "\" : ";
  AppendQuoted(out, value);
}

void AppendObject(std::string& out, const TStream& stream) {
  out += "  {\n";
  AppendMember(out, "name", stream.name);
  out += ",\n";
  AppendMember(out, "link", stream.link);
  out += ",\n";
  AppendMember(out, "format", stream.format);
  out += ",\n    \"fullDur\" : ";
  out += stream.fullDur ? "true" : "false";
  out += ",\n";
  AppendMember(out, "time", stream.time);
  out += "\n  }";
}

}  // namespace

std::string StreamsToText(const TStreams& streams) {
  std::size_t size = 3;
  for (const TStream& stream : streams) {
    // The fixed part of one object is about 100 bytes; escapes may add a little more.
    size +=
        128 + stream.name.size() + stream.link.size() + stream.format.size() + stream.time.size();
  }
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    AppendObject(out, streams[i]);
    if (i + 1 < streams.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

// ---- streams.json reading ----------------------------------------------------------------

namespace {

using nlohmann::json;

// Deeper documents are refused: nothing in a catalogue needs them, and a hostile file
// should not make the reader work through millions of levels.
constexpr std::size_t kMaxDepth = 64;

// The five stored members, in file order.
enum Member : unsigned { kName, kLink, kFormat, kFullDur, kTime, kOther };
constexpr unsigned kAllMembers =
    (1u << kName) | (1u << kLink) | (1u << kFormat) | (1u << kFullDur) | (1u << kTime);

Member MemberOf(const std::string& key) {
  if (key == "name") return kName;
  if (key == "link") return kLink;
  if (key == "format") return kFormat;
  if (key == "fullDur") return kFullDur;
  if (key == "time") return kTime;
  return kOther;
}

// Builds the streams while nlohmann's parser walks the text, instead of building a whole
// document tree first: loading a large catalogue is several times faster this way.
// Any event that breaks the reading rules answers false, which ends the parse at once.
// As in a parsed document, a member given twice counts with its last value.
class StreamsReader : public nlohmann::json_sax<json> {
 public:
  TStreams streams;

  bool null() override { return Value(nullptr); }
  bool boolean(bool value) override { return Value(value); }
  bool number_integer(number_integer_t value) override { return Value(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Value(std::to_string(value)); }
  // A fraction is neither a text nor a Boolean, just like null.
  bool number_float(number_float_t, const string_t&) override { return Value(nullptr); }
  bool string(string_t& value) override { return Value(std::move(value)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (++depth_ > kMaxDepth || depth_ == 1) return false;  // the top level is an array
    if (depth_ == 2) {
      stream_ = TStream();
      seen_ = 0;
      invalid_ = 0;
    }
    if (depth_ == 3) Reject();  // an object given for a member
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 2) member_ = MemberOf(name);
    return true;
  }
  bool end_object() override {
    if (depth_-- != 2) return true;
    if (seen_ != kAllMembers || invalid_ != 0) return false;
    streams.push_back(std::move(stream_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (++depth_ > kMaxDepth || depth_ == 2) return false;  // elements are objects
    if (depth_ == 3) Reject();                              // an array given for a member
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void Reject() {
    if (member_ == kOther) return;
    seen_ |= 1u << member_;
    invalid_ |= 1u << member_;
  }

  void Accept() {
    seen_ |= 1u << member_;
    invalid_ &= ~(1u << member_);
  }

  // A scalar: a whole document (not an array), an element (not an object), a member, or
  // something inside an ignored member.
  template <typename T>
  bool Value(T&& value) {
    if (depth_ < 2) return false;
    if (depth_ > 2 || member_ == kOther) return true;
    using Type = std::decay_t<T>;
    bool fits = false;
    if constexpr (std::is_same_v<Type, bool>) {
      fits = member_ == kFullDur;
      if (fits) stream_.fullDur = value;
    } else if constexpr (std::is_same_v<Type, std::string>) {
      fits = member_ != kFullDur;
      if (fits) TextField() = std::forward<T>(value);
    }
    if (fits) {
      Accept();
    } else {
      Reject();
    }
    return true;
  }

  std::string& TextField() {
    switch (member_) {
      case kName:
        return stream_.name;
      case kLink:
        return stream_.link;
      case kFormat:
        return stream_.format;
      default:
        return stream_.time;
    }
  }

  std::size_t depth_ = 0;
  Member member_ = kOther;
  unsigned seen_ = 0;
  unsigned invalid_ = 0;
  TStream stream_;
};

}  // namespace

TStreams TextToStreams(const std::string& text) {
  if (text.empty()) return {};
  StreamsReader reader;
  try {
    if (!json::sax_parse(text, &reader)) return {};
  } catch (const json::exception&) {
    return {};
  }
  return std::move(reader.streams);
}

// ---- streams.json on disk -----------------------------------------------------------------

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return fsync(fd) == 0;
}

// Writes the bytes to a new file; false when the name is taken or the write fails.
bool WriteNewFile(const std::string& path, const std::string& bytes, bool& nameTaken) {
  // Private: the catalogue it copies may have been readable by its owner alone.
  const FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  nameTaken = file.Get() < 0 && errno == EEXIST;
  if (file.Get() < 0) return false;
  if (WriteAll(file.Get(), bytes)) return true;
  unlink(path.c_str());
  return false;
}

// The next save replaces a file we could not understand; its bytes stay beside it under a
// name no earlier kept copy has. Failing here is silent: reading never fails loudly.
void KeepAside(const std::string& path, const std::string& bytes) {
  const std::string base = KeptAsideName(path);
  for (std::int32_t n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + IntToText(n);
    bool nameTaken = false;
    if (WriteNewFile(name, bytes, nameTaken) || !nameTaken) return;
  }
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

// Why streams.json could not be read at start-up, while it still stands where a save
// would replace it (it could not be moved aside either); no error while it is out of the way.
std::error_code unreadableStreamsFile;

// Moves an unreadable streams.json out of the way; when even that fails, saves refuse to
// replace it for the rest of the run.
void SetUnreadableAside(const std::string& path, const std::error_code& reason) {
  try {
    MoveAside(path);
    unreadableStreamsFile.clear();
  } catch (const std::system_error& error) {
    // Gone meanwhile: nothing is left to keep.
    const bool gone = error.code() == std::errc::no_such_file_or_directory;
    unreadableStreamsFile = gone ? std::error_code() : reason;
  }
}

}  // namespace

std::string StreamsFile() { return BaseDir() + "streams.json"; }

void LoadStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  RemoveStaleTemporaries(path);
  unreadableStreamsFile.clear();
  std::string text;
  try {
    text = ReadAllText(path);
  } catch (const std::system_error& error) {
    // Missing (a dangling link included): a new catalogue. Present but unreadable: the
    // file must outlive the saves of this run.
    Streams.clear();
    if (error.code() != std::errc::no_such_file_or_directory) {
      SetUnreadableAside(path, error.code());
    }
    return;
  }
  Streams = TextToStreams(text);
  if (Streams.empty() && !text.empty() && !IsEmptyCatalogueText(text)) KeepAside(path, text);
}

void SaveStreams() {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  const std::string path = StreamsFile();
  if (unreadableStreamsFile) {
    SetUnreadableAside(path, unreadableStreamsFile);
    if (unreadableStreamsFile) {
      throw std::system_error(unreadableStreamsFile,
                              "\"" + path + "\" could not be read and is kept as it is");
    }
  }
  WriteFileAtomic(path, StreamsToText(Streams));
}

// ---- catalogue operations -----------------------------------------------------------------

void AppendStream(const TStream& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(stream);
}

void AppendStream(TStream&& stream) {
  const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
  Streams.push_back(std::move(stream));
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

bool HasStream(const std::string& name) { return FindStream(name) != -1; }

void CopyStream(const std::string& name, TStream& record) {
  const std::int32_t position = FindStream(name);
  if (position != -1) record = Streams[position];
}

bool NameTaken(const TStreams& streams, const TStream& candidate,
               std::optional<std::int32_t> leaveOut) {
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (leaveOut && static_cast<std::int32_t>(i) == *leaveOut) continue;
    if (streams[i].name == candidate.name) return true;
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
                    std::optional<std::int32_t> leaveOut) {
  const char* refusal = nullptr;
  if (candidate.name.empty()) {
    refusal = "Stream name can't be empty.";
  } else if (candidate.link.empty()) {
    refusal = "Stream link can't be empty.";
  } else if (NameTaken(streams, candidate, leaveOut)) {
    refusal = "The stream entered is already added.";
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
