// Names of recording files: videos directory, file-safe stream name, date and time, ".ts".
#pragma once

#include <cstdint>
#include <string>

#include "util/Timers.h"

struct TStream;

inline constexpr const char* FileSafeChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ -_";

std::string MonthName(std::int32_t month);  // 1 gives "Jan"
std::string DateText(std::int32_t day, std::int32_t month, std::int32_t year,
                     std::int32_t style);  // styles 0..3, anything else gives ""
std::string DateTimeText(const TFullTime& time, std::int32_t style);
std::string FileSafeName(const TStream& stream);
// Settings.videosDir + FileSafeName + " " + DateTimeText(now, Settings.dateFormat) + ".ts".
// The caller holds StreamsLock.
std::string RecordingFileName(const TStream& stream);
