// The real program asked to end while it waits for a child: during a slow pip, during a
// slow update check, and while closing waits for a slow conversion. Each time it ends soon,
// with status 0 for a request to quit, and leaves no child behind; a conversion cut short
// keeps its journal note, and the next start finishes the recording. Under a real window
// manager the program's own status windows are framed, listed and closable like any other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrolaVersion.h"
#include "e2e/DesktopDriver.h"
#include "e2e/ProgramUnderTest.h"
#include "engine/Journal.h"
#include "support/EnvOverride.h"
#include "support/HttpTestServer.h"
#include "support/JournalSupport.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"
#include "support/XServer.h"
#include "util/Files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const MainTitle = "^Kestrola - " KESTROLA_VERSION " By Dovrane$";
const char* const StartupTitle = "^Starting Kestrola$";

// How a person (or the system) asks the program to end.
struct TQuitWay {
  const char* name;
  std::function<void(pid_t program, const std::string& windowTitle)> ask;
};

void CloseWindow(pid_t program, const std::string& title) {
  std::optional<TScreenWindow> window;
  ASSERT_TRUE((window = WaitForVisibleWindow(program, title)).has_value())
      << "no window " << title << "; windows: " << Joined(VisibleWindowNames());
  SendCloseRequest(window->id);
}

const TQuitWay kQuitWays[] = {
    {"CtrlC", [](pid_t program, const std::string&) { ASSERT_EQ(kill(program, SIGINT), 0); }},
    {"Sigterm", [](pid_t program, const std::string&) { ASSERT_EQ(kill(program, SIGTERM), 0); }},
    {"CloseButton", CloseWindow},
};

class ShutdownE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end test needs an X display";
    // A venv as the program checks it: its interpreter, and a pip that this test controls.
    // A pip cut short that leaves its packages as they were leaves the venv to the next start.
    const std::string bin = Path("Dependencies/venv/bin/");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(Path("Dependencies/venv/lib/python3/site-packages"));
    ASSERT_EQ(symlink("/usr/bin/python3", (bin + "python3").c_str()), 0);
    SetPip("exit 0\n");
    refusing_ = "http://127.0.0.1:" + std::to_string(noUpdates_.Port());
  }

  std::string Path(const std::string& relative) const { return base_.Path() + relative; }

  // The stub pip notes its process number in pip.pid, then runs the body.
  void SetPip(const std::string& body) const {
    WriteExecutable(Path("Dependencies/venv/bin/pip"), "#!/bin/sh\necho $$ > '" + Path("pip.tmp") +
                                                           "'\nmv '" + Path("pip.tmp") + "' '" +
                                                           Path("pip.pid") + "'\n" + body);
  }

  // The first descendant of the program whose command line contains the text.
  static std::optional<TProcessStamp> ChildRunning(pid_t program, const std::string& text) {
    for (const TProcessStamp& process : Descendants(program)) {
      if (process.commandLine.find(text) != std::string::npos) return process;
    }
    return std::nullopt;
  }

  // Waits for the program's child of that kind and for the window (so that the program has
  // taken over the quit signals), then asks the program to end.
  TProcessStamp AskToEndDuring(TProgramRun& program, const std::string& child, const TQuitWay& way,
                               const std::string& windowTitle) {
    std::optional<TProcessStamp> found;
    EXPECT_TRUE(WaitFor([&] { return (found = ChildRunning(program.Pid(), child)).has_value(); },
                        seconds(30)))
        << "no " << child << " started";
    EXPECT_TRUE(WaitForVisibleWindow(program.Pid(), windowTitle).has_value())
        << "no window " << windowTitle;
    if (!found) return {};
    way.ask(program.Pid(), windowTitle);
    return *found;
  }

  // The main window and the conversion the program resumed at start; nothing when either
  // did not come.
  struct TResumed {
    TScreenWindow main;
    TProcessStamp ffmpeg;
  };
  static std::optional<TResumed> WaitForResumedConversion(TProgramRun& program) {
    const std::optional<TScreenWindow> main = WaitForVisibleWindow(program.Pid(), MainTitle);
    EXPECT_TRUE(main.has_value()) << "no main window";
    std::optional<TProcessStamp> ffmpeg;
    EXPECT_TRUE(WaitFor(
        [&] { return (ffmpeg = ChildRunning(program.Pid(), "Dependencies/ffmpeg")).has_value(); },
        seconds(30)))
        << "no conversion started";
    if (!main || !ffmpeg) return std::nullopt;
    return TResumed{*main, *ffmpeg};
  }

  TempBaseDir base_{true};
  TRefusingPort noUpdates_;
  std::string refusing_;
};

TEST_F(ShutdownE2eTest, StartUpEndsAtOnceDuringASlowPipWithPipEnded) {
  // Long enough that only ending it lets the program go.
  SetPip("exec /bin/sleep 600\n");
  for (const TQuitWay& way : kQuitWays) {
    SCOPED_TRACE(way.name);
    DeleteFile(Path("pip.pid"));
    TProgramRun program(KESTROLA_BINARY, refusing_);
    const TProcessStamp pip = AskToEndDuring(program, "/bin/sleep 600", way, StartupTitle);
    const std::optional<int> status = program.WaitForExit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program waited for pip";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
    EXPECT_FALSE(StillRuns(pip)) << "pip outlived the program";
    EXPECT_EQ(Joined(ProcessesUsing(base_.Path())), "");
  }
}

// A quit signal that comes just after the last step of start-up, from a pip that signals its
// parent and ends once the signal has reached it (no longer pending there), ends the program
// before the main window is ever mapped.
TEST_F(ShutdownE2eTest, AQuitSignalJustAfterStartUpNeverMapsTheMainWindow) {
  struct TSignalCase {
    const char* name;
    const char* signal;
    const char* pendingDigits;  // the signal's bit in /proc's pending masks, as hex digits
  };
  const TSignalCase cases[] = {{"Sigterm", "TERM", "[4-7c-f][0-9a-f]{3}"},
                               {"Sigint", "INT", "[2367abef]"},
                               {"Sighup", "HUP", "[13579bdf]"}};
  const std::string mainTitle = "Kestrola - " KESTROLA_VERSION " By Dovrane";
  TWindowMaps maps;  // one for every case: windows are told apart by their process
  for (const TSignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFile(Path("pip.pid"));
    SetPip(std::string("parent=$PPID\nkill -") + c.signal +
           " \"$parent\"\nwhile grep -Eq '^(ShdPnd|SigPnd):.*" + c.pendingDigits +
           "$' /proc/$parent/status; do sleep 0.01; done\n");
    TProgramRun program(KESTROLA_BINARY, refusing_);
    const auto guard = std::chrono::steady_clock::now() + seconds(60);
    while (program.Running() && std::chrono::steady_clock::now() < guard) {
      maps.Read(milliseconds(50));
    }
    maps.Read(milliseconds(0));
    const std::optional<int> status = program.WaitForExit(seconds(1));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
    EXPECT_TRUE(std::filesystem::exists(Path("pip.pid"))) << "pip never ran";
    std::vector<std::string> mapped;
    for (const TWindowMaps::TMapped& window : maps.Mapped()) {
      if (window.pid == program.Pid()) mapped.push_back(window.title);
      if (window.pid == 0) mapped.push_back("(a window gone before it could be read)");
    }
    for (const std::string& title : mapped) {
      EXPECT_NE(title, mainTitle) << "mapped: " << Joined(mapped);
    }
  }
}

// A save of the catalogue that fails at the end is told in a box before the program ends,
// when the user closed it; a quit signal (the session ending) leaves no box waiting.
TEST_F(ShutdownE2eTest, AFailedSaveAtTheEndIsToldBeforeTheProgramEnds) {
  struct TCase {
    const char* name;
    bool closedByTheUser;
  };
  for (const TCase c : {TCase{"CloseButton", true}, TCase{"Sigterm", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("streams.json"));
    TProgramRun program(KESTROLA_BINARY, refusing_);
    const std::optional<TScreenWindow> main = WaitForVisibleWindow(program.Pid(), MainTitle);
    ASSERT_TRUE(main.has_value()) << "no main window";
    // A directory in the way of streams.json makes the save at the end fail.
    std::filesystem::remove(Path("streams.json"));
    std::filesystem::create_directory(Path("streams.json"));
    if (c.closedByTheUser) {
      SendCloseRequest(main->id);
      const std::optional<TScreenWindow> box = WaitForVisibleWindow(program.Pid(), "^Kestrola$");
      ASSERT_TRUE(box.has_value()) << "no message box; windows: " << Joined(VisibleWindowNames());
      EXPECT_FALSE(program.WaitForExit(milliseconds(500)).has_value())
          << "the program ended while the box was up";
      SendCloseRequest(box->id);
    } else {
      ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    }
    const std::optional<int> status = program.WaitForExit(seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
  }
}

TEST_F(ShutdownE2eTest, PipDiesWithAKilledProgram) {
  SetPip("exec /bin/sleep 600\n");
  TProgramRun program(KESTROLA_BINARY, refusing_);
  const TQuitWay kill9{"Sigkill", [](pid_t pid, const std::string&) { kill(pid, SIGKILL); }};
  const TProcessStamp pip = AskToEndDuring(program, "/bin/sleep 600", kill9, StartupTitle);
  ASSERT_TRUE(program.WaitForExit(seconds(30)).has_value());
  EXPECT_TRUE(WaitFor([&] { return !StillRuns(pip); }, seconds(10)))
      << "pip outlived the killed program: " << pip.pid;
}

TEST_F(ShutdownE2eTest, StartUpEndsDuringASlowUpdateCheckWithTheHelperEnded) {
  // A proxy that takes the request and never answers.
  const HttpTestServer silent("", TServerMode::NeverAnswer);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(silent.Port());
  for (const TQuitWay& way : kQuitWays) {
    SCOPED_TRACE(way.name);
    TProgramRun program(KESTROLA_BINARY, proxy);
    // Stopped, the helper cannot end by itself: whatever ends it is the program's doing. That
    // the wait gives way to the request at once, not to its own time limit, is shown where
    // the wait itself is tested (WaitedChildTest), without a clock.
    std::optional<TProcessStamp> stopped;
    ASSERT_TRUE(WaitFor(
        [&] { return (stopped = ChildRunning(program.Pid(), "kestrola-fetch")).has_value(); },
        seconds(30)));
    ASSERT_EQ(kill(stopped->pid, SIGSTOP), 0);
    const TProcessStamp helper = AskToEndDuring(program, "kestrola-fetch", way, StartupTitle);
    const std::optional<int> status = program.WaitForExit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
    EXPECT_FALSE(StillRuns(helper)) << "the update helper outlived the program";
  }
}

// A first start cut short while the environment is made, twice: every process killed at
// once (as when a session ends), then a quit request at the next start (the start-up window
// closed), which ends the venv step's whole group. What the step's children had in their
// temporary folders (ensurepip's wheels) is in Dependencies/temp, which the next start
// empties, and nothing is left in the system's temporary directory; the start after makes
// the environment anew, whole.
TEST(FirstStartE2eTest, CutDuringVenvCreationLeavesNothingOutsideAndTheNextStartRemakesIt) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end test needs an X display";
  const TempBaseDir base(true);
  const TTempDir privateTemp("kestrola-tmpdir-");
  const EnvOverride tmpdir("TMPDIR", privateTemp.Path());
  const TRefusingPort noUpdates;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(noUpdates.Port());
  const std::string temp = base.Path() + "Dependencies/temp";
  for (const bool killAll : {true, false}) {
    SCOPED_TRACE(killAll ? "all killed" : "quit request");
    TProgramRun program(KESTROLA_BINARY, proxy);
    ASSERT_TRUE(WaitForVisibleWindow(program.Pid(), StartupTitle).has_value());
    // Cut once ensurepip has made its temporary folder, wherever that is.
    std::vector<TProcessStamp> cut;
    ASSERT_TRUE(WaitFor(
        [&] {
          cut = Descendants(program.Pid());
          const bool ensurepip = std::any_of(cut.begin(), cut.end(), [](const TProcessStamp& p) {
            return p.commandLine.find("ensurepip") != std::string::npos;
          });
          return ensurepip && (!Entries(privateTemp.Path()).empty() || !Entries(temp).empty());
        },
        seconds(60)))
        << "no ensurepip with a temporary folder";
    if (killAll) {
      ASSERT_EQ(kill(program.Pid(), SIGKILL), 0);
      for (const TProcessStamp& process : cut) {
        if (StillRuns(process)) kill(process.pid, SIGKILL);
      }
    } else {
      ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    }
    const std::optional<int> status = program.WaitForExit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program waited for the venv step";
    if (!killAll) {
      EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
    }
    for (const TProcessStamp& process : cut) {
      EXPECT_TRUE(WaitFor([&] { return !StillRuns(process); }, seconds(10)))
          << process.commandLine << " outlived the program";
    }
    EXPECT_EQ(Joined(Entries(privateTemp.Path())), "");
  }

  TProgramRun program(KESTROLA_BINARY, proxy);
  const std::string pip = base.Path() + "Dependencies/venv/bin/pip";
  EXPECT_TRUE(WaitFor([&] { return FileExists(pip); }, seconds(180))) << "no environment made";
  // The main window comes only once the environment counts as whole.
  EXPECT_TRUE(WaitForVisibleWindow(program.Pid(), MainTitle).has_value())
      << "windows: " << Joined(VisibleWindowNames());
  EXPECT_EQ(Joined(Entries(privateTemp.Path())), "");
}

// A recording left by a run that ended during its conversion: a real MPEG-TS in videos/
// and its journal note, as the scheduler writes it.
std::string LeaveUnconvertedRecording(const std::string& base) {
  const std::string recording = base + "videos/Cut short 2026-01-01.ts";
  std::filesystem::create_directories(base + "videos");
  JournalRecordings({{recording, "mp4"}});
  std::filesystem::copy_file(FakeMediaSample(), recording);
  return recording;
}

// The program ended by itself with status 0, its conversion ended with it, and the journal
// still names the recording, so that the next start finishes it. `how` is what ended it.
void ExpectEndedLeavingTheNote(TProgramRun& program, const TProcessStamp& ffmpeg,
                               const std::string& recording, const std::string& how) {
  const std::optional<int> status = program.WaitForExit(seconds(60));
  ASSERT_TRUE(status.has_value()) << how << " did not end the program";
  EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
  EXPECT_TRUE(WaitFor([&] { return !StillRuns(ffmpeg); }, seconds(10)))
      << "the conversion outlived the program";
  EXPECT_TRUE(InJournal(recording)) << "the journal note was lost";
}

TEST_F(ShutdownE2eTest, ClosingShowsTheFinishingWindowAndASecondCtrlCLeavesTheNoteForNextStart) {
  const std::string recording = LeaveUnconvertedRecording(base_.Path());
  // A conversion that never ends by itself.
  InstallFakeTool(Path("Dependencies/ffmpeg"));
  {
    TProgramRun program(KESTROLA_BINARY, refusing_);
    const std::optional<TResumed> resumed = WaitForResumedConversion(program);
    ASSERT_TRUE(resumed.has_value());
    const TProcessStamp& ffmpeg = resumed->ffmpeg;

    ASSERT_EQ(kill(program.Pid(), SIGINT), 0);
    EXPECT_TRUE(WaitForVisibleWindow(program.Pid(), "^Finishing 1 recording").has_value())
        << "no finishing window; windows: " << Joined(VisibleWindowNames());
    EXPECT_TRUE(StillRuns(ffmpeg)) << "the conversion was not waited for";

    ASSERT_EQ(kill(program.Pid(), SIGINT), 0);
    ExpectEndedLeavingTheNote(program, ffmpeg, recording, "the second Ctrl-C");
    EXPECT_GT(SizeOf(recording), 0);
  }

  // The next start, with a real ffmpeg, finishes the recording.
  DeleteFile(Path("Dependencies/ffmpeg"));
  ASSERT_EQ(symlink("/usr/bin/ffmpeg", Path("Dependencies/ffmpeg").c_str()), 0);
  TProgramRun program(KESTROLA_BINARY, refusing_);
  const std::string converted = Path("videos/Cut short 2026-01-01.mp4");
  EXPECT_TRUE(WaitFor([&] { return FileExists(converted) && !FileExists(recording); }, seconds(60)))
      << "videos/: " << Joined(Entries(Path("videos")));
  EXPECT_TRUE(IsPlayableConversion(converted));
  EXPECT_TRUE(WaitFor([&] { return !InJournal(recording); }, seconds(30)));
}

// The finishing window, whose title goes beyond ASCII ("…"), is named for window lists (and
// xdotool, which reads WM_NAME) whatever locale the program was started in: none at all, as a
// service or a fresh system has, the C locale, or a UTF-8 one.
TEST_F(ShutdownE2eTest, TheFinishingWindowIsNamedInAnyLocale) {
  struct TLocaleCase {
    const char* name;
    StrArray environment;  // env(1)'s words, removals first
  };
  const StrArray noLocale = {"-u",          "LC_ALL", "-u",   "LC_CTYPE", "-u",
                             "LC_MESSAGES", "-u",     "LANG", "-u",       "LANGUAGE"};
  auto with = [&](const std::string& setting) {
    StrArray words = noLocale;
    words.push_back(setting);
    return words;
  };
  const TLocaleCase cases[] = {{"NoLocale", noLocale},
                               {"CLocale", with("LANG=C")},
                               {"CForEverything", with("LC_ALL=C")},
                               {"Utf8Locale", with("LANG=C.UTF-8")}};
  const std::string recording = LeaveUnconvertedRecording(base_.Path());
  InstallFakeTool(Path("Dependencies/ffmpeg"));  // a conversion that never ends by itself
  for (const TLocaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TProgramRun program(KESTROLA_BINARY, refusing_, c.environment);
    const std::optional<TResumed> resumed = WaitForResumedConversion(program);
    ASSERT_TRUE(resumed.has_value());
    ASSERT_EQ(kill(program.Pid(), SIGINT), 0);
    EXPECT_TRUE(WaitForVisibleWindow(program.Pid(), "^Finishing 1 recording").has_value())
        << "no finishing window; windows: " << Joined(VisibleWindowNames());
    ASSERT_EQ(kill(program.Pid(), SIGINT), 0);
    ExpectEndedLeavingTheNote(program, resumed->ffmpeg, recording, "the second Ctrl-C");
  }
}

// ---- Under a real window manager --------------------------------------------------------

template <class T>
bool Contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// How a person closes a window through the window manager.
struct TCloseWay {
  const char* name;
  void (*close)(unsigned long window);
};

const TCloseWay kCloseWays[] = {
    // A window list's or a pager's close, which the manager hands on as WM_DELETE_WINDOW.
    {"NetCloseWindow", SendNetCloseWindow},
    // The manager's own key binding, for the window with the focus.
    {"AltF4",
     [](unsigned long window) {
       ActivateWindow(window);
       PressKey("alt+F4");
     }},
};

// metacity on an Xvfb of the test's own; DISPLAY points there for the program and for every
// look at the screen while the test runs.
class WindowManagerE2eTest : public ShutdownE2eTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "no Xvfb could be started";
    display_.emplace("DISPLAY", server_.Display());
    manager_.emplace(server_.Display());
    ASSERT_TRUE(manager_->Managing()) << "metacity did not start";
    ShutdownE2eTest::SetUp();
  }

  // The program's window with that title as the manager shows it: framed with a title bar,
  // offering the close action, in the window list (_NET_CLIENT_LIST, not skipped by task
  // bars), with the program's icon. Answers its id.
  static unsigned long ExpectDesktopWindow(pid_t program, const std::string& title) {
    std::optional<TScreenWindow> window;
    EXPECT_TRUE((window = WaitForVisibleWindow(program, title)).has_value())
        << "no window " << title << "; windows: " << Joined(VisibleWindowNames());
    if (!window) return 0;
    const unsigned long id = window->id;
    // Left, right, top and bottom; set by the manager when it has framed the window.
    std::vector<unsigned long> extents;
    EXPECT_TRUE(WaitFor([&] {
      return (extents = Format32Property(id, "_NET_FRAME_EXTENTS")).size() == 4;
    })) << "the manager never framed the window";
    EXPECT_TRUE(extents.size() == 4 && extents[2] > 0) << "no title bar";
    const std::vector<std::string> actions =
        AtomNames(Format32Property(id, "_NET_WM_ALLOWED_ACTIONS"));
    EXPECT_TRUE(Contains(actions, std::string("_NET_WM_ACTION_CLOSE")))
        << "actions: " << Joined(actions);
    EXPECT_TRUE(Contains(Format32Property(0, "_NET_CLIENT_LIST"), id)) << "not in the window list";
    const std::vector<std::string> states = AtomNames(Format32Property(id, "_NET_WM_STATE"));
    EXPECT_FALSE(Contains(states, std::string("_NET_WM_STATE_SKIP_TASKBAR")));
    EXPECT_FALSE(IconWidths(id).empty()) << "no icon";
    return id;
  }

  TXvfb server_{"1600x1200x24", 96};
  std::optional<EnvOverride> display_;
  std::optional<TMetacity> manager_;
};

TEST_F(WindowManagerE2eTest, ClosingTheStartupWindowEndsTheProgramDuringASlowPip) {
  SetPip("exec /bin/sleep 600\n");
  for (const TCloseWay& way : kCloseWays) {
    SCOPED_TRACE(way.name);
    TProgramRun program(KESTROLA_BINARY, refusing_);
    std::optional<TProcessStamp> pip;
    ASSERT_TRUE(
        WaitFor([&] { return (pip = ChildRunning(program.Pid(), "/bin/sleep 600")).has_value(); },
                seconds(30)));
    const unsigned long id = ExpectDesktopWindow(program.Pid(), StartupTitle);
    ASSERT_NE(id, 0U);
    way.close(id);
    const std::optional<int> status = program.WaitForExit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "closing the start-up window did not end the program";
    EXPECT_TRUE(Exited0(*status)) << "wait status " << *status;
    EXPECT_FALSE(StillRuns(*pip)) << "pip outlived the program";
  }
}

TEST_F(WindowManagerE2eTest, ClosingTheFinishingWindowEndsTheProgramAndKeepsTheNote) {
  const std::string recording = LeaveUnconvertedRecording(base_.Path());
  // A conversion that never ends by itself.
  InstallFakeTool(Path("Dependencies/ffmpeg"));
  for (const TCloseWay& way : kCloseWays) {
    SCOPED_TRACE(way.name);
    TProgramRun program(KESTROLA_BINARY, refusing_);
    const std::optional<TResumed> resumed = WaitForResumedConversion(program);
    ASSERT_TRUE(resumed.has_value());
    const TProcessStamp& ffmpeg = resumed->ffmpeg;
    SendNetCloseWindow(resumed->main.id);
    const unsigned long id = ExpectDesktopWindow(program.Pid(), "^Finishing 1 recording");
    ASSERT_NE(id, 0U);
    EXPECT_TRUE(StillRuns(ffmpeg)) << "the conversion was not waited for";
    way.close(id);
    ExpectEndedLeavingTheNote(program, ffmpeg, recording, "closing the finishing window");
  }
}

}  // namespace
