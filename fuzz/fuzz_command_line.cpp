// Command-line word splitting. The input is read twice: as a raw command line (no crash, no
// empty word, and without quotes exactly the whitespace-separated tokens), and as a list of
// words that are double-quoted, joined and split again, which must give them back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "util/Processes.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

StrArray WhitespaceTokens(const std::string& text) {
  StrArray tokens;
  std::string token;
  for (const char c : text) {
    if (IsSpace(c)) {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

void CheckRaw(const std::string& line) {
  const StrArray words = SplitCommandLine(line);
  for (const std::string& word : words) FuzzCheck(!word.empty(), "an empty word");
  if (line.find_first_of("\"'") == std::string::npos) {
    FuzzCheck(words == WhitespaceTokens(line), "unquoted words differ from the tokens");
  }
}

void CheckQuotedWords(FuzzedDataProvider& provider) {
  StrArray expected;
  std::string line;
  while (provider.remaining_bytes() > 0) {
    std::string word = provider.ConsumeRandomLengthString(64);
    std::erase(word, '"');
    line += provider.ConsumeBool() ? " " : "\t ";
    line += '"' + word + '"';
    if (!word.empty()) expected.push_back(word);
  }
  FuzzCheck(SplitCommandLine(line) == expected, "double-quoted words are not given back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckRaw(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  CheckQuotedWords(provider);
  return 0;
}
