// Child processes without a shell: command-line splitting, executable resolution,
// RunAndCapture / RunAndWait, and a move-only handle for long-running children.
// Errors: ProcessError when a child cannot be started, run or waited for, ProcessCancelled
// when the wait's cancel check ends a wait; what each routine raises is said beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "util/Arrays.h"
#include "util/Descriptors.h"

// A process could not be started: executable not found, empty command line, spawn failure.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait was given up because the wait's cancel check asked for it; the child has been
// killed and reaped. Deliberately no ProcessError: callers that shrug off a command that
// cannot run must not shrug off a request to stop.
class ProcessCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a command line into words: whitespace is space, tab, CR and LF; '"' or '\''
// opens a quoted stretch closed only by the same character; a word that begins and ends
// with the same quote loses that pair; empty words are dropped.
StrArray SplitCommandLine(const std::string& commandLine);
// An existing file at the path itself, else the first existing file in a PATH entry
// (empty entries skipped). Throws ProcessError naming the word when nothing is found.
std::string ResolveExecutable(const std::string& word);

// Runs the command line with stdout on a pipe (read in blocks of at most 2048 bytes),
// stdin and stderr on /dev/null; returns the bytes written to stdout. Throws ProcessError
// when the child cannot be started (its program not found or not runnable) or waited for.
std::string RunAndCapture(const std::string& commandLine);
// Runs the command line with all three streams on /dev/null and waits without a limit.
void RunAndWait(const std::string& commandLine);
// As RunAndCapture and RunAndWait, for a command already in words: the first is resolved
// as the executable, and every other word reaches the child as exactly one argument, whatever
// bytes it holds. Nothing is split or unquoted. RunWordsAndWait answers the raw wait status.
std::string RunWordsAndCapture(const StrArray& words);
int RunWordsAndWait(const StrArray& words);

struct TBoundedCapture {
  std::string output;      // at most the byte limit
  int status = 0;          // the raw wait status
  bool overLimit = false;  // the child wrote more than the limit and was killed
  bool timedOut = false;   // the child outlived the time limit and was killed
};
// Runs the executable itself (no PATH search) with the arguments, stdout on a pipe, stdin and
// stderr on /dev/null: the child starts at construction (which throws ProcessError when no
// child can be created or its program not run, as TChildProcess::Spawn does) and runs
// meanwhile. Collect (once) gathers its output, with the time limit counted from the start;
// a child that writes more than maxBytes or runs longer than timeoutMs is killed. The wait
// hook and cancel check apply as for RunAndCapture. A run never collected is killed and
// reaped by the destructor.
class TBoundedCaptureRun {
 public:
  TBoundedCaptureRun(const std::string& executable, const StrArray& arguments, std::size_t maxBytes,
                     int timeoutMs);
  TBoundedCaptureRun(const TBoundedCaptureRun&) = delete;
  TBoundedCaptureRun& operator=(const TBoundedCaptureRun&) = delete;
  ~TBoundedCaptureRun();
  TBoundedCapture Collect();

 private:
  pid_t pid_ = -1;
  UniqueFd readFd_;
  UniqueFd pidFd_;  // readable once the child has ended; none where the kernel has none
  std::size_t maxBytes_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// Called about every 50 ms while RunAndCapture, RunAndWait or TBoundedCaptureRun wait for
// their child, so that a GUI thread that has to wait can keep its window alive. It applies to
// the waits of the thread that installed it only; an empty function (the default) removes
// it. It must not throw.
using TWaitHook = std::function<void()>;
void SetProcessWaitHook(TWaitHook hook);
// Asked after every call of the wait hook (so only while a hook is installed): answering true
// kills the child, reaps it and throws ProcessCancelled. Per thread, like the hook; an empty
// function (the default) removes it. It must not throw.
using TWaitCancel = std::function<bool()>;
void SetProcessWaitCancel(TWaitCancel cancelled);

// Every child, whichever function starts it, gets this process's environment, except that
// once TempDir is set (util/Directories.h) TMPDIR names it.

// Children that the run functions above wait for also die with this process: a program killed
// while pip or the update helper runs leaves neither behind.
struct TSpawnOptions {
  bool newProcessGroup = false;  // the child leads a process group of its own
  // The kernel ends the child when this process dies. Its parent-death signal follows the
  // THREAD that spawned the child, not the process, so such a child is spawned by a thread
  // of this module's own that lives as long as the process, whichever thread asks for it.
  bool dieWithParent = false;
};

// One child process, owned: the destructor ends it (as Terminate does) unless it has been
// reaped. Every descriptor of ours is closed in the child; the three standard streams are
// on /dev/null. A program that cannot be run is Spawn's error, never a child's exit status.
// Starting one copies nothing of this process (vfork), so it stays cheap however large the
// process is, and only the starting thread waits while the child reaches its program (the
// calling one, or for dieWithParent the lasting thread, with the calling one waiting for it).
class TChildProcess {
 public:
  // Throws ProcessError when the process cannot be created or the program not run (the
  // reason of the failed exec, such as a missing file or one without execute permission).
  static TChildProcess Spawn(const std::string& executable, const StrArray& arguments,
                             const TSpawnOptions& options = {});
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess();

  pid_t Pid() const { return pid_; }
  // Non-blocking; reaps the child when it has ended. Throws ProcessError when the wait
  // fails; the child then counts as gone.
  bool Running();
  // Blocks until the child has ended; returns the raw wait status. Throws ProcessError when
  // the wait fails; the child then counts as gone.
  int Wait();
  // Waits at most the time for the child to end; answers whether it has ended (and been
  // reaped: Status() tells how). Throws as Running does.
  bool WaitFor(std::chrono::milliseconds time);
  // SIGTERM (to the group when the child leads one); if it still runs right after, SIGKILL;
  // then waits until it is reaped. Does nothing once the child has been reaped.
  void Terminate();
  // The raw wait status once reaped (see Running/Wait).
  int Status() const { return status_; }

 private:
  TChildProcess(pid_t pid, bool groupLeader) : pid_(pid), groupLeader_(groupLeader) {}
  pid_t pid_ = -1;
  UniqueFd pidFd_;  // for the child's life, so that WaitFor opens nothing; none without one
  bool groupLeader_ = false;
  bool reaped_ = true;
  int status_ = 0;
};
