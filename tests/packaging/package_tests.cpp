// The Debian package as a user gets it: built with cpack from this build tree, unpacked with
// dpkg-deb into a clean directory tree, and started under the test's X display through the
// command of its desktop entry, with stand-ins for Python and no network but loopback. And
// the scripts that install what building, running and testing need, with stand-ins for apt.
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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KestrolaVersion.h"
#include "support/EnvOverride.h"
#include "support/HttpTestServer.h"
#include "support/LiveHls.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"
#include "util/Files.h"
#include "util/Processes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kTitle = "Kestrola - " KESTROLA_VERSION " By Dovrane";
const std::string kSplashTitle = "Starting Kestrola";
const std::vector<int> kIconSizes = {16, 32, 48, 64, 128};
const std::string kMetainfo = "usr/share/metainfo/app.kestrola.Kestrola.metainfo.xml";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package names of a Depends-style field, without versions, as often as they occur.
std::multiset<std::string> PackageNames(const std::string& field) {
  std::multiset<std::string> names;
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

// A field of /etc/os-release, without quotes.
std::string OsRelease(const std::string& key) {
  std::stringstream lines(ReadTextIfPresent("/etc/os-release").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + "=")) continue;
    std::string value = line.substr(key.size() + 1);
    std::erase(value, '"');
    return value;
  }
  return "";
}

// What a release calls the libraries the program links.
struct ReleaseLibraries {
  const char* codename;
  const char* gtk;
  const char* curl;  // the OpenSSL build; the update check relies on OpenSSL's TLS
};
const ReleaseLibraries kReleaseLibraries[] = {
    {"bookworm", "libgtk2.0-0", "libcurl4"},
    {"trixie", "libgtk2.0-0t64", "libcurl4t64"},
};

TEST_F(PackageTest, ControlFieldsNameTheProgramAndWhatItNeeds) {
  const std::string arch = Trimmed(RunTool({"dpkg", "--print-architecture"}).output);
  // Built for the release it is built on, which the version names.
  const std::string version = KESTROLA_VERSION "+deb" + OsRelease("VERSION_ID");
  EXPECT_EQ(fs::path(deb_).filename().string(), "kestrola_" + version + "_" + arch + ".deb");
  EXPECT_EQ(Field("Package"), "kestrola");
  EXPECT_EQ(Field("Version"), version);
  EXPECT_EQ(Field("Architecture"), arch);
  EXPECT_TRUE(MatchesWhole(Field("Maintainer"), R"(\S.* <[^@ ]+@[^> ]+>)")) << Field("Maintainer");

  const std::string codename = OsRelease("VERSION_CODENAME");
  const ReleaseLibraries* libraries = nullptr;
  for (const ReleaseLibraries& release : kReleaseLibraries) {
    if (codename == release.codename) libraries = &release;
  }
  ASSERT_NE(libraries, nullptr) << "no library names known for the release " << codename;

  struct Needed {
    const char* field;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Needed> needed = {
      {"Depends",
       {libraries->gtk, libraries->curl, "python3", "python3-venv"},
       {"libcurl3-gnutls", "libcurl3t64-gnutls", "libcurl3-nss", "ffmpeg", "streamlink"}},
      // Debian 12's streamlink cannot be used; the private environment gets it from pip.
      {"Recommends", {"ffmpeg"}, {"streamlink"}},
  };
  for (const Needed& n : needed) {
    SCOPED_TRACE(n.field);
    const std::multiset<std::string> names = PackageNames(Field(n.field));
    for (const std::string& name : n.present) EXPECT_EQ(names.count(name), 1U) << name;
    for (const std::string& name : n.absent) EXPECT_FALSE(names.contains(name)) << name;
    for (const std::string& name : names)
      EXPECT_EQ(names.count(name), 1U) << "named twice: " << name;
  }
}

TEST_F(PackageTest, InstallsExactlyTheProgramItsEntryItsIconsAndItsDocuments) {
  std::set<std::string> expected = {"usr/bin/kestrola",
                                    "usr/bin/kestrola-launch",
                                    "usr/libexec/kestrola/kestrola-fetch",
                                    "usr/share/applications/kestrola.desktop",
                                    "usr/share/icons/hicolor/scalable/apps/kestrola.svg",
                                    "usr/share/doc/kestrola/copyright",
                                    "usr/share/doc/kestrola/changelog.gz",
                                    "usr/share/man/man1/kestrola.1.gz",
                                    "usr/share/man/man1/kestrola-launch.1.gz",
                                    kMetainfo};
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
    struct stat info{};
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

// ---- Hardening, read from the programs as hardening-check reads it ------------------------

// The dynamic symbols a program takes from its libraries, without their versions.
std::set<std::string> ImportedSymbols(const std::string& file) {
  std::set<std::string> names;
  std::stringstream lines(RunTool({"readelf", "--dyn-syms", "-W", file}).output);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // Num: Value Size Type Bind Vis Ndx Name
    if (fields.size() < 8 || fields[6] != "UND") continue;
    names.insert(fields[7].substr(0, fields[7].find('@')));
  }
  return names;
}

// The C library functions that have a checked form (__memcpy_chk for memcpy...).
std::set<std::string> FortifiableFunctions() {
  const std::string libc = Trimmed(RunTool({"cc", "-print-file-name=libc.so.6"}).output);
  std::set<std::string> names;
  std::stringstream lines(RunTool({"readelf", "--dyn-syms", "-W", libc}).output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t end = line.find("_chk@");
    const std::size_t begin = line.rfind(" __", end);
    if (end == std::string::npos || begin == std::string::npos) continue;
    names.insert(line.substr(begin + 3, end - begin - 3));
  }
  names.erase("stack");
  // Not telling: the compiler calls these itself to copy objects, and the standard library's
  // containers call them with sizes known only at run time, which no check can cover.
  for (const char* block : {"memcpy", "memmove", "memset"}) names.erase(block);
  return names;
}

// What a program lacks of Debian's hardening: "PIE", "RELRO", "BIND_NOW", "stack protector",
// "fortify". As hardening-check does, fortification is missing only when the program calls
// fortifiable functions and none of them in the checked form: a program that calls none
// shows nothing to fortify.
std::vector<std::string> HardeningGaps(const std::string& program) {
  const ToolResult elf =
      RunTool({"readelf", "--file-header", "--segments", "--dynamic", "-W", program});
  if (elf.exitCode != 0) return {"readelf failed: " + elf.output};
  std::vector<std::string> gaps;
  const bool dynamic = elf.output.find("DYN (") != std::string::npos;
  if (!dynamic || !MatchesWhole(elf.output, R"([\s\S]*\(FLAGS_1\)[^\n]* PIE\b[\s\S]*)"))
    gaps.push_back("PIE");
  if (elf.output.find("GNU_RELRO") == std::string::npos) gaps.push_back("RELRO");
  if (!MatchesWhole(elf.output,
                    R"([\s\S]*(\(FLAGS\)[^\n]*BIND_NOW|\(FLAGS_1\)[^\n]* NOW\b)[\s\S]*)"))
    gaps.push_back("BIND_NOW");
  const std::set<std::string> imported = ImportedSymbols(program);
  if (!imported.contains("__stack_chk_fail")) gaps.push_back("stack protector");
  bool checked = false, unchecked = false;
  for (const std::string& function : FortifiableFunctions()) {
    checked = checked || imported.contains("__" + function + "_chk");
    unchecked = unchecked || imported.contains(function);
  }
  if (unchecked && !checked) gaps.push_back("fortify");
  return gaps;
}

TEST_F(PackageTest, ProgramsAreHardenedAsDebianBuildsThem) {
  for (const char* program : {"usr/bin/kestrola", "usr/libexec/kestrola/kestrola-fetch"}) {
    EXPECT_EQ(HardeningGaps(tree_ + program), std::vector<std::string>{}) << program;
  }
}

struct HardeningCase {
  const char* name;
  std::vector<std::string> flags;  // after the hardened ones, so they win
  std::vector<std::string> gaps;
};

void PrintTo(const HardeningCase& c, std::ostream* out) { *out << c.name; }

class HardeningCheckTest : public testing::TestWithParam<HardeningCase> {};

// The check itself: a small C program built hardened, and again without one of the parts,
// shows exactly that part missing.
TEST_P(HardeningCheckTest, NamesWhatAProgramLacks) {
  const HardeningCase& c = GetParam();
  const TTempDir work("kestrola-hardening-");
  WriteAllText(work.Path() + "probe.c",
               "#include <stdio.h>\n#include <string.h>\n#include <unistd.h>\n"
               "int main(int argc, char** argv) {\n"
               "  char text[64];\n"
               "  snprintf(text, sizeof text, \"%s\", argc > 1 ? argv[1] : \"\");\n"
               "  strcpy(text + 32, argv[0]);\n"
               "  return (int)write(1, text, strlen(text));\n}\n");
  std::vector<std::string> build = {"cc",
                                    "-O2",
                                    "-fstack-protector-strong",
                                    "-D_FORTIFY_SOURCE=2",
                                    "-fPIE",
                                    "-pie",
                                    "-Wl,-z,relro",
                                    "-Wl,-z,now"};
  build.insert(build.end(), c.flags.begin(), c.flags.end());
  build.insert(build.end(), {"-o", work.Path() + "probe", work.Path() + "probe.c"});
  const ToolResult built = RunTool(build);
  ASSERT_EQ(built.exitCode, 0) << built.output;
  EXPECT_EQ(HardeningGaps(work.Path() + "probe"), c.gaps);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, HardeningCheckTest,
    testing::Values(HardeningCase{"Hardened", {}, {}},
                    HardeningCase{"NotPositionIndependent", {"-fno-PIE", "-no-pie"}, {"PIE"}},
                    HardeningCase{"NoRelro", {"-Wl,-z,norelro"}, {"RELRO"}},
                    HardeningCase{"LazyBinding", {"-Wl,-z,lazy"}, {"BIND_NOW"}},
                    HardeningCase{
                        "NoStackProtector", {"-fno-stack-protector"}, {"stack protector"}},
                    HardeningCase{"NotFortified", {"-U_FORTIFY_SOURCE"}, {"fortify"}}),
    [](const testing::TestParamInfo<HardeningCase>& param) {
      return std::string(param.param.name);
    });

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

// Debian's own checker: no error and no warning (information and pedantic notes aside).
TEST_F(PackageTest, LintianFindsNoErrorOrWarning) {
  const ToolResult checked = RunTool({"lintian", "--fail-on", "error,warning", deb_});
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  std::stringstream lines(checked.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  }
}

// What software centres read: valid AppStream, for the menu entry the package installs, with
// the package's home page and this release.
TEST_F(PackageTest, AppStreamMetainfoIsValidForTheEntryAndThisRelease) {
  const ToolResult validated = RunTool({"appstreamcli", "validate", "--no-net", tree_ + kMetainfo});
  EXPECT_EQ(validated.exitCode, 0) << validated.output;
  EXPECT_EQ(validated.output.find("W: "), std::string::npos) << validated.output;

  const std::string metainfo = ReadAllText(tree_ + kMetainfo);
  const std::string entry = "usr/share/applications/kestrola.desktop";
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">kestrola.desktop</launchable>"),
            std::string::npos);
  EXPECT_TRUE(FileExists(tree_ + entry));
  EXPECT_NE(metainfo.find("<url type=\"homepage\">" + Field("Homepage") + "</url>"),
            std::string::npos)
      << "home page " << Field("Homepage");
  EXPECT_NE(metainfo.find("<release version=\"" KESTROLA_VERSION "\""), std::string::npos)
      << "no release " KESTROLA_VERSION;
}

// The changelog's newest entry and the manual pages are this version's.
TEST_F(PackageTest, ChangelogAndManualPagesAreThisVersions) {
  const ToolResult changelog =
      RunTool({"gzip", "-dc", tree_ + "usr/share/doc/kestrola/changelog.gz"});
  ASSERT_EQ(changelog.exitCode, 0) << changelog.output;
  EXPECT_TRUE(changelog.output.starts_with("kestrola (" KESTROLA_VERSION ") "))
      << changelog.output.substr(0, changelog.output.find('\n'));
  for (const std::string program : {"kestrola", "kestrola-launch"}) {
    SCOPED_TRACE(program);
    // As man shows it: plain text, since the output is no terminal.
    const ToolResult page = RunTool({"env", "MANWIDTH=200", "man", "-l", "-P", "cat",
                                     tree_ + "usr/share/man/man1/" + program + ".1.gz"});
    ASSERT_EQ(page.exitCode, 0) << page.output;
    for (const std::string& part :
         {std::string(program + " - "), std::string("Kestrola " KESTROLA_VERSION),
          std::string("~/Kestrola"), std::string("SIGTERM")}) {
      EXPECT_NE(page.output.find(part), std::string::npos) << part << " in\n" << page.output;
    }
  }
}

// How often a name occurs, in any case, in the text of a page as man shows it at the given
// width: the indented lines, not the header, footer and headings (nor groff's warnings).
int NameCountInPage(const std::string& page, const std::string& name, int width) {
  const ToolResult shown =
      RunTool({"env", "MANWIDTH=" + std::to_string(width), "man", "-l", "-P", "cat", page});
  std::vector<std::string> lines;
  std::stringstream text(shown.output);
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with(" ")) lines.push_back(line);
  }
  int count = 0;
  for (std::string line : lines) {
    // groff shows hyphens as U+2010 in UTF-8 output
    for (std::size_t at; (at = line.find("\u2010")) != std::string::npos;) line.replace(at, 3, "-");
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1))
      ++count;
  }
  return count;
}

// Command and file names never break across lines ("ke-" / "strola-launch"): each occurs as
// often at any narrow width as on a line wide enough for every paragraph.
TEST_F(PackageTest, ManualPagesNeverBreakANameAcrossLines) {
  for (const std::string program : {"kestrola", "kestrola-launch"}) {
    const std::string page = tree_ + "usr/share/man/man1/" + program + ".1.gz";
    for (const std::string name : {"kestrola", "kestrola-launch"}) {
      const int unbroken = NameCountInPage(page, name, 1000);
      ASSERT_GT(unbroken, 0) << name << " in " << program << "(1)";
      for (int width = 30; width <= 80; ++width) {
        EXPECT_EQ(NameCountInPage(page, name, width), unbroken)
            << name << " broken in " << program << "(1) at width " << width;
      }
    }
  }
}

class PackageCleanup : public testing::Environment {
 public:
  void TearDown() override { PackageTest::RemovePackage(); }
};
const testing::Environment* const packageCleanup =
    testing::AddGlobalTestEnvironment(new PackageCleanup);

// ---- Starting the unpacked program as the desktop does --------------------------------------

// A home of our own and stand-ins on PATH: a python3 that answers the probe and makes a
// venv whose pip takes two seconds, so that the start-up window has time to be seen. The
// installed programs come first on PATH; every web request goes to the proxy given.
class TDesktopSession {
 public:
  TDesktopSession(const std::string& installedBin, int proxyPort) {
    for (const std::string& dir : {home_, xdg_, fakeBin_}) EXPECT_TRUE(CreateDir(dir)) << dir;
    WriteExecutable(fakeBin_ + "/python3",
                    "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                    "[ \"$1\" = -V ] && { echo 'Python 3.11.2'; exit 0; }\n"
                    "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 2\n"
                    "mkdir -p \"$3/bin\" || exit 1\n"
                    "printf '#!/bin/sh\\nexit 0\\n' > \"$3/bin/python3\"\n"
                    "printf '#!/bin/sh\\n/bin/sleep 2\\n' > \"$3/bin/pip\"\n"
                    "chmod 755 \"$3/bin/python3\" \"$3/bin/pip\"\n");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
      env_.push_back(std::make_unique<EnvOverride>(name, proxy));
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<EnvOverride>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<EnvOverride>("HOME", home_));
    env_.push_back(std::make_unique<EnvOverride>("XDG_DATA_HOME", xdg_));
    env_.push_back(
        std::make_unique<EnvOverride>("PATH", fakeBin_ + ":" + installedBin + ":/usr/bin:/bin"));
  }

  // The program's data directory, ending with "/".
  std::string Data() const { return home_ + "/Kestrola/"; }
  const std::string& Home() const { return home_; }
  const std::string& XdgData() const { return xdg_; }

 private:
  TempBaseDir base_{true};
  const std::string home_ = base_.Path() + "home dir";  // a space must not split the data dir
  const std::string xdg_ = base_.Path() + "xdg data";
  const std::string fakeBin_ = base_.Path() + "bin";
  std::vector<std::unique_ptr<EnvOverride>> env_;
};

// Visible windows of that process whose name matches the pattern.
bool WindowShown(pid_t pid, const std::string& pattern) {
  const ToolResult found = RunTool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                    std::to_string(pid), "--name", pattern});
  return found.exitCode == 0 && !Trimmed(found.output).empty();
}

class PackageStartTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (DISPLAY)";
    ASSERT_GT(proxyPort_.Port(), 0);
    session_.emplace(tree_ + "usr/bin", proxyPort_.Port());
  }

  TRefusingPort proxyPort_;
  std::optional<TDesktopSession> session_;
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
  EXPECT_EQ(LinkTarget("/proc/" + std::to_string(pid) + "/cwd"), session_->Home() + "/Kestrola");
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

  const std::string data = session_->Data();
  EXPECT_TRUE(DirExists(data + "videos"));
  EXPECT_TRUE(FileExists(data + "Dependencies/venv/bin/python3"));
  EXPECT_TRUE(FileExists(data + "streams.json")) << "written by the orderly shutdown";
  EXPECT_TRUE(ListDir(session_->XdgData() + "/").empty());
}

// ---- An install with a libexec directory of its own ----------------------------------------

// Configured with another libexec directory, built and installed by cmake into a tree of
// its own, the program still finds its fetch helper: its update check reaches the proxy.
TEST(OtherLibexecInstallTest, ProgramFindsItsHelperAndAsksForTheVersion) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test needs an X display (DISPLAY)";
  const TTempDir work("kestrola-install-");
  const std::string build = work.Path() + "build";
  const std::string root = work.Path() + "root";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"cmake", "-S", KESTROLA_SOURCE_DIR, "-B", build,
                                 "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_INSTALL_LIBEXECDIR=lib",
                                 "-DKESTROLA_BUILD_TESTS=OFF", "-DKESTROLA_BUILD_BENCH=OFF",
                                 "-DKESTROLA_WERROR=ON"},
        {"cmake", "--build", build, "--target", "kestrola", "-j2"},
        {"cmake", "--install", build, "--prefix", root}}) {
    const ToolResult done = RunTool(step);
    ASSERT_EQ(done.exitCode, 0) << step[1] << ":\n" << done.output;
  }
  ASSERT_TRUE(FileExists(root + "/lib/kestrola/kestrola-fetch"));
  ASSERT_FALSE(DirExists(root + "/libexec"));

  const HttpTestServer proxy(CannedResponse(502, "Bad Gateway", ""));
  const TDesktopSession session(root + "/bin", proxy.Port());
  TChildProcess program = TChildProcess::Spawn(root + "/bin/kestrola-launch", {});
  const bool asked = WaitFor(
      [&] {
        for (const std::string& request : proxy.Requests()) {
          if (request.starts_with("CONNECT ")) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(asked) << "no update check reached the proxy";
  ASSERT_TRUE(WaitFor([&] { return WindowShown(program.Pid(), "^" + kTitle + "$"); },
                      std::chrono::seconds(30)));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !program.Running(); }, std::chrono::seconds(20)));
}

// ---- The launcher on its own, with a stand-in program beside it ----------------------------
// The package holds this very file (checked above), so the source copy is tested here.

enum class THome { Set, Unset, DataPathIsAFile };

// The launcher copied beside a stand-in program that records where it ran and with which
// arguments. PATH holds only the tools the launcher uses, and an ffmpeg when asked.
class LauncherRun {
 public:
  LauncherRun() {
    for (const std::string& dir : {bin_, home_, tools_, system_})
      EXPECT_TRUE(CreateDir(dir)) << dir;
    fs::copy_file(KESTROLA_SOURCE_DIR "/packaging/kestrola-launch", bin_ + "kestrola-launch");
    WriteExecutable(bin_ + "kestrola", "#!/bin/sh\n/bin/pwd > '" + record_ +
                                           "'\necho \"[$*]\" >> '" + record_ + "'\n");
    for (const char* tool : {"/usr/bin/mkdir", "/usr/bin/dirname", "/usr/bin/ln"}) {
      fs::create_symlink(tool, tools_ + "/" + fs::path(tool).filename().string());
    }
    WriteExecutable(SystemFfmpeg(), "#!/bin/sh\n");
  }

  // Runs the launcher to its end and answers its wait status.
  int Launch(THome home, bool ffmpegOnPath) {
    const EnvOverride homeVar(
        "HOME", home == THome::Unset ? std::nullopt : std::optional<std::string>(home_));
    const EnvOverride xdgVar("XDG_DATA_HOME", base_.Path() + "xdg");
    const EnvOverride pathVar("PATH", ffmpegOnPath ? tools_ + ":" + system_ : tools_);
    TChildProcess launched = TChildProcess::Spawn(bin_ + "kestrola-launch", {"--ignored"});
    return launched.Wait();
  }

  std::string Data() const { return home_ + "/Kestrola/"; }
  std::string SystemFfmpeg() const { return system_ + "/ffmpeg"; }
  // What the stand-in program recorded; empty when it did not run.
  std::string Recorded() const { return ReadTextIfPresent(record_).value_or(""); }
  bool XdgTouched() const { return DirExists(base_.Path() + "xdg"); }

 private:
  const TempBaseDir base_{true};
  const std::string bin_ = base_.Path() + "b i n/";
  const std::string home_ = base_.Path() + "my home";
  // Directories of PATH, without a trailing "/".
  const std::string tools_ = base_.Path() + "tools";
  const std::string system_ = base_.Path() + "system bin";
  const std::string record_ = base_.Path() + "record";
};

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
  LauncherRun run;
  if (c.earlierData) {
    ASSERT_TRUE(CreateDir(run.Data()));
    std::ofstream(run.Data() + "streams.json") << "[]";
  }
  if (c.home == THome::DataPathIsAFile) {
    std::ofstream(run.Data().substr(0, run.Data().size() - 1)) << "not a directory";
  }

  const int status = run.Launch(c.home, false);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  EXPECT_EQ(!run.Recorded().empty(), c.programRan);
  if (c.programRan) {
    EXPECT_EQ(run.Recorded(), run.Data().substr(0, run.Data().size() - 1) + "\n[]\n");
    EXPECT_EQ(FileExists(run.Data() + "streams.json"), c.earlierData);
  }
  EXPECT_FALSE(run.XdgTouched());
}

INSTANTIATE_TEST_SUITE_P(
    Homes, LauncherTest,
    testing::Values(LaunchCase{"FirstStartCreatesTheDirectory", THome::Set, false, 0, true},
                    LaunchCase{"LaterStartReusesIt", THome::Set, true, 0, true},
                    LaunchCase{"NoHomeStartsNothing", THome::Unset, false, 1, false},
                    LaunchCase{"FileInTheWayStartsNothing", THome::DataPathIsAFile, false, 1,
                               false}),
    [](const testing::TestParamInfo<LaunchCase>& param) { return std::string(param.param.name); });

// What the user has at Dependencies/ffmpeg before the start.
enum class TUserFfmpeg { Nothing, OwnFile, OwnLink };

struct FfmpegCase {
  const char* name;
  bool onSystem;  // an ffmpeg on PATH
  TUserFfmpeg before;
};

void PrintTo(const FfmpegCase& c, std::ostream* out) { *out << c.name; }

class LauncherFfmpegTest : public testing::TestWithParam<FfmpegCase> {};

// The system's ffmpeg is linked where Kestrola looks for it, unless the user has put
// something there: a file of their own or a link, even one that leads nowhere.
TEST_P(LauncherFfmpegTest, LinksTheSystemFfmpegOnlyWhereTheUserHasNone) {
  const FfmpegCase& c = GetParam();
  LauncherRun run;
  const std::string ffmpeg = run.Data() + "Dependencies/ffmpeg";
  const std::string ownLink = "/nonexistent/own-ffmpeg";
  if (c.before != TUserFfmpeg::Nothing) {
    ASSERT_TRUE(CreateDir(run.Data()));
    ASSERT_TRUE(CreateDir(run.Data() + "Dependencies"));
  }
  if (c.before == TUserFfmpeg::OwnFile) WriteExecutable(ffmpeg, "#!/bin/sh\n# mine\n");
  if (c.before == TUserFfmpeg::OwnLink) fs::create_symlink(ownLink, ffmpeg);

  const int status = run.Launch(THome::Set, c.onSystem);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(run.Recorded().empty()) << "the program did not start";
  switch (c.before) {
    case TUserFfmpeg::Nothing:
      if (c.onSystem) {
        EXPECT_EQ(LinkTarget(ffmpeg), run.SystemFfmpeg());
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(ffmpeg)));
      }
      break;
    case TUserFfmpeg::OwnFile:
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ffmpeg)));
      EXPECT_EQ(ReadAllText(ffmpeg), "#!/bin/sh\n# mine\n");
      break;
    case TUserFfmpeg::OwnLink:
      EXPECT_EQ(LinkTarget(ffmpeg), ownLink);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, LauncherFfmpegTest,
    testing::Values(FfmpegCase{"FirstStartLinksTheSystemOne", true, TUserFfmpeg::Nothing},
                    FfmpegCase{"NoneOnTheSystemLinksNothing", false, TUserFfmpeg::Nothing},
                    FfmpegCase{"UsersOwnFileStays", true, TUserFfmpeg::OwnFile},
                    FfmpegCase{"UsersOwnLinkStaysEvenDangling", true, TUserFfmpeg::OwnLink}),
    [](const testing::TestParamInfo<FfmpegCase>& param) { return std::string(param.param.name); });

// What the program writes where it runs stays out of git, so that a start in the clone
// leaves a clean status.
TEST(GitIgnoreTest, TheProgramsFilesInItsDirectoryAreIgnored) {
  for (const char* file :
       {"streams.json", "streams.json.tmp-ab12cd34", "settings.txt", "settings.txt.tmp-ab12cd34",
        "videos/a.ts", "Dependencies/venv/bin/python3", "kestrola.lock"}) {
    const ToolResult checked =
        RunTool({"git", "-C", KESTROLA_SOURCE_DIR, "check-ignore", "--no-index", "-q", file});
    EXPECT_EQ(checked.exitCode, 0) << file << " is not ignored " << checked.output;
  }
}

}  // namespace
