#include "util/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/Directories.h"
#include "util/Files.h"

namespace {

constexpr int kWaitHookIntervalMs = 50;

// Per thread: only the thread that installed it (the GUI thread during start-up) may run it.
thread_local TWaitHook waitHook;
thread_local TWaitCancel waitCancel;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string Reason(int error) { return std::strerror(error); }

// Keeps our own descriptors above the standard three, so that dup2 in the child always
// copies (and thereby drops close-on-exec) instead of being a no-op on the same number.
UniqueFd AboveStandardStreams(UniqueFd fd) {
  if (!fd.Valid() || fd.Get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
  const int error = errno;
  fd.Close();
  errno = error;
  return moved;
}

UniqueFd OpenDevNull() {
  UniqueFd fd = AboveStandardStreams(OpenRetrying("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd.Valid()) throw ProcessError("cannot open /dev/null: " + Reason(errno));
  return fd;
}

// Everything the child needs, built before fork: after fork in a threaded program the
// child may only make async-signal-safe calls.
struct TLaunch {
  std::string executable;
  std::vector<std::string> words;        // argv[0] first
  std::vector<std::string> environment;  // "NAME=value" each
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  TSpawnOptions options;
  pid_t parentPid = 0;
  int maxFd = 1024;
};

// Tells the parent why the child could not run its program, then ends the child.
[[noreturn]] void ExitWithError(int errorFd, int error) {
  ssize_t written;
  do {
    written = ::write(errorFd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// errorFd is the close-on-exec write end of the parent's error pipe: a successful exec
// closes it unwritten, every failure before or in exec writes its errno there.
[[noreturn]] void ExecChild(const TLaunch& launch, char* const* argv, char* const* envp,
                            int errorFd) {
  if (launch.options.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request was made; nobody would end us then.
    if (::getppid() != launch.parentPid) ::_exit(127);
  }
  if (launch.options.newProcessGroup) ::setpgid(0, 0);

  struct sigaction byDefault{};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(launch.stdinFd, 0) < 0 || ::dup2(launch.stdoutFd, 1) < 0 ||
      ::dup2(launch.stderrFd, 2) < 0) {
    ExitWithError(errorFd, errno);
  }
  // Everything of ours but the error pipe, which exec closes by itself.
  const unsigned int keep = static_cast<unsigned int>(errorFd);
  const bool closed =
      (keep == 3 || ::close_range(3, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
  if (!closed) {
    for (int fd = 3; fd < launch.maxFd; ++fd) {
      if (fd != errorFd) ::close(fd);
    }
  }
  ::execve(launch.executable.c_str(), argv, envp);
  ExitWithError(errorFd, errno);
}

// Ours, but with TMPDIR naming the program's temporary directory once start-up has prepared
// it: what a child cut short leaves there (ensurepip's wheels, pip's build folders) goes at
// the next start instead of piling up in the system's. The children started before (the
// interpreter probe and the update helper, which write no temporary files) keep ours.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> environment;
  const bool ownTemp = !TempDir.empty();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!ownTemp || !std::string_view(*entry).starts_with("TMPDIR=")) {
      environment.emplace_back(*entry);
    }
  }
  if (ownTemp) environment.push_back("TMPDIR=" + TempDir.substr(0, TempDir.size() - 1));
  return environment;
}

TLaunch PrepareLaunch(const std::string& executable, const StrArray& arguments,
                      const TSpawnOptions& options) {
  TLaunch launch;
  launch.executable = executable;
  launch.words.reserve(arguments.size() + 1);
  launch.words.push_back(executable);
  launch.words.insert(launch.words.end(), arguments.begin(), arguments.end());
  launch.environment = ChildEnvironment();
  launch.options = options;
  launch.parentPid = ::getpid();
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    launch.maxFd = static_cast<int>(limit.rlim_cur);
  }
  return launch;
}

pid_t Launch(const TLaunch& launch) {
  // Pointers into the words, taken where the words no longer move.
  std::vector<char*> argv;
  argv.reserve(launch.words.size() + 1);
  for (const std::string& word : launch.words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(launch.environment.size() + 1);
  for (const std::string& entry : launch.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw ProcessError("cannot create a pipe: " + Reason(errno));
  UniqueFd errorRead(ends[0]);
  UniqueFd errorWrite = AboveStandardStreams(UniqueFd(ends[1]));
  if (errorWrite.Get() < 0) throw ProcessError("cannot place the pipe: " + Reason(errno));
  // vfork: no copy of our page tables, and no hold on our memory map while it would be
  // made, which a GUI thread would wait for; this thread alone sleeps until the child has
  // run its program or failed to, so the error pipe below is read at once. The child shares
  // our memory until then: ExecChild only makes system calls and reads what was built
  // above. Every signal stays blocked across the vfork, so that no handler of ours can run
  // in the child before it has put them back to their defaults.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // NOLINTNEXTLINE(bugprone-unsafe-functions): the parent's wait is the point, see above
  const pid_t pid = ::vfork();
  if (pid == 0) ExecChild(launch, argv.data(), envp.data(), errorWrite.Get());
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) throw ProcessError("cannot start " + launch.executable + ": " + Reason(forkError));
  // Set the group from both sides so that a signal to the group cannot miss the child.
  if (launch.options.newProcessGroup) ::setpgid(pid, pid);
  errorWrite.Reset();  // our copy must go, or the read below never sees the exec

  // Nothing to read: the exec closed the pipe. An errno: the child never ran the program.
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.Get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof childError)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw ProcessError("cannot run " + launch.executable + ": " + Reason(childError));
}

// The kernel sends the parent-death signal when the thread that spawned the child ends, not
// the process. Children meant to die with the process are therefore spawned by this thread,
// which lasts as long as the process: started at the first such spawn, never ended.
class TLastingSpawner {
 public:
  TLastingSpawner() : owner(::getpid()) {
    std::thread([this] { Serve(); }).detach();
  }

  // Runs Launch on the lasting thread; answers its child or throws its error.
  pid_t Run(const TLaunch& launch) {
    std::packaged_task<pid_t()> job([&launch] { return Launch(launch); });
    std::future<pid_t> child = job.get_future();
    {
      const std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return child.get();
  }

  const pid_t owner;  // the process whose thread it is

 private:
  [[noreturn]] void Serve() {
    // Signals for the process are handled by the threads that expect them, never here.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::packaged_task<pid_t()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // an error reaches the caller through its future
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

// Launch, on a thread that lives as long as this process when the child is to die with it.
pid_t LaunchChild(const TLaunch& launch) {
  if (!launch.options.dieWithParent) return Launch(launch);
  TLastingSpawner* spawner = nullptr;
  try {
    // Never destroyed: its thread waits on it until the process ends.
    static TLastingSpawner* const lasting = new TLastingSpawner();
    spawner = lasting;
  } catch (const std::system_error& error) {
    throw ProcessError(std::string("cannot start the spawning thread: ") + error.what());
  }
  // A forked copy of this process has no such thread (fork copies only the calling one), and
  // its one thread lasts as long as it does.
  if (spawner->owner != ::getpid()) return Launch(launch);
  return spawner->Run(launch);
}

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  (void)pid;
  return -1;
#endif
}

// Waits at most the interval for the descriptor to become readable; without a descriptor it
// just sleeps. Answers false when the interval passed with nothing to read.
bool AwaitReadable(int fd, int intervalMs) {
  pollfd entry{fd, POLLIN, 0};
  int result;
  do {
    result = fd >= 0 ? ::poll(&entry, 1, intervalMs) : ::poll(nullptr, 0, intervalMs);
  } while (result < 0 && errno == EINTR);
  return result != 0;  // an error is left to the read or wait that follows
}

// Kills a waited-for child (it leads its own group, so whatever it started goes too) and
// reaps it; answers the raw status.
int KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One interval of a hooked wait has passed: the hook runs, then the cancel check may end the
// child and the wait.
void WaitInterval(pid_t pid, const TWaitHook& hook) {
  hook();
  if (waitCancel && waitCancel()) {
    KillAndReap(pid);
    throw ProcessCancelled("the wait for process " + std::to_string(pid) + " was cancelled");
  }
}

// Waits for our own child only; answers the raw status. With a hook the wait does not
// block, so that the hook runs at its interval until the child has ended.
int WaitForPid(pid_t pid, const TWaitHook& hook = {}) {
  const UniqueFd pidFd(hook ? OpenPidFd(pid) : -1);
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, hook ? WNOHANG : 0);
    if (result == pid) return status;
    if (result < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw ProcessError("cannot wait for process " + std::to_string(pid) + ": " + Reason(error));
    }
    if (!AwaitReadable(pidFd.Get(), kWaitHookIntervalMs)) WaitInterval(pid, hook);
  }
}

// Starts the child with stdout on a pipe whose reading end is handed back, stdin and stderr
// on /dev/null.
pid_t LaunchWithOutputPipe(TLaunch& launch, UniqueFd& readEnd) {
  const UniqueFd devNull = OpenDevNull();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw ProcessError("cannot create a pipe: " + Reason(errno));
  UniqueFd reading(ends[0]);
  UniqueFd writeEnd = AboveStandardStreams(UniqueFd(ends[1]));
  if (writeEnd.Get() < 0) {
    throw ProcessError("cannot place the pipe: " + Reason(errno));
  }
  launch.stdinFd = devNull.Get();
  launch.stdoutFd = writeEnd.Get();
  launch.stderrFd = devNull.Get();
  const pid_t pid = LaunchChild(launch);
  // Our copy of the writing end goes when we return, or the reader would never see the end.
  readEnd.Reset(reading.Release());
  return pid;
}

// What every child that the run functions wait for gets: it dies with us, and it leads a
// group of its own, so that a cancelled wait ends whatever it started as well.
constexpr TSpawnOptions kWaitedChild{.newProcessGroup = true, .dieWithParent = true};

TLaunch PrepareWords(StrArray words) {
  if (words.empty()) throw ProcessError("empty command line");
  const std::string executable = ResolveExecutable(words.front());
  words.erase(words.begin());
  return PrepareLaunch(executable, words, kWaitedChild);
}

}  // namespace

StrArray SplitCommandLine(const std::string& commandLine) {
  StrArray words;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  while (i < n) {
    while (i < n && IsSpace(commandLine[i])) ++i;
    std::string word;
    char quote = 0;
    for (; i < n; ++i) {
      const char c = commandLine[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (IsSpace(c)) {
        break;
      } else if (IsQuote(c)) {
        quote = c;
      }
      word += c;
    }
    if (word.size() >= 2 && IsQuote(word.front()) && word.back() == word.front()) {
      word = word.substr(1, word.size() - 2);
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

std::string ResolveExecutable(const std::string& word) {
  if (word.empty()) throw ProcessError("empty executable name");
  if (FileExists(word)) return word;
  const char* path = std::getenv("PATH");
  const std::string entries = path != nullptr ? path : "";
  std::size_t begin = 0;
  while (begin <= entries.size()) {
    std::size_t end = entries.find(':', begin);
    if (end == std::string::npos) end = entries.size();
    const std::string directory = entries.substr(begin, end - begin);
    if (!directory.empty()) {
      const std::string candidate = directory + "/" + word;
      if (FileExists(candidate)) return candidate;
    }
    begin = end + 1;
  }
  throw ProcessError("executable not found: " + word);
}

std::string RunAndCapture(const std::string& commandLine) {
  return RunWordsAndCapture(SplitCommandLine(commandLine));
}

void RunAndWait(const std::string& commandLine) { RunWordsAndWait(SplitCommandLine(commandLine)); }

std::string RunWordsAndCapture(const StrArray& words) {
  TLaunch launch = PrepareWords(words);
  UniqueFd readEnd;
  const pid_t pid = LaunchWithOutputPipe(launch, readEnd);

  const TWaitHook hook = waitHook;
  std::string output;
  char block[2048];
  int readError = 0;
  for (;;) {
    if (hook && !AwaitReadable(readEnd.Get(), kWaitHookIntervalMs)) {
      WaitInterval(pid, hook);
      continue;
    }
    const ssize_t got = ::read(readEnd.Get(), block, sizeof block);
    if (got > 0) {
      output.append(block, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      readError = errno;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  WaitForPid(pid, hook);
  if (readError != 0)
    throw ProcessError("cannot read the output of " + launch.executable + ": " + Reason(readError));
  return output;
}

int RunWordsAndWait(const StrArray& words) {
  TLaunch launch = PrepareWords(words);
  const UniqueFd devNull = OpenDevNull();
  launch.stdinFd = launch.stdoutFd = launch.stderrFd = devNull.Get();
  const TWaitHook hook = waitHook;
  return WaitForPid(LaunchChild(launch), hook);
}

TBoundedCaptureRun::TBoundedCaptureRun(const std::string& executable, const StrArray& arguments,
                                       std::size_t maxBytes, int timeoutMs)
    : maxBytes_(maxBytes) {
  TLaunch launch = PrepareLaunch(executable, arguments, kWaitedChild);
  UniqueFd readEnd;
  pid_ = LaunchWithOutputPipe(launch, readEnd);
  readFd_ = std::move(readEnd);
  pidFd_.Reset(OpenPidFd(pid_));
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

TBoundedCaptureRun::~TBoundedCaptureRun() {
  readFd_.Close();
  pidFd_.Close();
  if (pid_ > 0) KillAndReap(pid_);
}

TBoundedCapture TBoundedCaptureRun::Collect() {
  if (pid_ <= 0) throw ProcessError("the capture has been collected already");
  UniqueFd readEnd(readFd_.Release());
  const UniqueFd pidFd(pidFd_.Release());
  const pid_t pid = std::exchange(pid_, -1);
  const TWaitHook hook = waitHook;

  // One wait until the deadline: for the output while it lasts, then for the child's end.
  // With a hook no wait lasts longer than its interval. What arrived before the deadline is
  // taken even when the collection comes later.
  TBoundedCapture capture;
  char block[4096];
  bool outputEnded = false;
  // Without a process descriptor the child's end cannot be awaited; the wait below reaps it.
  while (!outputEnded || pidFd.Get() >= 0) {
    const long long left =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline_ - std::chrono::steady_clock::now())
                                   .count());
    const int slice =
        static_cast<int>(hook ? std::min<long long>(left, kWaitHookIntervalMs) : left);
    if (!AwaitReadable(outputEnded ? pidFd.Get() : readEnd.Get(), slice)) {
      if (left == 0) {
        capture.timedOut = true;
        break;
      }
      if (hook) WaitInterval(pid, hook);
      continue;
    }
    if (outputEnded) break;  // the child has ended
    const ssize_t got = ::read(readEnd.Get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // At the end of the output, or a read error whose meaning the child's status tells.
    if (got <= 0) {
      outputEnded = true;
      continue;
    }
    if (static_cast<std::size_t>(got) > maxBytes_ - capture.output.size()) {
      capture.overLimit = true;
      break;
    }
    capture.output.append(block, static_cast<std::size_t>(got));
  }
  if (capture.timedOut || capture.overLimit) ::kill(-pid, SIGKILL);
  readEnd.Reset();  // a child still writing gets SIGPIPE instead of blocking
  capture.status = WaitForPid(pid);
  return capture;
}

void SetProcessWaitHook(TWaitHook hook) { waitHook = std::move(hook); }

void SetProcessWaitCancel(TWaitCancel cancelled) { waitCancel = std::move(cancelled); }

TChildProcess TChildProcess::Spawn(const std::string& executable, const StrArray& arguments,
                                   const TSpawnOptions& options) {
  TLaunch launch = PrepareLaunch(executable, arguments, options);
  const UniqueFd devNull = OpenDevNull();
  launch.stdinFd = launch.stdoutFd = launch.stderrFd = devNull.Get();
  TChildProcess child(LaunchChild(launch), options.newProcessGroup);
  child.reaped_ = false;
  child.pidFd_.Reset(OpenPidFd(child.pid_));
  return child;
}

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      groupLeader_(other.groupLeader_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    Terminate();
    pid_ = std::exchange(other.pid_, -1);
    pidFd_ = std::move(other.pidFd_);
    groupLeader_ = other.groupLeader_;
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
  }
  return *this;
}

TChildProcess::~TChildProcess() { Terminate(); }

bool TChildProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return true;
  // Either way it is gone: a child that is no longer ours to wait for must never be
  // signalled, since its number may belong to a stranger by now.
  reaped_ = true;
  if (result < 0) {
    const int error = errno;
    throw ProcessError("cannot wait for process " + std::to_string(pid_) + ": " + Reason(error));
  }
  status_ = status;
  return false;
}

int TChildProcess::Wait() {
  if (!reaped_) {
    reaped_ = true;  // see Running
    status_ = WaitForPid(pid_);
  }
  return status_;
}

bool TChildProcess::WaitFor(std::chrono::milliseconds time) {
  if (!Running()) return true;
  AwaitReadable(pidFd_.Get(), static_cast<int>(time.count()));
  return !Running();
}

void TChildProcess::Terminate() {
  if (reaped_) return;
  const pid_t target = groupLeader_ ? -pid_ : pid_;
  ::kill(target, SIGTERM);
  // Looked at without reaping: an unreaped leader keeps its id reserved, so the group
  // signal below cannot reach a stranger. Members of a group may ignore SIGTERM even when
  // the leader did not, so a group always gets the SIGKILL too.
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  const bool stillRunning = result == 0 && info.si_pid == 0;
  if (stillRunning || groupLeader_) ::kill(target, SIGKILL);
  try {
    Wait();
  } catch (...) {
    // Not ours to wait for any more (or no memory to say why): it is gone as far as we can
    // tell, which is all that ending it asks, and the destructor must not throw.
  }
}
