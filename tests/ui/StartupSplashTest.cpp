// The start-up window under Xvfb, during real bootstraps with slow stand-in interpreters:
// seen while the commands run, with the step and a moving bar, hidden before a message box,
// and gone with its hooks afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProgramState.h"
#include "ui/Splash.h"
#include "ui/UiTestSupport.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Processes.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kNoPython = "Kestrola needs Python installed to work.";
const std::string kNoVenv =
    "Kestrola could not initialize its Python environment. Please ensure python3-venv is "
    "installed.";

// How the window looked at one moment, taken from a GTK timer: such timers run only while
// the splash's wait hook pumps events, that is while a bootstrap command runs.
struct Sample {
  Clock::duration since;  // since the splash was created
  bool onScreen;
  std::string step;
  int barPosition;
};

class Sampler {
 public:
  explicit Sampler(const TStartupSplash& splash) : splash_(splash) {
    source_ = g_timeout_add(20, Take, this);
  }
  ~Sampler() { g_source_remove(source_); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  std::vector<Sample> samples;

  bool EverOnScreen() const {
    for (const Sample& s : samples)
      if (s.onScreen) return true;
    return false;
  }
  std::vector<Sample> OnScreenWith(const std::string& step) const {
    std::vector<Sample> found;
    for (const Sample& s : samples)
      if (s.onScreen && s.step == step) found.push_back(s);
    return found;
  }

 private:
  static gboolean Take(gpointer self) {
    auto* sampler = static_cast<Sampler*>(self);
    const TStartupSplash& splash = sampler->splash_;
    GtkWidget* window = GTK_WIDGET(splash.Window());
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    const bool onScreen =
        gtk_widget_get_visible(window) && gdkWindow != nullptr && gdk_window_is_viewable(gdkWindow);
    sampler->samples.push_back({Clock::now() - sampler->created_, onScreen,
                                StatusWindowLine(splash.Window()), splash.Bar()->activity_pos});
    return G_SOURCE_CONTINUE;
  }

  const TStartupSplash& splash_;
  const Clock::time_point created_ = Clock::now();
  guint source_ = 0;
};

gboolean CountCall(gpointer count) {
  ++*static_cast<int*>(count);
  return G_SOURCE_CONTINUE;
}

bool SplashOnScreen() {
  bool found = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (title != nullptr && std::string(title) == SplashTitle &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = true;
    }
  }
  g_list_free(toplevels);
  return found;
}

class StartupSplashTest : public testing::Test {
 protected:
  StartupSplashTest() : fakeBin_(base_.Path() + "bin"), path_("PATH", fakeBin_) {}

  void SetUp() override {
    REQUIRE_GTK();
    ASSERT_TRUE(CreateDir(fakeBin_));
  }

  // A python3 whose probe and venv creation take the given shell commands.
  void WritePython(const std::string& probe, const std::string& create) {
    WriteExecutable(fakeBin_ + "/python3", "#!/bin/sh\nPATH=/usr/bin:/bin\n[ \"$1\" = -V ] && { " +
                                               probe + "; exit 0; }\n" + create + "\n");
  }

  TempBaseDir base_;
  std::string fakeBin_;
  EnvOverride path_;
  TFreshProgramState fresh_;
};

TEST_F(StartupSplashTest, ShowsEachSlowStepWithAMovingBarAndLeavesNothingBehind) {
  // Creating the environment takes 0.6 s; its pip then takes 2 s.
  WritePython("echo 'Python 3.11.2'",
              "sleep 0.6\nmkdir -p \"$3/bin\" && printf '#!/bin/sh\\n' > \"$3/bin/python3\"\n"
              "printf '#!/bin/sh\\n/bin/sleep 2\\n' > \"$3/bin/pip\"\n"
              "chmod 755 \"$3/bin/python3\" \"$3/bin/pip\"");
  auto splash = std::make_unique<TWiredSplash>();
  std::vector<Sample> samples;
  {
    Sampler sampler(*splash);
    ASSERT_TRUE(BootstrapPython());
    samples = sampler.samples;
  }

  std::vector<Sample> creating, updating;
  for (const Sample& s : samples) {
    if (!s.onScreen) continue;
    // It waits for its delay before appearing, so that a quick start does not flash it.
    EXPECT_GE(s.since, TStartupSplash::ShowDelay);
    if (s.step == CreatingVenvText) creating.push_back(s);
    if (s.step == UpdatingStreamlinkText) updating.push_back(s);
  }
  EXPECT_FALSE(creating.empty()) << "not seen while the environment was created";
  ASSERT_FALSE(updating.empty()) << "not seen while streamlink was updated";
  std::set<int> positions;
  for (const Sample& s : updating) positions.insert(s.barPosition);
  EXPECT_GE(positions.size(), 5U) << "the bar does not pulse";

  splash.reset();
  EXPECT_FALSE(SplashOnScreen());
  // Its hook is gone: a command now runs without pumping GTK, so no timer fires meanwhile.
  int fired = 0;
  const guint counter = g_timeout_add(10, CountCall, &fired);
  RunAndWait("/bin/sh -c 'sleep 0.2'");
  g_source_remove(counter);
  EXPECT_EQ(fired, 0);
  // And ShowMessage is the plain GTK box again.
  TModalScript script;
  std::string shown;
  script.WhenMessageDialog([&](GtkWidget* dialog) {
    shown = MessageDialogText(dialog);
    ClickResponse(dialog, GTK_RESPONSE_OK);
  });
  ShowMessage("after the splash");
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(shown, "after the splash");
}

struct FailureCase {
  const char* name;
  std::string probe;   // shell commands answering "python3 -V"
  std::string create;  // shell commands answering "python3 -m venv DIR"
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StartupSplashFailureTest : public StartupSplashTest,
                                 public testing::WithParamInterface<FailureCase> {};

TEST_P(StartupSplashFailureTest, HiddenBeforeTheMessageBoxAndNotShownAgain) {
  const FailureCase& c = GetParam();
  WritePython(c.probe, c.create);
  const TWiredSplash splash;
  Sampler sampler(splash);
  bool onScreenWithBox = true;
  std::string text;
  TModalScript script;
  script.WhenMessageDialog([&](GtkWidget* dialog) {
    onScreenWithBox = SplashOnScreen();
    text = MessageDialogText(dialog);
    ClickResponse(dialog, GTK_RESPONSE_OK);
  });

  EXPECT_FALSE(BootstrapPython());

  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(text, c.message);
  EXPECT_TRUE(sampler.EverOnScreen()) << "the slow step should have shown the window";
  EXPECT_FALSE(onScreenWithBox);
  EXPECT_FALSE(SplashOnScreen());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartupSplashFailureTest,
    testing::Values(
        // The probe is slow and says nothing; python and python2 do not exist.
        FailureCase{"NoPython", "sleep 0.6; echo 'no such thing'", "exit 1", kNoPython},
        FailureCase{"NoVenvSupport", "echo 'Python 3.11.2'", "sleep 0.6\nexit 1", kNoVenv}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

}  // namespace
