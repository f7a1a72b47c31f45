// Byte-wise text and number routines. Texts are byte strings holding UTF-8; only
// DecodeUtf8 and Utf8SequenceLength look at multi-byte characters, the rest works on bytes.
// Errors: none is raised; what cannot be read answers a stated value (a length of 0, the
// number 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/Arrays.h"

// Splits at every non-overlapping occurrence of the separator. An empty leading and an
// empty trailing piece are dropped, empty inner pieces are kept; no occurrence (or an
// empty separator) gives the whole text as the only element.
StrArray Split(const std::string& text, const std::string& separator);
// False when either text is empty.
bool Contains(const std::string& text, const std::string& part);
// The bytes of text that occur in allowed, in their order.
std::string KeepChars(const std::string& text, const std::string& allowed);
// One character of a UTF-8 text: its code point and its length in bytes.
struct TUtf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
// The valid UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF; an ASCII byte is one of length 1), or a length of 0 when the byte there
// starts none (a stray or a cut-off sequence).
TUtf8Char DecodeUtf8(const std::string& text, std::size_t i);
// DecodeUtf8's length alone.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i);

// The bytes up to the first zero byte; an empty text for a null buffer.
std::string FromZeroTerminated(const char* buffer);
// A new buffer of size()+1 bytes; the receiver frees it with delete[].
char* ToZeroTerminated(const std::string& text);

std::string IntToText(std::int32_t value);
bool IsDecimal(const std::string& text);
bool IsHex(const std::string& text);
std::string StripLeadingZeros(const std::string& text);
// Base 10 (needs IsDecimal) or 16 (needs IsHex); 0 for anything not accepted. At most
// eight significant bytes are used; the sum wraps in 32 bits.
std::int32_t StrToIntBase(const std::string& text, int base);

// The one pseudo-random generator of the program, guarded by its own lock.
// Seeded at start-up from an unpredictable source mixed with the clock.
void SeedRandom();
char RandomChar(const std::string& alphabet);
std::string RandomString(int length, const std::string& alphabet);
