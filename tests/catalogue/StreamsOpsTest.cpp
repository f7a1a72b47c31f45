// The catalogue operations, the checks on a new or edited stream, and the time texts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "catalogue/Functionality.h"
#include "support/ProgramState.h"
#include "support/StreamBuilders.h"
#include "support/TestSupport.h"

namespace {

// Every test starts and ends with an empty global catalogue.
using CatalogueTest = TProgramStateTest;

// A recorder that never records: the catalogue only owns and moves recorders.
class TIdleRecorder : public TRecorder {
 public:
  void Start() override {}
  // Together with EndedByItself this describes a recorder that has already finished, so nothing
  // has to be stopped when a test drops it.
  bool IsAlive() override { return false; }
  bool EndedByItself() override { return true; }
  void Stop() override {}
  const std::string& OutputFile() const override { return file_; }

 private:
  // Kept as a member because OutputFile hands out a reference, which must stay valid after the
  // call.
  std::string file_ = "out.ts";
};

// Each call makes an object of its own, so the tests can recognise a recorder by its address.
std::unique_ptr<TRecorder> IdleRecorder() { return std::make_unique<TIdleRecorder>(); }

TEST(TStreamTest, CopyGetsNoRecorderWhileMoveTakesIt) {
  TStream original = MakeStream("a", "https://a.invalid/1", true, " ", "mkv");
  original.monitor = true;
  original.status = "downloading";
  original.retryTimer = {11, 22};
  original.durationTimer = {33, 44};
  original.recorder = IdleRecorder();
  // The plain address is noted for comparison only. Ownership stays with the stream and later
  // passes to the one it is moved into.
  TRecorder* const recorder = original.recorder.get();

  const TStream copy(original);
  TStream assigned = MakeStream("b");
  // The target starts with a recorder of its own, so finding none after the assignment shows that
  // the old one was dropped rather than left in place.
  assigned.recorder = IdleRecorder();
  assigned = original;
  for (const TStream* stream : std::vector<const TStream*>{&copy, &assigned}) {
    EXPECT_EQ(stream->name, "a");
    EXPECT_EQ(stream->link, "https://a.invalid/1");
    EXPECT_EQ(stream->format, "mkv");
    EXPECT_TRUE(stream->fullDur);
    EXPECT_TRUE(stream->monitor);
    EXPECT_EQ(stream->time, " ");
    EXPECT_EQ(stream->status, "downloading");
    EXPECT_EQ(stream->retryTimer.start, 11);
    EXPECT_EQ(stream->durationTimer.length, 44);
    EXPECT_EQ(stream->recorder, nullptr);
    EXPECT_EQ(stream->id, original.id);  // the same entry
  }
  EXPECT_EQ(original.recorder.get(), recorder);

  // Read before the move, so the check does not depend on what a moved-from stream still holds.
  const TStreamId id = original.id;
  const TStream moved(std::move(original));
  EXPECT_EQ(moved.recorder.get(), recorder);
  EXPECT_EQ(moved.id, id);
}

// The lock counts its holds: after two explicit locks and one unlock, one hold remains and another
// thread is still shut out. The second unlock frees it. Another thread has to do the asking,
// because the holder itself would get the lock again.
TEST_F(CatalogueTest, LockIsReentrantAndExcludesOtherThreads) {
  LockStreams();
  LockStreams();
  AppendStream(MakeStream("a"));  // takes the lock once more
  UnlockStreams();
  EXPECT_FALSE(OtherThreadGetsLock());
  UnlockStreams();
  EXPECT_TRUE(OtherThreadGetsLock());
  EXPECT_EQ(Streams.size(), 1u);
}

TEST_F(CatalogueTest, AppendFindHasAndCopy) {
  AppendStream(MakeStream("Example", "https://a.invalid/1"));
  TStream second = MakeStream("example", "https://a.invalid/2");
  second.recorder = IdleRecorder();
  // Moved in, because a copy would arrive without its recorder.
  AppendStream(std::move(second));
  AppendStream(MakeStream("Example", "https://a.invalid/3"));
  ASSERT_EQ(Streams.size(), 3u);
  EXPECT_NE(Streams[1].recorder, nullptr);

  // Names are compared exactly, case and trailing blanks included, and the first match wins:
  // "Example" is at positions 0 and 2, and 0 is returned. A name that is not there gives -1.
  EXPECT_EQ(FindStream("Example"), 0);
  EXPECT_EQ(FindStream("example"), 1);
  EXPECT_EQ(FindStream("EXAMPLE"), -1);
  EXPECT_EQ(FindStream(""), -1);
  EXPECT_TRUE(HasStream("example"));
  EXPECT_FALSE(HasStream("Example "));

  TStream record = MakeStream("untouched", "https://a.invalid/none");
  // A missing name leaves the caller's record as it was, so a caller cannot tell from the call
  // alone that nothing was copied.
  CopyStream("missing", record);
  EXPECT_EQ(record.name, "untouched");
  CopyStream("example", record);
  EXPECT_EQ(record.link, "https://a.invalid/2");
  EXPECT_EQ(record.recorder, nullptr);
  EXPECT_NE(Streams[1].recorder, nullptr);
}

// Each entry is told apart from every other, also from one of the same name, for as long as
// it lives: through loading, removals of others and copies; an appended record is a new one.
TEST_F(CatalogueTest, EveryEntryHasAnIdentityOfItsOwn) {
  Streams = TextToStreams(StreamsToText({MakeStream("Twin"), MakeStream("Twin"), MakeStream("c")}));
  ASSERT_EQ(NamesOf(Streams), (StrArray{"Twin", "Twin", "c"}));
  const TStreamId first = Streams[0].id;
  const TStreamId second = Streams[1].id;
  const TStreamId third = Streams[2].id;
  // Four members in the set mean that the three identities differ from one another and from 0,
  // which no entry may have.
  EXPECT_EQ(std::set<TStreamId>({first, second, third, 0}).size(), 4u);

  AppendStream(Streams[1]);
  // The temporary copy still carries the identity of its original, so it is the appending that has
  // to give out a new one.
  AppendStream(TStream(Streams[2]));
  ASSERT_EQ(Streams.size(), 5u);
  const std::set<TStreamId> all = {first, second, third, Streams[3].id, Streams[4].id};
  EXPECT_EQ(all.size(), 5u) << "an appended copy took the identity of its original";

  // Removing position 0 shifts the others down: the second entry is now found at 0 and the third
  // at 1, although their names and identities are unchanged. This is why an entry is better
  // remembered by identity than by position.
  Streams = WithoutStreams(Streams, {0});
  struct Case {
    TStreamId id;
    std::int32_t position;
  };
  for (const Case c : {Case{first, -1}, Case{second, 0}, Case{third, 1}, Case{0, -1}}) {
    EXPECT_EQ(FindStreamById(c.id), c.position) << "identity " << c.id;
  }
}

TEST_F(CatalogueTest, DeleteStreamRemovesOnlyValidPositions) {
  struct Case {
    std::int32_t position;
    StrArray left;
  };
  // With three streams the valid positions are 0 to 2. Anything outside them, negative ones
  // included, leaves the catalogue untouched.
  const std::vector<Case> cases = {
      {-1, {"a", "b", "c"}}, {3, {"a", "b", "c"}}, {100, {"a", "b", "c"}},
      {0, {"b", "c"}},       {1, {"a", "c"}},      {2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    Streams = {MakeStream("a"), MakeStream("b"), MakeStream("c")};
    DeleteStream(c.position);
    EXPECT_EQ(NamesOf(Streams), c.left) << "position " << c.position;
  }
}

TEST_F(CatalogueTest, WithoutStreamsKeepsTheOthersInOrderWithTheirRecorders) {
  struct Case {
    IntArray positions;
    StrArray left;
  };
  // The positions may come in any order, as 3, 0, 2, 1 shows, and they refer to the list before
  // the removal: 1 and 3 take out b and d.
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c", "d"}}, {{0, 1, 2, 3}, {}},     {{3, 0, 2, 1}, {}},
      {{1, 3}, {"a", "c"}},       {{0}, {"b", "c", "d"}},
  };
  for (const Case& c : cases) {
    TStreams streams = {MakeStream("a"), MakeStream("b"), MakeStream("c"), MakeStream("d")};
    std::vector<TRecorder*> recorders;
    for (TStream& stream : streams) {
      stream.recorder = IdleRecorder();
      // Noted before the call, because the recorders then move into the result and the source list
      // no longer owns those of the streams kept.
      recorders.push_back(stream.recorder.get());
    }
    const TStreams result = WithoutStreams(streams, c.positions);
    ASSERT_EQ(NamesOf(result), c.left);
    for (const TStream& stream : result) {
      // The one-letter name gives the old position: 'c' minus 'a' is 2, so the stream must hold
      // the third recorder.
      const std::size_t original = static_cast<std::size_t>(stream.name[0] - 'a');
      EXPECT_EQ(stream.recorder.get(), recorders[original]) << stream.name;
    }
  }
}

// ---- ValidateStream ----------------------------------------------------------------------

// The catalogue the candidates are checked against; "Other" is there twice, as a file
// written by hand may have it.
const char* const kCatalogueNames[] = {"Example", "Other", "Other"};
constexpr std::size_t kGone = 3;  // a position past the catalogue: a stream removed meanwhile

struct ValidateCase {
  const char* label;
  TStream candidate;
  // A position and not an identity, because the catalogue, and with it the identities, comes into
  // being only when the test runs.
  std::optional<std::size_t> leaveOut;  // the position of the stream being edited
  std::string message;                  // empty: accepted
  // Failures name the case, not its bytes.
  friend void PrintTo(const ValidateCase& c, std::ostream* out) { *out << c.label; }
};

const char* const kNameEmpty = "Stream name can't be empty.";
const char* const kLinkEmpty = "Stream link can't be empty.";
const char* const kTaken = "The stream entered is already added.";
const char* const kZeroTime = "Download time can't be 00:00:00.";
const char* const kUnsafe =
    "Stream link can't begin with \"-\" or \"@\" or contain spaces or control characters.";

class ValidateStreamTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateStreamTest, ShowsTheFirstFailedCheckOnly) {
  TStreams catalogue;
  for (const char* name : kCatalogueNames) catalogue.push_back(MakeStream(name));
  // Has to exist before ValidateStream is called, so that the message it shows is recorded here.
  const MessageCapture capture;
  const ValidateCase& c = GetParam();
  std::optional<TStreamId> leaveOut;
  if (c.leaveOut) {
    // A position past the end becomes the identity of a new stream that is not in the catalogue.
    // No entry is then left out, and even the edited stream's former name counts as taken if an
    // entry has it.
    leaveOut = *c.leaveOut < catalogue.size() ? catalogue[*c.leaveOut].id : TStream().id;
  }
  EXPECT_EQ(ValidateStream(catalogue, c.candidate, leaveOut), c.message.empty());
  // Comparing the whole list also catches a second message, which a search for the expected one
  // would miss.
  const std::vector<std::string> expected =
      c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
  EXPECT_EQ(capture.Texts(), expected);
}

// The checks run in the order empty name, empty link, taken name, zero time, refused link. Several
// candidates fail more than one: "Example" with link "-x" and time 00:00:00 fails the last three
// and must report the taken name. A zero time is accepted with full duration.
INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateStreamTest,
    ::testing::Values(
        ValidateCase{"NameEmptyFirst", MakeStream("", "", false, "00:00:00"), {}, kNameEmpty},
        ValidateCase{"LinkEmpty", MakeStream("New", "", false, "00:00:00"), {}, kLinkEmpty},
        ValidateCase{
            "TakenBeforeZeroTime", MakeStream("Example", "-x", false, "00:00:00"), {}, kTaken},
        ValidateCase{
            "ZeroTimeBeforeUnsafe", MakeStream("New", "-x", false, "00:00:00"), {}, kZeroTime},
        ValidateCase{"UnsafeLinkLast", MakeStream("New", "@args.txt"), {}, kUnsafe},
        ValidateCase{"ZeroTimeWithFullDuration",
                     MakeStream("New", "https://a.invalid/x", true, "00:00:00"),
                     {},
                     ""},
        ValidateCase{
            "FullDurationBlankTime", MakeStream("New", "https://a.invalid/x", true, " "), {}, ""},
        ValidateCase{"CaseDiffers", MakeStream("EXAMPLE"), {}, ""},
        ValidateCase{"BlanksOnlyName", MakeStream("  "), {}, ""},
        ValidateCase{"SameLinkOtherName", MakeStream("New", "https://a.invalid/x"), {}, ""},
        ValidateCase{"EditKeepsOwnName", MakeStream("Example"), 0, ""},
        ValidateCase{"EditTakesAnotherName", MakeStream("Other"), 0, kTaken},
        ValidateCase{"EditOfAStreamGoneMeanwhile", MakeStream("Other"), kGone, kTaken},
        ValidateCase{"EditToAFreeName", MakeStream("New"), 0, ""},
        // The other "Other" still has the name: an edit does not keep two streams alike.
        ValidateCase{"EditKeepsANameAnotherStreamShares", MakeStream("Other"), 2, kTaken},
        ValidateCase{"EditOfATwinToAFreeName", MakeStream("Other 2"), 2, ""}),
    [](const ::testing::TestParamInfo<ValidateCase>& p) { return p.param.label; });

TEST(NameTakenTest, EmptyCatalogueTakesNothing) {
  EXPECT_FALSE(NameTaken({}, MakeStream("a"), std::nullopt));
  // An identity to leave out that matches no entry is harmless, also when there are no entries.
  EXPECT_FALSE(NameTaken({}, MakeStream(""), MakeStream("a").id));
}

TEST(IsUnsafeLinkTest, RefusesOptionsArgumentFilesWhitespaceAndControls) {
  // A dash or an at sign counts only as the first character, so "a.invalid/x-@y" passes. Bytes
  // above 0x7f pass too, which needs care where char is signed and such bytes compare as negative.
  // An empty link is not refused here, since ValidateStream has its own check for that. The
  // explicit length of 19 covers the 18 characters of the address and the NUL after them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a.invalid/live", false},
      {"a.invalid/x-@y", false},
      {"https://a.invalid/caf\xc3\xa9", false},
      {"", false},
      {"-", true},
      {"--plugin-dirs=/tmp", true},
      {"@/tmp/args", true},
      {"https://a.invalid/x y", true},
      {" https://a.invalid", true},
      {"https://a.invalid/\t", true},
      {"https://a.invalid/\n", true},
      {"https://a.invalid/\v", true},
      {"https://a.invalid/\f", true},
      {"https://a.invalid/\r", true},
      {std::string("https://a.invalid/\0x", 19), true},
      {"https://a.invalid/\x1f", true},
      {"https://a.invalid/\x7f", true},
  };
  for (const auto& [link, unsafe] : cases) {
    EXPECT_EQ(IsUnsafeLink(link), unsafe) << link;
  }
}

// ---- time texts ------------------------------------------------------------------------------

TEST(TimeTextTest, Pad2AndFormatTime) {
  // Two is a minimum width: 100 is not cut, and the sign counts as a character, so -5 gets no
  // zero.
  const std::vector<std::pair<std::int32_t, std::string>> pads = {
      {0, "00"},  {5, "05"},    {9, "09"},  {10, "10"},
      {59, "59"}, {100, "100"}, {-5, "-5"}, {-10, "-10"}};
  for (const auto& [value, text] : pads) EXPECT_EQ(Pad2(value), text) << value;

  struct Case {
    std::int32_t h, m, s;
    std::string text;
  };
  // Hours do not roll over into days, so 100 hours are written with three digits.
  const std::vector<Case> times = {{1, 5, 0, "01:05:00"},
                                   {100, 0, 0, "100:00:00"},
                                   {0, 0, 0, "00:00:00"},
                                   {23, 59, 59, "23:59:59"},
                                   {1, 30, 0, "01:30:00"}};
  for (const Case& c : times) EXPECT_EQ(FormatTime(c.h, c.m, c.s), c.text);
}

TEST(TimeTextTest, ParseTimeAndTimeToMs) {
  struct Case {
    std::string text;
    std::int32_t h, m, s;
    std::int64_t ms;
  };
  // A text needs three parts, so "12:30" gives zeros, and a fourth part is ignored. An empty or
  // unreadable middle part counts as 0 and spares the rest, while an empty first part makes the
  // whole time zero, as ":30:00" shows. For "1:2:3" the sum is 3600 + 120 + 3 = 3723 seconds, or
  // 3723000 ms. A minus sign carries through to the milliseconds.
  const std::vector<Case> cases = {
      {"1:2:3", 1, 2, 3, 3723000},
      {"01:30:00", 1, 30, 0, 5400000},
      {"12:30", 0, 0, 0, 0},
      {":30:00", 0, 0, 0, 0},
      {"a:b:c", 0, 0, 0, 0},
      {"01:x:03", 1, 0, 3, 3603000},
      {"01:02:03:04", 1, 2, 3, 3723000},
      {" ", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"1::3", 1, 0, 3, 3603000},
      // Past 32 bits: 99999999 hours is 359999996400000 ms.
      {"99999999:00:00", 99999999, 0, 0, 359999996400000},
      {"-1:00:00", -1, 0, 0, -3600000},
  };
  for (const Case& c : cases) {
    const THms hms = ParseTime(c.text);
    EXPECT_EQ(hms.hours, c.h) << c.text;
    EXPECT_EQ(hms.minutes, c.m) << c.text;
    EXPECT_EQ(hms.seconds, c.s) << c.text;
    // TimeToMs starts from the text again, so its result is checked against the table and not
    // derived from the parts above.
    EXPECT_EQ(TimeToMs(c.text), c.ms) << c.text;
  }
}

}  // namespace
