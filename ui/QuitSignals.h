// The process-wide quit request that ends every event loop, and the POSIX quit signals
// (SIGTERM, SIGINT, SIGHUP) that raise it.
#pragma once

// Ends the main loop and every nested modal loop; once asked, modal showings return at once.
void RequestQuit();
// True from the moment a quit signal has arrived, before any loop has run.
bool QuitRequested();
// True when the request came from a quit signal (not from closing the main window).
bool QuitSignalled();
// Forgets an earlier quit request: the finishing window, which a new request cuts short,
// starts with none (tests between their cases too).
void ResetQuitRequest();
// SIGTERM, SIGINT and SIGHUP count as a quit request at once, and end the GUI thread's loops.
void InstallQuitSignals();
