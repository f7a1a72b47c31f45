// Growable arrays of texts and 32-bit integers, and the routines that search them.
// Errors: none; a search that finds nothing answers -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using StrArray = std::vector<std::string>;
using IntArray = std::vector<std::int32_t>;

void AppendInt(IntArray& array, std::int32_t value);
void AppendStr(StrArray& array, const std::string& text);
// First position holding the value; -1 when there is none.
std::int32_t IndexOfInt(const IntArray& array, std::int32_t value);
std::int32_t IndexOfStr(const StrArray& array, const std::string& text);
