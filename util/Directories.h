// Where the program keeps its files: everything lives under the working directory.
#pragma once

#include <string>

// True when the last byte is "/" (only "/" counts here).
bool EndsWithSlash(const std::string& text);
// The current working directory with "/" appended when it lacks one; never cached.
std::string BaseDir();
std::string DefaultVideosDir();  // BaseDir() + "videos/"

// Set once by PrepareTempDir: BaseDir() + "Dependencies/temp/".
extern std::string TempDir;
// Creates Dependencies/temp/ when missing and empties it.
void PrepareTempDir();
// Creates BaseDir()/videos/ when missing, whatever the settings name.
void PrepareVideosDir();
