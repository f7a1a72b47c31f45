// Looking into the recording journal from a test, and writing notes as earlier versions did.
// Header only: the tests that include it link the engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/Journal.h"
#include "util/Files.h"

// Whether a journal file of the current form names the recording. Read without ReadJournal,
// which would also note the files as the program's own.
inline bool InJournal(const std::string& recording) {
  for (const std::string& file : ListDir(JournalDir())) {
    if (EndsWithSeparator(file)) continue;
    const std::optional<std::vector<TJournalEntry>> entries =
        ParseJournalText(ReadTextIfPresent(file).value_or(""));
    if (!entries) continue;
    for (const TJournalEntry& entry : *entries) {
      if (entry.recording == recording) return true;
    }
  }
  return false;
}

// The path of a note as earlier versions wrote it: one file per recording, named by the
// FNV-1a hash of the recording's absolute path. Written out here, not taken from the program,
// because notes left by those versions must still be found under exactly these names.
inline std::string OldJournalNotePath(const std::string& recording) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : recording) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return JournalDir() + digits + ".rec";
}

inline void WriteOldJournalNote(const std::string& recording, const std::string& format) {
  CreateDir(JournalDir());
  WriteAllText(OldJournalNotePath(recording),
               "kestrola recording\n" + format + "\n" + recording + "\n");
}
