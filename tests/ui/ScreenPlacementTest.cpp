// Kestrola's windows on X screens of their own sizes and resolutions (Xvfb -dpi, no window
// manager). At 96 dpi on a screen whose height in whole millimetres does not give exactly 96
// they keep their exact sizes and places; at high resolutions every window lies wholly on
// the screen, moved in but never shrunk, and tick boxes, radio buttons and spin arrows grow
// with the rest; a message box shown while no window is open is centred on the screen. A
// desktop font larger than 10 points (set by an XSETTINGS manager, as XFCE's or MATE's
// appearance settings do) grows them all once more, by its size / 10.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "support/XServer.h"
#include "util/Files.h"

// Last: its macros (None, Status) would change names in the headers above.
#include <X11/Xlib.h>

namespace {

// xsettingsd on the display, announcing the desktop font as Gtk/FontName; ended by its
// process id with the object.
class TDesktopFont {
 public:
  TDesktopFont(const std::string& display, const std::string& font, const std::string& dir)
      : config_(dir + "xsettingsd.conf") {
    WriteAllText(config_, "Gtk/FontName \"" + font + "\"\n");
    // The server may still be coming up: a manager that finds none ends at once, and is
    // started again.
    announced_ = WaitFor(
        [&] {
          if (!manager_ || !manager_->Running()) {
            manager_.emplace(TChildProcess::Spawn(
                "/usr/bin/env", {"DISPLAY=" + display, "/usr/bin/xsettingsd", "-c", config_},
                {.dieWithParent = true}));
          }
          return SettingsAnnounced(display);
        },
        std::chrono::seconds(30));
  }
  bool Announced() const { return announced_; }

 private:
  // GTK reads the settings at start from the window that owns the screen's settings
  // selection; the manager may own the selection a moment before its window holds them.
  static bool SettingsAnnounced(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, "_XSETTINGS_S0", False));
    bool held = false;
    if (owner != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      const Atom settings = XInternAtom(x, "_XSETTINGS_SETTINGS", False);
      held = XGetWindowProperty(x, owner, settings, 0, 1 << 16, False, AnyPropertyType, &type,
                                &format, &items, &after, &data) == Success &&
             items > 0;
      if (data != nullptr) XFree(data);
    }
    XCloseDisplay(x);
    return held;
  }

  std::string config_;
  std::optional<TChildProcess> manager_;
  bool announced_ = false;
};

struct TRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What the report helper printed: one rectangle per window name, one size per control.
struct TReport {
  std::map<std::string, TRect> windows;
  std::map<std::string, int> controls;
};

TReport ParseReport(const std::string& text) {
  TReport report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    std::string name;
    words >> kind >> name;
    TRect rect;
    int pixels = 0;
    if (kind == "window" && words >> rect.x >> rect.y >> rect.width >> rect.height) {
      report.windows[name] = rect;
    } else if (kind == "control" && words >> pixels) {
      report.controls[name] = pixels;
    }
  }
  return report;
}

struct TScreenCase {
  const char* name;
  const char* screen;  // Xvfb's WIDTHxHEIGHTxDEPTH
  int width, height, dpi;
  bool designedPlaces;  // the windows stand exactly where the layout puts them
  // The work area a window manager would announce (_NET_WORKAREA); all 0: none.
  TRect workArea;
  // The desktop's font (Gtk/FontName); none: no XSETTINGS manager runs.
  const char* desktopFont = nullptr;
  double textScale = 1.0;  // what that font makes of the layout
};

void PrintTo(const TScreenCase& c, std::ostream* out) { *out << c.name; }

class ScreenPlacementTest : public testing::TestWithParam<TScreenCase> {};

TEST_P(ScreenPlacementTest, WindowsKeepTheirScaledSizeAndLieWhollyOnTheScreen) {
  const TScreenCase& c = GetParam();
  const TXvfb server(c.screen, c.dpi);
  ASSERT_FALSE(server.Display().empty()) << "no Xvfb could be started";
  const TTempDir scratch("kestrola-font-");
  std::optional<TDesktopFont> font;
  if (c.desktopFont != nullptr) {
    font.emplace(server.Display(), c.desktopFont, scratch.Path());
    ASSERT_TRUE(font->Announced()) << "xsettingsd did not take the settings selection";
  }
  const TRect area = c.workArea.width > 0 ? c.workArea : TRect{0, 0, c.width, c.height};
  if (c.workArea.width > 0) {
    const std::string numbers = std::to_string(area.x) + ", " + std::to_string(area.y) + ", " +
                                std::to_string(area.width) + ", " + std::to_string(area.height);
    const TBoundedCapture set =
        TBoundedCaptureRun("/usr/bin/xprop",
                           {"-display", server.Display(), "-root", "-f", "_NET_WORKAREA", "32c",
                            "-set", "_NET_WORKAREA", numbers},
                           1 << 16, 10000)
            .Collect();
    ASSERT_EQ(set.status, 0) << set.output;
  }
  const TBoundedCapture run =
      TBoundedCaptureRun("/usr/bin/env", {"DISPLAY=" + server.Display(), KESTROLA_WINDOW_REPORT},
                         1 << 16, 60000)
          .Collect();
  ASSERT_EQ(run.status, 0) << run.output;
  const TReport report = ParseReport(run.output);
  const std::map<std::string, TRect>& windows = report.windows;
  ASSERT_EQ(windows.size(), 4u) << run.output;

  // The layout's places and client sizes, at 96 dpi.
  const std::map<std::string, TRect> designed = {{"main", {630, 264, 500, 415}},
                                                 {"stream", {1037, 452, 320, 321}},
                                                 {"settings", {594, 361, 320, 364}}};
  const auto scaled = [&](int pixels) {
    return static_cast<int>(std::lround(pixels * c.dpi / 96.0 * c.textScale));
  };
  for (const auto& [name, rect] : windows) {
    SCOPED_TRACE(name);
    EXPECT_GE(rect.x, 0);
    EXPECT_GE(rect.y, 0);
    EXPECT_LE(rect.x + rect.width, c.width);
    EXPECT_LE(rect.y + rect.height, c.height);
    if (name == "message") {
      EXPECT_NEAR(rect.x, (c.width - rect.width) / 2.0, 1) << "not centred";
      EXPECT_NEAR(rect.y, (c.height - rect.height) / 2.0, 1) << "not centred";
      continue;
    }
    EXPECT_GE(rect.x, area.x);
    EXPECT_GE(rect.y, area.y);
    EXPECT_LE(rect.x + rect.width, area.x + area.width);
    EXPECT_LE(rect.y + rect.height, area.y + area.height);
    const TRect& design = designed.at(name);
    EXPECT_EQ(rect.width, scaled(design.width));
    EXPECT_EQ(rect.height, scaled(design.height));
    if (c.designedPlaces) {
      EXPECT_EQ(rect.x, scaled(design.x));
      EXPECT_EQ(rect.y, scaled(design.y));
    }
  }

  // The small controls grow with the text and the windows: their sizes in pixels at 96 dpi
  // (the spin arrows as wide as the program's 9-point text is high), scaled. A pixel either
  // way is rounding.
  const std::map<std::string, int> controlsAt96 = {
      {"list-tick", 13},   {"tick-box", 13},       {"dialog-tick-box", 13},     {"radio", 13},
      {"spin-arrows", 12}, {"settings-radio", 13}, {"settings-spin-arrows", 12}};
  std::map<std::string, int> expected;
  for (const auto& [name, pixels] : controlsAt96) expected[name] = scaled(pixels);
  ASSERT_EQ(report.controls.size(), expected.size()) << run.output;
  for (const auto& [name, pixels] : report.controls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.contains(name));
    EXPECT_NEAR(pixels, expected.at(name), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenPlacementTest,
    testing::Values(
        // 1200 px on 318 mm: GTK reads 95.85 dpi.
        TScreenCase{"Dpi96OnUnevenMillimetres", "1600x1200x24", 1600, 1200, 96, true},
        TScreenCase{"Dpi144On1920x1200", "1920x1200x24", 1920, 1200, 144, false},
        TScreenCase{"Dpi192On1920x1200", "1920x1200x24", 1920, 1200, 192, false},
        // A panel above and one below: the work area is what the windows may use.
        TScreenCase{
            "Dpi192InsideTheWorkArea", "1920x1200x24", 1920, 1200, 192, false, {0, 40, 1920, 1100}},
        // The desktop's font: 10 points or less changes nothing, 12 points grows everything
        // by 1.2 and, at 144 dpi, by 1.5 x 1.2.
        TScreenCase{"DesktopFont10", "1920x1200x24", 1920, 1200, 96, true, {}, "DejaVu Sans 10"},
        TScreenCase{"DesktopFont8", "1920x1200x24", 1920, 1200, 96, true, {}, "Sans 8"},
        TScreenCase{
            "DesktopFont12", "1920x1200x24", 1920, 1200, 96, true, {}, "DejaVu Sans 12", 1.2},
        TScreenCase{"DesktopFont12At144Dpi",
                    "2560x1600x24",
                    2560,
                    1600,
                    144,
                    false,
                    {},
                    "DejaVu Sans 12",
                    1.2}),
    CaseName());

}  // namespace
