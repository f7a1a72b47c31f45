#include "python_env/PythonSetup.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "util/Directories.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"
#include "util/Texts.h"

std::string VenvPythonPath;

namespace {

constexpr std::array<const char*, 3> kCandidates = {"python3", "python", "python2"};
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

TBootstrapProgressFn progress;

void Tell(const char* step) {
  if (progress) progress(step);
}

// Written (and flushed) before the environment is made or streamlink upgraded, removed once
// that step has ended as it should. A start that finds it knows a step was cut short (a
// crash, a power loss, a quit request) or failed, and makes the environment anew rather than
// take a half-made one for ready. Outside the environment, so that a removal cut short never
// takes it away first. Empty for a creation; for an upgrade, the PackagesStamp from before.
std::string UnfinishedMarker() { return DependenciesDir() + "venv.unfinished"; }

// The moment of the last change of every site-packages directory of the environment: pip
// adds, renames or removes entries there before it touches anything else, so an upgrade cut
// short that leaves this as it was has changed nothing (no network: it never got that far).
std::string PackagesStamp() {
  std::string stamp;
  for (const std::string& entry : ListDir(VenvDir() + "/lib/")) {
    struct stat info{};
    if (::stat((entry + "site-packages").c_str(), &info) != 0) continue;
    stamp += entry + " " + std::to_string(info.st_mtim.tv_sec) + "." +
             std::to_string(info.st_mtim.tv_nsec) + "\n";
  }
  return stamp;
}

// Flushed, name and all. Without it (a folder we cannot write) the step runs unguarded, no
// worse off than before, and one that must write there fails on its own.
void PutMarker(const std::string& content) {
  try {
    WriteFileAtomic(UnfinishedMarker(), content);
  } catch (const std::exception&) {
    // Unguarded, as said.
  }
}

void RemoveMarker() {
  if (DeleteFile(UnfinishedMarker())) FlushDirectory(DependenciesDir());
}

// Whether the environment can be used as it is: no step was cut short in it (or only an
// upgrade that got nowhere), and it has its interpreter (a link to a removed system Python
// dangles) and pip. No Python is started for this: a few file look-ups on every start.
// Environments of older versions have no marker; one cut before pip existed is made anew.
bool EnvironmentReady() {
  std::optional<std::string> marker;
  try {
    marker = ReadTextIfPresent(UnfinishedMarker());
  } catch (const std::exception&) {
    return false;  // something we cannot read in its place: make it anew
  }
  if (marker) {
    if (marker->empty() || *marker != PackagesStamp()) return false;
    RemoveMarker();
  }
  return FileExists(VenvPython()) && FileExists(VenvPip());
}

bool EndedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

void SetBootstrapProgress(TBootstrapProgressFn fn) { progress = std::move(fn); }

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
    // The constructor gave an answer or started the run.
    answer_ = run_ && Contains(run_->Collect().output, "Python");
    run_.reset();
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
  if (EnvironmentReady()) return true;
  Tell(CreatingVenvText);
  EnsureDependenciesDir();  // a failure shows: the environment cannot be made in it
  PutMarker("");
  // Whatever a cut or failed step left goes first: the venv module would keep it.
  const std::string venv = VenvDir();
  if (EnsureOwnDirectory(venv)) ClearDir(venv);
  int status = -1;
  try {
    status = RunWordsAndWait({interpreter, "-m", "venv", venv});
  } catch (const ProcessError&) {
    // Not started: no environment, told by the caller.
  }
  // The venv module ends with 0 only once ensurepip has installed pip, and a kill before
  // then leaves the marker for the next start.
  if (!EndedWell(status) || !FileExists(VenvPython()) || !FileExists(VenvPip())) return false;
  RemoveMarker();
  return true;
}

void UpgradeStreamlink() {
  Tell(UpdatingStreamlinkText);
  // pip removes the old version before it writes the new one: cut short between the two, the
  // environment has half a streamlink, and the marker has the next start make it anew.
  PutMarker(PackagesStamp());
  int status = 0;
  try {
    status = RunWordsAndWait({VenvPip(), "install", "--upgrade", "streamlink"});
  } catch (const ProcessError&) {
    // A venv without pip: recorders run with whatever streamlink the venv already has.
  }
  // pip undoes a failed install itself when it ends by its own means (no network, a broken
  // download); only a signal cuts it where nothing is undone. A quit request (the wait
  // cancelled) leaves the marker too.
  if (!WIFSIGNALED(status)) RemoveMarker();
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
