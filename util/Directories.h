// Where the program keeps its files: everything lives under the working directory.
#pragma once

#include <string>

// True when the last byte is "/" (only "/" counts here).
bool EndsWithSlash(const std::string& text);
// The current working directory with "/" appended when it lacks one; never cached.
std::string BaseDir();
std::string DefaultVideosDir();  // BaseDir() + "videos/"

// Where a file that could not be read or understood is kept: the path followed by
// ".unreadable-" and the local date and time, as in streams.json.unreadable-2024-03-07-21-00-03.
std::string KeptAsideName(const std::string& path);
// Moves a file that could not be read out of the way of the next save, under a kept-aside
// name (a rename needs no read permission). Throws std::system_error when it cannot.
std::string MoveAside(const std::string& path);

// Set once by PrepareTempDir: BaseDir() + "Dependencies/temp/".
extern std::string TempDir;
// Creates Dependencies/temp/ when missing and empties it.
void PrepareTempDir();
// Creates BaseDir()/videos/ when missing, whatever the settings name.
void PrepareVideosDir();
