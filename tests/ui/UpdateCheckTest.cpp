// The start-up version check against a small HTTP server on 127.0.0.1, and the start-up
// window that stays up while a slow site keeps it waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "VersionServer.h"
#include "support/ProgramState.h"
#include "support/TestSupport.h"
#include "ui/Application.h"
#include "ui/Splash.h"
#include "ui/UpdateCheck.h"
#include "util/GuiSeams.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TCase {
  const char* name;
  int status;
  std::string body;
  bool announced;
};

// The check as start-up makes it, asked and answered at once.
void CheckSite(const std::string& site) {
  TUpdateCheck asked(site);
  CheckForUpdate(asked);
}

class UpdateCheckTest : public ::testing::TestWithParam<TCase> {};

TEST_P(UpdateCheckTest, AnnouncesExactlyADifferentBody) {
  const TCase& c = GetParam();
  const TVersionServer server(c.status, c.body);
  const MessageCapture messages;
  CheckSite(server.Url());
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /realversion.html HTTP/1.1"}));
  if (c.announced) {
    EXPECT_EQ(messages.Texts(),
              (std::vector<std::string>{
                  std::string("Kestrola has been updated! Your version is: ") + KestrolaVersion +
                  ", the latest version is: " + c.body + " please check it out on the website."}));
  } else {
    EXPECT_TRUE(messages.Texts().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, UpdateCheckTest,
                         ::testing::Values(TCase{"same", 200, KestrolaVersion, false},
                                           TCase{"newer", 200, "1.6.0", true},
                                           TCase{"line_end", 200, KESTROLA_VERSION "\n", true},
                                           TCase{"empty", 200, "", true},
                                           TCase{"not_found", 404, "1.6.0", false}),
                         [](const ::testing::TestParamInfo<TCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(UpdateCheckFailureTest, UnreachableSiteShowsNothing) {
  std::string url;
  {
    const TVersionServer closed(200, "9.9.9");
    url = closed.Url();
  }  // nothing listens on that port any more
  const MessageCapture messages;
  CheckSite(url);
  EXPECT_TRUE(messages.Texts().empty());
}

// The real message box, not the text handed to it: a body with markup and printf
// directives must reach the label GTK draws exactly as the server sent it.
class UpdateCheckDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_GTK();
    WireHooks(nullptr, nullptr);  // the plain message box, as after start-up
  }
  TFreshProgramState fresh_;
};

TEST_F(UpdateCheckDialogTest, MarkupAndFormatBodyIsShownVerbatim) {
  const std::string body = "<b>9.9</b> &amp; <span foreground=\"red\">%s%n</span> 100%";
  const TVersionServer server(200, body);
  TMessageDialogSeen seen;
  TModalScript script;
  script.WhenMessageDialog([&](GtkWidget* dialog) {
    seen = ReadMessageDialog(dialog);
    ClickResponse(dialog, GTK_RESPONSE_OK);
  });
  CheckSite(server.Url());
  ASSERT_TRUE(script.Finished()) << "no message box was shown";
  EXPECT_EQ(seen.shown, UpdateMessage(body));
  EXPECT_EQ(seen.title, "Kestrola");
  EXPECT_TRUE(VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty());
}

// Where a visible window and its OK button lie on the screen.
struct TBoxOnScreen {
  GdkRectangle box{};
  GdkRectangle button{};  // in screen coordinates
};

TBoxOnScreen BoxOnScreen(GtkWidget* dialog) {
  TBoxOnScreen seen;
  GdkWindow* window = gtk_widget_get_window(dialog);
  gdk_window_get_origin(window, &seen.box.x, &seen.box.y);
  gdk_drawable_get_size(window, &seen.box.width, &seen.box.height);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkAllocation button;
  gtk_widget_get_allocation(ok, &button);
  seen.button = {seen.box.x + button.x, seen.box.y + button.y, button.width, button.height};
  return seen;
}

void ExpectInside(const GdkRectangle& inner, int width, int height) {
  EXPECT_GE(inner.x, 0);
  EXPECT_GE(inner.y, 0);
  EXPECT_LE(inner.x + inner.width, width);
  EXPECT_LE(inner.y + inner.height, height);
}

// A long answer from the version page: the box stays on the screen with its button, and
// its text is all there to be scrolled through.
TEST_F(UpdateCheckDialogTest, ALongAnswerFitsOnTheScreenWithItsButton) {
  std::string words;
  while (words.size() < 20000) words += "version 1.6.0 is out ";
  std::string lines;
  while (lines.size() < 20000) lines += "1.6.0\n";
  struct TLongCase {
    const char* name;
    std::string body;
  };
  const std::vector<TLongCase> cases = {
      {"short", "1.6.0"},
      {"20 KB of words", words},
      {"20 KB of lines", lines},
      {"20 KB in one word", std::string(20000, 'x')},
  };
  GdkScreen* screen = gdk_screen_get_default();
  const int screenWidth = gdk_screen_get_width(screen);
  const int screenHeight = gdk_screen_get_height(screen);
  for (const TLongCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TVersionServer server(200, c.body);
    TMessageDialogSeen seen;
    TBoxOnScreen onScreen;
    GtkWidget* shown = nullptr;
    TModalScript script;
    script
        .WhenMessageDialog([&](GtkWidget* dialog) {
          shown = dialog;
          seen = ReadMessageDialog(dialog);
        })
        .Then([&] { return gtk_widget_get_mapped(shown); },
              [&] {
                onScreen = BoxOnScreen(shown);
                ClickResponse(shown, GTK_RESPONSE_OK);
              });
    CheckSite(server.Url());
    ASSERT_TRUE(script.Finished()) << "no message box was shown";
    // Compared as a whole, but not printed: 20 KB would bury the report.
    EXPECT_TRUE(seen.shown == UpdateMessage(c.body))
        << "the box shows " << seen.shown.size() << " bytes of the message's "
        << UpdateMessage(c.body).size();
    ExpectInside(onScreen.box, screenWidth, screenHeight);
    ExpectInside(onScreen.button, screenWidth, screenHeight);
  }
}

TEST(UpdateCheckTextTest, WebSiteIsABaseAddressWithoutTrailingSlash) {
  const std::string site = WebSite;
  ASSERT_FALSE(site.empty());
  EXPECT_NE(site.back(), '/');
  EXPECT_EQ(site.find("://") != std::string::npos, true);
}

// ---- A slow site at start-up ------------------------------------------------------------

// The start-up window as a GTK timer sees it; such timers run only while the GUI thread
// keeps handling events.
struct TSplashSample {
  Clock::time_point at;
  bool onScreen;
  std::string step;
  int barPosition;
};

bool OnScreen(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  return gtk_widget_get_visible(GTK_WIDGET(window)) && gdkWindow != nullptr &&
         gdk_window_is_viewable(gdkWindow);
}

class TSplashSampler {
 public:
  explicit TSplashSampler(const TStartupSplash& splash) : splash_(splash) {
    source_ = g_timeout_add(20, Take, this);
  }
  ~TSplashSampler() { g_source_remove(source_); }
  TSplashSampler(const TSplashSampler&) = delete;
  TSplashSampler& operator=(const TSplashSampler&) = delete;

  std::vector<TSplashSample> samples;

 private:
  static gboolean Take(gpointer self) {
    auto* sampler = static_cast<TSplashSampler*>(self);
    const TStartupSplash& splash = sampler->splash_;
    sampler->samples.push_back({Clock::now(), OnScreen(splash.Window()),
                                StatusWindowLine(splash.Window()), splash.Bar()->activity_pos});
    return G_SOURCE_CONTINUE;
  }

  const TStartupSplash& splash_;
  guint source_ = 0;
};

struct TSlowCase {
  const char* name;
  std::string body;
  bool announced;
};

class SlowSiteTest : public ::testing::TestWithParam<TSlowCase> {
 protected:
  void SetUp() override { REQUIRE_GTK(); }
  TFreshProgramState fresh_;
};

TEST_P(SlowSiteTest, StartupWindowStaysUpSayingSoUntilTheSiteAnswers) {
  const TSlowCase& c = GetParam();
  const TVersionServer server(200, c.body, std::chrono::seconds(6));
  std::optional<TWiredSplash> splash;
  splash.emplace();
  const Clock::time_point created = Clock::now();
  std::vector<TSplashSample> samples;
  std::string shownText;
  bool splashWithMessage = true;
  {
    TSplashSampler sampler(*splash);
    TModalScript script(std::chrono::seconds(20));
    if (c.announced) {
      script.WhenMessageDialog([&](GtkWidget* dialog) {
        splashWithMessage = OnScreen(splash->Window());
        shownText = MessageDialogText(dialog);
        ClickResponse(dialog, GTK_RESPONSE_OK);
      });
    }
    TUpdateCheck check(server.Url());
    splash->RunUpdateCheck(check);
    EXPECT_TRUE(script.Finished());
    samples = sampler.samples;
  }
  const std::optional<Clock::time_point> answered = server.AnsweredAt();
  ASSERT_TRUE(answered.has_value());
  EXPECT_GE(*answered - created, std::chrono::seconds(6));

  // From the moment it may appear (it waits a little so that a quick start does not flash
  // it) until the answer: on screen, saying what it waits for, the bar moving, and events
  // handled again and again while the site keeps it waiting (a blocked GUI thread would give
  // the sampler no turn). How often is a figure for a benchmark, not for this test.
  const Clock::time_point from =
      created + TStartupSplash::ShowDelay + std::chrono::milliseconds(200);
  std::vector<TSplashSample> waiting;
  for (const TSplashSample& s : samples) {
    if (s.at >= from && s.at <= *answered) waiting.push_back(s);
  }
  const Clock::time_point middle = from + (*answered - from) / 2;
  ASSERT_FALSE(waiting.empty()) << "the GUI thread did not handle events while it waited";
  EXPECT_LT(waiting.front().at, middle) << "no event handled in the first half of the wait";
  EXPECT_GE(waiting.back().at, middle) << "no event handled in the second half of the wait";
  std::set<int> positions;
  for (const TSplashSample& s : waiting) {
    EXPECT_TRUE(s.onScreen);
    EXPECT_EQ(s.step, "Checking for updates\u2026");
    positions.insert(s.barPosition);
  }
  EXPECT_GE(positions.size(), 2U) << "the bar does not pulse";

  if (c.announced) {
    EXPECT_EQ(shownText, UpdateMessage(c.body));
    EXPECT_FALSE(splashWithMessage) << "the message must come alone";
  } else {
    EXPECT_TRUE(VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty());
  }
  GtkWindow* window = splash->Window();
  g_object_ref(window);
  splash.reset();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  g_object_unref(window);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowSiteTest,
                         ::testing::Values(TSlowCase{"newer", "1.6.0", true},
                                           TSlowCase{"same", KestrolaVersion, false}),
                         [](const ::testing::TestParamInfo<TSlowCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
