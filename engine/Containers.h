// Whether a converted file is whole. ffmpeg can answer 0 for a file whose end it never
// wrote (a full disk, a quota, a network file system), so a conversion is judged by its own
// structure: the boxes of an MP4, the elements of a Matroska file, all present, all complete
// and laid end to end over exactly the file's length. Only the container's headers and
// index are read, never the media itself.
#pragma once

#include <string>

// Answers false for anything it cannot open or read. The formats are "mp4" and "mkv";
// any other format is never whole.
bool IsWholeContainer(const std::string& path, const std::string& format);
