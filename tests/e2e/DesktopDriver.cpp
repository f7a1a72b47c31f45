/*
 * Finds and drives windows by running xdotool once per step, so no X connection or other state is
 * kept between calls. Queries capture the tool's printed report and parse it, and a window that
 * has vanished shows up as missing output and is skipped. Input steps pass an argument list
 * instead, wait for the tool to end and throw when it fails. Positions flow from a search to a
 * geometry reading, then through the form's scaling to the point that is clicked.
 */
#include "e2e/DesktopDriver.h"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "support/TestSupport.h"
#include "util/Processes.h"

namespace {

const char* const Xdotool = "/usr/bin/xdotool";

// Runs xdotool with the arguments and waits; an input step that failed must not go unseen.
void RunXdotool(const StrArray& arguments) {
  TChildProcess child = TChildProcess::Spawn(Xdotool, arguments, {.dieWithParent = true});
  const int status = child.Wait();
  // A tool killed by a signal has no exit status, so it counts as failed as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command = "xdotool";
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error(command + " failed");
  }
}

// The pattern becomes part of one command string, where a double quote inside it would end the
// quoting early.
std::string Quoted(const std::string& text) {
  if (text.find('"') != std::string::npos) {
    throw std::runtime_error("cannot pass a double quote to xdotool: " + text);
  }
  return "\"" + text + "\"";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "xdotool getwindowgeometry --shell" prints X=, Y=, WIDTH= and HEIGHT= lines.
std::optional<TScreenWindow> Geometry(unsigned long id) {
  const std::string report =
      RunAndCapture(std::string(Xdotool) + " getwindowgeometry --shell " + std::to_string(id));
  TScreenWindow window;
  window.id = id;
  int found = 0;
  for (const std::string& line : Lines(report)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    // The comma counts the key along with storing its value, so four hits mean a complete report.
    if (key == "X") window.x = value, ++found;
    if (key == "Y") window.y = value, ++found;
    if (key == "WIDTH") window.width = value, ++found;
    if (key == "HEIGHT") window.height = value, ++found;
  }
  if (found != 4) return std::nullopt;  // the window went away meanwhile
  return window;
}

// Every visible window whose name matches, of the process when one is given.
std::vector<unsigned long> VisibleWindowIds(std::optional<pid_t> pid,
                                            const std::string& namePattern) {
  std::vector<unsigned long> ids;
  // By default xdotool search accepts a window that meets any one condition; --all demands both
  // the process and the name, which keeps out other programs' windows with the same title.
  const std::string owner = pid ? " --all --pid " + std::to_string(*pid) : std::string();
  const std::string report = RunAndCapture(std::string(Xdotool) + " search --onlyvisible" + owner +
                                           " --name " + Quoted(namePattern));
  for (const std::string& line : Lines(report)) ids.push_back(std::stoul(line));
  return ids;
}

}  // namespace

std::optional<TScreenWindow> FindVisibleWindow(pid_t pid, const std::string& namePattern) {
  for (const unsigned long id : VisibleWindowIds(pid, namePattern)) {
    // A window can close between the search and this reading, so the next match is tried.
    if (auto window = Geometry(id)) return window;
  }
  return std::nullopt;
}

std::optional<TScreenWindow> WaitForVisibleWindow(pid_t pid, const std::string& namePattern) {
  std::optional<TScreenWindow> window;
  auto nextLook = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        // The predicate may be polled far more often than xdotool should run; polls before the
        // next look is due return at once. The first look is immediate.
        if (std::chrono::steady_clock::now() < nextLook) return false;
        nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        return (window = FindVisibleWindow(pid, namePattern)).has_value();
      },
      std::chrono::seconds(30));
  return window;
}

std::vector<std::string> VisibleWindowNames() {
  std::vector<std::string> names;
  // The pattern "." needs at least one character, so windows with an empty name are left out.
  for (const unsigned long id : VisibleWindowIds(std::nullopt, ".")) {
    names.push_back(RunAndCapture(std::string(Xdotool) + " getwindowname " + std::to_string(id)));
    while (!names.back().empty() && names.back().back() == '\n') names.back().pop_back();
  }
  return names;
}

// With the window at 100,50 and twice its designed 500x415, the layout point 396,79 lands at
// 892,208. Both design sizes must be set, since their default of 0 would be a divisor.
std::pair<int, int> TFormOnScreen::At(double left, double top) const {
  const double scaleX = static_cast<double>(window.width) / designWidth;
  const double scaleY = static_cast<double>(window.height) / designHeight;
  return {window.x + static_cast<int>(std::lround(left * scaleX)),
          window.y + static_cast<int>(std::lround(top * scaleY))};
}

void ClickAt(std::pair<int, int> point) {
  RunXdotool({"mousemove", "--sync", std::to_string(point.first), std::to_string(point.second),
              "click", "1"});
}

void ClickControl(const TFormOnScreen& form, const TBox& box) {
  ClickAt(form.At(box.left + box.width / 2.0, box.top + box.height / 2.0));
}

void ClickSpinText(const TFormOnScreen& form, const TBox& box) {
  // In a box 56 wide at left 24, this is about 43 rather than the middle, 52.
  ClickAt(form.At(box.left + box.width / 3.0, box.top + box.height / 2.0));
}

void TypeText(const std::string& text) { RunXdotool({"type", "--delay", "20", text}); }

void PressKey(const std::string& keys) { RunXdotool({"key", keys}); }

void ActivateWindow(unsigned long windowId) {
  RunXdotool({"windowactivate", "--sync", std::to_string(windowId)});
}
