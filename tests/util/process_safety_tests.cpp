// Commands given as words reach the child unchanged whatever bytes they hold, and a wait
// that fails is an error rather than a child that exited with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "util/Processes.h"

namespace {

// coreutils printf prints every further argument followed by a NUL byte, so the output
// shows exactly which arguments arrived.
const std::string kPrintf = "/usr/bin/printf";

StrArray ArgumentsAsSeenByTheChild(const StrArray& words) {
  StrArray command = {kPrintf, "%s\\0"};
  command.insert(command.end(), words.begin(), words.end());
  const std::string output = RunWordsAndCapture(command);
  StrArray seen;
  std::size_t begin = 0;
  for (std::size_t end; (end = output.find('\0', begin)) != std::string::npos; begin = end + 1) {
    seen.push_back(output.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, output.size()) << "output not made of NUL-ended words";
  return seen;
}

std::string Printable(const StrArray& words) {
  std::string text;
  for (const std::string& word : words) {
    text += "[";
    for (const unsigned char c : word) {
      if (c >= 0x20 && c < 0x7f) {
        text += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        text += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
      }
    }
    text += "]";
  }
  return text;
}

TEST(RunWordsTest, EveryWordReachesTheChildAsOneArgument) {
  if (access(kPrintf.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kPrintf;
  const std::vector<StrArray> cases = {
      {"Videos\" --clear --prompt \"x"},
      {"it's", "back\\slash", "two  blanks", " lead", "trail ", "$HOME", "$(id)", "`id`"},
      {"line\nfeed", "tab\there", "cr\rhere", "\"\"", "''", "\"", "'", "*", "?", "~", ";|&<>"},
      {"\xff\xfe not UTF-8 \xc3", "\xc3\xa9t\xc3\xa9", "", "-", "--", "-n"},
  };
  for (const StrArray& words : cases) {
    EXPECT_EQ(ArgumentsAsSeenByTheChild(words), words) << Printable(words);
  }
}

// Property: for any list of words, forming the command from them and running it hands the
// child exactly those words. Random words over every byte but NUL (which no argument can
// hold), weighted toward the bytes that quoting and splitting care about.
TEST(RunWordsTest, RandomWordListsArriveUnchanged) {
  if (access(kPrintf.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kPrintf;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const std::string special = "\"'\\ \t\r\n$`;|&<>*?~#=%-";
  std::uniform_int_distribution<int> wordCount(1, 8);  // printf with none prints once
  std::uniform_int_distribution<int> wordLength(0, 12);
  std::uniform_int_distribution<int> anyByte(1, 255);
  std::uniform_int_distribution<std::size_t> specialByte(0, special.size() - 1);
  std::bernoulli_distribution pickSpecial(0.5);
  for (int round = 0; round < 200; ++round) {
    StrArray words(static_cast<std::size_t>(wordCount(random)));
    for (std::string& word : words) {
      for (int i = wordLength(random); i > 0; --i) {
        word +=
            pickSpecial(random) ? special[specialByte(random)] : static_cast<char>(anyByte(random));
      }
    }
    ASSERT_EQ(ArgumentsAsSeenByTheChild(words), words)
        << "seed " << seed << ", round " << round << ": " << Printable(words);
  }
}

// The child is reaped behind the handle's back, so its own wait can only fail.
TEST(FailedWaitTest, IsAnErrorAndTheChildCountsAsGone) {
  for (const bool viaRunning : {false, true}) {
    SCOPED_TRACE(viaRunning ? "Running" : "Wait");
    TChildProcess child = TChildProcess::Spawn("/bin/sh", {"-c", "exit 3"});
    int status = 0;
    ASSERT_EQ(waitpid(child.Pid(), &status, 0), child.Pid());
    if (viaRunning) {
      EXPECT_THROW(child.Running(), ProcessError);
      EXPECT_FALSE(child.Running());
    } else {
      try {
        child.Wait();
        ADD_FAILURE() << "Wait answered status " << child.Status() << " for a failed wait";
      } catch (const ProcessError& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(child.Pid())), std::string::npos)
            << error.what();
      }
    }
    // Ending it must not signal the number, which may be a stranger's by now.
    EXPECT_NO_THROW(child.Terminate());
  }
}

// With SIGCHLD ignored the kernel reaps every child at once: the routines' waits fail.
TEST(FailedWaitTest, RunAndWaitReportsIt) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  EXPECT_THROW(RunWordsAndWait({"/bin/sh", "-c", "exit 0"}), ProcessError);
  EXPECT_THROW(RunAndWait("/bin/sh -c 'exit 0'"), ProcessError);
  sigaction(SIGCHLD, &old, nullptr);
}

}  // namespace
