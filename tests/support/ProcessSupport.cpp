/*
 * Forks test children and carries their findings back through a pipe, runs tools with their output
 * captured, measures the process through /proc, and reads back what the fake tools logged or
 * wrote. A body run by RunInChild can confine itself with EnterSmallTmpfs, TExfatMount or
 * LimitAddressSpace, whose mounts and limits then stay in that child. Those setup steps answer a
 * text, empty on success, which the body can pass on as its own result. TExfatMount records what
 * it obtains in its fields, and its destructor gives the loop device back last.
 */
#include "support/ProcessSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/LiveHls.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"
#include "util/Texts.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines macros of its own for these sanitizers. The branch below asks __has_feature, in a
// nested #if because a preprocessor without it could not parse the call.
#define KESTROLA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROLA_SANITIZED 1
#endif
#endif
#ifdef KESTROLA_SANITIZED
// From the sanitizer runtimes (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Loops because write may take only part of the bytes. An interrupted call is repeated; another
// failure answers false, with the earlier part already written.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads until every copy of the write end is closed. A read error ends the loop just like end of
// file, and the bytes that had arrived are answered.
std::string ReadToEnd(int fd) {
  std::string bytes;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

// Answers 0 for a directory that cannot be opened. In /proc/self/fd the descriptor held by opendir
// is an entry too, so a count there includes it; the difference between two counts does not.
std::size_t CountDirEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::string EnterSmallTmpfs(const std::string& mountPoint, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts can be shared between namespaces: unless the whole tree is made private first, the new
  // mount could spread to the namespace the parent lives in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const std::string options = "size=" + size + ",mode=0755";
  // The chain stops at the first failure, so errno still belongs to the step that failed.
  if (::mkdir(mountPoint.c_str(), 0755) != 0 ||
      ::mount("kestrola-test", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0 ||
      ::chdir(mountPoint.c_str()) != 0) {
    return std::string("tmpfs: ") + std::strerror(errno);
  }
  return {};
}

namespace {

// Runs a tool to its end; answers "" or what went wrong.
std::string RunTool(const std::string& tool, const StrArray& arguments) {
  try {
    const int status = TChildProcess::Spawn(tool, arguments).Wait();
    return Exited0(status) ? "" : tool + " ended with wait status " + std::to_string(status);
  } catch (const std::exception& error) {
    return tool + ": " + error.what();
  }
}

constexpr long FuseMagic = 0x65735546;

}  // namespace

// Builds from the bottom up: private namespace, image, file system, loop device, mount point,
// driver. The fields are filled along the way, so after an early return the destructor still finds
// what was obtained.
std::string TExfatMount::Enter(const std::string& image, const std::string& mountPoint) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  // Emptying the image before growing it drops the bytes of an earlier file system: the 8 << 20 =
  // 8388608 bytes then read as zeros. ENOENT is accepted because the file may not exist yet.
  if (::truncate(image.c_str(), 0) != 0 && errno != ENOENT) return "image: cannot empty";
  WriteAllText(image, "");
  if (::truncate(image.c_str(), 8 << 20) != 0) return std::string("image: ") + strerror(errno);
  if (std::string failed = RunTool("/usr/sbin/mkfs.exfat", {image}); !failed.empty()) {
    return failed;
  }
  try {
    loop_ = RunWordsAndCapture({"/usr/sbin/losetup", "-f", "--show", image});
    while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
  } catch (const std::exception& error) {
    return std::string("losetup: ") + error.what();
  }
  if (!loop_.starts_with("/dev/loop")) return "losetup gave no loop device: " + loop_;
  if (::mkdir(mountPoint.c_str(), 0755) != 0) return std::string("mkdir: ") + strerror(errno);
  // Set before the driver starts, so that the destructor tries to unmount even when the wait below
  // runs out.
  mountPoint_ = mountPoint;
  try {
    // -d keeps the driver in the foreground, a child of ours that ends with us.
    driver_.emplace(TChildProcess::Spawn("/usr/sbin/mount.exfat-fuse", {"-d", loop_, mountPoint},
                                         TSpawnOptions{.dieWithParent = true}));
  } catch (const std::exception& error) {
    return std::string("mount.exfat-fuse: ") + error.what();
  }
  // The driver mounts some time after Spawn returns. Until then statfs succeeds as well, but
  // describes the file system the directory lies on, so the type has to be checked too.
  const bool mounted = WaitFor([&] {
    struct statfs info{};
    return ::statfs(mountPoint.c_str(), &info) == 0 && info.f_type == FuseMagic;
  });
  return mounted ? "" : "the exFAT driver never mounted " + mountPoint;
}

// The order matters: unmounting lets the driver finish, and the driver has the loop device open,
// so it goes before losetup detaches that. MNT_DETACH takes the mount out of the tree even while
// files on it are in use.
TExfatMount::~TExfatMount() {
  if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  if (driver_) {
    if (!driver_->WaitFor(std::chrono::seconds(5))) driver_->Terminate();
  }
  if (!loop_.empty()) RunTool("/usr/sbin/losetup", {"-d", loop_});
}

// The first pattern with a match wins. The path is copied before globfree releases the list that
// holds it.
std::string FindLibfaketime() {
  glob_t found{};
  std::string path;
  for (const char* pattern :
       {"/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
        "/usr/local/lib/faketime/libfaketime.so.1"}) {
    if (::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      path = found.gl_pathv[0];
    }
    ::globfree(&found);
    if (!path.empty()) break;
  }
  return path;
}

// The body's text travels through a pipe, and the child's exit code tells whether all of it was
// written. _exit skips the atexit handlers, static destructors and stdio buffers the child
// inherited from its parent.
std::string RunInChild(const std::function<std::string()>& body) {
  int ends[2];
  // O_CLOEXEC keeps programs started by the body from holding the write end open, which would
  // delay the parent's end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return "child failed: pipe: " + std::string(strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return "child failed: fork: " + std::string(strerror(errno));
  }
  if (pid == 0) {
    ::close(ends[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& error) {
      result = std::string("child failed: exception: ") + error.what();
    } catch (...) {
      result = "child failed: unknown exception";
    }
    ::_exit(WriteAll(ends[1], result) ? 0 : 1);
  }
  ::close(ends[1]);
  // Reading comes before waitpid: a text larger than the pipe's buffer would otherwise block the
  // child in write while the parent waits for it to end. The parent's own write end must be closed
  // by now, or end of file would never come.
  std::string result = ReadToEnd(ends[0]);
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by SIGKILL gives the wait status 9, an exit with code 1 gives 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: wait status " + std::to_string(status) + "; said: " + result;
  }
  return result;
}

// Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c". A line without '=' is
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseReport(const std::string& report) {
  std::map<std::string, std::string> values;
  for (const std::string& line : Split(report, "\n")) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::size_t OpenDescriptorCount() { return CountDirEntries("/proc/self/fd"); }

std::size_t ThreadCount() { return CountDirEntries("/proc/self/task"); }

std::size_t ZombieChildCount() {
  const pid_t self = ::getpid();
  std::size_t zombies = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    // Processes have numeric names in /proc; this skips entries such as "self" and "meminfo".
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat;
    try {
      stat = ReadAllText(std::string("/proc/") + entry->d_name + "/stat");
    } catch (const std::system_error&) {
      continue;  // ended since the listing
    }
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) Z 7 1" the last ')' leaves " Z 7 1", so the state is Z and the parent 7.
    // Cutting at the first ')' would take "b" for the state.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (fields >> state >> parent && state == 'Z' && parent == self) ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

namespace {

// A "Vm...:" line of /proc/self/status in kB, or -1.
long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB" strtol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long ResidentKb() { return StatusKb("VmRSS:"); }

long AddressSpaceKb() { return StatusKb("VmSize:"); }

std::string LimitAddressSpace(long extraKb) {
#ifdef KESTROLA_SANITIZED
  (void)extraKb;
  return "a sanitizer's shadow memory does not fit any address-space limit";
#else
  const long now = AddressSpaceKb();
  if (now < 0) return "no VmSize in /proc/self/status";
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return std::string("getrlimit: ") + strerror(errno);
  // The sizes are in kB, the limit in bytes: 200000 held plus 50000 extra gives 250000 * 1024 =
  // 256000000. A value above the hard limit makes setrlimit fail, which is answered as a text.
  limit.rlim_cur = static_cast<rlim_t>(now + extraKb) * 1024;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("setrlimit: ") + strerror(errno);
  return "";
#endif
}

void LiftAddressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  // An unprivileged process may raise its soft limit as far as the hard one, which
  // LimitAddressSpace leaves alone.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_AS, &limit);
}

std::size_t HeapInUseBytes() {
#ifdef KESTROLA_SANITIZED
  // A sanitizer brings its own allocator, so its runtime is asked instead of glibc's.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The words must hold at least the tool's name. Output is drained before waitpid, so a tool that
// writes much cannot fill the pipe and leave both sides waiting.
ToolResult RunTool(const std::vector<std::string>& words, const std::string& directory) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 stay open across exec, while the pipe's original descriptors close
  // there.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  ToolResult result;
  char block[4096];
  // With the parent's write end closed, read answers 0 once the tool and whatever inherited its
  // output are done. After a failed spawn nobody holds that end, so the loop ends at once.
  for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) != 0;) {
    if (got > 0)
      result.output.append(block, static_cast<std::size_t>(got));
    else if (errno != EINTR)
      break;
  }
  ::close(ends[0]);
  if (spawned != 0) return {-1, "cannot start " + words[0]};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

bool Exited0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string FakeToolPath() { return KESTROLA_FAKE_TOOL; }

std::string FakeConversionPayload(const std::string& path) {
  std::string bytes = ReadAllText(path);
  // Most significant byte first: 00 00 01 02 gives 258. The cast keeps bytes from 0x80 up from
  // being sign-extended.
  const auto bigEndian = [&](std::size_t at, std::size_t count) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // The layouts fake_tool.c writes: ftyp, mdat, moov; or the Matroska header, info, tracks
  // and one cluster whose Void element of a 7-byte size holds the payload.
  if (bytes.size() >= 24 && bytes.compare(4, 4, "ftyp") == 0 && bytes.compare(20, 4, "mdat") == 0) {
    // The box size at offset 16 counts its own 8-byte header: a size of 17 leaves the 9 bytes of
    // "converted".
    return bytes.substr(24, bigEndian(16, 4) - 8);
  }
  if (bytes.size() >= 84 && bytes.compare(0, 4, "\x1A\x45\xDF\xA3") == 0) {
    // The size in bytes 77 to 83 counts the payload alone, so nothing is subtracted.
    return bytes.substr(84, bigEndian(77, 7));
  }
  return bytes;
}

// Both statics are set up on the first call, the directory before the sample inside it. If
// MakeTestMedia throws, the sample stays unset and the next call tries again.
const std::string& FakeMediaSample() {
  static const TTempDir dir("kestrola-media-");
  static const std::string sample = [] {
    const std::string path = dir.Path() + "sample.ts";
    // Small and short, so that the fake can append all of it every 200 ms.
    MakeTestMedia({.seconds = 1, .size = "64x48", .frameRate = 5}, path);
    return path;
  }();
  return sample;
}

bool IsPlayableConversion(const std::string& path) {
  // An MP4 file begins with its "ftyp" box, a Matroska file with the EBML magic.
  const std::string head = ReadAllText(path).substr(0, 8);
  const bool container =
      (path.ends_with(".mp4") && head.size() == 8 && head.compare(4, 4, "ftyp") == 0) ||
      (path.ends_with(".mkv") && head.starts_with("\x1a\x45\xdf\xa3"));
  // ffprobe runs only for a file with the right beginning. The comparison is exact: a third
  // stream, or audio before video, answers false.
  return container && ProbeMedia(path).streamKinds == StrArray{"video", "audio"};
}

void InstallFakeTool(const std::string& path) {
  // The copy keeps the tool's permission bits, so it stays executable.
  std::filesystem::copy_file(FakeToolPath(), path,
                             std::filesystem::copy_options::overwrite_existing);
}

std::string TFakeRun::Link() const {
  // Of six arguments, the link is the one at index 2.
  return arguments.size() >= 4 ? arguments[arguments.size() - 4] : std::string();
}

std::string TFakeRun::Output() const {
  return arguments.empty() ? std::string() : arguments.back();
}

std::vector<TFakeRun> ReadFakeRuns(const std::string& logPath) {
  std::vector<TFakeRun> runs;
  // No log: no fake tool has run yet.
  for (const std::string& line : Split(ReadTextIfPresent(logPath).value_or(""), "\n")) {
    // The fields are role, pid, then arguments: ffmpeg, 42, -i, in.ts gives pid 42 and two
    // arguments.
    StrArray fields = Split(line, "\t");
    // Skips empty lines too, and keeps begin() + 2 below within the array.
    if (fields.size() < 2) continue;
    TFakeRun run;
    run.role = fields[0];
    run.pid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
    run.arguments.assign(fields.begin() + 2, fields.end());
    runs.push_back(std::move(run));
  }
  return runs;
}

std::size_t CountRuns(const std::vector<TFakeRun>& runs, const std::string& role) {
  std::size_t count = 0;
  for (const TFakeRun& run : runs) count += run.role == role ? 1 : 0;
  return count;
}
