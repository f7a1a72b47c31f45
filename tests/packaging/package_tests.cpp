// The Debian package as a user gets it: built with cpack from this build tree, unpacked with
// dpkg-deb into a clean directory tree, and started under the test's X display through the
// command of its desktop entry, with stand-ins for Python and no network but loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KestrolaVersion.h"
#include "support/EnvOverride.h"
#include "support/LiveHls.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kTitle = "Kestrola - " KESTROLA_VERSION " By Dovrane";
const std::string kSplashTitle = "Starting Kestrola";
const std::vector<int> kIconSizes = {16, 32, 48, 64, 128};

struct ToolResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a tool found on PATH, without a shell, in the given directory (empty: ours).
ToolResult RunTool(const std::vector<std::string>& words, const std::string& directory = "") {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  ToolResult result;
  char block[4096];
  for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) != 0;) {
    if (got > 0)
      result.output.append(block, static_cast<std::size_t>(got));
    else if (errno != EINTR)
      break;
  }
  ::close(ends[0]);
  if (spawned != 0) return {-1, "cannot start " + words[0]};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package names of a Depends-style field, without versions.
std::set<std::string> PackageNames(const std::string& field) {
  std::set<std::string> names;
  std::stringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    const std::size_t begin = item.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    const std::size_t end = item.find_first_of(" (", begin);
    names.insert(item.substr(begin, end == std::string::npos ? end : end - begin));
  }
  return names;
}

// Key=value lines of a desktop entry's main group.
std::string DesktopValue(const std::string& entryText, const std::string& key) {
  std::stringstream lines(entryText);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string LinkTarget(const std::string& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? "" : target.string();
}

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

PixbufPtr LoadImage(const std::string& path, int size = -1) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = size > 0 ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &error)
                               : gdk_pixbuf_new_from_file(path.c_str(), &error);
  g_clear_error(&error);
  return PixbufPtr(pixbuf);
}

// The share of pixels where some channel (RGBA) differs by more than a quarter of its range.
double ShareOfDifferentPixels(GdkPixbuf* a, GdkPixbuf* b) {
  const int width = gdk_pixbuf_get_width(a);
  const int height = gdk_pixbuf_get_height(a);
  const guchar* pa = gdk_pixbuf_get_pixels(a);
  const guchar* pb = gdk_pixbuf_get_pixels(b);
  int different = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* ca = pa + y * gdk_pixbuf_get_rowstride(a) + x * 4;
      const guchar* cb = pb + y * gdk_pixbuf_get_rowstride(b) + x * 4;
      for (int channel = 0; channel < 4; ++channel) {
        if (std::abs(ca[channel] - cb[channel]) > 64) {
          ++different;
          break;
        }
      }
    }
  }
  return static_cast<double>(different) / (width * height);
}

// Unpacks the package once per test program, and removes it at the end (PackageCleanup).
// CTest's fixture hands over the package it built (KESTROLA_TEST_PACKAGE_DIR); otherwise
// the program builds its own.
class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!work_.empty()) return;
    try {
      dir_.emplace("kestrola-package-");
    } catch (const std::exception& error) {
      problem_ = error.what();
      return;
    }
    work_ = dir_->Path();
    const char* fixtureDir = std::getenv("KESTROLA_TEST_PACKAGE_DIR");
    std::string packageDir = fixtureDir != nullptr ? std::string(fixtureDir) + "/" : "";
    ToolResult built;
    if (packageDir.empty()) {
      packageDir = work_ + "out/";
      built = RunTool({"cpack", "-G", "DEB", "--config",
                       std::string(KESTROLA_BINARY_DIR) + "/CPackConfig.cmake", "-B", packageDir},
                      work_);
      if (built.exitCode != 0) {
        problem_ = "cpack failed:\n" + built.output;
        return;
      }
    }
    for (const std::string& name : ListDir(packageDir)) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
        if (!deb_.empty()) problem_ = "more than one package in " + packageDir;
        deb_ = name;
      }
    }
    if (!problem_.empty()) return;
    if (deb_.empty()) {
      problem_ = "no .deb in " + packageDir + "\n" + built.output;
      return;
    }
    const ToolResult unpacked = RunTool({"dpkg-deb", "-x", deb_, work_ + "tree"});
    if (unpacked.exitCode != 0) problem_ = "dpkg-deb -x failed:\n" + unpacked.output;
    tree_ = work_ + "tree/";
  }

  friend class PackageCleanup;
  static void RemovePackage() { dir_.reset(); }

  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static std::string Field(const std::string& name) {
    return Trimmed(RunTool({"dpkg-deb", "-f", deb_, name}).output);
  }
  static std::string EntryText() {
    return ReadAllText(tree_ + "usr/share/applications/kestrola.desktop");
  }

  static inline std::string problem_;
  static inline std::optional<TTempDir> dir_;
  static inline std::string work_;
  static inline std::string deb_;   // full path
  static inline std::string tree_;  // the unpacked root, ending with "/"
};

TEST_F(PackageTest, ControlFieldsNameTheProgramAndWhatItNeeds) {
  const std::string arch = Trimmed(RunTool({"dpkg", "--print-architecture"}).output);
  EXPECT_EQ(fs::path(deb_).filename().string(),
            std::string("kestrola_") + KESTROLA_VERSION + "_" + arch + ".deb");
  EXPECT_EQ(Field("Package"), "kestrola");
  EXPECT_EQ(Field("Version"), KESTROLA_VERSION);
  EXPECT_EQ(Field("Architecture"), arch);
  EXPECT_TRUE(std::regex_match(Field("Maintainer"), std::regex(R"(\S.* <[^@ ]+@[^> ]+>)")))
      << Field("Maintainer");

  struct Needed {
    const char* field;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Needed> needed = {
      // libcurl4 is the OpenSSL build; the update check relies on OpenSSL's TLS.
      {"Depends",
       {"libgtk2.0-0", "libcurl4", "python3", "python3-venv"},
       {"libcurl3-gnutls", "libcurl3-nss", "ffmpeg", "streamlink"}},
      {"Recommends", {"ffmpeg", "streamlink"}, {}},
  };
  for (const Needed& n : needed) {
    SCOPED_TRACE(n.field);
    const std::set<std::string> names = PackageNames(Field(n.field));
    for (const std::string& name : n.present) EXPECT_TRUE(names.contains(name)) << name;
    for (const std::string& name : n.absent) EXPECT_FALSE(names.contains(name)) << name;
  }
}

TEST_F(PackageTest, InstallsExactlyTheProgramItsEntryAndItsIcons) {
  std::set<std::string> expected = {"usr/bin/kestrola", "usr/bin/kestrola-launch",
                                    "usr/libexec/kestrola/kestrola-fetch",
                                    "usr/share/applications/kestrola.desktop",
                                    "usr/share/icons/hicolor/scalable/apps/kestrola.svg"};
  for (const int size : kIconSizes) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    expected.insert("usr/share/icons/hicolor/" + dir + "/apps/kestrola.png");
  }
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(tree_)) {
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), tree_).string());
  }
  EXPECT_EQ(found, expected);

  for (const char* program :
       {"usr/bin/kestrola", "usr/bin/kestrola-launch", "usr/libexec/kestrola/kestrola-fetch"}) {
    struct stat info {};
    ASSERT_EQ(::stat((tree_ + program).c_str(), &info), 0) << program;
    EXPECT_EQ(info.st_mode & 0777, 0755U) << program;
  }
  EXPECT_EQ(ReadAllText(tree_ + "usr/bin/kestrola-launch"),
            ReadAllText(KESTROLA_SOURCE_DIR "/packaging/kestrola-launch"));
  EXPECT_EQ(ReadAllText(tree_ + "usr/bin/kestrola").substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(ReadAllText(tree_ + "usr/libexec/kestrola/kestrola-fetch").substr(0, 4),
            "\x7f"
            "ELF");
  // The HTTP and TLS libraries belong to the helper alone, not to the long-running program.
  const ToolResult needed = RunTool({"readelf", "-d", tree_ + "usr/bin/kestrola"});
  ASSERT_EQ(needed.exitCode, 0) << needed.output;
  EXPECT_NE(needed.output.find("libgtk-x11-2.0"), std::string::npos) << needed.output;
  EXPECT_EQ(needed.output.find("libcurl"), std::string::npos) << needed.output;

  for (const int size : kIconSizes) {
    SCOPED_TRACE(size);
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    int width = 0, height = 0;
    ASSERT_NE(gdk_pixbuf_get_file_info(
                  (tree_ + "usr/share/icons/hicolor/" + dir + "/apps/kestrola.png").c_str(), &width,
                  &height),
              nullptr);
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
  }
  // The scalable icon is the same drawing: rendered at 128 pixels it matches the PNG
  // rendered from the original up to the smoothing of edges.
  const PixbufPtr svg =
      LoadImage(tree_ + "usr/share/icons/hicolor/scalable/apps/kestrola.svg", 128);
  const PixbufPtr png = LoadImage(tree_ + "usr/share/icons/hicolor/128x128/apps/kestrola.png");
  ASSERT_TRUE(svg && png) << "an icon cannot be read (is the SVG loader of gdk-pixbuf there?)";
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(svg.get()) && gdk_pixbuf_get_has_alpha(png.get()));
  ASSERT_EQ(gdk_pixbuf_get_width(svg.get()), 128);
  ASSERT_EQ(gdk_pixbuf_get_height(svg.get()), 128);
  EXPECT_LT(ShareOfDifferentPixels(svg.get(), png.get()), 0.03);
}

TEST_F(PackageTest, DesktopEntryIsValidAndNamesWhatThePackageInstalls) {
  const ToolResult validated =
      RunTool({"desktop-file-validate", tree_ + "usr/share/applications/kestrola.desktop"});
  EXPECT_EQ(validated.exitCode, 0);
  EXPECT_EQ(validated.output, "") << "errors, warnings or hints";

  const std::string entry = EntryText();
  EXPECT_EQ(DesktopValue(entry, "Type"), "Application");
  EXPECT_EQ(DesktopValue(entry, "Name"), "Kestrola");
  EXPECT_EQ(DesktopValue(entry, "Terminal"), "false");
  EXPECT_EQ(DesktopValue(entry, "Icon"), "kestrola");
  // Started by name through PATH, so the same entry serves /usr and /usr/local.
  const std::string exec = DesktopValue(entry, "Exec");
  EXPECT_EQ(exec.find('/'), std::string::npos) << exec;
  EXPECT_TRUE(FileExists(tree_ + "usr/bin/" + exec)) << exec;
  EXPECT_EQ(DesktopValue(entry, "TryExec"), exec);
}

class PackageCleanup : public testing::Environment {
 public:
  void TearDown() override { PackageTest::RemovePackage(); }
};
const testing::Environment* const packageCleanup =
    testing::AddGlobalTestEnvironment(new PackageCleanup);

// ---- Starting the unpacked program as the desktop does --------------------------------------

// A home of our own and stand-ins on PATH: a python3 that answers the probe and makes a
// venv whose pip takes two seconds, so that the start-up window has time to be seen.
class PackageStartTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (DISPLAY)";
    home_ = base_.Path() + "home dir";  // a space must not split the data directory
    xdg_ = base_.Path() + "xdg data";
    fakeBin_ = base_.Path() + "bin";
    for (const std::string& dir : {home_, xdg_, fakeBin_}) ASSERT_TRUE(CreateDir(dir));
    WriteExecutable(fakeBin_ + "/python3",
                    "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                    "[ \"$1\" = -V ] && { echo 'Python 3.11.2'; exit 0; }\n"
                    "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 2\n"
                    "mkdir -p \"$3/bin\" || exit 1\n"
                    "printf '#!/bin/sh\\nexit 0\\n' > \"$3/bin/python3\"\n"
                    "printf '#!/bin/sh\\n/bin/sleep 2\\n' > \"$3/bin/pip\"\n"
                    "chmod 755 \"$3/bin/python3\" \"$3/bin/pip\"\n");
    ASSERT_GT(proxyPort_.Port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort_.Port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
      env_.push_back(std::make_unique<EnvOverride>(name, proxy));
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<EnvOverride>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<EnvOverride>("HOME", home_));
    env_.push_back(std::make_unique<EnvOverride>("XDG_DATA_HOME", xdg_));
    env_.push_back(
        std::make_unique<EnvOverride>("PATH", fakeBin_ + ":" + tree_ + "usr/bin:/usr/bin:/bin"));
  }

  // Visible windows of that process whose name matches the pattern.
  static bool WindowShown(pid_t pid, const std::string& pattern) {
    const ToolResult found = RunTool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                      std::to_string(pid), "--name", pattern});
    return found.exitCode == 0 && !Trimmed(found.output).empty();
  }

  TempBaseDir base_{true};
  TRefusingPort proxyPort_;
  std::string home_, xdg_, fakeBin_;
  std::vector<std::unique_ptr<EnvOverride>> env_;
};

TEST_F(PackageStartTest, EntryCommandStartsItInItsDataDirectoryAndItEndsCleanlyOnSigterm) {
  const std::string exec = DesktopValue(EntryText(), "Exec");
  const std::string launcher = ResolveExecutable(exec);  // as the desktop does, through PATH
  ASSERT_EQ(launcher, tree_ + "usr/bin/kestrola-launch");
  TChildProcess program = TChildProcess::Spawn(launcher, {});
  const pid_t pid = program.Pid();

  // The launcher execs the program, so the process keeps its id.
  EXPECT_TRUE(WaitFor([&] {
    return LinkTarget("/proc/" + std::to_string(pid) + "/exe") == tree_ + "usr/bin/kestrola";
  }));
  EXPECT_EQ(LinkTarget("/proc/" + std::to_string(pid) + "/cwd"), home_ + "/Kestrola");
  EXPECT_TRUE(
      WaitFor([&] { return WindowShown(pid, "^" + kSplashTitle + "$"); }, std::chrono::seconds(15)))
      << "the start-up window did not appear while pip ran";
  ASSERT_TRUE(
      WaitFor([&] { return WindowShown(pid, "^" + kTitle + "$"); }, std::chrono::seconds(30)))
      << "the main window did not appear";
  EXPECT_FALSE(WindowShown(pid, "^" + kSplashTitle + "$"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return !program.Running(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(program.Status()) && WEXITSTATUS(program.Status()) == 0)
      << "wait status " << program.Status();

  const std::string data = home_ + "/Kestrola/";
  EXPECT_TRUE(DirExists(data + "videos"));
  EXPECT_TRUE(FileExists(data + "Dependencies/venv/bin/python3"));
  EXPECT_TRUE(FileExists(data + "streams.json")) << "written by the orderly shutdown";
  EXPECT_TRUE(ListDir(xdg_ + "/").empty());
}

// ---- The launcher on its own, with a stand-in program beside it ----------------------------
// The package holds this very file (checked above), so the source copy is tested here.

enum class THome { Set, Unset, DataPathIsAFile };

struct LaunchCase {
  const char* name;
  THome home;
  bool earlierData;  // ~/Kestrola exists with a catalogue in it
  int exitCode;
  bool programRan;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class LauncherTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LauncherTest, RunsTheProgramBesideItInHomeKestrola) {
  const LaunchCase& c = GetParam();
  const TempBaseDir base(true);
  const std::string bin = base.Path() + "b i n/";
  const std::string home = base.Path() + "my home";
  const std::string record = base.Path() + "record";
  ASSERT_TRUE(CreateDir(bin));
  ASSERT_TRUE(CreateDir(home));
  fs::copy_file(KESTROLA_SOURCE_DIR "/packaging/kestrola-launch", bin + "kestrola-launch");
  // The stand-in writes where it runs and with which arguments.
  WriteExecutable(bin + "kestrola",
                  "#!/bin/sh\n/bin/pwd > '" + record + "'\necho \"[$*]\" >> '" + record + "'\n");
  if (c.earlierData) {
    ASSERT_TRUE(CreateDir(home + "/Kestrola"));
    std::ofstream(home + "/Kestrola/streams.json") << "[]";
  }
  if (c.home == THome::DataPathIsAFile) std::ofstream(home + "/Kestrola") << "not a directory";
  const EnvOverride homeVar(
      "HOME", c.home == THome::Unset ? std::nullopt : std::optional<std::string>(home));
  const EnvOverride xdgVar("XDG_DATA_HOME", base.Path() + "xdg");

  TChildProcess launched = TChildProcess::Spawn(bin + "kestrola-launch", {"--ignored"});
  const int status = launched.Wait();

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  EXPECT_EQ(FileExists(record), c.programRan);
  if (c.programRan) {
    EXPECT_EQ(ReadAllText(record), home + "/Kestrola\n[]\n");
    EXPECT_EQ(FileExists(home + "/Kestrola/streams.json"), c.earlierData);
  }
  EXPECT_FALSE(DirExists(base.Path() + "xdg"));
}

INSTANTIATE_TEST_SUITE_P(
    Homes, LauncherTest,
    testing::Values(LaunchCase{"FirstStartCreatesTheDirectory", THome::Set, false, 0, true},
                    LaunchCase{"LaterStartReusesIt", THome::Set, true, 0, true},
                    LaunchCase{"NoHomeStartsNothing", THome::Unset, false, 1, false},
                    LaunchCase{"FileInTheWayStartsNothing", THome::DataPathIsAFile, false, 1,
                               false}),
    [](const testing::TestParamInfo<LaunchCase>& param) { return std::string(param.param.name); });

}  // namespace
