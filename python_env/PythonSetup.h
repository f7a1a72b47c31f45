// The private Python environment that runs streamlink: found, created and upgraded at
// every start, before anything else of the program exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/Directories.h"
#include "util/Processes.h"

// Full path of the environment's interpreter; empty until BootstrapPython has set it.
extern std::string VenvPythonPath;

// What the bootstrap is doing, told before each of its commands (a start-up window shows it).
inline constexpr const char* LookingForPythonText = "Looking for Python\u2026";
inline constexpr const char* CreatingVenvText = "Creating the Python environment\u2026";
inline constexpr const char* UpdatingStreamlinkText = "Updating streamlink\u2026";
using TBootstrapProgressFn = std::function<void(const std::string& step)>;
// Installs the receiver of those texts; an empty function (the default) removes it.
void SetBootstrapProgress(TBootstrapProgressFn fn);

// Under DependenciesDir() (util/Directories.h).
std::string VenvDir();     // DependenciesDir() + "venv"
std::string VenvPython();  // VenvDir() + "/bin/python3"
std::string VenvPip();     // VenvDir() + "/bin/pip"

// Runs "<name> -V" and answers whether its standard output contains "Python".
bool PythonResponds(const std::string& name);

// "<name> -V" started at construction, answered later, so that the first question of the
// bootstrap ("python3") can be asked ahead: the interpreter starts up while the window system
// does, and the bootstrap takes the answer when its turn comes. Construction never throws
// and never waits.
class TPythonProbe {
 public:
  explicit TPythonProbe(const std::string& name = "python3");
  // Whether the standard output contains "Python"; waits for the run the first time (through
  // the process wait hook and cancel check: may throw ProcessCancelled), then answers the same.
  bool Responds();

 private:
  std::optional<TBoundedCaptureRun> run_;
  std::optional<bool> answer_;
};

// The first of "python3", "python", "python2" that responds ("python3" answered by `asked`
// when given). Without one, shows "Kestrola needs Python installed to work." and answers
// nothing.
std::optional<std::string> FindPython(TPythonProbe* asked = nullptr);
// Keeps an environment that is whole: its VenvPython() and VenvPip() exist and no creation or
// upgrade was cut short in it (an upgrade that changed nothing aside). Otherwise removes what
// is there and runs "<interpreter> -m venv"; answers whether that ended with 0 and left both
// files. A creation that fails or is cut short is made again by the next start.
bool EnsureVenv(const std::string& interpreter);
// "<VenvPip> install --upgrade streamlink", waited for. Failing is fine; cut short by a signal
// or a quit request after it changed the environment, it has the next start make it anew.
void UpgradeStreamlink();
// The whole start-up sequence. Answers false when the program must end (exit status 0)
// after the message it has shown, or at once when a step's wait was cancelled (the next
// start makes a cut environment again); true when VenvPythonPath is set and streamlink
// upgraded. `onceFound` runs after an interpreter has been
// found and before anything is created; when it answers false, the bootstrap ends there
// (answering false). `asked`, when given, answers for "python3".
using TPythonFoundFn = std::function<bool()>;
bool BootstrapPython(const TPythonFoundFn& onceFound = {}, TPythonProbe* asked = nullptr);
