// The real kestrola binary in a temporary base directory, driven through its windows with
// real input events on the X display: a stream whose link is a live HLS broadcast on
// 127.0.0.1 is added, ticked and recorded, and the window is closed; a second start on the
// same directory records another stream and is sent SIGTERM while it records.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KestrolaVersion.h"
#include "e2e/DesktopDriver.h"
#include "e2e/ProgramUnderTest.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"
#include "util/Processes.h"

namespace {

using std::chrono::seconds;

const char* const MainTitle = "Kestrola - " KESTROLA_VERSION " By Dovrane";
const char* const DialogTitle = "^Add Stream$";

// The windows' designed client sizes and the controls this test uses, from their layouts.
constexpr int MainWidth = 500;
constexpr int MainHeight = 415;
constexpr int DialogWidth = 320;
constexpr int DialogHeight = 321;
constexpr TBox AddStreamButton{312, 59, 168, 40};
constexpr TBox DownloadStreamsButton{312, 203, 168, 40};
constexpr TBox SelectAllBox{192, 40, 79, 21};
// The tick of the list's first line: the middle of the check column (24 wide) of the
// first row, just inside the list's top edge at 59.
constexpr double FirstTickLeft = 24 + 12;
constexpr double FirstTickTop = 59 + 11;
constexpr TBox NameEdit{24, 40, 267, 33};
constexpr TBox LinkEdit{24, 96, 267, 33};
constexpr TBox HoursSpin{24, 195, 56, 33};
constexpr TBox MinutesSpin{128, 195, 56, 33};
constexpr TBox SecondsSpin{240, 195, 56, 33};
constexpr TBox AddButton{120, 275, 75, 33};

// One stream object of streams.json in its fixed layout, for a stream recorded as MP4 for a
// set time.
std::string StreamObject(const std::string& name, const std::string& link,
                         const std::string& time) {
  return "  {\n    \"name\" : \"" + name + "\",\n    \"link\" : \"" + link +
         "\",\n    \"format\" : \"mp4\",\n    \"fullDur\" : false,\n    \"time\" : \"" + time +
         "\"\n  }";
}

class KestrolaE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end test needs an X display";
    ASSERT_NO_FATAL_FAILURE(PrepareDependencies());
    hls_ = std::make_unique<TLiveHls>();
    link_ = hls_->Url();
    proxy_ = "http://127.0.0.1:" + std::to_string(noUpdates_.Port());
  }

  // Dependencies/ as a user's would be after a first start: ffmpeg, and a venv whose python3
  // runs Debian's streamlink. The shared test venv must not get our stub pip, so the venv
  // here is a directory of its own: python3, pyvenv.cfg and lib are links into the shared
  // one (Python finds pyvenv.cfg beside the path it was started by, not beside a link's
  // target), and bin/pip only notes its arguments.
  void PrepareDependencies() {
    const std::string base = base_.Path();
    const std::string venv = base + "Dependencies/venv";
    InstallTestDependencies(base, KESTROLA_TEST_VENV);
    ASSERT_EQ(unlink(venv.c_str()), 0);
    ASSERT_EQ(mkdir(venv.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((venv + "/bin").c_str(), 0755), 0);
    const std::string shared = KESTROLA_TEST_VENV;
    for (const char* entry : {"bin/python3", "pyvenv.cfg", "lib"}) {
      ASSERT_EQ(symlink((shared + "/" + entry).c_str(), (venv + "/" + entry).c_str()), 0) << entry;
    }
    WriteExecutable(venv + "/bin/pip",
                    "#!/bin/sh\necho \"$*\" >> '" + base + "pip-calls.txt'\nexit 0\n");
    const std::string version =
        RunAndCapture("\"" + venv + "/bin/python3\" -m streamlink --version");
    ASSERT_TRUE(version.starts_with("streamlink ")) << version;
    const std::string prefix =
        RunAndCapture("\"" + venv + "/bin/python3\" -c \"import sys; print(sys.prefix)\"");
    ASSERT_EQ(prefix, venv + "\n") << "the interpreter does not take this venv as its own";
  }

  std::string Path(const std::string& relative) const { return base_.Path() + relative; }
  std::string VenvPython() const { return Path("Dependencies/venv/bin/python3"); }

  std::string Diagnosis() const {
    return "visible windows: " + Joined(VisibleWindowNames()) +
           "; videos/: " + Joined(Entries(Path("videos")));
  }

  // Waits for the program's window of that name and takes its place on the screen.
  void WaitForForm(const TProgramRun& program, const std::string& title, int width, int height,
                   TFormOnScreen& form) const {
    std::optional<TScreenWindow> window;
    ASSERT_TRUE(
        WaitFor([&] { return (window = FindVisibleWindow(program.Pid(), title)).has_value(); },
                seconds(30)))
        << "no window " << title << "; " << Diagnosis();
    form = TFormOnScreen{*window, width, height};
  }

  static void SetSpin(const TFormOnScreen& dialog, const TBox& spin, int value) {
    ClickSpinText(dialog, spin);
    PressKey("ctrl+a");
    TypeText(std::to_string(value));
    PressKey("Tab");  // the spin takes the typed value when it loses the focus
  }

  // "Add Stream", the dialog filled in by typing, "mp4" left selected, then ADD.
  void AddStream(const TProgramRun& program, const TFormOnScreen& main, const std::string& name,
                 int hours, int minutes, int secs) const {
    ClickControl(main, AddStreamButton);
    TFormOnScreen dialog;
    ASSERT_NO_FATAL_FAILURE(WaitForForm(program, DialogTitle, DialogWidth, DialogHeight, dialog));
    ClickControl(dialog, NameEdit);
    PressKey("ctrl+a");
    TypeText(name);
    ClickControl(dialog, LinkEdit);
    PressKey("ctrl+a");
    TypeText(link_);
    SetSpin(dialog, HoursSpin, hours);
    SetSpin(dialog, MinutesSpin, minutes);
    SetSpin(dialog, SecondsSpin, secs);
    ClickControl(dialog, AddButton);
    ASSERT_TRUE(
        WaitFor([&] { return !FindVisibleWindow(program.Pid(), DialogTitle); }, seconds(10)))
        << "the dialog stayed open; " << Diagnosis();
  }

  // The program's recorder: a child running streamlink from the venv with our link.
  std::vector<TProcessStamp> Recorders(pid_t program) const {
    std::vector<TProcessStamp> recorders;
    for (const TProcessStamp& process : Descendants(program)) {
      const std::string& line = process.commandLine;
      if (line.starts_with(VenvPython() + " -m streamlink ") &&
          line.find(" " + link_ + " ") != std::string::npos) {
        recorders.push_back(process);
      }
    }
    return recorders;
  }

  // The videos directory holds exactly one finished MP4 per name, and nothing else.
  bool OnlyFinishedMp4s(const std::vector<std::string>& names) const {
    const std::vector<std::string> entries = Entries(Path("videos"));
    if (entries.size() != names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!entries[i].starts_with(names[i] + " ") || !entries[i].ends_with(".mp4")) return false;
    }
    return true;
  }

  // The recording of that name plays: video and audio, and a length within the bounds.
  void ExpectPlayableRecording(const std::string& name, double minSeconds,
                               double maxSeconds) const {
    for (const std::string& entry : Entries(Path("videos"))) {
      if (!entry.starts_with(name + " ")) continue;
      const TMediaInfo media = ProbeMedia(Path("videos/" + entry));
      EXPECT_NE(std::find(media.streamKinds.begin(), media.streamKinds.end(), "video"),
                media.streamKinds.end())
          << entry;
      EXPECT_NE(std::find(media.streamKinds.begin(), media.streamKinds.end(), "audio"),
                media.streamKinds.end())
          << entry;
      EXPECT_GE(media.durationSeconds, minSeconds) << entry;
      EXPECT_LE(media.durationSeconds, maxSeconds) << entry;
      return;
    }
    ADD_FAILURE() << "no recording of " << name << "; " << Diagnosis();
  }

  void FirstRunRecordsAndEndsByClosingTheWindow();
  void SecondRunEndsInOrderOnSigterm();

  TempBaseDir base_{true};   // a space in the path, as users' home folders may have
  TRefusingPort noUpdates_;  // the proxy for the update check
  std::unique_ptr<TLiveHls> hls_;
  std::string link_;
  std::string proxy_;
  const std::string liveOne_ = "Live one";
  const std::string longOne_ = "Long one";
};

void KestrolaE2eTest::FirstRunRecordsAndEndsByClosingTheWindow() {
  TProgramRun program(KESTROLA_BINARY, proxy_);
  TFormOnScreen main;
  ASSERT_NO_FATAL_FAILURE(WaitForForm(program, MainTitle, MainWidth, MainHeight, main));
  EXPECT_EQ(ReadFile(Path("pip-calls.txt")), "install --upgrade streamlink\n");
  // The icon comes just after the window's first paint.
  const std::vector<int> iconWidths = {16, 32, 48, 64, 128};
  EXPECT_TRUE(WaitFor([&] { return IconWidths(main.window.id) == iconWidths; }, seconds(30)));

  ASSERT_NO_FATAL_FAILURE(AddStream(program, main, liveOne_, 0, 0, 6));
  const std::string expected = "[\n" + StreamObject(liveOne_, link_, "00:00:06") + "\n]";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("streams.json")) == expected; }, seconds(30)))
      << ReadFile(Path("streams.json"));

  ClickAt(main.At(FirstTickLeft, FirstTickTop));
  ClickControl(main, DownloadStreamsButton);
  ASSERT_TRUE(WaitFor([&] { return !Recorders(program.Pid()).empty(); }, seconds(20)))
      << "streamlink did not start; " << Diagnosis();
  ASSERT_TRUE(WaitFor([&] { return OnlyFinishedMp4s({liveOne_}); }, seconds(60)))
      << "the recording did not end as an mp4; " << Diagnosis();
  EXPECT_TRUE(WaitFor([&] { return Descendants(program.Pid()).empty(); }, seconds(10)))
      << "a child outlived the recording";

  ASSERT_TRUE(AcceptsCloseRequest(main.window.id));
  SendCloseRequest(main.window.id);
  const std::optional<int> status = program.WaitForExit(seconds(20));
  ASSERT_TRUE(status.has_value()) << "closing the window did not end the program";
  EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;

  EXPECT_TRUE(OnlyFinishedMp4s({liveOne_})) << Diagnosis();
  // Six seconds from the live edge, which starts a few segments back.
  ExpectPlayableRecording(liveOne_, 3, 12);
  EXPECT_EQ(ReadFile(Path("streams.json")), expected);
  EXPECT_EQ(Joined(ProcessesUsing(base_.Path())), "");
}

void KestrolaE2eTest::SecondRunEndsInOrderOnSigterm() {
  TProgramRun program(KESTROLA_BINARY, proxy_);
  TFormOnScreen main;
  ASSERT_NO_FATAL_FAILURE(WaitForForm(program, MainTitle, MainWidth, MainHeight, main));
  EXPECT_EQ(ReadFile(Path("pip-calls.txt")),
            "install --upgrade streamlink\ninstall --upgrade streamlink\n");

  ASSERT_NO_FATAL_FAILURE(AddStream(program, main, longOne_, 0, 10, 0));
  const std::string expected = "[\n" + StreamObject(liveOne_, link_, "00:00:06") + ",\n" +
                               StreamObject(longOne_, link_, "00:10:00") + "\n]";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("streams.json")) == expected; }, seconds(30)))
      << ReadFile(Path("streams.json"));

  // Only the new stream: "Select All" ticks both lines, then the first is unticked.
  ClickControl(main, SelectAllBox);
  ClickAt(main.At(FirstTickLeft, FirstTickTop));
  ClickControl(main, DownloadStreamsButton);

  std::string recording;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& entry : Entries(Path("videos"))) {
          if (entry.starts_with(longOne_ + " ") && entry.ends_with(".ts")) {
            recording = Path("videos/" + entry);
          }
        }
        return SizeOf(recording) > 0;
      },
      seconds(20)))
      << "no recording grew; " << Diagnosis();
  const long long firstSize = SizeOf(recording);
  ASSERT_TRUE(WaitFor([&] { return SizeOf(recording) > firstSize; }, seconds(15)))
      << "the recording stopped growing at " << firstSize << " bytes";

  const std::vector<TProcessStamp> children = Descendants(program.Pid());
  const std::vector<TProcessStamp> recorders = Recorders(program.Pid());
  ASSERT_EQ(recorders.size(), 1u) << "only the ticked stream records";
  EXPECT_NE(recorders[0].commandLine.find("/videos/" + longOne_ + " "), std::string::npos)
      << recorders[0].commandLine;

  // The checks for survivors below must see a live recorder now, or they prove nothing.
  ASSERT_TRUE(StillRuns(recorders[0]));
  ASSERT_NE(Joined(ProcessesUsing(base_.Path())), "");

  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  const std::optional<int> status = program.WaitForExit(seconds(30));
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
  EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;

  // Stopped, remuxed before the end, nothing left behind, nothing lost.
  EXPECT_TRUE(OnlyFinishedMp4s({liveOne_, longOne_})) << Diagnosis();
  ExpectPlayableRecording(longOne_, 1, 60);
  EXPECT_EQ(ReadFile(Path("streams.json")), expected);
  for (const TProcessStamp& child : children) {
    EXPECT_FALSE(StillRuns(child)) << "survived: " << child.pid << " " << child.commandLine;
  }
  EXPECT_EQ(Joined(ProcessesUsing(base_.Path())), "");
}

TEST_F(KestrolaE2eTest, RecordsThroughTheWindowsThenShutsDownInOrderOnSigterm) {
  {
    SCOPED_TRACE("first run: record, then close the window");
    ASSERT_NO_FATAL_FAILURE(FirstRunRecordsAndEndsByClosingTheWindow());
  }
  SCOPED_TRACE("second run on the same base directory: SIGTERM while recording");
  SecondRunEndsInOrderOnSigterm();
}

}  // namespace
