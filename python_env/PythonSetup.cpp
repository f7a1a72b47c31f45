#include "python_env/PythonSetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <utility>

#include "util/Directories.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

std::string VenvPythonPath;

namespace {

constexpr std::array<const char*, 3> kCandidates = {"python3", "python", "python2"};
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

TBootstrapProgressFn progress;

void Tell(const char* step) {
  if (progress) progress(step);
}

// The venv module refuses to run over an interpreter link whose target has gone (a removed
// system Python), so such a link is taken away first and the module makes it anew.
void RemoveDanglingLink(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && !FileExists(path)) {
    ::unlink(path.c_str());
  }
}

}  // namespace

void SetBootstrapProgress(TBootstrapProgressFn fn) { progress = std::move(fn); }

std::string DependenciesDir() {
  const std::string directory = BaseDir() + "Dependencies/";
  // A failure shows up later, when the environment cannot be created in it.
  if (!DirExists(directory)) CreateDir(directory);
  return directory;
}

std::string VenvDir() { return DependenciesDir() + "venv"; }
std::string VenvPython() { return VenvDir() + "/bin/python3"; }
std::string VenvPip() { return VenvDir() + "/bin/pip"; }

bool PythonResponds(const std::string& name) { return TPythonProbe(name).Responds(); }

TPythonProbe::TPythonProbe(const std::string& name) {
  try {
    // The probe has never had a time limit: a hung interpreter is left to the user, who can
    // close the start-up window. Its version line is a few bytes.
    run_.emplace(ResolveExecutable(name), StrArray{"-V"}, kProbeOutputLimit,
                 std::numeric_limits<int>::max());
  } catch (const ProcessError&) {
    answer_ = false;  // not on PATH, or no process could be made
  }
}

bool TPythonProbe::Responds() {
  if (!answer_) {
    const TBoundedCapture capture = run_->Collect();
    run_.reset();
    answer_ = capture.output.find("Python") != std::string::npos;
  }
  return *answer_;
}

std::optional<std::string> FindPython(TPythonProbe* asked) {
  for (const char* candidate : kCandidates) {
    const bool responds = asked != nullptr && candidate == kCandidates[0]
                              ? asked->Responds()
                              : PythonResponds(candidate);
    if (responds) return std::string(candidate);
  }
  ShowMessage("Kestrola needs Python installed to work.");
  return std::nullopt;
}

bool EnsureVenv(const std::string& interpreter) {
  const std::string python = VenvPython();
  if (!FileExists(python)) {
    RemoveDanglingLink(python);
    Tell(CreatingVenvText);
    try {
      RunWordsAndWait({interpreter, "-m", "venv", VenvDir()});
    } catch (const ProcessError&) {
      // Whether the interpreter file is there decides, just below.
    } catch (const ProcessCancelled&) {
      // The interpreter may already be there without pip: without it the next start makes
      // the environment again over what was left.
      ::unlink(python.c_str());
      throw;
    }
  }
  return FileExists(python);
}

void UpgradeStreamlink() {
  Tell(UpdatingStreamlinkText);
  try {
    RunWordsAndWait({VenvPip(), "install", "--upgrade", "streamlink"});
  } catch (const ProcessError&) {
    // A venv without pip: recorders run with whatever streamlink the venv already has.
  }
}

bool BootstrapPython(const TPythonFoundFn& onceFound, TPythonProbe* asked) {
  try {
    Tell(LookingForPythonText);
    const std::optional<std::string> interpreter = FindPython(asked);
    if (!interpreter) return false;
    if (onceFound && !onceFound()) return false;
    if (!EnsureVenv(*interpreter)) {
      ShowMessage(
          "Kestrola could not initialize its Python environment. Please ensure python3-venv is "
          "installed.");
      return false;
    }
    VenvPythonPath = VenvPython();
    UpgradeStreamlink();
    return true;
  } catch (const ProcessCancelled&) {
    // The program is asked to end; the step's command has been ended already.
    return false;
  }
}
