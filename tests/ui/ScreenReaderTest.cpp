// What a blind user hears: the windows under the real screen reader, Orca, which reads them
// through the accessibility bus. scripts/screen-reader.sh brings its own X server, window
// manager, D-Bus session and speech server, presses the keys a user presses and prints what
// Orca said at each; this test reads that walk once and checks what was heard where.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"

namespace {

struct THeard {
  std::string window;  // the walk's section: "main window", "stream dialog", ...
  std::string step;    // the key or event, as the script labels it
  std::string said;    // Orca's utterances, joined by " | "
};

// The script's output: "== <window> (...)" opens a section, then one line per step, the
// label padded to 28 columns and what was heard after it.
std::vector<THeard> ParseWalk(const std::string& output) {
  constexpr std::size_t LabelWidth = 28;
  std::vector<THeard> walk;
  std::string window;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) {
      window = line.substr(3, line.find(" (") - 3);
      continue;
    }
    if (window.empty() || line.size() < LabelWidth) continue;
    std::string step = line.substr(0, LabelWidth);
    step.erase(step.find_last_not_of(' ') + 1);
    walk.push_back({window, step, line.size() > LabelWidth + 1 ? line.substr(LabelWidth + 1) : ""});
  }
  return walk;
}

class ScreenReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As CI runs it: no language of the user's; the script sets its own.
    const EnvOverride lang("LANG", std::nullopt);
    const EnvOverride all("LC_ALL", std::nullopt);
    const EnvOverride helper("KESTROLA_SCREENSHOT_HELPER", KESTROLA_SCREENSHOT_HELPER);
    const ToolResult ran = RunTool({"bash", KESTROLA_SOURCE_DIR "/scripts/screen-reader.sh"});
    output_ = new std::string(ran.output);
    exitCode_ = ran.exitCode;
    walk_ = new std::vector<THeard>(ParseWalk(ran.output));
  }
  static void TearDownTestSuite() {
    delete walk_;
    delete output_;
  }

  // What was heard at the nth step of that label in the window ("<no such step>" if none).
  static std::string Heard(const std::string& window, const std::string& step, int nth = 1) {
    for (const THeard& heard : *walk_) {
      if (heard.window == window && heard.step == step && --nth == 0) return heard.said;
    }
    return "<no such step>";
  }

  static std::string* output_;
  static int exitCode_;
  static std::vector<THeard>* walk_;
};

std::string* ScreenReaderTest::output_ = nullptr;
int ScreenReaderTest::exitCode_ = -1;
std::vector<THeard>* ScreenReaderTest::walk_ = nullptr;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What is heard at each stop that tells something of its own: a part that must be said, and
// one that must not. The walk must have run through the three windows and a message box.
// One test, since the walk takes a minute and a half and CTest runs each test in a process
// of its own.
TEST_F(ScreenReaderTest, EachStopSaysWhatItIs) {
  ASSERT_EQ(exitCode_, 0) << *output_;
  for (const auto& [window, step] :
       std::vector<std::pair<std::string, std::string>>{{"main window", "Tab (into the list)"},
                                                        {"message box", "Return (Edit Stream)"},
                                                        {"stream dialog", "Escape"},
                                                        {"settings dialog", "Escape"}}) {
    ASSERT_NE(Heard(window, step), "<no such step>") << window << "\n" << *output_;
  }
  struct TCase {
    const char* window;
    const char* step;
    int nth;
    const char* said;     // heard in full when `whole`, else a part of what was heard
    const char* notSaid;  // empty: nothing to check
    bool whole;
  };
  const std::vector<TCase> cases = {
      // The line under the cursor is read as the line with its tick, once.
      {"main window", "Tab (into the list)", 1, "Morning Birdwatch - downloading check box checked",
       "not selected", false},
      {"main window", "Down", 1, "Falconry Live - monitoring check box not checked", "", false},
      {"main window", "Where am I (KP_Enter)", 1,
       "Falconry Live - monitoring check box not checked", "", false},
      // Its status changes are spoken; another line's are not.
      {"main window", "recording starts", 1, "downloading", "", true},
      {"main window", "recording ends", 1, "monitoring", "", true},
      {"main window", "another line's changes", 1, "", "", true},
      {"main window", "Shift+Tab (back to list)", 1, "Falconry Live - monitoring check box",
       "not selected", false},
      // Enter on a message box's text answers it: the stream dialog comes.
      {"message box", "Return (on the text)", 1, "Add Stream dialog", "", false},
      // Each group's caption comes with its choices.
      {"stream dialog", "Tab", 1, "Video duration Hours", "", false},
      {"stream dialog", "Tab", 5, "Video duration Full duration check box", "", false},
      {"stream dialog", "Tab", 6, "Video format. | mp4", "", false},
      {"settings dialog", "Return (Settings)", 1, "Settings dialog", "frame", false},
      {"settings dialog", "Tab", 2, "Date Format. | ", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.window) + ": " + c.step + " #" + std::to_string(c.nth));
    const std::string heard = Heard(c.window, c.step, c.nth);
    if (c.whole) {
      EXPECT_EQ(heard, c.said);
    } else {
      EXPECT_NE(heard.find(c.said), std::string::npos) << heard;
    }
    if (*c.notSaid != '\0') {
      EXPECT_EQ(heard.find(c.notSaid), std::string::npos) << heard;
    }
  }
  // The list is told once as the focus comes in, and every arrow moves one line.
  EXPECT_EQ(Count(Heard("main window", "Tab (into the list)"), "Streams."), 1u);
  EXPECT_NE(Heard("main window", "Down", 2).find("Evening News - idle"), std::string::npos);
  EXPECT_NE(Heard("main window", "Up").find("Falconry Live - monitoring"), std::string::npos);
  // Enter closed the box: the walk needed no Escape to get out of it.
  EXPECT_EQ(Heard("message box", "Escape (the box stayed)"), "<no such step>");
}

}  // namespace
