/*
 * Checks the array, text, number and random helpers by comparing their results with fixed expected
 * values. Table rows hold an input beside its exact result: Split and StrToIntBase get theirs as
 * googletest parameters, so each row runs as a test of its own, while other tables are looped over
 * inside one test. EXPECT keeps a test going after a mismatch, and ASSERT stops it where later
 * statements rely on the checked value. The random tests cannot fix their output, so they check
 * length, alphabet, distinctness and letter frequency instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/Arrays.h"
#include "util/Texts.h"

namespace {

// The 26 letters must stay the contiguous run 'a' to 'z': the threaded random test turns a drawn
// letter into a counter index by subtracting 'a'.
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

// The repeated 7 and "mp4" show that duplicates are stored and that a search reports the lowest
// index. An absent value, or any search in an empty array, gives -1. A search compares whole
// elements, so "mp" does not match "mp4", and an empty string is an ordinary element that can be
// found.
TEST(ArraysTest, AppendKeepsOrderAndIndexOfFindsFirstPosition) {
  IntArray numbers;
  EXPECT_EQ(IndexOfInt(numbers, 0), -1);
  for (const std::int32_t value : {7, -3, 7, 0}) AppendInt(numbers, value);
  EXPECT_EQ(numbers, (IntArray{7, -3, 7, 0}));
  EXPECT_EQ(IndexOfInt(numbers, 7), 0);
  EXPECT_EQ(IndexOfInt(numbers, -3), 1);
  EXPECT_EQ(IndexOfInt(numbers, 0), 3);
  EXPECT_EQ(IndexOfInt(numbers, 5), -1);

  StrArray texts;
  EXPECT_EQ(IndexOfStr(texts, ""), -1);
  for (const char* text : {"mp4", "", "MP4", "mp4"}) AppendStr(texts, text);
  EXPECT_EQ(texts, (StrArray{"mp4", "", "MP4", "mp4"}));
  EXPECT_EQ(IndexOfStr(texts, "mp4"), 0);
  EXPECT_EQ(IndexOfStr(texts, ""), 1);
  EXPECT_EQ(IndexOfStr(texts, "MP4"), 2);  // byte for byte, no case folding
  EXPECT_EQ(IndexOfStr(texts, "mp"), -1);
}

struct SplitCase {
  std::string text;
  std::string separator;
  StrArray expected;
};

// googletest finds this overload by argument-dependent lookup, so it has to sit in the same
// namespace as SplitCase. Without it a failing parameter would be shown as a raw byte dump.
void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << '"' << c.text << "\" by \"" << c.separator << '"';
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, GivesPieces) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(Split(c.text, c.separator), c.expected)
      << "text \"" << c.text << "\" separator \"" << c.separator << "\"";
}

// One leading separator is skipped and nothing is added after a trailing one, but empty pieces in
// between are kept. So "::" loses its first ":" and the second closes one empty piece, giving
// {""}, while ":" alone gives no piece at all. Empty text still gives one empty piece, and an
// empty separator leaves the text whole. Matching runs left to right without overlap: "aaa" by
// "aa" skips the first two bytes and leaves "a".
INSTANTIATE_TEST_SUITE_P(Table, SplitTest,
                         ::testing::Values(SplitCase{"a:b:c", ":", {"a", "b", "c"}},
                                           SplitCase{"a::b", ":", {"a", "", "b"}},
                                           SplitCase{":a:", ":", {"a"}}, SplitCase{":", ":", {}},
                                           SplitCase{"abc", ":", {"abc"}}, SplitCase{"", ":", {""}},
                                           SplitCase{"a, b", ", ", {"a", "b"}},
                                           SplitCase{"::", ":", {""}}, SplitCase{":a", ":", {"a"}},
                                           SplitCase{"a:", ":", {"a"}},
                                           SplitCase{"abc", "", {"abc"}}, SplitCase{"", "", {""}},
                                           SplitCase{"aaa", "aa", {"a"}},
                                           SplitCase{"abab", "ab", {""}},
                                           SplitCase{"x, y, , z", ", ", {"x", "y", "", "z"}},
                                           SplitCase{"01:30:00\n", "\n", {"01:30:00"}}));

// An empty part counts as not contained, even in empty text. This differs from std::string::find,
// which reports an empty needle at position 0, so a plain find would fail these rows.
TEST(TextsTest, ContainsIsFalseForEmptyInputs) {
  struct Case {
    std::string text;
    std::string part;
    bool expected;
  };
  const std::array cases{
      Case{"Python 3.10.12", "Python", true},
      Case{"Python 3.10.12", "3.10.12", true},
      Case{"Python 3.10.12", "python", false},
      Case{"abc", "", false},
      Case{"", "", false},
      Case{"", "a", false},
      Case{"ab", "abc", false},
      Case{"a\nb", "\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(c.text, c.part), c.expected) << c.text << " / " << c.part;
  }
}

// Each form at its edges, and what RFC 3629 refuses just past them; the sequence is read at
// index 1, after a byte of its own, and followed by one, so that neither end may leak.
TEST(TextsTest, DecodeUtf8TakesExactlyTheValidForms) {
  const struct {
    const char* label;
    std::string bytes;
    char32_t code;  // read only when length > 0
    std::size_t length;
  } cases[] = {
      {"ascii", "A", U'A', 1},
      {"nul", std::string(1, '\0'), 0, 1},
      {"two-byte lowest", "\xC2\x80", 0x80, 2},
      {"two-byte highest", "\xDF\xBF", 0x7FF, 2},
      {"three-byte lowest", "\xE0\xA0\x80", 0x800, 3},
      {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"above the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"four-byte lowest", "\xF0\x90\x80\x80", 0x10000, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"stray continuation", "\x80", 0, 0},
      {"overlong two-byte", "\xC1\xBF", 0, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"no continuation",
       "\xC3"
       "A",
       0, 0},
  };
  // The label names the failing row, since many of these byte sequences would not print legibly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = "x" + c.bytes + "y";
    const TUtf8Char read = DecodeUtf8(text, 1);
    EXPECT_EQ(read.length, c.length);
    // Length 0 is the sign of failure, not code 0: the "nul" row decodes successfully to code 0
    // with length 1.
    if (c.length > 0) {
      EXPECT_EQ(read.code, c.code);
    }
    // Both functions have to agree on every row, including 0 for the refused forms.
    EXPECT_EQ(Utf8SequenceLength(text, 1), c.length);
    // Cut off at its end, a sequence is no sequence.
    if (c.length > 1) {
      // The leading "x" takes one place, so c.length bytes of text hold the sequence without its
      // last byte: for "\xC2\x80" the cut leaves "x\xC2".
      EXPECT_EQ(DecodeUtf8(text.substr(0, c.length), 1).length, 0u);
    }
  }
}

// The allowed set is a set of single bytes, so a multi-byte character can be cut in half: with
// only \xc3 allowed, "\xc3\xa9x" keeps the lone \xc3. An empty set removes everything. The euro
// bytes and "1" are separate literals because a hex escape would otherwise swallow the digit.
TEST(TextsTest, KeepCharsDropsEveryOtherByte) {
  const std::string nameChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ -_";
  struct Case {
    std::string text;
    std::string allowed;
    std::string expected;
  };
  const std::array cases{
      Case{"Tom's Show!", nameChars, "Toms Show"},
      Case{"Caf\xc3\xa9 \xe2\x82\xac"
           "1",
           nameChars, "Caf 1"},  // every byte of é and € goes
      Case{"a-b_c", nameChars, "a-b_c"},
      Case{"abc", "", ""},
      Case{"", nameChars, ""},
      Case{"\xc3\xa9x", "\xc3", "\xc3"},  // bytes, not characters
  };
  for (const Case& c : cases) EXPECT_EQ(KeepChars(c.text, c.allowed), c.expected) << c.text;
}

TEST(TextsTest, ZeroTerminatedBuffersRoundTrip) {
  EXPECT_EQ(FromZeroTerminated(nullptr), "");
  EXPECT_EQ(FromZeroTerminated(""), "");
  // Reading stops at the first zero byte, so the "c" behind it is not returned.
  const char withZero[] = {'a', 'b', '\0', 'c', '\0'};
  EXPECT_EQ(FromZeroTerminated(withZero), "ab");

  // The explicit length 3 keeps the embedded zero byte; built from the bare literal, the string
  // would end after "a".
  for (const std::string& text : {std::string(), std::string("abc"), std::string("a\0b", 3)}) {
    // The returned buffer belongs to the caller and is released with delete[], which the array
    // form of unique_ptr does.
    const std::unique_ptr<char[]> buffer(ToZeroTerminated(text));
    ASSERT_NE(buffer, nullptr);
    // Comparing by size rather than up to the terminator proves that bytes after an embedded zero
    // are copied too. The buffer therefore spans text.size() + 1 bytes.
    EXPECT_EQ(std::string(buffer.get(), text.size()), text);
    EXPECT_EQ(buffer[text.size()], '\0');
  }
}

// The minimum is the delicate row: its magnitude 2147483648 does not fit in std::int32_t, so
// negating the value in that type before formatting would overflow.
TEST(NumbersTest, IntToTextHasNoLeadingZeros) {
  struct Case {
    std::int32_t value;
    std::string expected;
  };
  const std::array cases{
      Case{0, "0"},
      Case{7, "7"},
      Case{-7, "-7"},
      Case{86400, "86400"},
      Case{100, "100"},
      Case{std::numeric_limits<std::int32_t>::max(), "2147483647"},
      Case{std::numeric_limits<std::int32_t>::min(), "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(IntToText(c.value), c.expected);
}

// These are byte class tests, not number parsers: "-" is accepted at any position, so "-" and
// "1-2" pass, whereas "+", blanks, "." and an "x" prefix do not. Empty text fails both. The last
// row passes its size so that the zero byte is really part of the text and gets refused.
TEST(NumbersTest, IsDecimalAndIsHexTestEveryByte) {
  struct Case {
    std::string text;
    bool decimal;
    bool hex;
  };
  const std::array cases{
      Case{"", false, false},         Case{"0", true, true},
      Case{"0123456789", true, true}, Case{"-", true, true},
      Case{"1-2", true, true},        Case{"+1", false, false},
      Case{" 1", false, false},       Case{"1.5", false, false},
      Case{"aF", false, true},        Case{"abcdefABCDEF", false, true},
      Case{"g", false, false},        Case{"G", false, false},
      Case{"0x1", false, false},      Case{"1\n", false, false},
      Case{"\xd9\xa1", false, false}, Case{std::string("1\0", 2), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDecimal(c.text), c.decimal) << '"' << c.text << '"';
    EXPECT_EQ(IsHex(c.text), c.hex) << '"' << c.text << '"';
  }
}

// Text made only of zeros becomes empty, not "0". The run ends at the first other byte, so "0-5"
// becomes "-5", and a leading blank protects the zero behind it.
TEST(NumbersTest, StripLeadingZerosRemovesOnlyTheLeadingRun) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::array cases{
      Case{"", ""},       Case{"0", ""},     Case{"000", ""},  Case{"007", "7"},
      Case{"100", "100"}, Case{"0-5", "-5"}, Case{" 0", " 0"}, Case{"0a0", "a0"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripLeadingZeros(c.text), c.expected) << c.text;
}

struct ConversionCase {
  std::string text;
  int base;
  std::int32_t expected;
};

void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << '"' << c.text << "\" base " << c.base;
}

// Carries no state of its own; it only ties the conversion tables below to the one test body.
class StrToIntBaseTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(StrToIntBaseTest, Converts) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(StrToIntBase(c.text, c.base), c.expected)
      << "text \"" << c.text << "\" base " << c.base;
}

// Leading zeros go first, then the text is cut to eight bytes, so a decimal result cannot exceed
// 99999999 and cannot overflow. A "-" uses up one of the eight: "-123456789" is cut to "-1234567".
// Zeros behind a "-" are not leading, so they count towards the eight as well. Unusable text gives
// 0, which a caller cannot tell from a real zero.
INSTANTIATE_TEST_SUITE_P(
    Decimal, StrToIntBaseTest,
    ::testing::Values(ConversionCase{"0", 10, 0}, ConversionCase{"000", 10, 0},
                      ConversionCase{"007", 10, 7}, ConversionCase{"86400", 10, 86400},
                      ConversionCase{"30", 10, 30}, ConversionCase{"12345678", 10, 12345678},
                      // only eight significant bytes count, after the zeros are gone
                      ConversionCase{"123456789", 10, 12345678},
                      ConversionCase{"2147483647", 10, 21474836},
                      ConversionCase{"00000000123456789", 10, 12345678},
                      ConversionCase{"-5", 10, -5}, ConversionCase{"-05", 10, -5},
                      ConversionCase{"0-5", 10, -5}, ConversionCase{"-123456789", 10, -1234567},
                      // the cut keeps "-0000000" and drops the digits after it
                      ConversionCase{"-0000000012", 10, 0}, ConversionCase{"-", 10, 0},
                      ConversionCase{"--5", 10, 5},
                      // a "-" after the first byte makes the text no number
                      ConversionCase{"5-3", 10, 0}, ConversionCase{"-5-", 10, 0},
                      // unless the cut has already dropped it
                      ConversionCase{"12345678-", 10, 12345678}, ConversionCase{"+5", 10, 0},
                      ConversionCase{"1.5", 10, 0}, ConversionCase{" 5", 10, 0},
                      ConversionCase{"5 ", 10, 0}, ConversionCase{"", 10, 0},
                      ConversionCase{"1A", 10, 0}, ConversionCase{"5\n", 10, 0}));

// Eight hex digits fill all 32 bits, so the value wraps into the sign: "80000000" is the minimum
// and "FFFFFFFF" is -1. With a "-" only seven digits survive the cut, so "-80000000" is read as
// "-8000000". In "0aB" the zero is dropped and 10 * 16 + 11 gives 171.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, StrToIntBaseTest,
    ::testing::Values(ConversionCase{"ff", 16, 255}, ConversionCase{"FF", 16, 255},
                      ConversionCase{"0aB", 16, 171}, ConversionCase{"10", 16, 16},
                      ConversionCase{"7FFFFFFF", 16, std::numeric_limits<std::int32_t>::max()},
                      ConversionCase{"80000000", 16, std::numeric_limits<std::int32_t>::min()},
                      ConversionCase{"FFFFFFFF", 16, -1},
                      ConversionCase{"123456789", 16, 0x12345678}, ConversionCase{"-1A", 16, -26},
                      ConversionCase{"-80000000", 16, -0x8000000},
                      ConversionCase{"-FFFFFFFF", 16, -0xFFFFFFF}, ConversionCase{"g", 16, 0},
                      ConversionCase{"0x10", 16, 0}, ConversionCase{"", 16, 0}));

// Bases other than 10 and 16 give 0 even when the digits would be valid in them, such as "101" in
// base 2.
INSTANTIATE_TEST_SUITE_P(OtherBases, StrToIntBaseTest,
                         ::testing::Values(ConversionCase{"101", 2, 0}, ConversionCase{"17", 8, 0},
                                           ConversionCase{"10", 0, 0}, ConversionCase{"10", -10, 0},
                                           ConversionCase{"z", 36, 0}));

// A one-letter alphabet makes the draw predictable, so exact results can be checked. Zero and
// negative lengths both give an empty string.
TEST(RandomTest, DrawsOnlyFromTheAlphabet) {
  SeedRandom();
  EXPECT_EQ(RandomChar("q"), 'q');
  EXPECT_EQ(RandomString(0, kLetters), "");
  EXPECT_EQ(RandomString(-3, kLetters), "");
  EXPECT_EQ(RandomString(5, "x"), "xxxxx");

  const std::string name = RandomString(8, kLetters);
  ASSERT_EQ(name.size(), 8u);
  EXPECT_EQ(name.find_first_not_of(kLetters), std::string::npos) << name;
  // Two equal draws are possible in principle, but with 26^8, about 209 billion, strings the
  // chance is negligible.
  EXPECT_NE(RandomString(8, kLetters), RandomString(8, kLetters));
}

// The remux workers draw temporary names at the same time: every draw must stay inside the
// alphabet, no two names may repeat, and every letter must come up about equally often.
TEST(RandomTest, ManyThreadsDrawUniformDistinctStrings) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  constexpr int kLength = 16;
  // All eight inner vectors exist before any thread starts, and each thread appends only to its
  // own, so the results need no lock and the references stay valid.
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    // jthread joins in its destructor, so the end of this inner block waits for all workers.
    // Reading the results before that point would be a data race.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // The reference is bound while the loop is on this t; capturing t itself by reference would
      // let a worker see a later value.
      threads.emplace_back([&out = drawn[t]] {
        for (int i = 0; i < kPerThread; ++i) out.push_back(RandomString(kLength, kLetters));
      });
    }
  }
  std::set<std::string> distinct;
  std::array<int, 26> counts{};
  for (const auto& strings : drawn) {
    for (const std::string& s : strings) {
      ASSERT_EQ(s.size(), static_cast<std::size_t>(kLength));
      // Has to come before the counting: a byte outside 'a' to 'z' would index past the 26
      // counters.
      ASSERT_EQ(s.find_first_not_of(kLetters), std::string::npos) << s;
      distinct.insert(s);
      for (const char c : s) ++counts[static_cast<std::size_t>(c - 'a')];
    }
  }
  // A repeated name would collapse in the set and leave it below 8000.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // 128000 draws: about 4923 per letter with a standard deviation near 70.
  const double expected = kThreads * kPerThread * kLength / 26.0;
  for (std::size_t letter = 0; letter < counts.size(); ++letter) {
    // The 20 percent margin is about 985 draws, some 14 standard deviations, so chance alone
    // practically never fails this while a clearly skewed draw does.
    EXPECT_NEAR(counts[letter], expected, expected * 0.2) << "letter " << char('a' + letter);
  }
}

}  // namespace
