// The three link buttons open the site's pages in the desktop's browser, here a stand-in
// xdg-open found first on PATH; no message, no zombie, no SIGCHLD handler left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FormsFixture.h"
#include "ui/UpdateCheck.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Children of this process that have ended but were never reaped.
int ZombieChildren() {
  int zombies = 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return -1;
  const std::string self = std::to_string(getpid());
  while (const dirent* entry = readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(content.substr(close + 2));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent == self && state == "Z") ++zombies;
  }
  return zombies;
}

class LinksTest : public FormsTest {
 protected:
  void SetUp() override {
    // No desktop handler for https may be found, so the stand-in is the one that runs.
    // Set before GTK starts: GLib keeps the first values it reads.
    setenv("XDG_DATA_HOME", "/nonexistent/kestrola-test", 1);
    setenv("XDG_DATA_DIRS", "/nonexistent/kestrola-test", 1);
    FormsTest::SetUp();
    const std::string bin = Base() + "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    opened_ = Base() + "opened.txt";
    WriteExecutable(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\n");
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    FormsTest::TearDown();
  }
  std::string opened_;
  std::string oldPath_;
};

TEST_F(LinksTest, EachButtonOpensItsPageEveryTimeWithoutTraces) {
  struct TCase {
    TButton TForm1::*button;
    std::string path;
  };
  const std::vector<TCase> cases = {{&TForm1::Button9, "/Supported/"},
                                    {&TForm1::Button10, "/Downloads/"},
                                    {&TForm1::Button11, "/Blogs/Contact/"},
                                    {&TForm1::Button9, "/Supported/"}};
  std::vector<std::string> expected;
  for (const TCase& c : cases) {
    (Form1->*c.button).Click();
    expected.push_back(std::string(WebSite) + c.path);
    ASSERT_TRUE(WaitFor([&] { return ReadLines(opened_).size() == expected.size(); }))
        << "opened: " << ReadLines(opened_).size();
  }
  EXPECT_EQ(ReadLines(opened_), expected);
  EXPECT_TRUE(messages_.Texts().empty());
  EXPECT_EQ(ZombieChildren(), 0);
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST_F(LinksTest, NoBrowserAtAllIsSilent) {
  setenv("PATH", "/nonexistent/kestrola-test", 1);
  Form1->Button11.Click();
  EXPECT_TRUE(messages_.Texts().empty());
  EXPECT_TRUE(ReadLines(opened_).empty());
  EXPECT_EQ(ZombieChildren(), 0);
}

}  // namespace
