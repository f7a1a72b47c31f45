// Looking into the recording journal from a test.
// Header only: the tests that include it link the engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/Journal.h"
#include "util/Files.h"

// Whether a journal file names the recording. Read without ReadJournal,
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
