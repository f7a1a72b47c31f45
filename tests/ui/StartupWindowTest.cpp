// The real kestrola binary at start-up under the X display the test runner provides
// (Xvfb), with the update check held up by a silent proxy until the program gives up on
// it: a window of the program stays on screen while it waits, and the main window follows
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KestrolaVersion.h"
#include "ProgramWindows.h"
#include "VersionServer.h"
#include "support/TestSupport.h"
#include "util/Processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string MainTitle = std::string("Kestrola - ") + KestrolaVersion + " By Dovrane";
const std::string StartupTitle = "Starting Kestrola";

struct TScreenSample {
  Clock::time_point at;
  std::vector<std::string> titles;  // the program's viewable windows
};

bool Has(const std::vector<std::string>& titles, const std::string& title) {
  for (const std::string& t : titles) {
    if (t == title) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& titles) {
  std::string text;
  for (const std::string& t : titles) text += (text.empty() ? "" : ", ") + t;
  return text.empty() ? "(nothing)" : text;
}

TEST(StartupWindowTest, AWaitingUpdateCheckKeepsTheStartupWindowOnScreen) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test needs an X display";
  const TempBaseDir base;
  // A base directory after an earlier start: the venv is there, and its pip has nothing to
  // fetch, so the bootstrap is quick and the update check is what the user waits for.
  std::filesystem::create_directories(base.Path() + "Dependencies/venv/bin");
  WriteExecutable(base.Path() + "Dependencies/venv/bin/python3", "#!/bin/sh\nexit 0\n");
  WriteExecutable(base.Path() + "Dependencies/venv/bin/pip", "#!/bin/sh\nexit 0\n");

  // The site's HTTPS fetch goes through this proxy, which keeps silent for 6 seconds; the
  // program stops waiting for it before that (the update check's own time limits), and
  // no update message comes.
  const TVersionServer proxy(502, "", std::chrono::seconds(6));
  const std::string proxyUrl = proxy.Url();
  TChildProcess program =
      TChildProcess::Spawn("/usr/bin/env",
                           {"-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u",
                            "ALL_PROXY", "-u", "no_proxy", "-u", "NO_PROXY",
                            "https_proxy=" + proxyUrl, "HTTPS_PROXY=" + proxyUrl, KESTROLA_BINARY},
                           {.newProcessGroup = false, .dieWithParent = true});

  TProgramWindows screen;
  std::vector<TScreenSample> samples;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < deadline && program.Running()) {
    samples.push_back({Clock::now(), screen.Viewable(program.Pid())});
    if (Has(samples.back().titles, MainTitle)) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  const bool running = program.Running();
  program.Terminate();
  ASSERT_TRUE(running) << "the program ended by itself";
  ASSERT_TRUE(Has(samples.back().titles, MainTitle)) << "the main window never came";

  const auto requested = proxy.RequestedAt();
  ASSERT_TRUE(requested) << "the update check never reached the proxy";
  EXPECT_EQ(proxy.RequestLines().front().rfind("CONNECT ", 0), 0U) << proxy.RequestLines().front();
  const Clock::time_point mainShown = samples.back().at;
  ASSERT_GE(mainShown - *requested, std::chrono::seconds(2)) << "the check hardly waited";
  // Once the start-up window has appeared, until just before the main window: never a moment
  // without it. How soon it appears depends on the machine's load, so that is not bounded.
  const auto appeared = std::find_if(samples.begin(), samples.end(), [](const TScreenSample& s) {
    return Has(s.titles, StartupTitle);
  });
  ASSERT_NE(appeared, samples.end()) << "the start-up window never appeared";
  const Clock::time_point from = appeared->at;
  const Clock::time_point until = mainShown - milliseconds(100);
  int during = 0;
  for (const TScreenSample& s : samples) {
    if (s.at < from || s.at > until) continue;
    ++during;
    EXPECT_TRUE(Has(s.titles, StartupTitle))
        << Joined(s.titles) << " on screen "
        << std::chrono::duration_cast<milliseconds>(s.at - *requested).count()
        << " ms into the update check";
  }
  EXPECT_GT(during, 1) << "too few looks at the screen";
  // The start-up window is gone before the main window appears.
  EXPECT_EQ(samples.back().titles, (std::vector<std::string>{MainTitle}));
}

}  // namespace
