// Names of recording files: videos directory, file-safe stream name, date and time, ".ts".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/Timers.h"

struct TStream;

inline constexpr const char* FileSafeChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ -_";

std::string MonthName(std::int32_t month);  // 1 gives "Jan"
std::string DateText(std::int32_t day, std::int32_t month, std::int32_t year,
                     std::int32_t style);  // styles 0..3, anything else gives ""
std::string DateTimeText(const TFullTime& time, std::int32_t style);
// The name as UTF-8 with only what a file name may safely hold: the ASCII bytes of
// FileSafeChars, and the letters, combining marks and numbers of every other script.
// Everything else (punctuation, symbols, controls, malformed UTF-8) is dropped.
std::string FileSafeName(const TStream& stream);
// True for a code point above ASCII that FileSafeName keeps.
bool IsNameLetter(char32_t codePoint);
// Takes a free name for a recording (its .ts path) when it can: answers false when someone
// else holds it after all, so that the next number is tried.
using TNameClaim = std::function<bool(const std::string& file)>;
// Settings.videosDir + FileSafeName + " " + DateTimeText(now, Settings.dateFormat) + ".ts",
// with " (2)", " (3)", ... before ".ts" when that name is taken: by any directory entry
// under the name with any extension the recording may end in, by the output of a live
// recorder in Streams, or, when a claim is given, by whatever makes the claim refuse it. A
// safe name too long for a file name of 255 bytes (the .ts, the hidden temporary of its
// conversion, or its reservation) is cut by whole characters. Creates no file itself
// (streamlink refuses an existing output file). The caller holds StreamsLock.
std::string RecordingFileName(const TStream& stream, const TNameClaim& claim = nullptr);
// The hidden file that reserves a recording's name while it records and until it is settled:
// ".~" and the recording's name without ".ts", beside it. Neither a media extension nor the
// form of a conversion temporary, so that no player or scan takes it for a recording; no
// longer than the .ts, so that it fits wherever the recording fits.
std::string RecordingReservation(const std::string& recording);
