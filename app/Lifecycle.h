// The order in which the program's modules come up before any window exists, and go
// down after the event loop has ended. Free of GTK so that tests can run it.
#pragma once

#include <functional>
#include <string>

// What a second start in a base directory that a running program already uses shows.
inline constexpr const char* AlreadyRunningText = "Kestrola is already running in this folder.";
// Takes the base directory's lock (TakeBaseDirLock). When another process holds it, shows
// AlreadyRunningText and answers false: nothing under the base directory may be touched then.
// A base directory where no lock can be taken at all (no lock file can be opened) is used
// without one.
bool LockBaseDir();

// LockBaseDir, then the temporary directory is emptied (PrepareTempDir); from then on every
// child keeps its temporary files there. Answers false without the lock.
bool TakeBaseDir();

// Seeds the generator, looks for Python, takes the base directory (TakeBaseDir), bootstraps
// the environment, prepares the remux ring and the journal, then the catalogue: videos directory,
// settings, streams, notifier. Answers false when the program must end with status 0 after the
// message that has been shown: another instance uses this base directory, or the Python bootstrap
// failed. `asked` is the interpreter probe started ahead, when there is one.
class TPythonProbe;
bool InitializeModules(TPythonProbe* asked = nullptr);
// The catalogue's part of start-up: videos directory, settings, streams, notifier;
// then the recordings an earlier run left unsettled are settled, the temporary files of their
// interrupted conversions removed (conversions in the background).
void InitializeCatalogue();
// Stops the scheduler, stops every stream and writes streams.json; the conversions of the
// stopped recordings have been queued by then. A failed write is reported on standard error
// and answered as the text to tell the user; empty when the catalogue was saved.
std::string StopRecordings();
// The program's end: StopRecordings, then `tellUnsaved` with its text when the catalogue
// could not be saved, then `beforeWaiting` when given (the finishing window), then
// WaitForRemuxes for every conversion. When `beforeWaiting` answers false (the user cut the
// wait short) it answers false at once, without waiting: the conversions then die with the
// process and keep their journal notes, so that the next start finishes them.
bool FinalizeModules(const std::function<bool()>& beforeWaiting = nullptr,
                     const std::function<void(const std::string&)>& tellUnsaved = nullptr);
