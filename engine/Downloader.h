// One streamlink run writing one live stream into one .ts file, with its growth watchdog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/Recorder.h"
#include "util/Arrays.h"
#include "util/Processes.h"
#include "util/Timers.h"

// Heights of the quality list, in the order streamlink is asked for them.
inline constexpr std::int32_t StreamHeights[9] = {2160, 1440, 1080, 720, 600, 540, 480, 300, 240};

std::string SortingExcludes(std::int32_t maxResolution, std::int32_t minResolution);
std::string HeightQualities(std::int32_t height, std::int32_t maxResolution,
                            std::int32_t minResolution);
std::string QualityList(std::int32_t maxResolution, std::int32_t minResolution);

class TDownloader : public TRecorder {
 public:
  // Create: stores the values; a leading "./" of outputFile (longer than 2) becomes
  // CurrentDirSlash(). Starts nothing.
  TDownloader(std::string link, const std::string& outputFile, std::int32_t maxResolution,
              std::int32_t minResolution, std::int32_t streamTimeout);
  ~TDownloader() override;  // Stop()

  // The arguments after the interpreter, in streamlink's order; braces of the output
  // path are doubled because streamlink reads "-o" as a template.
  StrArray Arguments() const;
  // Launches VenvPythonPath with Arguments() in a process group of its own, ended by the
  // kernel should this program die (whichever thread starts it), then resets
  // lastSize and starts the watchdog. A link IsUnsafeLink refuses, or a spawn failure,
  // leaves no process: the recorder then answers IsAlive false, as for a process that
  // ended at once.
  void Start() override;
  // A process, still running, and CheckGrowth.
  bool IsAlive() override;
  bool EndedByItself() override;
  // Once per watchdog period: did the file grow? A size that cannot be read counts as
  // "still alive" for this period (the file is never judged on an unreadable size).
  bool CheckGrowth();
  // SIGTERM to the group, then SIGKILL to it at once (a helper in the group may ignore
  // SIGTERM), reap. Safe to repeat.
  void Stop() override;
  const std::string& OutputFile() const override { return outputFile; }

  std::optional<TChildProcess> process;
  std::string link;
  std::string outputFile;
  std::uint64_t lastSize = 0;
  TTimer watchdog;
  std::int32_t maxResolution;
  std::int32_t minResolution;
  std::int32_t streamTimeout;
};
