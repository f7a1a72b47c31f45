// Where the program keeps its files: everything lives under the working directory. The
// paths that every room shares are formed here; a file one room owns (streams.json, the venv,
// the journal's directory) is formed by that room, from these.
// Errors: every path formed from BaseDir throws std::system_error when the working directory
// cannot be read (it has been removed); MoveAside throws std::system_error when it cannot
// move the file. Beyond that nothing here throws: the lock answers a TBaseDirLock, and the
// preparing steps (EnsureOwnDirectory, EnsureDependenciesDir, PrepareTempDir,
// PrepareVideosDir) answer bool or are silent.
#pragma once

#include <string>

// True when the last byte is "/" (only "/" counts here).
bool EndsWithSlash(const std::string& text);
// The current working directory ending with "/" (CurrentDirSlash); never cached.
std::string BaseDir();
std::string DefaultVideosDir();  // BaseDir() + "videos/"
// The program's own directory: BaseDir() + "Dependencies/". Only forms the path; start-up
// creates the directory (EnsureDependenciesDir) before anything is kept in it.
std::string DependenciesDir();
// Creates DependenciesDir() when missing; answers whether a directory stands there. A
// failure (a plain file of that name, a base directory we may not write) shows up later,
// when what lives in it cannot be made.
bool EnsureDependenciesDir();
// The ffmpeg that recordings are converted with, when the user has put one there:
// DependenciesDir() + "ffmpeg".
std::string FfmpegPath();

// Where a file that could not be read or understood is kept: the path followed by
// ".unreadable-" and the local date and time, as in streams.json.unreadable-2024-03-07-21-00-03.
std::string KeptAsideName(const std::string& path);
// Moves a file that could not be read out of the way of the next save, under a kept-aside
// name (a rename needs no read permission). Throws std::system_error when it cannot.
std::string MoveAside(const std::string& path);

// The file whose lock marks the base directory as in use: BaseDir() + "kestrola.lock".
std::string InstanceLockFile();
enum class TBaseDirLock {
  Held,           // this process holds it, now or from an earlier call
  HeldByAnother,  // another running program uses this base directory
  Unavailable,    // no lock file can be opened here at all
};
// Takes the base directory's lock (flock on InstanceLockFile) for the rest of the process; the
// kernel releases it however the process ends. Taking it again answers Held. `reason`, when
// given, receives why the lock is Unavailable (the file and the system's reason).
TBaseDirLock TakeBaseDirLock(std::string* reason = nullptr);
// Whether this process holds the lock of the current base directory: only then is it alone
// with the files there, the unsettled recordings of the journal among them.
bool HoldsBaseDirLock();

// Set once by PrepareTempDir: DependenciesDir() + "temp/".
extern std::string TempDir;
// Makes the path a real directory of its own: a symbolic link (or any other entry that is no
// directory) in its place goes, and only that entry, never what a link names; then the
// directory is created when missing. Answers whether a real directory stands there now.
bool EnsureOwnDirectory(const std::string& path);
// Creates Dependencies/temp/ when missing and empties it; a link in its place is replaced by
// a directory (see EnsureOwnDirectory).
void PrepareTempDir();
// Creates BaseDir()/videos/ when missing, whatever the settings name.
void PrepareVideosDir();
