// streams.json: the exact layout written, the reading rules, and the file on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Texts.h"

namespace {

// The path ends in a slash, so a fixture's file name can be appended to it directly.
const std::string kFixtures = std::string(KESTROLA_FIXTURES_DIR) + "/catalogue/";

// The two entries mirror two_streams.json field for field, so a change here needs the same change
// in that file. They cover both forms of the duration: a time text with fullDur false, and a
// single blank as the time with fullDur true.
TStreams ExampleStreams() {
  return {MakeStream("Example", "https://example.invalid/live", false, "01:30:00", "mp4"),
          MakeStream("Second example", "https://example.invalid/other", true, " ", "ts")};
}

// Compares the five members that go into the file. The identity, status, monitor flag and recorder
// are left out, because they belong to the running program and may rightly differ after a reload.
// The size assertion keeps the loop inside both lists, but it ends this helper only: the calling
// test carries on after a mismatch.
void ExpectStoredFieldsEqual(const TStreams& actual, const TStreams& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].link, expected[i].link);
    EXPECT_EQ(actual[i].format, expected[i].format);
    EXPECT_EQ(actual[i].fullDur, expected[i].fullDur);
    EXPECT_EQ(actual[i].time, expected[i].time);
  }
}

// Checks that a loaded stream starts with no trace of earlier activity. An empty list passes
// without checking anything, so callers compare the size first.
void ExpectFreshState(const TStreams& streams) {
  for (const TStream& stream : streams) {
    EXPECT_EQ(stream.status, "idle");
    EXPECT_FALSE(stream.monitor);
    EXPECT_EQ(stream.recorder, nullptr);
  }
}

// A catalogue of one stream whose "name" member holds the given raw JSON value.
std::string OneStreamWithName(const std::string& nameJson) {
  // The value is pasted in without quotes, so the caller chooses its JSON type and must bring the
  // quotes for a string. It can also smuggle in a second member: passing "a", "name": null gives
  // an object with two names, the last one null.
  return "[{\"name\": " + nameJson +
         ", \"link\": \"l\", \"format\": \"ts\", \"fullDur\": false, \"time\": \"00:00:05\"}]";
}

// ---- writing ---------------------------------------------------------------------------------

TEST(StreamsToTextTest, TwoStreamsGiveTheExampleFileByteForByte) {
  const std::string expected = ReadAllText(kFixtures + "two_streams.json");
  // Stops here if the fixture yields no text, since the comparisons below would then say nothing
  // about the layout.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(StreamsToText(ExampleStreams()), expected);
  // The fixture is also read back, so it pins the reader as well as the writer.
  ExpectStoredFieldsEqual(TextToStreams(expected), ExampleStreams());
}

TEST(StreamsToTextTest, EmptyCatalogueIsBracketLineFeedBracket) {
  EXPECT_EQ(StreamsToText({}), "[\n]");
  // An empty result alone does not tell an empty catalogue from a refused text, because
  // TextToStreams gives the same for both. ReadableFilesAreNotKeptAside makes that distinction for
  // the bracket texts through the copies set aside.
  for (const std::string text : {"[\n]", "[]", "  \n[ \t]\r\n"}) {
    EXPECT_TRUE(TextToStreams(text).empty()) << text;
  }
}

struct EscapeCase {
  std::string raw;
  std::string written;
};

TEST(StreamsToTextTest, EscapesExactlyTheTableAndNothingElse) {
  const std::vector<EscapeCase> cases = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000B"},
      {"\x1a", "\\u001A"},
      {"\x1f", "\\u001F"},
      {" ", " "},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe6\x97\xa5", "\xc3\xa9\xe6\x97\xa5"},
      {"a\"b\\c/d\ne", "a\\\"b\\\\c/d\\ne"},
  };
  for (const EscapeCase& c : cases) {
    const TStream stream = MakeStream(c.raw, c.raw, false, c.raw, c.raw);
    const std::string text = StreamsToText({stream});
    // The whole line is searched for, with indentation, the blanks around the colon and the
    // closing comma, so one escape too many or too few in the value makes the search fail.
    for (const char* key : {"name", "link", "format"}) {
      const std::string member = "    \"" + std::string(key) + "\" : \"" + c.written + "\",\n";
      EXPECT_NE(text.find(member), std::string::npos) << "key " << key << " in " << text;
    }
    // The time is the last member: no comma follows it, and the closing brace of the object comes
    // on the next line.
    EXPECT_NE(text.find("    \"time\" : \"" + c.written + "\"\n  }"), std::string::npos) << text;
  }
}

TEST(StreamsToTextTest, EveryStoredFieldRoundTripsByteForByte) {
  std::string controls;
  // Collects codes 0 to 31, NUL included, so a field cut at its first zero byte would show up as a
  // difference.
  for (int code = 0; code < 32; ++code) controls += static_cast<char>(code);
  TStreams streams = {
      MakeStream(controls, "https://x.invalid/a\"b\\c", false, "99:59:59", controls),
      MakeStream("quote \" back \\ slash / \x7f", controls, true, " ", "mkv"),
      MakeStream("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5", "\\u00e9", false,
                 "\xc3\xa9", "\"\""),
  };
  // Running state is set before writing, so that ExpectFreshState fails if any of it finds its way
  // through the text and back.
  streams[0].monitor = true;
  streams[0].status = "downloading";
  streams[1].status = "monitoring";
  const TStreams loaded = TextToStreams(StreamsToText(streams));
  ExpectStoredFieldsEqual(loaded, streams);
  ExpectFreshState(loaded);
}

// ---- reading -------------------------------------------------------------------------------

struct ReadFailure {
  // Also serves as the test's name, so it must be unique within the suite and made of letters and
  // digits.
  const char* label;
  std::string text;
  // Failures name the case, not its bytes.
  friend void PrintTo(const ReadFailure& c, std::ostream* out) { *out << c.label; }
};

// Wraps the inner text in the given number of arrays: depth 2 around 1 gives [[1]]. An empty inner
// text leaves the innermost array empty.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The five required members are correct, so whether the text is accepted depends on the extra
// value alone. That value already sits two levels deep, inside the array and the stream's object,
// which counts towards the nesting limit.
std::string ValidThenExtraMember(const std::string& extra) {
  return "[{\"name\":\"a\",\"link\":\"b\",\"format\":\"ts\",\"fullDur\":true,\"time\":\" "
         "\",\"x\":" +
         extra + "}]";
}

class TextToStreamsFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(TextToStreamsFailure, GivesAnEmptyCatalogue) {
  EXPECT_TRUE(TextToStreams(GetParam().text).empty()) << GetParam().text;
}

// Ends in a comma so that a third element can follow. Closed directly with a bracket, it becomes
// an array with a trailing comma, as ReadsJsonStrictly uses it.
const std::string kTwoGood =
    "{\"name\":\"a\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":true,\"time\":\" \"},"
    "{\"name\":\"b\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":false,\"time\":\"00:00:01\"},";

// Reading is all or nothing: in the cases with a bad third element, the two good streams before it
// are dropped as well. Keys are case-sensitive, fullDur takes neither a text nor a number, and a
// repeated member is judged by its last value. The 100000 nested arrays must be refused without a
// call for each level, which could exhaust the stack. An ignored member is held to the nesting
// limit too.
INSTANTIATE_TEST_SUITE_P(
    Reading, TextToStreamsFailure,
    ::testing::Values(
        ReadFailure{"NotJson", "streams"}, ReadFailure{"Truncated", "[{\"name\":\"a\""},
        ReadFailure{"TrailingGarbage", "[] x"},
        ReadFailure{
            "ThirdLacksTime",
            "[" + kTwoGood + "{\"name\":\"c\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":true}]"},
        ReadFailure{"ThirdNotObject", "[" + kTwoGood + "5]"},
        ReadFailure{"NullMember", OneStreamWithName("null")},
        ReadFailure{"FloatForText", OneStreamWithName("1.5")},
        ReadFailure{"BoolForText", OneStreamWithName("true")},
        ReadFailure{"ObjectForText", OneStreamWithName("{}")},
        ReadFailure{"ArrayForText", OneStreamWithName("[\"a\"]")},
        ReadFailure{"LastOfTwiceGivenIsNull", OneStreamWithName("\"a\", \"name\": null")},
        ReadFailure{"KeyCaseDiffers",
                    "[{\"Name\":\"a\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":true,"
                    "\"time\":\" \"}]"},
        ReadFailure{"FullDurAsText",
                    "[{\"name\":\"a\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":\"true\","
                    "\"time\":\" \"}]"},
        ReadFailure{"FullDurAsNumber",
                    "[{\"name\":\"a\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":1,"
                    "\"time\":\" \"}]"},
        ReadFailure{"InvalidUtf8", OneStreamWithName("\"\xc3\x28\"")},
        ReadFailure{"JsonNull", "null"}, ReadFailure{"BareNumber", "42"},
        ReadFailure{"BareString", "\"streams\""}, ReadFailure{"TopLevelObject", "{\"name\":\"a\"}"},
        ReadFailure{"ArrayOfStrings", "[\"a\", \"b\"]"}, ReadFailure{"OnlyWhitespace", " \n "},
        ReadFailure{"DeepArrays", Nested(100000, "")},
        ReadFailure{"DeepIgnoredMember", ValidThenExtraMember(Nested(100, "1"))}),
    [](const ::testing::TestParamInfo<ReadFailure>& p) { return p.param.label; });

struct IntegerCase {
  std::string json;
  std::string text;
};

TEST(TextToStreamsTest, IntegerForATextFieldBecomesItsDecimalText) {
  // The values include both ends of the signed 64-bit range and the top of the unsigned one. They
  // need exact handling: passed through a double, 18446744073709551615 would come back as
  // 18446744073709551616.
  const std::vector<IntegerCase> cases = {
      {"0", "0"},
      {"42", "42"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const IntegerCase& c : cases) {
    // The number goes unquoted into the four text fields at once, while fullDur stays a real
    // boolean, as nothing else is accepted there.
    const std::string text = "[{\"name\":" + c.json + ",\"link\":" + c.json +
                             ",\"format\":" + c.json + ",\"fullDur\":false,\"time\":" + c.json +
                             "}]";
    const TStreams streams = TextToStreams(text);
    ASSERT_EQ(streams.size(), 1u) << text;
    EXPECT_EQ(streams[0].name, c.text);
    EXPECT_EQ(streams[0].link, c.text);
    EXPECT_EQ(streams[0].format, c.text);
    EXPECT_EQ(streams[0].time, c.text);
  }
}

TEST(TextToStreamsTest, ReadsWhatTheGuardsMustNotRefuse) {
  struct Case {
    std::string text;
    std::string name;
  };
  // These texts sit close to refused ones. Nested(40) reaches level 42 counting the outer array
  // and object, still under the limit, while the 200 brackets inside a string must not count as
  // levels. A null name is harmless when a later name replaces it, the reverse of
  // LastOfTwiceGivenIsNull.
  const std::vector<Case> accepted = {
      // Members beyond the five are ignored, even nested ones within reason.
      {ValidThenExtraMember(Nested(40, "1")), "a"},
      {ValidThenExtraMember("{\"deep\":" + Nested(30, "{}") + "}"), "a"},
      // Stored names inside an ignored member are not the stream's own.
      {ValidThenExtraMember("{\"name\": null, \"fullDur\": 1.5}"), "a"},
      // Brackets inside strings are text, not nesting.
      {OneStreamWithName("\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\""),
       std::string(200, '[') + "\"" + std::string(200, '{')},
      // A member given twice counts with its last value.
      {OneStreamWithName("null, \"name\": \"second\""), "second"},
      // Escapes become UTF-8 bytes.
      {OneStreamWithName("\"\\u00e9\\/\\u0001\""), "\xc3\xa9/\x01"},
  };
  for (const Case& c : accepted) {
    const TStreams streams = TextToStreams(c.text);
    ASSERT_EQ(streams.size(), 1u) << c.text;
    EXPECT_EQ(streams[0].name, c.name);
    ExpectFreshState(streams);
  }
}

// The JSON grammar itself, strictly as RFC 8259 has it, with UTF-8 texts.
TEST(TextToStreamsTest, ReadsJsonStrictly) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> name;  // nothing: the text gives no catalogue
  };
  // The three bytes of the UTF-8 byte order mark, accepted once at the very start and nowhere
  // later, not even after a blank.
  const std::string bom = "\xEF\xBB\xBF";
  // The nesting limit is 64 levels: the array and the object take two, so Nested(62) fits and
  // Nested(63) does not. Long integers keep their digits, but one too large for a double, about
  // 1.8e308, is refused even in an ignored member. Zero bytes may fill the end of the text, yet a
  // blank or anything else after them makes it malformed. Texts holding a NUL are given an
  // explicit length, since the literal would otherwise be cut there.
  const std::vector<Case> cases = {
      {"ByteOrderMarkAtTheStart", bom + OneStreamWithName("\"a\""), "a"},
      {"ByteOrderMarkCut", "\xEF\xBB" + OneStreamWithName("\"a\""), std::nullopt},
      {"ByteOrderMarkAfterSpace", " " + bom + OneStreamWithName("\"a\""), std::nullopt},
      {"SurrogatePairIsOneCharacter", OneStreamWithName("\"\\ud83c\\udfa5\""), "\xF0\x9F\x8E\xA5"},
      {"UpperCaseHexDigits", OneStreamWithName("\"\\u00E9\""), "\xC3\xA9"},
      {"EscapedNul", OneStreamWithName("\"a\\u0000b\""), std::string("a\0b", 3)},
      {"LoneLowSurrogate", OneStreamWithName("\"\\udc00\""), std::nullopt},
      {"HighSurrogateWithoutLow", OneStreamWithName("\"\\ud83cx\""), std::nullopt},
      {"ShortUnicodeEscape", OneStreamWithName("\"\\u00e\""), std::nullopt},
      {"UnknownEscape", OneStreamWithName("\"\\x41\""), std::nullopt},
      {"RawControlCharacter", OneStreamWithName("\"a\tb\""), std::nullopt},
      {"RawNulInAString", OneStreamWithName(std::string("\"a\0b\"", 5)), std::nullopt},
      {"EncodedSurrogate", OneStreamWithName("\"\xED\xA0\x80\""), std::nullopt},
      {"OverlongEncoding", OneStreamWithName("\"\xC0\xAF\""), std::nullopt},
      {"FourByteCharacter", OneStreamWithName("\"\xF0\x9F\x8E\xA5\""), "\xF0\x9F\x8E\xA5"},
      {"EscapedKey",
       "[{\"n\\u0061me\":\"a\",\"link\":\"l\",\"format\":\"ts\",\"fullDur\":true,"
       "\"time\":\" \"}]",
       "a"},
      {"MinusZeroIsZero", OneStreamWithName("-0"), "0"},
      {"IntegerBeyond64Bits", OneStreamWithName("18446744073709551616"), "18446744073709551616"},
      {"NegativeBeyond64Bits", OneStreamWithName("-9223372036854775809"), "-9223372036854775809"},
      {"IntegerOf300Digits", OneStreamWithName("1" + std::string(299, '0')),
       "1" + std::string(299, '0')},
      {"IntegerPastADouble", OneStreamWithName("1" + std::string(400, '0')), std::nullopt},
      {"ExponentForText", OneStreamWithName("1e2"), std::nullopt},
      {"LeadingZero", OneStreamWithName("01"), std::nullopt},
      {"PlusSign", OneStreamWithName("+1"), std::nullopt},
      {"FractionWithoutDigits", ValidThenExtraMember("1."), std::nullopt},
      {"FiniteNumbersIgnored",
       ValidThenExtraMember("[1e308, -2.5E-400, 0.5, 99999999999999999999]"), "a"},
      {"InfiniteNumberIgnoredStillMalformed", ValidThenExtraMember("1e999"), std::nullopt},
      {"HugeIntegerIgnoredStillMalformed", ValidThenExtraMember(std::string(400, '9')),
       std::nullopt},
      {"TrailingCommaInObject", ValidThenExtraMember("1,"), std::nullopt},
      {"TrailingCommaInArray", "[" + kTwoGood + "]", std::nullopt},
      {"TrailingCommaInIgnoredArray", ValidThenExtraMember("[1,]"), std::nullopt},
      {"SingleQuotes", OneStreamWithName("'a'"), std::nullopt},
      {"Comment", "[/* none */]", std::nullopt},
      {"MisspelledLiteral", ValidThenExtraMember("nul"), std::nullopt},
      {"NestingAtTheLimit", ValidThenExtraMember(Nested(62, "")), "a"},
      {"NestingPastTheLimit", ValidThenExtraMember(Nested(63, "")), std::nullopt},
      {"ZeroFilledTail", OneStreamWithName("\"a\"") + std::string(" \0\0\0", 4), "a"},
      {"TextAfterTheDocument", OneStreamWithName("\"a\"") + " x", std::nullopt},
      {"TextAfterANul", OneStreamWithName("\"a\"") + std::string("\0{\"more\":1}", 11),
       std::nullopt},
      {"SpaceAfterANul", OneStreamWithName("\"a\"") + std::string(" \0\0 ", 4), std::nullopt},
      {"NulInsideTheDocument", "[" + std::string(1, '\0') + "]", std::nullopt},
      {"SpaceAllAround",
       " \t\r\n[ {\"name\" : \"a\" , \"link\":\"l\",\"format\":\"ts\","
       "\"fullDur\":false,\"time\":\"00:00:05\"} ]\n\t ",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TStreams streams = TextToStreams(c.text);
    // A case without a name expects no stream, so it must leave before the lines that read the
    // first stream and the expected name.
    if (!c.name) {
      EXPECT_TRUE(streams.empty());
      continue;
    }
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].name, *c.name);
  }
}

// ---- the file on disk ----------------------------------------------------------------------

class StreamsOnDiskTest : public ::testing::Test {
 protected:
  // Names of the copies set aside beside streams.json.
  StrArray KeptCopies() const {
    StrArray kept;
    // The listed entries serve as paths: the tests hand them to ReadAllText as they are, while the
    // name test below needs the last part alone.
    for (const std::string& entry : ListDir(base_.Path())) {
      const std::string name = FileNamePart(entry);
      // Searching backwards from position 0 can match at the start only, so this is a prefix test.
      if (name.rfind("streams.json.unreadable-", 0) == 0) kept.push_back(entry);
    }
    return kept;
  }

  // Declared before the program state, so the directory is built first and outlives that state
  // when the test ends.
  TempBaseDir base_;
  TFreshProgramState fresh_;
};

TEST_F(StreamsOnDiskTest, MissingFileGivesEmptyCatalogueAndCreatesNothing) {
  // Filled beforehand so that an empty catalogue afterwards shows that loading replaced it, not
  // that it had been empty from the start.
  Streams = ExampleStreams();
  LoadStreams();
  EXPECT_TRUE(Streams.empty());
  EXPECT_TRUE(ListDir(base_.Path()).empty());
}

// A kill in the middle of a save leaves the temporary file of the atomic replace behind;
// the next start clears those of both files and nothing else.
TEST_F(StreamsOnDiskTest, LoadingClearsTemporariesOfInterruptedSaves) {
  Streams = ExampleStreams();
  // Puts a real streams.json next to the leftovers, so the test can also show that clearing spares
  // the file itself.
  SaveStreams();
  const StrArray leftovers = {"streams.json.tmp-abcdefgh", "settings.txt.tmp-qwertyui"};
  // Near misses of the temporary names: one without the dash and letters, one with text in front,
  // and a directory. A looser match on the name would delete a user's files.
  const StrArray kept = {"streams.json.tmp", "my streams.json.tmp-abcdefgh", "videos/"};
  for (const std::string& name : leftovers) WriteAllText(base_.Path() + name, "half");
  WriteAllText(base_.Path() + kept[0], "user file");
  WriteAllText(base_.Path() + kept[1], "user file");
  ASSERT_TRUE(CreateDir(base_.Path() + kept[2]));

  // The leftovers belong to two files, so both loads run before anything is checked.
  LoadStreams();
  LoadSettings();

  ExpectStoredFieldsEqual(Streams, ExampleStreams());
  for (const std::string& name : leftovers) EXPECT_FALSE(FileExists(base_.Path() + name)) << name;
  EXPECT_TRUE(FileExists(base_.Path() + kept[0]));
  EXPECT_TRUE(FileExists(base_.Path() + kept[1]));
  EXPECT_TRUE(DirExists(base_.Path() + kept[2]));
  EXPECT_TRUE(FileExists(StreamsFile()));
}

TEST_F(StreamsOnDiskTest, SaveThenLoadGivesTheSameCatalogue) {
  EXPECT_EQ(StreamsFile(), base_.Path() + "streams.json");
  Streams = ExampleStreams();
  // Live state is set before saving, and the file must still equal the fixture byte for byte,
  // which shows that neither the flag nor the status is written.
  Streams[0].monitor = true;
  Streams[0].status = "downloading";
  SaveStreams();
  EXPECT_EQ(ReadAllText(StreamsFile()), ReadAllText(kFixtures + "two_streams.json"));
  // Emptied so that the comparison below can succeed only with what was read from the file.
  Streams.clear();
  LoadStreams();
  ExpectStoredFieldsEqual(Streams, ExampleStreams());
  ExpectFreshState(Streams);
  EXPECT_TRUE(KeptCopies().empty());

  // Saving an empty catalogue over a longer file must leave no remainder of the old text behind.
  Streams.clear();
  SaveStreams();
  EXPECT_EQ(ReadAllText(StreamsFile()), "[\n]");
}

TEST_F(StreamsOnDiskTest, UnreadableFileIsKeptAsideOnceAndNeverOverwritten) {
  // Valid JSON, but the object lacks four of the five members, so the catalogue is refused and the
  // file counts as unreadable.
  const std::string first = "[{\"name\": \"lost\"}]";
  WriteAllText(StreamsFile(), first);
  LoadStreams();
  EXPECT_TRUE(Streams.empty());
  StrArray kept = KeptCopies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadAllText(kept[0]), first);
  EXPECT_EQ(ReadAllText(StreamsFile()), first) << "the original stays until the next save";

  // A second unreadable file, very likely within the same second: a new copy beside the first.
  const std::string second = "not json at all";
  WriteAllText(StreamsFile(), second);
  LoadStreams();
  kept = KeptCopies();
  ASSERT_EQ(kept.size(), 2u);
  StrArray contents = {ReadAllText(kept[0]), ReadAllText(kept[1])};
  // The order of the copies in the listing is not relied on. Sorting puts the first text in front,
  // because '[' comes before 'n' in byte order.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (StrArray{first, second}));

  // The failed load left the catalogue empty, so this save replaces the unreadable file. From here
  // on its text survives in the copies alone, which must both still be there.
  SaveStreams();
  EXPECT_EQ(ReadAllText(StreamsFile()), "[\n]");
  EXPECT_EQ(KeptCopies().size(), 2u);
}

TEST_F(StreamsOnDiskTest, ReadableFilesAreNotKeptAside) {
  // An entirely empty file counts as readable and leaves no copy. The fixture has to stay last,
  // because the size check after the loop looks at the result of the final load.
  const std::array<std::string, 5> readable = {"", "[\n]", "[]", " \n[ \r\n\t]\n",
                                               ReadAllText(kFixtures + "two_streams.json")};
  for (const std::string& text : readable) {
    WriteAllText(StreamsFile(), text);
    LoadStreams();
    // The directory is shared by all rounds, so a copy made in one of them would also fail the
    // later ones.
    EXPECT_TRUE(KeptCopies().empty()) << "for: " << text;
  }
  EXPECT_EQ(Streams.size(), 2u);
}

TEST_F(StreamsOnDiskTest, KeptNameCarriesTheDateAndTime) {
  WriteAllText(StreamsFile(), "{");
  LoadStreams();
  const StrArray kept = KeptCopies();
  ASSERT_EQ(kept.size(), 1u);
  // What remains after the fixed prefix must be the stamp and nothing more: this is the first copy
  // in a new directory, so no other name is in its way.
  const std::string stamp =
      FileNamePart(kept[0]).substr(std::string("streams.json.unreadable-").size());
  // YYYY-MM-DD-HH-MM-SS
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // The dashes of the 19-character stamp: after the four-digit year at index 4, then after each
    // two-digit part at 7, 10, 13 and 16. The remaining 14 places are digits.
    if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) {
      EXPECT_EQ(stamp[i], '-') << stamp;
    } else {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
  }
}

}  // namespace
