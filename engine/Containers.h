// Whether a converted file is whole. ffmpeg can answer 0 for a file whose end it never
// wrote (a full disk, a quota, a network file system), so a conversion is judged by its own
// structure: the boxes of an MP4, the elements of a Matroska file, all present, all complete
// and laid end to end over exactly the file's length. Only the container's headers and
// index are read, never the media itself, and the index only a bounded piece at a time, so
// that the check takes the same memory for a recording of any length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A video or audio track of a converted file: the samples it holds and the seconds they play
// for (an MP4's time-to-sample table, or the span of a Matroska track's block timestamps).
struct TContainerTrack {
  bool audio = false;
  std::string codec;  // of an audio track, as in audioCodecs
  std::uint64_t samples = 0;
  double seconds = 0;
};

// The tracks of a whole converted file, by kind.
struct TContainerTracks {
  int video = 0;
  int audio = 0;
  // The codec of each audio track, in the file's order, as the container names it: an
  // MP4's sample entry ("ac-3", "Opus", ...; "mp4a" followed by "." and the two hex digits of
  // the object type its decoder configuration names, "mp4a.40" for AAC), a Matroska file's
  // codec id ("A_AAC", "A_EAC3", ...); "" when the track does not say.
  std::vector<std::string> audioCodecs;
  // Every video and audio track, in the file's order (which is the order of ffmpeg's maps).
  std::vector<TContainerTrack> tracks;
};

// The tracks of the file when it is whole; nothing for anything it cannot open or read, or
// that is not whole. The formats are "mp4" and "mkv"; any other format is never whole.
std::optional<TContainerTracks> WholeContainerTracks(const std::string& path,
                                                     const std::string& format);
