// The order in which the program's modules come up before any window exists, and go
// down after the event loop has ended. Free of GTK so that tests can run it.
#pragma once

// Seeds the generator, bootstraps Python, prepares the remux ring, then the catalogue:
// temp and videos directories, settings, streams, notifier. Answers false when the
// Python bootstrap has ended the program (its message has been shown).
bool InitializeModules();
// The catalogue's part of start-up: temp and videos directories, settings, streams, notifier;
// then the temporary files of interrupted conversions in the videos directory are removed
// and the recordings an earlier run left unsettled are settled (conversions in the background).
void InitializeCatalogue();
// Stops the scheduler, stops every stream, writes streams.json (a failure is reported on
// standard error and the remaining steps still run), then waits for every remux worker.
void FinalizeModules();
