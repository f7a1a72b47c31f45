// Captions, client geometry, window-manager hints and tab order of the three windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "FormsFixture.h"
#include "MotifHints.h"

namespace {

// One expected control, compared by ExpectPlacements with the allocation GTK gave the widget. The
// widget is borrowed from its form, and the name serves the failure trace.
struct TPlacement {
  const char* name;
  GtkWidget* widget;
  std::string caption;           // empty: not checked
  int left, top, width, height;  // width -1: sized to the caption
};

// Expected window: left and top are the origin of its GDK window on the screen, while width and
// height are those of the client widget inside it.
struct TWindowLayout {
  TForm* form;
  std::string caption;
  int left, top, width, height;
};

// Check buttons and radio buttons are GtkButtons too, so the second test covers them. A widget
// that is neither label nor button, such as a spin button, yields an empty string.
std::string CaptionOf(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_BUTTON(widget)) {
    // GTK returns null for a button without a label, and a std::string must not be built from
    // null.
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget));
    return label != nullptr ? label : "";
  }
  return "";
}

// Lays the label's text out afresh in the widget's own font, without wrapping, so the result does
// not depend on the width the label was allocated.
int NaturalTextWidth(GtkWidget* label) {
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width;
}

// The position is relative to the window the widget sits in, not to the screen. Before GTK has
// laid the widget out this is a placeholder one pixel wide and high, so callers first pump events
// until real numbers arrive.
GtkAllocation AllocationOf(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  return allocation;
}

// The form must be shown and laid out before this is called. The checks are all EXPECT, so one
// misplaced control does not hide the rows after it.
void ExpectPlacements(const std::vector<TPlacement>& placements) {
  for (const TPlacement& p : placements) {
    SCOPED_TRACE(p.name);
    const GtkAllocation a = AllocationOf(p.widget);
    EXPECT_EQ(a.x, p.left);
    EXPECT_EQ(a.y, p.top);
    // The text width depends on the installed font, so it is measured here instead of being fixed.
    // With a given width of 50, a text of 56 pixels must yield 56, and one of 44 pixels must yield
    // 50.
    if (GTK_IS_LABEL(p.widget)) {
      // Labels grow to fit their caption, never shrink below the given width.
      EXPECT_EQ(a.width, std::max(p.width, NaturalTextWidth(p.widget)));
    } else if (p.width >= 0) {
      EXPECT_EQ(a.width, p.width);
    }
    EXPECT_EQ(a.height, p.height);
    if (!p.caption.empty()) {
      EXPECT_EQ(CaptionOf(p.widget), p.caption);
    }
  }
}

// Reads the chain that was set explicitly on the client container. If none was set, GTK returns
// FALSE and the result is empty, so a test comparing it with an expected order fails instead of
// accepting an order GTK worked out from positions.
std::vector<GtkWidget*> FocusChain(TForm& form) {
  GList* chain = nullptr;
  std::vector<GtkWidget*> widgets;
  if (gtk_container_get_focus_chain(GTK_CONTAINER(form.Client()), &chain)) {
    for (GList* item = chain; item != nullptr; item = item->next) {
      widgets.push_back(static_cast<GtkWidget*>(item->data));
    }
    // The list cells belong to the caller, the widgets in them do not.
    g_list_free(chain);
  }
  return widgets;
}

class LayoutTest : public FormsTest {
 protected:
  // Built at each call, so it picks up the form pointers as they are during the test. For all
  // three windows to lie wholly on the screen it must be at least 1357 pixels wide (1037 + 320)
  // and 773 high (452 + 321).
  std::vector<TWindowLayout> Windows() {
    return {{Form1, "Kestrola", 630, 264, 500, 415},
            {Form2, "Add Stream", 1037, 452, 320, 321},
            {Form4, "Settings", 594, 361, 320, 364}};
  }
};

TEST_F(LayoutTest, WindowsHaveTheirCaptionSizeAndPlace) {
  // The expected numbers are design pixels, which equal screen pixels at scale 1. At another scale
  // the comparisons below would mean nothing, so the test stops here.
  ASSERT_DOUBLE_EQ(ScreenScale(), 1.0);
  for (const TWindowLayout& layout : Windows()) {
    SCOPED_TRACE(layout.caption);
    layout.form->Show();
    // Showing a window does not lay it out at once: that happens in the main loop, and until then
    // the client reports a width of 1.
    ASSERT_TRUE(PumpUntil([&] { return AllocationOf(layout.form->Client()).width > 1; }));
    EXPECT_EQ(layout.form->Caption(), layout.caption);
    EXPECT_FALSE(gtk_window_get_resizable(layout.form->Window()));
    const GtkAllocation client = AllocationOf(layout.form->Client());
    EXPECT_EQ(client.width, layout.width);
    EXPECT_EQ(client.height, layout.height);
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(layout.form->Window())), &x, &y);
    EXPECT_EQ(x, layout.left);
    EXPECT_EQ(y, layout.top);
    // Move, minimise and close only (no resize, no maximise); border, title, menu, minimise.
    const std::vector<long> hints = MotifHints(layout.form->Window());
    // Guards the two index accesses below against a short or missing property.
    ASSERT_GE(hints.size(), 3U);
    // The comparison is exact, so a surplus bit fails as well: the functions must add up to 44 and
    // the decorations to 58. Adding maximise (16) to the functions, for example, would give 60.
    EXPECT_EQ(hints[1], 4 | 8 | 32);
    EXPECT_EQ(hints[2], 2 | 8 | 16 | 32);
    layout.form->Hide();
  }
}

TEST_F(LayoutTest, MainWindowControls) {
  TForm1& f = *Form1;
  f.Show();
  // An unplaced widget has no positive y. Button6 belongs at y 347, the lowest of the column, so a
  // positive value shows that the client's children have been placed.
  ASSERT_TRUE(PumpUntil([&] { return AllocationOf(f.Button6.widget).y > 0; }));
  // The rows run in screen order, not in the order of the names. The top buttons adjoin: 0, 110,
  // 220, 330, each 110 wide. The right-hand column repeats every 48 pixels, 40 for the button and
  // 8 for the gap, from 59 to 347.
  ExpectPlacements({
      {"Button9", f.Button9.widget, "Supported sites", 0, 0, 110, 20},
      {"Button10", f.Button10.widget, "Download", 110, 0, 110, 20},
      {"Button11", f.Button11.widget, "Contact", 220, 0, 110, 20},
      {"Button12", f.Button12.widget, "Settings", 330, 0, 110, 20},
      {"Label1", f.Label1.widget, "Streams", 24, 40, 50, 17},
      {"CheckBox1", f.CheckBox1.widget, "Select All", 192, 40, 79, 21},
      {"CheckListBox1", f.CheckListBox1.widget, "", 24, 59, 272, 328},
      {"Button1", f.Button1.widget, "Add Stream", 312, 59, 168, 40},
      {"Button7", f.Button7.widget, "Edit Stream", 312, 107, 168, 40},
      {"Button2", f.Button2.widget, "Remove Streams", 312, 155, 168, 40},
      {"Button3", f.Button3.widget, "Download Streams", 312, 203, 168, 40},
      {"Button5", f.Button5.widget, "Stop Downloading", 312, 251, 168, 40},
      {"Button4", f.Button4.widget, "Monitor Streams", 312, 299, 168, 40},
      {"Button6", f.Button6.widget, "Stop Monitoring", 312, 347, 168, 40},
  });
  // Several lines can be highlighted at once. This is the list's selection, which is separate from
  // the ticks.
  EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(f.CheckListBox1.view)),
            GTK_SELECTION_MULTIPLE);
  EXPECT_FALSE(gtk_tree_view_get_headers_visible(f.CheckListBox1.view));
}

TEST_F(LayoutTest, StreamDialogControls) {
  TForm2& f = *Form2;
  f.Show();
  ASSERT_TRUE(PumpUntil([&] { return AllocationOf(f.Button1.widget).y > 0; }));
  // Edits and spin edits have an empty caption here because CaptionOf reads labels and buttons, so
  // their position and size are what is compared.
  ExpectPlacements({
      {"Label1", f.Label1.widget, "Stream name", 24, 16, 78, 12},
      {"Edit1", f.Edit1.widget, "", 24, 40, 267, 33},
      {"Label2", f.Label2.widget, "Stream link", 24, 80, 66, 12},
      {"Edit2", f.Edit2.widget, "", 24, 96, 267, 33},
      {"Label3", f.Label3.widget, "Video duration", 24, 155, 83, 12},
      {"CheckBox1", f.CheckBox1.widget, "Full duration", 144, 152, 105, 32},
      {"Label4", f.Label4.widget, "Hours", 24, 178, 36, 12},
      {"SpinEdit1", f.SpinEdit1.widget, "", 24, 195, 56, 33},
      {"Label5", f.Label5.widget, "Minutes", 128, 179, 46, 12},
      {"SpinEdit2", f.SpinEdit2.widget, "", 128, 195, 56, 33},
      {"Label6", f.Label6.widget, "Seconds", 240, 179, 51, 12},
      {"SpinEdit3", f.SpinEdit3.widget, "", 240, 195, 56, 33},
      {"Label7", f.Label7.widget, "Video format", 24, 243, 74, 12},
      {"RadioButton1", f.RadioButton1.widget, "mp4", 128, 237, 59, 32},
      {"RadioButton2", f.RadioButton2.widget, "ts", 192, 237, 45, 32},
      {"RadioButton3", f.RadioButton3.widget, "mkv", 245, 237, 59, 32},
      {"Button1", f.Button1.widget, "ADD", 120, 275, 75, 33},
  });
}

TEST_F(LayoutTest, SettingsDialogControls) {
  TForm4& f = *Form4;
  f.Show();
  ASSERT_TRUE(PumpUntil([&] { return AllocationOf(f.Button3.widget).y > 0; }));
  // The four radio buttons carry an empty caption and width -1: neither their text nor the width
  // that follows from it is compared, but their position and height are.
  ExpectPlacements({
      {"Label1", f.Label1.widget, "Videos Directory", 24, 32, 102, 17},
      {"Edit1", f.Edit1.widget, "", 24, 48, 208, 30},
      {"Button1", f.Button1.widget, "Select", 240, 48, 59, 25},
      {"Label2", f.Label2.widget, "Date Format", 24, 96, 78, 17},
      {"RadioButton1", f.RadioButton1.widget, "", 24, 120, -1, 21},
      {"RadioButton2", f.RadioButton2.widget, "", 24, 144, -1, 21},
      {"RadioButton3", f.RadioButton3.widget, "", 168, 120, -1, 21},
      {"RadioButton4", f.RadioButton4.widget, "", 168, 144, -1, 21},
      {"Label3", f.Label3.widget, "Maximum resolution", 24, 184, 126, 17},
      {"SpinEdit1", f.SpinEdit1.widget, "", 24, 208, 80, 28},
      {"Label4", f.Label4.widget, "Minimum resolution", 168, 184, 123, 17},
      {"SpinEdit2", f.SpinEdit2.widget, "", 168, 208, 80, 28},
      {"Label5", f.Label5.widget, "Stream timeout (in seconds)", 24, 256, 171, 17},
      {"SpinEdit3", f.SpinEdit3.widget, "", 24, 280, 80, 28},
      {"Button2", f.Button2.widget, "Save", 64, 328, 80, 25},
      {"Button3", f.Button3.widget, "Defaults", 174, 328, 80, 25},
  });
}

TEST_F(LayoutTest, SpinRangesAndInitialValues) {
  struct TRange {
    const char* name;
    TSpinEdit* spin;
    double lower, upper;
    int initial;
  };
  // Most fields start at 0. The last one starts at its upper limit, 86400 seconds or 24 hours, and
  // cannot go below 5, so a start value taken from the lower limit would be noticed.
  const std::vector<TRange> ranges = {
      {"Form2.SpinEdit1", &Form2->SpinEdit1, 0, 23, 0},
      {"Form2.SpinEdit2", &Form2->SpinEdit2, 0, 59, 0},
      {"Form2.SpinEdit3", &Form2->SpinEdit3, 0, 59, 0},
      {"Form4.SpinEdit1", &Form4->SpinEdit1, 0, 5000, 0},
      {"Form4.SpinEdit2", &Form4->SpinEdit2, 0, 5000, 0},
      {"Form4.SpinEdit3", &Form4->SpinEdit3, 5, 86400, 86400},
  };
  for (const TRange& r : ranges) {
    SCOPED_TRACE(r.name);
    // No limit in the table is -1, so a value left unset by the call cannot pass for a right one.
    double lower = -1;
    double upper = -1;
    gtk_spin_button_get_range(GTK_SPIN_BUTTON(r.spin->widget), &lower, &upper);
    EXPECT_EQ(lower, r.lower);
    EXPECT_EQ(upper, r.upper);
    EXPECT_EQ(r.spin->Value(), r.initial);
  }
}

TEST_F(LayoutTest, FocusChainsFollowTheTabColumn) {
  TForm1& a = *Form1;
  TForm2& b = *Form2;
  TForm4& c = *Form4;
  // This order differs from the one on the screen: Button7 follows the list although it stands
  // second in its column, and the top row comes last. A chain derived from positions would
  // therefore not match.
  const std::vector<GtkWidget*> main = {
      a.Button1.widget,   a.Button2.widget, a.Button3.widget,       a.Button4.widget,
      a.Button5.widget,   a.Button6.widget, a.CheckListBox1.widget, a.Button7.widget,
      a.CheckBox1.widget, a.Button9.widget, a.Button10.widget,      a.Button11.widget,
      a.Button12.widget};
  // Edit2 comes last although it is the second field on the screen.
  const std::vector<GtkWidget*> stream = {
      b.Edit1.widget,        b.SpinEdit1.widget, b.SpinEdit2.widget,    b.SpinEdit3.widget,
      b.Button1.widget,      b.CheckBox1.widget, b.RadioButton1.widget, b.RadioButton2.widget,
      b.RadioButton3.widget, b.Edit2.widget};
  // The radio buttons go 2, 3, 1, 4, so neither their names nor their positions give the order.
  const std::vector<GtkWidget*> settings = {
      c.Edit1.widget,        c.Button1.widget,      c.RadioButton2.widget, c.RadioButton3.widget,
      c.RadioButton1.widget, c.RadioButton4.widget, c.Button2.widget,      c.Button3.widget,
      c.SpinEdit1.widget,    c.SpinEdit2.widget,    c.SpinEdit3.widget};
  EXPECT_EQ(FocusChain(a), main);
  EXPECT_EQ(FocusChain(b), stream);
  EXPECT_EQ(FocusChain(c), settings);
}

TEST_F(LayoutTest, TabKeyWalksTheMainWindowInOrder) {
  // With two lines in the list the walk also shows that the list is a single stop: the step after
  // the view must reach Button7, not the second line.
  AddStreams({"one", "two"});
  TForm1& f = *Form1;
  f.Show();
  // The window needs a real place on the screen before its origin can be used to aim the pointer.
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(f.Button12.widget); }));
  // The keys go to the window with the input focus. Without a window manager that is the
  // window under the pointer, wherever an earlier test left it: so the pointer goes onto it.
  GtkWidget* window = GTK_WIDGET(f.Window());
  GdkDisplay* display = gtk_widget_get_display(window);
  gint x = 0;
  gint y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  GtkAllocation size{};
  gtk_widget_get_allocation(window, &size);
  // Aims at the middle, so that small errors in the origin do not matter: a window at x 630 that
  // is 500 wide gets the pointer at 880.
  gdk_display_warp_pointer(display, gtk_widget_get_screen(window), x + size.width / 2,
                           y + size.height / 2);
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(f.Window()); }));
  // A known starting point, which is why the expected list begins with Button2.
  gtk_widget_grab_focus(f.Button1.widget);
  const std::vector<GtkWidget*> expected = {
      f.Button2.widget,  f.Button3.widget,   f.Button4.widget,
      f.Button5.widget,  f.Button6.widget,   GTK_WIDGET(f.CheckListBox1.view),
      f.Button7.widget,  f.CheckBox1.widget, f.Button9.widget,
      f.Button10.widget, f.Button11.widget,  f.Button12.widget};
  // Twelve steps of one widget each, ending on Button12. The list's stop is its inner tree view,
  // while the focus chain in the test above holds the control's outer widget.
  for (GtkWidget* next : expected) {
    // This is the call GTK itself makes on the window to move the focus for the Tab key.
    gtk_widget_child_focus(GTK_WIDGET(f.Window()), GTK_DIR_TAB_FORWARD);
    EXPECT_EQ(gtk_window_get_focus(f.Window()), next);
  }
}

// The spin edits' up and down arrows, measured on screen at a screen resolution.
class SpinArrowTest : public ::testing::TestWithParam<int> {
 protected:
  // GTK has to be running before the default settings and screen can be touched. The resolution is
  // set here so that the forms built in the test body already see it.
  void SetUp() override {
    REQUIRE_GTK();
    SetResolution(GetParam());
  }
  // Settings and screen are shared by the whole process, so without this the tests that run later
  // and expect a scale of 1 would fail.
  void TearDown() override { SetResolution(96); }

  // Fonts follow GTK's dpi setting, positions and sizes the screen's resolution.
  static void SetResolution(int dpi) {
    // GTK takes this setting in 1024ths of a dot per inch: 96 becomes 98304 and 144 becomes
    // 147456.
    gtk_settings_set_long_property(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024,
                                   "kestrola-tests");
    gdk_screen_set_resolution(gdk_screen_get_default(), dpi);
  }
};

// Where the arrows of a spin edit are, in rows of the control (0 is its top edge).
struct TArrowRows {
  int controlHeight = 0;
  int panelTop = 0;  // the area GTK keeps for the arrows
  int panelHeight = 0;
  std::vector<int> glyphRows;  // rows where an arrow's triangle is drawn
};

// Finds the arrows' window inside the control, draws the control off screen, cuts out that
// window's area and searches it row by row. The widget must be realized. If the picture cannot be
// made, glyphRows stays empty, which the caller reports as a missing arrow.
TArrowRows ArrowRowsOf(GtkWidget* widget) {
  TArrowRows rows;
  const GtkAllocation control = AllocationOf(widget);
  rows.controlHeight = control.height;
  GdkWindow* panel = GTK_SPIN_BUTTON(widget)->panel;
  gint controlX = 0;
  gint controlY = 0;
  // The allocation is relative to the parent's window, so that window's origin is added to get
  // screen coordinates comparable with the panel's.
  gdk_window_get_origin(gtk_widget_get_parent_window(widget), &controlX, &controlY);
  controlX += control.x;
  controlY += control.y;
  gint panelX = 0;
  gint panelY = 0;
  gdk_window_get_origin(panel, &panelX, &panelY);
  gint width = 0;
  gdk_drawable_get_size(panel, &width, &rows.panelHeight);
  // Both values are screen coordinates, so the difference is a row of the control, and 0 means
  // that the panel starts at its top edge.
  rows.panelTop = panelY - controlY;
  // Drawn off screen, so that other windows on a shared display cannot cover it.
  GdkPixmap* shot = gtk_widget_get_snapshot(widget, nullptr);
  if (shot == nullptr) return rows;
  // Copies just the panel's area, so row y of the pixels is row panelTop + y of the control.
  GdkPixbuf* pixels = gdk_pixbuf_get_from_drawable(nullptr, shot, nullptr, panelX - controlX,
                                                   rows.panelTop, 0, 0, width, rows.panelHeight);
  // The pixbuf has its own copy of the pixels, so the pixmap can go before they are read.
  g_object_unref(shot);
  if (pixels == nullptr) return rows;
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  // Rows may be padded, so the next one starts a stride further on, not width times channels.
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  const auto dark = [&](int x, int y) {
    const guchar* p = data + y * stride + x * channels;
    // Dark means an average below 60 per channel: 50, 50, 50 adds up to 150 and counts, 70, 70, 70
    // adds up to 210 and does not.
    return p[0] + p[1] + p[2] < 3 * 60;
  };
  // A triangle is dark in the middle of the arrow button but not near its sides, where the
  // button's own dark edges run across the whole width.
  for (int y = 0; y < rows.panelHeight; ++y) {
    // Both side samples lie two pixels in from the edge. In a panel 18 wide the columns read are
    // 9, 2 and 15.
    if (dark(width / 2, y) && !dark(2, y) && !dark(width - 3, y)) {
      rows.glyphRows.push_back(rows.panelTop + y);
    }
  }
  g_object_unref(pixels);
  return rows;
}

// Returns -1 for an empty list, a row that cannot exist. The sum is a double so that the division
// keeps its fraction: rows 6 and 7 give 6.5.
double Mean(const std::vector<int>& values) {
  double sum = 0;
  for (const int value : values) sum += value;
  return values.empty() ? -1 : sum / static_cast<double>(values.size());
}

TEST_P(SpinArrowTest, ArrowsShareTheWholeHeightOfTheControl) {
  // Forms of the test's own, built after SetUp has set the resolution.
  TForm2 stream;
  TForm4 settings;
  const std::vector<std::pair<const char*, GtkWidget*>> spins = {
      {"stream SpinEdit1", stream.SpinEdit1.widget},
      {"stream SpinEdit2", stream.SpinEdit2.widget},
      {"stream SpinEdit3", stream.SpinEdit3.widget},
      {"settings SpinEdit1", settings.SpinEdit1.widget},
      {"settings SpinEdit2", settings.SpinEdit2.widget},
      {"settings SpinEdit3", settings.SpinEdit3.widget}};
  // Away from both ends of the range, where one of the arrows would be drawn greyed out.
  for (const auto& spin : spins) gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin.second), 10);
  stream.Show();
  settings.Show();
  ASSERT_TRUE(PumpUntil([&] {
    return gtk_widget_get_mapped(stream.SpinEdit3.widget) &&
           gtk_widget_get_mapped(settings.SpinEdit3.widget);
  }));
  // Mapped does not yet mean painted, so the loop gives the expose events at least 200 ms.
  for (int i = 0; i < 20; ++i) {  // drawn
    ProcessPendingEvents();
    g_usleep(10 * 1000);
  }
  for (const auto& [name, widget] : spins) {
    SCOPED_TRACE(name);
    const TArrowRows rows = ArrowRowsOf(widget);
    const int height = rows.controlHeight;
    // Still the rectangle of the layout, scaled.
    EXPECT_GE(height, Scaled(28));
    EXPECT_EQ(rows.panelTop, 0);
    EXPECT_EQ(rows.panelHeight, height) << "the arrows' area does not fill the control";
    std::vector<int> up;
    std::vector<int> down;
    // Splits the rows at mid-height: in a control 28 high, rows 0 to 13 go to the upper arrow and
    // rows from 14 on to the lower one.
    for (const int row : rows.glyphRows) (row < height / 2 ? up : down).push_back(row);
    ASSERT_FALSE(up.empty()) << "no up arrow in the top half";
    ASSERT_FALSE(down.empty()) << "no down arrow in the bottom half";
    // Each arrow sits in the middle of its half.
    EXPECT_NEAR(Mean(up), height / 4.0, height / 8.0);
    EXPECT_NEAR(Mean(down), height * 3 / 4.0, height / 8.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, SpinArrowTest, ::testing::Values(96, 144),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "dpi" + std::to_string(param.param);
                         });

// The shared test display has no window manager: the work area is the whole screen.
TEST(ScalingTest, PlacesAreMovedIntoTheWorkAreaWithoutShrinking) {
  REQUIRE_GTK();
  GdkScreen* screen = gdk_screen_get_default();
  const int width = gdk_screen_get_width(screen);
  const int height = gdk_screen_get_height(screen);
  // The cases are built from the real screen size. It must be at least 310 by 220 for the first
  // window to lie inside. On a screen 1280 wide, the second window would start at 1180 and end at
  // 1480, so it is moved left to 980.
  const struct {
    int x, y, w, h;
    std::pair<int, int> place;
  } cases[] = {
      {10, 20, 300, 200, {10, 20}},                     // inside: unchanged
      {width - 100, 20, 300, 200, {width - 300, 20}},   // past the right edge
      {10, height - 50, 300, 200, {10, height - 200}},  // past the bottom
      {-40, -30, 300, 200, {0, 0}},                     // before the top left
      {10, 20, width + 50, height + 50, {0, 0}},        // larger: its corner shows
      {width - 300, height - 200, 300, 200, {width - 300, height - 200}},  // just fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(PlaceInWorkArea(c.x, c.y, c.w, c.h), c.place);
  }
}

TEST(ScalingTest, PositionsAndSizesFollowTheScreenResolution) {
  REQUIRE_GTK();
  GdkScreen* screen = gdk_screen_get_default();
  struct TCase {
    double dpi;
    int clientWidth, clientHeight, editLeft, editTop;
  };
  // A resolution GTK derives from the screen's size in whole millimetres counts in whole
  // dots per inch: 1200 px on 318 mm (95.85) is 96, on 212 mm (143.77) 144.
  const std::vector<TCase> cases = {
      {96, 320, 321, 24, 40},         {95.848633, 320, 321, 24, 40},
      {143.773438, 480, 482, 36, 60}, {100, 333, 334, 25, 42},  // Xvfb's own resolution
      {144, 480, 482, 36, 60},        {192, 640, 642, 48, 80},
      {-1, 320, 321, 24, 40}};  // unknown: 1:1
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.dpi);
    // Set before the form is built, since each case checks the numbers a new form starts with.
    gdk_screen_set_resolution(screen, c.dpi);
    TForm2 form;
    gint width = 0;
    gint height = 0;
    // The requested size is known without showing the form, so no events need to be processed
    // here.
    gtk_widget_get_size_request(form.Client(), &width, &height);
    EXPECT_EQ(width, c.clientWidth);
    EXPECT_EQ(height, c.clientHeight);
    // g_value_init requires zeroed memory. Values holding an int own nothing, so they need no
    // clean-up.
    GValue x = G_VALUE_INIT;
    GValue y = G_VALUE_INIT;
    g_value_init(&x, G_TYPE_INT);
    g_value_init(&y, G_TYPE_INT);
    gtk_container_child_get_property(GTK_CONTAINER(form.Client()), form.Edit1.widget, "x", &x);
    gtk_container_child_get_property(GTK_CONTAINER(form.Client()), form.Edit1.widget, "y", &y);
    EXPECT_EQ(g_value_get_int(&x), c.editLeft);
    EXPECT_EQ(g_value_get_int(&y), c.editTop);
  }
  // The loop uses EXPECT throughout, so this line is reached even after a mismatch and later tests
  // find the screen at 96 again.
  gdk_screen_set_resolution(screen, 96);
}

}  // namespace
