// A base directory whose name holds bytes that a command line would read as quoting, word
// breaks or options: the bootstrap's commands still get every path as exactly one argument,
// and nothing outside the base directory is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "python_env/PythonSetup.h"
#include "support/EnvOverride.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) hex += std::string() + kHex[c >> 4] + kHex[c & 15];
  return hex;
}

// Stand-ins written in Python, which reads its arguments as bytes without any shell: each
// call appends one line, its program name and arguments in hexadecimal. The interpreter
// answers -V and makes an environment (bin/python3 and a bin/pip like itself) for -m venv.
std::string FakeInterpreter(const std::string& logPath) {
  return "#!/usr/bin/python3\n"
         "import os, sys\n"
         "log = bytes.fromhex('" +
         Hex(logPath) +
         "')\n"
         "words = [os.fsencode(a) for a in sys.argv]\n"
         "with open(log, 'ab') as f:\n"
         "    f.write(b' '.join([os.path.basename(words[0]).hex().encode()] +\n"
         "                      [w.hex().encode() for w in words[1:]]) + b'\\n')\n"
         "if sys.argv[1:2] == ['-V']:\n"
         "    print('Python 3.11.2')\n"
         "elif sys.argv[1:3] == ['-m', 'venv'] and len(sys.argv) == 4:\n"
         "    me = open(sys.argv[0], 'rb').read()\n"
         "    bindir = os.path.join(words[3], b'bin')\n"
         "    os.makedirs(bindir, exist_ok=True)\n"
         "    for name in (b'python3', b'pip'):\n"
         "        path = os.path.join(bindir, name)\n"
         "        open(path, 'wb').write(me)\n"
         "        os.chmod(path, 0o755)\n";
}

std::string Line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + Hex(word);
  return line;
}

struct NameCase {
  const char* label;
  std::string name;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class HostileBaseDirTest : public ::testing::TestWithParam<NameCase> {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "the stand-ins need /usr/bin/python3";
    ASSERT_TRUE(CreateDir(outer_.Path() + "bin"));
    WriteExecutable(outer_.Path() + "bin/python3", FakeInterpreter(LogPath()));
  }
  void TearDown() override {
    if (!oldCwd_.empty()) {
      ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    }
  }

  void EnterBaseDir(const std::string& name) {
    base_ = outer_.Path() + name + "/";
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    oldCwd_ = CurrentDirSlash();
    ASSERT_EQ(chdir(base_.c_str()), 0);
  }

  std::string LogPath() const { return outer_.Path() + "calls.log"; }

  TempBaseDir outer_;
  TFreshProgramState fresh_;
  std::string base_;
  std::string oldCwd_;
};

TEST_P(HostileBaseDirTest, EveryPathIsOneArgumentAndNothingOutsideIsTouched) {
  const EnvOverride path("PATH", outer_.Path() + "bin");
  // A sibling that a split name would name: "Videos" for the base "Videos" --clear ...".
  ASSERT_TRUE(CreateDir(outer_.Path() + "Videos"));
  WriteAllText(outer_.Path() + "Videos/holiday.ts", "the user's recording");
  EnterBaseDir(GetParam().name);
  const MessageCapture messages;

  EXPECT_TRUE(BootstrapPython());

  const std::string venv = base_ + "Dependencies/venv";
  const std::string expected = Line({"python3", "-V"}) + "\n" +
                               Line({"python3", "-m", "venv", venv}) + "\n" +
                               Line({"pip", "install", "--upgrade", "streamlink"}) + "\n";
  EXPECT_EQ(ReadAllText(LogPath()), expected);
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(VenvPythonPath, venv + "/bin/python3");
  EXPECT_EQ(ReadAllText(outer_.Path() + "Videos/holiday.ts"), "the user's recording");
  StrArray outside = ListDir(outer_.Path());
  std::sort(outside.begin(), outside.end());
  StrArray expectedOutside = {outer_.Path() + "Videos/", outer_.Path() + "bin/",
                              outer_.Path() + "calls.log", base_};
  std::sort(expectedOutside.begin(), expectedOutside.end());
  EXPECT_EQ(outside, expectedOutside);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileBaseDirTest,
    ::testing::Values(NameCase{"QuotesAndOptions", "Videos\" --clear --prompt \"x"},
                      NameCase{"Apostrophe", "it's mine"}, NameCase{"Backslash", "back\\slash\\"},
                      NameCase{"BlanksAndDollar", "  $HOME and $(id)  "},
                      NameCase{"LineFeed", "two\nlines"}, NameCase{"NotUtf8", "caf\xe9 \xff\xfe"},
                      NameCase{"OnlyQuotes", "'\"'\"\""}),
    [](const ::testing::TestParamInfo<NameCase>& testInfo) {
      return std::string(testInfo.param.label);
    });

}  // namespace
