#include "engine/Downloader.h"

#include <system_error>
#include <utility>

#include "catalogue/Functionality.h"
#include "python_env/PythonSetup.h"
#include "util/Directories.h"
#include "util/Files.h"
#include "util/Texts.h"

namespace {

std::int64_t WatchdogLength(std::int32_t streamTimeout) {
  return static_cast<std::int64_t>(streamTimeout) * 1000;
}

// streamlink expands "{name}" in the output path; literal braces must be doubled.
std::string EscapeTemplate(const std::string& path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (const char c : path) {
    escaped += c;
    if (c == '{' || c == '}') escaped += c;
  }
  return escaped;
}

std::string NormaliseOutput(const std::string& outputFile) {
  if (outputFile.size() > 2 && outputFile.compare(0, 2, "./") == 0) {
    return CurrentDirSlash() + outputFile.substr(2);
  }
  return outputFile;
}

}  // namespace

std::string SortingExcludes(std::int32_t maxResolution, std::int32_t minResolution) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict, its bug 105329) about
  // a literal added to a temporary std::string.
  std::string text;
  const auto exclude = [&text](const char* comparison, std::int32_t height) {
    if (!text.empty()) text += ',';
    text.append(comparison).append(IntToText(height)).append("p");
  };
  if (maxResolution > 0 && maxResolution < 2160) exclude(">", maxResolution);
  if (minResolution > 0) exclude("<", minResolution);
  return text;
}

std::string HeightQualities(std::int32_t height, std::int32_t maxResolution,
                            std::int32_t minResolution) {
  if ((maxResolution != 0 && maxResolution < height) || minResolution > height) return "";
  const std::string h = IntToText(height);
  return h + "p," + h + "p60," + h + "p30,";
}

std::string QualityList(std::int32_t maxResolution, std::int32_t minResolution) {
  std::string list;
  for (const std::int32_t height : StreamHeights) {
    list += HeightQualities(height, maxResolution, minResolution);
  }
  return list + "best";
}

TDownloader::TDownloader(std::string link_, const std::string& outputFile_,
                         std::int32_t maxResolution_, std::int32_t minResolution_,
                         std::int32_t streamTimeout_)
    : link(std::move(link_)),
      outputFile(NormaliseOutput(outputFile_)),
      maxResolution(maxResolution_),
      minResolution(minResolution_),
      streamTimeout(streamTimeout_) {}

TDownloader::~TDownloader() { Stop(); }

StrArray TDownloader::Arguments() const {
  StrArray arguments = {"-m", "streamlink", "--no-config"};
  const std::string ffmpeg = FfmpegPath();
  if (FileExists(ffmpeg)) {
    arguments.push_back("--ffmpeg-ffmpeg");
    arguments.push_back(ffmpeg);
  }
  arguments.insert(arguments.end(), {"--quiet", "--stream-timeout", IntToText(streamTimeout),
                                     "--stream-segment-threads", "3"});
  const std::string excludes = SortingExcludes(maxResolution, minResolution);
  if (!excludes.empty()) {
    arguments.push_back("--stream-sorting-excludes");
    arguments.push_back(excludes);
  }
  arguments.insert(arguments.end(), {link, QualityList(maxResolution, minResolution), "-o",
                                     EscapeTemplate(outputFile)});
  return arguments;
}

void TDownloader::Start() {
  // A refused link or a failed spawn leaves no process: IsAlive then answers false, so the
  // owner ends the recording exactly as for a streamlink that exited at once.
  if (!IsUnsafeLink(link)) {
    try {
      process.emplace(
          TChildProcess::Spawn(VenvPythonPath, Arguments(),
                               TSpawnOptions{.newProcessGroup = true, .dieWithParent = true}));
    } catch (const ProcessError&) {
      process.reset();
    }
  }
  lastSize = 0;
  TimerStart(watchdog, WatchdogLength(streamTimeout));
}

bool TDownloader::IsAlive() {
  if (!process) return false;
  try {
    if (!process->Running()) return false;
  } catch (const ProcessError&) {
    return false;  // a child we can no longer wait for is not recording for us
  }
  return CheckGrowth();
}

bool TDownloader::EndedByItself() {
  if (!process) return true;
  try {
    return !process->Running();
  } catch (const ProcessError&) {
    return true;
  }
}

bool TDownloader::CheckGrowth() {
  if (!TimerElapsed(watchdog)) return true;
  if (!FileExists(outputFile)) return false;
  std::uint64_t size = 0;
  try {
    size = FileSize(outputFile);
  } catch (const std::system_error&) {
    // Never judge a recording on a size we could not read; look again next period.
    TimerStart(watchdog, WatchdogLength(streamTimeout));
    return true;
  }
  const bool grew = size > lastSize;
  lastSize = size;
  TimerStart(watchdog, WatchdogLength(streamTimeout));
  return grew;
}

void TDownloader::Stop() {
  if (!process) return;
  process->Terminate();
  process.reset();
}
