// The three link buttons open the site's pages in the desktop's browser, here a stand-in
// xdg-open found first on PATH; no message, no zombie, no SIGCHLD handler left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FormsFixture.h"
#include "support/EnvOverride.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "ui/UpdateCheck.h"

namespace {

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
    const char* const path = std::getenv("PATH");
    path_.emplace("PATH", bin + ":" + (path != nullptr ? path : ""));
  }
  void TearDown() override {
    path_.reset();
    FormsTest::TearDown();
  }
  std::string opened_;
  std::optional<EnvOverride> path_;
};

TEST_F(LinksTest, EachButtonOpensItsPageEveryTimeWithoutTraces) {
  struct TCase {
    TButton TForm1::* button;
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
  EXPECT_EQ(ZombieChildCount(), 0u);
  struct sigaction action{};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST_F(LinksTest, NoBrowserAtAllIsSilent) {
  path_.emplace("PATH", "/nonexistent/kestrola-test");
  Form1->Button11.Click();
  EXPECT_TRUE(messages_.Texts().empty());
  EXPECT_TRUE(ReadLines(opened_).empty());
  EXPECT_EQ(ZombieChildCount(), 0u);
}

}  // namespace
