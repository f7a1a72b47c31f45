// Running code in a forked child, counting what a process holds (descriptors, threads,
// zombie children, resident memory), and the fake streamlink/ffmpeg with its log.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TestMedia.h"
#include "util/Arrays.h"
#include "util/Processes.h"

// Runs the body in a forked child and answers what it returned; an exception thrown by the
// body, or the child's death, is answered as a text starting with "child failed:". The
// child never returns into the test framework.
std::string RunInChild(const std::function<std::string()>& body);

struct ToolResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a tool found on PATH, without a shell, in the given directory (empty: ours), with
// standard input on /dev/null, and waits for it.
ToolResult RunTool(const std::vector<std::string>& words, const std::string& directory = "");

// Whether the raw wait status is a normal exit with code 0.
bool Exited0(int status);

// "key=value" lines, as the children of these tests report their findings.
std::map<std::string, std::string> ParseReport(const std::string& report);

// In a forked child only: a private mount namespace with a tmpfs of the given size ("64k")
// mounted at the new directory mountPoint, which becomes the working directory. Answers an
// empty text on success, else why it is not possible here.
std::string EnterSmallTmpfs(const std::string& mountPoint, const std::string& size);

// In a forked child only: limits the address space (RLIMIT_AS) to what the process holds now
// plus extraKb. Answers an empty text on success, else why it cannot be done (the shadow
// memory of a sanitizer lies beyond any such limit). Only the soft limit is lowered, so that
// LiftAddressSpaceLimit can give the room back, as memory comes back to a desktop.
std::string LimitAddressSpace(long extraKb);
void LiftAddressSpaceLimit();
// Whether this build runs under a sanitizer, whose own open() and the like come before any
// preloaded library's.
bool UnderSanitizer();

// A fresh exFAT file system (case-insensitive, as USB disks come) of 8 MB in the image file,
// mounted at the new directory mountPoint through the FUSE driver on a loop device. For a
// forked child that has entered a mount namespace of its own (EnterSmallTmpfs's first steps
// are done by Enter). The destructor unmounts it, ends the driver and frees the loop device.
class TExfatMount {
 public:
  TExfatMount() = default;
  ~TExfatMount();
  TExfatMount(const TExfatMount&) = delete;
  TExfatMount& operator=(const TExfatMount&) = delete;
  // Answers an empty text on success, else why it cannot be had here (no exFAT tools, no
  // loop device, no FUSE).
  std::string Enter(const std::string& image, const std::string& mountPoint);

 private:
  std::optional<TChildProcess> driver_;
  std::string loop_;
  std::string mountPoint_;
};

// The libfaketime library of this system, or "" when it is not installed.
std::string FindLibfaketime();

std::size_t OpenDescriptorCount();  // entries of /proc/self/fd
std::size_t ThreadCount();          // entries of /proc/self/task
std::size_t ZombieChildCount();     // children of this process in state Z
long ResidentKb();                  // VmRSS of /proc/self/status
long AddressSpaceKb();              // VmSize of /proc/self/status
// Bytes the allocator has handed out and not yet taken back: unlike VmRSS it does not count
// what a sanitizer keeps in quarantine, so it shows leaks in every build.
std::size_t HeapInUseBytes();

// The stand-in for streamlink and ffmpeg (tests/support/fake_tool.c, which describes its
// modes) and its log.
std::string FakeToolPath();
// Copies the fake tool to the path, for tests that need it under a name of their own (a
// venv's python3 with a space in its path, Dependencies/ffmpeg).
void InstallFakeTool(const std::string& path);
inline constexpr const char* FakeLogVariable = "KESTROLA_FAKE_LOG";
inline constexpr const char* FakeIgnoreTermVariable = "KESTROLA_FAKE_IGNORE_TERM";
// A one-second MPEG-TS (test pattern and tone) made once per process by /usr/bin/ffmpeg. With
// FakeMediaVariable naming it, the fake records it for every link containing "/media/", so
// that the real ffmpeg can convert those recordings. Throws std::runtime_error when ffmpeg
// makes none.
const std::string& FakeMediaSample();
inline constexpr const char* FakeMediaVariable = "KESTROLA_FAKE_MEDIA";
// Whether ffprobe finds a video and an audio stream in the file and the file is in the
// container its extension names (.mp4 or .mkv).
bool IsPlayableConversion(const std::string& path);
inline constexpr const char* FakeStreamlinkVariable = "KESTROLA_FAKE_STREAMLINK";
inline constexpr const char* FakeFfmpegVariable = "KESTROLA_FAKE_FFMPEG";
// The payload of what the fake ffmpeg wrote ("converted", or the input of a copy), taken out
// of the container it wraps it in; a file that is no such container is answered whole.
std::string FakeConversionPayload(const std::string& path);
inline constexpr const char* FakeFillerVariable = "KESTROLA_FAKE_FILLER";
// What the streamlink modes "stall" and "short" write.
inline constexpr const char* FakeRecordedBytes = "recorded bytes";

struct TFakeRun {
  std::string role;  // "streamlink", "ffmpeg", or "child" (started by the "family" mode)
  pid_t pid = 0;
  StrArray arguments;
  // For streamlink: the link and the output file (fourth-last and last argument).
  std::string Link() const;
  std::string Output() const;
};
std::vector<TFakeRun> ReadFakeRuns(const std::string& logPath);
std::size_t CountRuns(const std::vector<TFakeRun>& runs, const std::string& role);
