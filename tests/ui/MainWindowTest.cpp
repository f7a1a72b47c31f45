// The main window: list lines and ticks, and every handler's flow, driven from inside the
// modal loops of the stream dialog and the confirmation box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "FormsFixture.h"
#include "XClick.h"
#include "engine/Downloader.h"
#include "python_env/PythonSetup.h"
#include "support/ProcessSupport.h"
#include "ui/Application.h"
#include "ui/StreamsAccess.h"
#include "util/GuiSeams.h"

namespace {

using Texts = std::vector<std::string>;
using TickList = std::vector<bool>;

// The tests compare these with the shown messages in full, so a change of wording in the program
// has to be made here too.
const char* const NothingTicked = "Select some streams first.";
const char* const NothingToEdit = "Select a stream to edit.";
const char* const SeveralToEdit =
    "Since you selected more than one stream to edit, only the first will be edited.";
const char* const AlreadyAdded = "The stream entered is already added.";

// A file that cannot be opened reads as an empty string. A check that some text is absent
// therefore also passes without a file, and needs a check beside it that something is present.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// A mark queued behind every action that waits for StreamsLock, set when its turn comes: once
// it is set, every action queued before it has run.
std::shared_ptr<bool> MarkBehindWaiting() {
  auto mark = std::make_shared<bool>(false);
  WhenStreamsFree([mark] { *mark = true; });
  return mark;
}

// Runs the GUI loop until every action waiting for the lock has run (a guard of 30 s against
// a hang).
bool RunUntilNoneWaits() {
  const std::shared_ptr<bool> mark = MarkBehindWaiting();
  return PumpUntil([&mark] { return *mark; }, std::chrono::seconds(30));
}

// Whether no action waits any more: a new one then runs at once.
bool NoneWaits() { return *MarkBehindWaiting(); }

class MainWindowTest : public FormsTest {
 protected:
  void Tick(std::initializer_list<int> lines) {
    for (const int line : lines) Form1->CheckListBox1.SetChecked(line, true);
  }
  void TickOnly(int line) {
    for (int i = 0; i < Form1->CheckListBox1.Count(); ++i) {
      Form1->CheckListBox1.SetChecked(i, i == line);
    }
  }
  std::string StreamsJson() const { return ReadFile(Base() + "streams.json"); }

  // Each stream's name and link, in order.
  using TNamesAndLinks = std::vector<std::pair<std::string, std::string>>;
  TNamesAndLinks NamesAndLinks() const {
    TNamesAndLinks result;
    for (const TStream& stream : Streams) result.emplace_back(stream.name, stream.link);
    return result;
  }

  // Ends the pass that holds the catalogue lock, then runs the GUI loop until `done` and
  // no action waits any more (a guard of 30 s against a hang).
  static bool EndPassAndRunWaiting(std::optional<TPassHoldingStreamsLock>& pass,
                                   const std::function<bool()>& done) {
    pass.reset();
    return PumpUntil(done, std::chrono::seconds(30)) && RunUntilNoneWaits();
  }

  // What the stream dialog held when it came back after a refusal, and how many messages
  // had been shown by then.
  struct TReopened {
    std::size_t messages = 0;
    TStream stream;
  };
  TReopened SeeReopened() const {
    TReopened seen;
    seen.messages = messages_.Texts().size();
    Form2->ReadStream(seen.stream);
    return seen;
  }
  // One refusal was told, before the dialog came back with the refused name and link.
  void ExpectRefusedOnceThenOffered(const TReopened& seen, const std::string& name,
                                    const std::string& link) const {
    EXPECT_EQ(messages_.Texts(), (Texts{AlreadyAdded}));
    EXPECT_EQ(seen.messages, 1U);
    EXPECT_EQ(seen.stream.name, name);
    EXPECT_EQ(seen.stream.link, link);
  }
};

// ---- Lines ---------------------------------------------------------------------------

TEST_F(MainWindowTest, LineTextIsTheFileSafeNameAndTheStatus) {
  struct TCase {
    std::string name, status, text;
  };
  // Letters of any script, digits, spaces, hyphens and underscores stay, while other characters
  // go. The full-width colon disappears between Chinese characters that survive, so the filter has
  // to work on characters, not bytes. A name with nothing left still gets the separator and the
  // status.
  const std::vector<TCase> cases = {
      {"Alpha", "idle", "Alpha - idle"},
      {"Ünïcode Name!", "idle", "Ünïcode Name - idle"},
      {"@@@/::", "checking", " - checking"},
      {"a-b_c 9", "downloading", "a-b_c 9 - downloading"},
      {"x.y", "monitoring", "xy - monitoring"},
      {"«Новости» 24/7", "idle", "Новости 247 - idle"},
      {"新闻：直播", "downloading", "新闻直播 - downloading"},
  };
  for (const TCase& c : cases) {
    TStream stream;
    stream.name = c.name;
    stream.link = "https://example.invalid/";
    stream.status = c.status;
    AppendStream(std::move(stream));
  }
  Form1->UpdateList(true);
  Texts expected;
  for (const TCase& c : cases) expected.push_back(c.text);
  EXPECT_EQ(LineTexts(), expected);
  EXPECT_EQ(Streams[1].name, "Ünïcode Name!");  // only the line loses the punctuation
}

TEST_F(MainWindowTest, RebuildTicksTheStreamsTickedBefore) {
  AddStreams({"a", "b", "c"});
  Tick({0, 2});
  AddStreams({"d"});  // appends and rebuilds
  EXPECT_EQ(LineTicks(), (TickList{true, false, true, false}));

  // The tick follows the stream the line was drawn for, not the position.
  {
    TStreams moved = WithoutStreams(Streams, {0});
    moved.push_back(TStream(Streams[0]));
    Streams = std::move(moved);
  }
  Form1->UpdateList(true);
  EXPECT_EQ(LineTexts(), (Texts{"b - idle", "c - idle", "d - idle", "a - idle"}));
  EXPECT_EQ(LineTicks(), (TickList{false, true, false, true}));

  Streams = WithoutStreams(Streams, {1, 3});  // the ticked ones go
  Form1->UpdateList(true);
  EXPECT_EQ(LineTexts(), (Texts{"b - idle", "d - idle"}));
  EXPECT_EQ(LineTicks(), (TickList{false, false}));
}

// With false, the lines stay and get new texts, so their number must match the catalogue. Here the
// ticks survive because the lines are the same ones.
TEST_F(MainWindowTest, InPlaceUpdateReplacesTextsAndKeepsTicks) {
  AddStreams({"a", "b", "c"});
  Tick({0, 2});
  Streams[0].status = "checking";
  Streams[1].status = "downloading";
  Form1->UpdateList(false);
  EXPECT_EQ(LineTexts(), (Texts{"a - checking", "b - downloading", "c - idle"}));
  EXPECT_EQ(LineTicks(), (TickList{true, false, true}));
}

TEST_F(MainWindowTest, EmptyCatalogueEmptiesTheList) {
  // Both ways of updating must cope with an empty catalogue. The in-place one has no stream to
  // take a text from, yet it must not leave the two old lines standing.
  for (const bool redraw : {true, false}) {
    AddStreams({"a", "b"});
    Tick({1});
    Streams.clear();
    Form1->UpdateList(redraw);
    EXPECT_EQ(Form1->CheckListBox1.Count(), 0) << "redraw " << redraw;
  }
}

TEST_F(MainWindowTest, SelectAllSetsEveryLineOnlyWhenItChanges) {
  AddStreams({"a", "b", "c"});
  Form1->CheckBox1.SetChecked(true);
  EXPECT_EQ(LineTicks(), (TickList{true, true, true}));
  EXPECT_EQ(Form1->SelectedStreams(), (IntArray{0, 1, 2}));

  // Unticking one line does not flow back to the check box, which now stays ticked although not
  // all lines are.
  Form1->CheckListBox1.ToggleByUser(1);  // unticked by hand
  EXPECT_TRUE(Form1->CheckBox1.Checked());
  EXPECT_EQ(LineTicks(), (TickList{true, false, true}));

  // The check box acts at the moment it changes and is not a lasting rule, so the new line d
  // starts without a tick.
  AddStreams({"d"});  // a rebuild does not follow the check box either
  EXPECT_TRUE(Form1->CheckBox1.Checked());
  EXPECT_EQ(LineTicks(), (TickList{true, false, true, false}));

  // The box still counted as ticked, so this is a real change and its handler runs, clearing also
  // the lines that were ticked before.
  Form1->CheckBox1.SetChecked(false);
  EXPECT_EQ(LineTicks(), (TickList{false, false, false, false}));
}

TEST_F(MainWindowTest, HighlightingIsNotTicking) {
  AddStreams({"a", "b", "c"});
  // The highlighting lives in the tree selection and the ticks in the list's own data. The
  // handlers go by the ticks.
  GtkTreeSelection* selection = gtk_tree_view_get_selection(Form1->CheckListBox1.view);
  gtk_tree_selection_select_all(selection);
  EXPECT_EQ(gtk_tree_selection_count_selected_rows(selection), 3);
  EXPECT_TRUE(Form1->SelectedStreams().empty());

  // A click on a line's check box ticks it without touching the highlighting.
  g_signal_emit_by_name(Form1->CheckListBox1.toggleRenderer, "toggled", "2");
  // The path "2" given to the signal is the third line, counted from 0.
  EXPECT_EQ(Form1->SelectedStreams(), (IntArray{2}));
  EXPECT_EQ(gtk_tree_selection_count_selected_rows(selection), 3);
}

// ---- Long lines and the keyboard --------------------------------------------------------

// Pixel width of the text in the list's font.
int ListTextWidth(GtkTreeView* view, const std::string& text) {
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), text.c_str());
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width;
}

// The line as drawn without the invisible marks that keep the name's direction apart.
std::string WithoutIsolates(std::string text) {
  for (const std::string mark : {"\u200e", "\u2068", "\u2069"}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
  }
  return text;
}

// What the text cell of a line draws, as GTK prepares it for drawing.
struct TDrawnLine {
  std::string text;  // without the isolating marks
  PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_NONE;
  int textWidth = 0;
  int room = 0;  // pixels between the cell's paddings
};

TDrawnLine DrawnLine(const TCheckListBox& list, int row) {
  GtkTreeView* view = list.view;
  GtkTreeViewColumn* column = gtk_tree_view_get_column(view, 1);
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  EXPECT_TRUE(gtk_tree_model_iter_nth_child(model, &iter, nullptr, row));
  gtk_tree_view_column_cell_set_cell_data(column, model, &iter, FALSE, FALSE);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  EXPECT_EQ(g_list_length(cells), 1U);
  GObject* cell = G_OBJECT(cells->data);
  g_list_free(cells);
  TDrawnLine drawn;
  guint xpad = 0;
  g_object_get(cell, "ellipsize", &drawn.ellipsize, "xpad", &xpad, nullptr);
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  const std::string shown = list.ShownText(path);
  gtk_tree_path_free(path);
  drawn.text = WithoutIsolates(shown);
  drawn.textWidth = ListTextWidth(view, shown);
  // The room GTK gives the text: the column less the separator between columns, the focus
  // line on both sides and the cell's own padding.
  gint separator = 0;
  gint focusLine = 0;
  gtk_widget_style_get(GTK_WIDGET(view), "horizontal-separator", &separator, "focus-line-width",
                       &focusLine, nullptr);
  drawn.room = gtk_tree_view_column_get_width(column) - separator - 2 * focusLine -
               2 * static_cast<int>(xpad);
  return drawn;
}

// The label of the tooltip on screen; empty when none is shown.
std::string ShownTooltip() {
  std::string text;
  // GTK has no call that returns the visible tooltip, so the search goes through all top-level
  // windows for the name GTK gives its tooltip windows. Such a window is kept after it is hidden,
  // hence the test for visibility.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = static_cast<GtkWidget*>(item->data);
    if (std::string(gtk_widget_get_name(window)) != "gtk-tooltip" ||
        !gtk_widget_get_visible(window)) {
      continue;
    }
    // The label is nested in boxes inside the window, so the whole tree is walked with a stack. If
    // there are several labels, the last one visited gives the text.
    std::vector<GtkWidget*> pending = {window};
    while (!pending.empty()) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(widget)) text = gtk_label_get_text(GTK_LABEL(widget));
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next) {
          pending.push_back(static_cast<GtkWidget*>(child->data));
        }
        g_list_free(children);
      }
    }
  }
  g_list_free(toplevels);
  return text;
}

// Plain ASCII, so its 120 bytes are also 120 characters, far more than a list 272 pixels wide can
// show in an ordinary font.
const std::string LongName =
    "Kestrel Nest Cam at the Old Water Tower above the Northern Highlands Reservoir with "
    "Commentary from the Ranger Station 2";

TEST_F(MainWindowTest, ALongNameIsShortenedAndItsStatusStaysWhole) {
  ASSERT_EQ(LongName.size(), 120U);
  AddStreams({LongName, "Short"});
  TForm1& f = *Form1;
  f.Show();
  GtkTreeView* view = f.CheckListBox1.view;
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  ASSERT_TRUE(PumpUntil([&] { return DrawnLine(f.CheckListBox1, 0).room > 150; }));
  for (const char* status : {"idle", "checking", "downloading", "monitoring"}) {
    SCOPED_TRACE(status);
    Streams[0].status = status;
    f.UpdateList(false);
    const std::string line = LongName + " - " + status;
    EXPECT_EQ(LineTexts(), (Texts{line, "Short - idle"})) << "the line text itself is unchanged";
    const TDrawnLine drawn = DrawnLine(f.CheckListBox1, 0);
    // All of what the cell is given fits, so all of it is what the user sees.
    EXPECT_LE(drawn.textWidth, drawn.room)
        << "\"" << drawn.text << "\" does not fit; the cell cuts it (ellipsize mode "
        << drawn.ellipsize << ")";
    EXPECT_TRUE(drawn.text.ends_with(std::string("\u2026 - ") + status)) << drawn.text;
    EXPECT_TRUE(drawn.text.starts_with("Kestrel Nest Cam")) << drawn.text;
    EXPECT_GT(drawn.textWidth, drawn.room * 3 / 4) << "the name is cut shorter than needed";
  }
  const TDrawnLine shortLine = DrawnLine(f.CheckListBox1, 1);
  EXPECT_EQ(shortLine.text, "Short - idle");
  EXPECT_LE(shortLine.textWidth, shortLine.room);
}

// Where the bytes [from, to) of the layout's text stand on the line: the leftmost and the
// rightmost pixel of their characters, whichever direction each runs in.
std::pair<int, int> Extent(PangoLayout* layout, std::size_t from, std::size_t to) {
  int left = std::numeric_limits<int>::max();
  int right = std::numeric_limits<int>::min();
  const char* text = pango_layout_get_text(layout);
  for (const char* at = text + from; at < text + to; at = g_utf8_next_char(at)) {
    PangoRectangle box;
    pango_layout_index_to_pos(layout, static_cast<int>(at - text), &box);
    left = std::min({left, box.x, box.x + box.width});
    right = std::max({right, box.x, box.x + box.width});
  }
  return {left, right};
}

TEST_F(MainWindowTest, ALineReadsNameThenStatusWhateverTheScript) {
  struct TCase {
    const char* script;
    std::string name;
  };
  const std::vector<TCase> cases = {
      {"Latin", "Channel"},
      {"Arabic", "\u0642\u0646\u0627\u0629"},
      {"Arabic with a number", "\u0642\u0646\u0627\u0629 24"},
      {"Hebrew", "\u05e2\u05e8\u05d5\u05e5"},
      {"Latin then Arabic", "News \u0642\u0646\u0627\u0629"},
  };
  std::vector<std::string> names;
  names.reserve(std::size(cases));
  for (const TCase& c : cases) names.push_back(c.name);
  AddStreams(names);
  TForm1& f = *Form1;
  f.Show();
  GtkTreeView* view = f.CheckListBox1.view;
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  for (std::size_t row = 0; row < cases.size(); ++row) {
    SCOPED_TRACE(cases[row].script);
    GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(row), -1);
    const std::string shown = f.CheckListBox1.ShownText(path);
    gtk_tree_path_free(path);
    const std::size_t name = shown.find(cases[row].name);
    const std::size_t status = shown.rfind("idle");
    ASSERT_NE(name, std::string::npos) << shown;
    ASSERT_NE(status, std::string::npos) << shown;
    // Laid out as the cell lays it out: in the list's font, its direction from the text.
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), shown.c_str());
    const auto [nameLeft, nameRight] = Extent(layout, name, name + cases[row].name.size());
    const auto [statusLeft, statusRight] = Extent(layout, status, status + 4);
    g_object_unref(layout);
    EXPECT_LT(nameRight, statusLeft)
        << "the status does not follow the name in \"" << shown << "\"";
    EXPECT_LT(statusLeft, statusRight);
  }
}

TEST_F(MainWindowTest, TheWholeLongLineIsItsTooltip) {
  AddStreams({LongName, "Short"});
  Streams[0].status = "downloading";
  Form1->UpdateList(false);
  TForm1& f = *Form1;
  f.Show();
  GtkTreeView* list = f.CheckListBox1.view;
  GtkWidget* view = GTK_WIDGET(list);
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(view); }));
  gtk_widget_grab_focus(view);
  // Passes no column and does not start editing. The view does not take over the path, so it is
  // freed here.
  const auto putCursor = [&](int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(list, path, nullptr, FALSE);
    gtk_tree_path_free(path);
  };
  // Whether the list offers a tooltip for the line under the keyboard cursor, asked as GTK
  // asks before it shows one.
  const auto offersTooltip = [&](int row) {
    putCursor(row);
    GtkTooltip* tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
    gboolean offered = FALSE;
    // TRUE marks the query as coming from the keyboard, so the list answers for the line under the
    // cursor and the coordinates 0, 0 do not matter. The tooltip object is there because handlers
    // fill it in.
    g_signal_emit_by_name(view, "query-tooltip", 0, 0, TRUE, tooltip, &offered);
    g_object_unref(tooltip);
    return offered != FALSE;
  };
  EXPECT_TRUE(offersTooltip(0));
  EXPECT_FALSE(offersTooltip(1)) << "a line shown whole needs none";

  // Ctrl+F1 shows the tooltip of the line under the keyboard cursor (the same query as for
  // the mouse, without depending on where the pointer is on a shared display).
  putCursor(0);
  ASSERT_TRUE(gtk_test_widget_send_key(view, GDK_KEY_F1, GDK_CONTROL_MASK));
  EXPECT_TRUE(PumpUntil([] { return !ShownTooltip().empty(); }));
  EXPECT_EQ(ShownTooltip(), LongName + " - downloading");
  // The same keys hide the tooltip again, so the test does not leave one on a shared display.
  ASSERT_TRUE(gtk_test_widget_send_key(view, GDK_KEY_F1, GDK_CONTROL_MASK));
  EXPECT_TRUE(PumpUntil([] { return ShownTooltip().empty(); }));
}

TEST_F(MainWindowTest, SpaceTicksAndUnticksTheLineUnderTheKeyboardCursor) {
  AddStreams({"one", "two", "three"});
  TForm1& f = *Form1;
  f.Show();
  GtkTreeView* list = f.CheckListBox1.view;
  GtkWidget* view = GTK_WIDGET(list);
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(view); }));
  // Events sent through the X server come back later, so one pass of the loop could miss them. The
  // wait is a fixed 100 ms or more instead of a condition, because some steps check that nothing
  // has changed.
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) {
      ProcessPendingEvents();
      g_usleep(10 * 1000);
    }
  };
  // Real key presses and clicks through the X server, to the window that has the list;
  // the pointer stays where it is.
  const auto press = [&](guint key, GdkModifierType modifiers = GdkModifierType(0)) {
    // An ASSERT in a lambda leaves the lambda, not the test, so after a failure here the caller
    // carries on.
    ASSERT_TRUE(gtk_test_widget_send_key(view, key, modifiers));
    settle();
  };
  const auto clickText = [&](int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle cell;
    // The cell's area is given in coordinates of the bin window, so the click has to be sent to
    // that same window. Column 1 holds the text, which keeps the click off the check box.
    gtk_tree_view_get_cell_area(list, path, gtk_tree_view_get_column(list, 1), &cell);
    gtk_tree_path_free(path);
    GdkWindow* bin = gtk_tree_view_get_bin_window(list);
    const int x = cell.x + cell.width / 2;
    const int y = cell.y + cell.height / 2;
    ASSERT_TRUE(SendClick(bin, x, y));
    settle();
  };
  // Gives -1 when the list has no cursor. The path from GTK is a copy and has to be freed.
  const auto cursorRow = [&] {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(list, &path, nullptr);
    const int row = path != nullptr ? gtk_tree_path_get_indices(path)[0] : -1;
    if (path != nullptr) gtk_tree_path_free(path);
    return row;
  };
  // Space changes the tick of the cursor's line, and nothing else.
  const auto spaceToggles = [&](const char* when) {
    SCOPED_TRACE(when);
    const int row = cursorRow();
    // The row is used as an index below, where -1 converted to size_t would be far out of range.
    ASSERT_GE(row, 0);
    // Takes all the ticks and flips one, so a key press that also changes another line is caught.
    TickList expected = LineTicks();
    expected[static_cast<std::size_t>(row)] = !expected[static_cast<std::size_t>(row)];
    press(GDK_KEY_space);
    EXPECT_EQ(LineTicks(), expected);
    EXPECT_EQ(cursorRow(), row);
    EXPECT_EQ(gtk_window_get_focus(f.Window()), view) << "Space does not move the focus";
  };

  // Entering by Tab matters: no click has placed the cursor yet, and Space must work all the same.
  gtk_widget_grab_focus(f.Button6.widget);
  press(GDK_KEY_Tab);  // the list comes after Button6
  ASSERT_EQ(gtk_window_get_focus(f.Window()), view);
  spaceToggles("after Tab into the list");
  // The second press undoes the first, so that all three lines are unticked before the click.
  spaceToggles("once more after Tab");
  clickText(2);  // highlights the line and puts the cursor on it, ticking nothing
  ASSERT_EQ(cursorRow(), 2);
  EXPECT_EQ(LineTicks(), (TickList{false, false, false}));
  spaceToggles("after a click on a line's text");
  press(GDK_KEY_Up);
  ASSERT_EQ(cursorRow(), 1);
  spaceToggles("after Up");
  spaceToggles("once more after Up");
  EXPECT_EQ(LineTicks(), (TickList{false, false, true}));
  // Ctrl+Space keeps its list meaning (the highlight of the line) and ticks nothing.
  press(GDK_KEY_space, GDK_CONTROL_MASK);
  EXPECT_EQ(LineTicks(), (TickList{false, false, true}));
}

// ---- Handlers that need ticks ----------------------------------------------------------

TEST_F(MainWindowTest, ActionsWithoutTicksOnlyComplain) {
  struct TCase {
    const char* name;
    TButton TForm1::* button;
    const char* message;
  };
  const std::vector<TCase> cases = {
      {"Edit Stream", &TForm1::Button7, NothingToEdit},
      {"Remove Streams", &TForm1::Button2, NothingTicked},
      {"Download Streams", &TForm1::Button3, NothingTicked},
      {"Stop Downloading", &TForm1::Button5, NothingTicked},
      {"Monitor Streams", &TForm1::Button4, NothingTicked},
      {"Stop Monitoring", &TForm1::Button6, NothingTicked},
  };
  AddStreams({"a", "b"});
  Streams[1].status = "checking";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    (Form1->*cases[i].button).Click();
    ASSERT_EQ(messages_.Texts().size(), i + 1);
    EXPECT_EQ(messages_.Texts().back(), cases[i].message);
    EXPECT_TRUE(VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty());
    EXPECT_FALSE(Form2->Visible());
    EXPECT_EQ(Names(), (Texts{"a", "b"}));
    EXPECT_EQ(Streams[0].status, "idle");
    EXPECT_EQ(Streams[1].status, "checking");
    EXPECT_FALSE(Streams[0].monitor || Streams[1].monitor);
  }
  EXPECT_FALSE(FileExists(Base() + "streams.json"));
}

TEST_F(MainWindowTest, StateButtonsChangeOnlyTheTickedStreams) {
  struct TCase {
    const char* name;
    TButton TForm1::* button;
    std::string status;
    bool monitor;
    std::string newStatus;
    bool newMonitor;
  };
  const std::vector<TCase> cases = {
      {"download an idle stream", &TForm1::Button3, "idle", false, "checking", false},
      {"download a busy stream", &TForm1::Button3, "monitoring", true, "monitoring", true},
      {"stop a monitored stream", &TForm1::Button5, "monitoring", true, "idle", false},
      {"monitor", &TForm1::Button4, "idle", false, "idle", true},
      {"stop monitoring", &TForm1::Button6, "monitoring", true, "monitoring", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Streams.clear();
    AddStreams({"a", "b", "c"});
    for (TStream& stream : Streams) {
      stream.status = c.status;
      stream.monitor = c.monitor;
    }
    Form1->UpdateList(false);
    Tick({0, 2});
    (Form1->*c.button).Click();
    for (const int i : {0, 2}) {
      EXPECT_EQ(Streams[i].status, c.newStatus);
      EXPECT_EQ(Streams[i].monitor, c.newMonitor);
    }
    EXPECT_EQ(Streams[1].status, c.status);
    EXPECT_EQ(Streams[1].monitor, c.monitor);
    // Download and stop redraw at once; monitoring waits for the scheduler.
    EXPECT_EQ(LineTexts(), (Texts{"a - " + c.newStatus, "b - " + c.status, "c - " + c.newStatus}));
    EXPECT_EQ(LineTicks(), (TickList{true, false, true}));
  }
  EXPECT_TRUE(messages_.Texts().empty());
  EXPECT_FALSE(FileExists(Base() + "streams.json"));
}

// A scheduler pass holds StreamsLock for as long as it starts recordings: buttons pressed
// meanwhile return at once and run right after it, in the order they were pressed, by the
// GUI loop or, when the window closes first, before the last save.
class ButtonsDuringAPassTest : public MainWindowTest, public testing::WithParamInterface<bool> {};

TEST_P(ButtonsDuringAPassTest, RunAfterThePassInTheirOrder) {
  const bool closing = GetParam();
  AddStreams({"a", "b"});
  Tick({0, 1});
  {
    TPassHoldingStreamsLock pass;
    Form1->Button3.Click();  // download both
    Form1->CheckListBox1.SetChecked(1, false);
    Form1->Button5.Click();  // then stop the first
    EXPECT_FALSE(pass.Released()) << "a button waited for the pass";
    if (closing) {
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pass.Release();
      });
      RunWaitingStreamsActions();
      releaser.join();
    } else {
      pass.Release();
      EXPECT_TRUE(RunUntilNoneWaits());
    }
  }

  EXPECT_TRUE(NoneWaits());
  // In the other order the first would be "checking" too.
  EXPECT_EQ(Streams[0].status, "idle");
  EXPECT_EQ(Streams[1].status, "checking");
  EXPECT_EQ(LineTexts(), (Texts{"a - idle", "b - checking"}));
  EXPECT_TRUE(messages_.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(DrainedBy, ButtonsDuringAPassTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& testInfo) {
                           return testInfo.param ? std::string("Closing") : std::string("GuiLoop");
                         });

// A waiting action that fails is told once the lock is free, and the ones behind it still run.
TEST_F(MainWindowTest, AWaitingActionThatFailsIsToldWithoutTheLock) {
  std::vector<std::pair<std::string, bool>> told;
  SetMessageBox([&](const std::string& text) { told.emplace_back(text, StreamsLockFree()); });
  bool ranAfter = false;
  {
    TPassHoldingStreamsLock pass;
    WhenStreamsFree([] { throw std::runtime_error("cannot write streams.json: No space left"); });
    WhenStreamsFree([&] { ranAfter = true; });
    pass.Release();
    EXPECT_TRUE(RunUntilNoneWaits());
  }
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{
                      {"cannot write streams.json: No space left", true}}));
  EXPECT_TRUE(ranAfter);
}

// Actions that wait for a pass find the streams of their lines when they run: the list they
// were clicked on still shows the catalogue as it was before the ones waiting ahead of them.
TEST_F(MainWindowTest, WaitingActionsReachTheStreamsTickedWhenTheyWereClicked) {
  AddStreams({"a", "b", "c", "d", "e"});
  TPassHoldingStreamsLock pass;

  TModalScript script;
  script.WhenMessageDialog([](GtkWidget* dialog) { ClickResponse(dialog, GTK_RESPONSE_YES); })
      .WhenMessageDialog([](GtkWidget* dialog) { ClickResponse(dialog, GTK_RESPONSE_YES); });
  TickOnly(0);
  Form1->Button2.Click();  // remove a
  TickOnly(1);
  Form1->Button2.Click();  // remove b
  TickOnly(2);
  Form1->Button3.Click();  // download c
  TickOnly(3);
  Form1->Button4.Click();  // monitor d
  ASSERT_TRUE(script.Finished());
  pass.Release();
  EXPECT_TRUE(RunUntilNoneWaits());

  EXPECT_EQ(Names(), (Texts{"c", "d", "e"}));
  EXPECT_EQ(Streams[0].status, "checking");
  EXPECT_TRUE(Streams[1].monitor);
  EXPECT_EQ(Streams[2].status, "idle");
  EXPECT_FALSE(Streams[2].monitor);
  EXPECT_TRUE(messages_.Texts().empty());
}

// Names checked when OK was pressed may be taken by an action that waited ahead: each Add and
// Edit checks again when it runs, and a refused one brings the dialog back with what the user
// typed, so that names stay unique and a ticked line always means its own stream.
void TypeStream(const std::string& name, const std::string& link) {
  Form2->Edit1.SetText(name);
  Form2->Edit2.SetText(link);
  Form2->SpinEdit2.SetValue(10);
  Form2->Button1.Click();
}

// The stream dialog answered twice with one name: "x" with .../first, then with .../second.
TModalScript& TwoAddsOfOneName(TModalScript& script) {
  return script.WhenShown(*Form2, [] { TypeStream("x", "https://example.invalid/first"); })
      .WhenShown(*Form2, [] { TypeStream("x", "https://example.invalid/second"); });
}

TEST_F(MainWindowTest, TwoWaitingAddsOfOneNameAddItOnceAndOfferTheSecondAgain) {
  const TInstalledGuiQueue queue;
  AddStreams({"a"});
  std::optional<TPassHoldingStreamsLock> pass;
  pass.emplace();
  TReopened reopened;
  TModalScript script;
  TwoAddsOfOneName(script)
      .WhenShown(*Form2,
                 [&] {
                   reopened = SeeReopened();
                   TypeStream("y", reopened.stream.link);
                 })
      .WhenMessageDialog([](GtkWidget* dialog) { ClickResponse(dialog, GTK_RESPONSE_YES); });
  Form1->Button1.Click();
  Form1->Button1.Click();
  EXPECT_EQ(NamesAndLinks(), (TNamesAndLinks{{"a", "https://example.invalid/a"}}))
      << "an Add did not wait for the pass";
  EXPECT_TRUE(EndPassAndRunWaiting(pass, [&] { return script.StepsDone() >= 3; }))
      << "the refused Add did not bring the dialog back";

  ExpectRefusedOnceThenOffered(reopened, "x", "https://example.invalid/second");
  EXPECT_EQ(NamesAndLinks(), (TNamesAndLinks{{"a", "https://example.invalid/a"},
                                             {"x", "https://example.invalid/first"},
                                             {"y", "https://example.invalid/second"}}));

  TickOnly(2);
  Form1->Button2.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(NamesAndLinks(), (TNamesAndLinks{{"a", "https://example.invalid/a"},
                                             {"x", "https://example.invalid/first"}}));
  const std::string json = StreamsJson();
  EXPECT_NE(json.find("https://example.invalid/first"), std::string::npos);
  EXPECT_EQ(json.find("https://example.invalid/second"), std::string::npos);
}

// A refusal that comes while the stream dialog is up for another stream waits until that
// dialog has closed: what the user is typing there is neither overwritten nor interrupted.
TEST_F(MainWindowTest, ARefusalWhileTheDialogIsUpComesOnceItHasClosed) {
  const TInstalledGuiQueue queue;
  std::optional<TPassHoldingStreamsLock> pass;
  pass.emplace();
  std::size_t messagesWhileTyping = 0;
  std::string nameWhileTyping;
  std::shared_ptr<bool> addsRan;
  TReopened reopened;
  TModalScript script;
  TwoAddsOfOneName(script)
      .WhenShown(*Form2,
                 [&] {
                   Form2->Edit1.SetText("w");
                   addsRan = MarkBehindWaiting();  // behind the two waiting adds
                   EXPECT_FALSE(*addsRan) << "the adds did not wait for the pass";
                   pass->Release();
                 })
      .Then([&] { return *addsRan; },
            [&] {
              messagesWhileTyping = messages_.Texts().size();
              nameWhileTyping = Form2->Edit1.Text();
              TypeStream(nameWhileTyping, "https://example.invalid/w");
            })
      .WhenShown(*Form2, [&] {
        reopened = SeeReopened();
        SendDeleteEvent(GTK_WIDGET(Form2->Window()));
      });
  Form1->Button1.Click();
  Form1->Button1.Click();
  Form1->Button1.Click();  // while both wait for the pass
  EXPECT_TRUE(PumpUntil([&] { return script.Finished(); }, std::chrono::seconds(30)));

  EXPECT_EQ(messagesWhileTyping, 0U);
  EXPECT_EQ(nameWhileTyping, "w");
  ExpectRefusedOnceThenOffered(reopened, "x", "https://example.invalid/second");
  EXPECT_EQ(Names(), (Texts{"x", "w"}));
}

// The Remove ahead moves every line up: leaving out the edited stream by its old line number
// would leave out "x", the very stream that holds the name.
TEST_F(MainWindowTest, AWaitingEditToANameTakenMeanwhileIsRefusedAndOfferedAgain) {
  const TInstalledGuiQueue queue;
  AddStreams({"a", "b", "c"});
  std::optional<TPassHoldingStreamsLock> pass;
  pass.emplace();
  TReopened reopened;
  TModalScript script;
  script.WhenMessageDialog([](GtkWidget* dialog) { ClickResponse(dialog, GTK_RESPONSE_YES); })
      .WhenShown(*Form2, [] { TypeStream("x", "https://example.invalid/x"); })
      .WhenShown(*Form2,
                 [] {
                   EXPECT_EQ(Form2->Edit1.Text(), "c");
                   TypeStream("x", "https://example.invalid/c-moved");
                 })
      .WhenShown(*Form2, [&] {
        reopened = SeeReopened();
        TypeStream("z", reopened.stream.link);
      });
  TickOnly(0);
  Form1->Button2.Click();  // remove a
  Form1->Button1.Click();  // add x
  TickOnly(2);
  Form1->Button7.Click();  // edit c into x
  EXPECT_EQ(Names(), (Texts{"a", "b", "c"})) << "an action did not wait for the pass";
  EXPECT_TRUE(EndPassAndRunWaiting(pass, [&] { return script.Finished(); }))
      << "the refused Edit did not bring the dialog back";

  ExpectRefusedOnceThenOffered(reopened, "x", "https://example.invalid/c-moved");
  EXPECT_EQ(NamesAndLinks(), (TNamesAndLinks{{"b", "https://example.invalid/b"},
                                             {"z", "https://example.invalid/c-moved"},
                                             {"x", "https://example.invalid/x"}}));
  EXPECT_EQ(LineTexts(), (Texts{"b - idle", "z - idle", "x - idle"}));
}

// ---- A name the file holds twice ---------------------------------------------------------

// streams.json may name two streams alike (written by hand or by another tool): each line
// still stands for the stream it shows, for every action, at once or after a pass, and after
// every rebuild.
constexpr const char* RepeatedNameCatalogue = R"([
  {
    "name" : "News",
    "link" : "http://127.0.0.1/news-1/stall",
    "format" : "ts",
    "fullDur" : false,
    "time" : "00:10:00"
  },
  {
    "name" : "News",
    "link" : "http://127.0.0.1/news-2/stall",
    "format" : "ts",
    "fullDur" : false,
    "time" : "00:10:00"
  },
  {
    "name" : "Sport",
    "link" : "http://127.0.0.1/sport/stall",
    "format" : "ts",
    "fullDur" : false,
    "time" : "00:10:00"
  }
])";
const char* const News1 = "http://127.0.0.1/news-1/stall";
const char* const News2 = "http://127.0.0.1/news-2/stall";
const char* const SportLink = "http://127.0.0.1/sport/stall";

// Name, link, status and monitor flag of a stream.
using TRow = std::tuple<std::string, std::string, std::string, bool>;
using TRows = std::vector<TRow>;

class RepeatedNameTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    std::ofstream(Base() + "streams.json", std::ios::binary) << RepeatedNameCatalogue;
    LoadStreams();
    ASSERT_EQ(Names(), (Texts{"News", "News", "Sport"}));
    Form1->UpdateList(true);
  }

  static TRows Rows() {
    TRows rows;
    for (const TStream& s : Streams) rows.emplace_back(s.name, s.link, s.status, s.monitor);
    return rows;
  }
};

// The reproduction: with all three ticked, "Download Streams" records all three.
TEST_F(RepeatedNameTest, DownloadRecordsEveryTickedLine) {
  const std::string python = Base() + "venv python3";
  InstallFakeTool(python);
  VenvPythonPath = python;

  Tick({0, 1, 2});
  Form1->Button3.Click();
  EXPECT_EQ(LineTexts(), (Texts{"News - checking", "News - checking", "Sport - checking"}));
  {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    ::Tick();  // the scheduler's pass
  }
  Texts links;
  std::set<std::string> files;
  for (const TStream& stream : Streams) {
    ASSERT_NE(stream.recorder, nullptr) << stream.link << " was not recorded";
    const auto& downloader = dynamic_cast<const TDownloader&>(*stream.recorder);
    EXPECT_TRUE(downloader.process.has_value()) << stream.link;
    links.push_back(downloader.link);
    files.insert(downloader.OutputFile());
  }
  EXPECT_EQ(links, (Texts{News1, News2, SportLink}));
  EXPECT_EQ(files.size(), 3U) << "two recordings share a file";
}

struct TRepeatedCase {
  std::string name;
  TButton TForm1::* button;
  std::string status;  // of every stream before the click
  bool monitor;
  // Answers the window the button opens, if any.
  std::function<void(TModalScript&)> answer;
  TRows after;
};

// Each case ticks the second "News" alone; the parameter makes the action wait for a pass.
class RepeatedNameActionTest : public RepeatedNameTest, public testing::WithParamInterface<bool> {};

TEST_P(RepeatedNameActionTest, ActsOnTheTickedLineOnly) {
  const bool waiting = GetParam();
  const auto yes = [](TModalScript& script) {
    script.WhenMessageDialog([](GtkWidget* dialog) { ClickResponse(dialog, GTK_RESPONSE_YES); });
  };
  const auto renameSecond = [](TModalScript& script) {
    script.WhenShown(*Form2, [] {
      EXPECT_EQ(Form2->Edit2.Text(), News2) << "the dialog shows another stream";
      TypeStream("News 2", "http://127.0.0.1/news-2/moved");
    });
  };
  const std::vector<TRepeatedCase> cases = {
      {"Download Streams",
       &TForm1::Button3,
       "idle",
       false,
       nullptr,
       {{"News", News1, "idle", false},
        {"News", News2, "checking", false},
        {"Sport", SportLink, "idle", false}}},
      {"Stop Downloading",
       &TForm1::Button5,
       "checking",
       true,
       nullptr,
       {{"News", News1, "checking", true},
        {"News", News2, "idle", false},
        {"Sport", SportLink, "checking", true}}},
      {"Monitor Streams",
       &TForm1::Button4,
       "idle",
       false,
       nullptr,
       {{"News", News1, "idle", false},
        {"News", News2, "idle", true},
        {"Sport", SportLink, "idle", false}}},
      {"Stop Monitoring",
       &TForm1::Button6,
       "monitoring",
       true,
       nullptr,
       {{"News", News1, "monitoring", true},
        {"News", News2, "monitoring", false},
        {"Sport", SportLink, "monitoring", true}}},
      {"Remove Streams",
       &TForm1::Button2,
       "checking",
       false,
       yes,
       {{"News", News1, "checking", false}, {"Sport", SportLink, "checking", false}}},
      {"Edit Stream",
       &TForm1::Button7,
       "idle",
       false,
       renameSecond,
       {{"News", News1, "idle", false},
        {"News 2", "http://127.0.0.1/news-2/moved", "idle", false},
        {"Sport", SportLink, "idle", false}}},
  };
  for (const TRepeatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Streams = TextToStreams(RepeatedNameCatalogue);
    for (TStream& stream : Streams) {
      stream.status = c.status;
      stream.monitor = c.monitor;
    }
    Form1->UpdateList(true);
    TickOnly(1);
    const TRows before = Rows();
    std::optional<TPassHoldingStreamsLock> pass;
    if (waiting) pass.emplace();
    TModalScript script;
    if (c.answer) c.answer(script);
    (Form1->*c.button).Click();
    ASSERT_TRUE(script.Finished());
    if (waiting) {
      EXPECT_EQ(Rows(), before) << "the action did not wait for the pass";
      EXPECT_TRUE(EndPassAndRunWaiting(pass, [] { return true; }));
    }

    EXPECT_EQ(Rows(), c.after);
    Texts lines;
    for (const TRow& row : c.after) lines.push_back(std::get<0>(row) + " - " + std::get<2>(row));
    EXPECT_EQ(LineTexts(), lines);
    // After a removal no line is ticked; otherwise the tick stays on its line.
    EXPECT_EQ(LineTicks(),
              (c.after.size() == 2 ? TickList{false, false} : TickList{false, true, false}));
  }
  EXPECT_TRUE(messages_.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(RunBy, RepeatedNameActionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& testInfo) {
                           return testInfo.param ? std::string("AfterAPass")
                                                 : std::string("AtOnce");
                         });

TEST_F(RepeatedNameTest, ARebuildKeepsEachTickOnItsOwnLine) {
  Tick({1});
  AddStreams({"Late"});  // appends and rebuilds
  EXPECT_EQ(LineTicks(), (TickList{false, true, false, false}));
  Streams = WithoutStreams(Streams, {0});
  Form1->UpdateList(true);
  EXPECT_EQ(LineTicks(), (TickList{true, false, false}));
  EXPECT_EQ(Streams[0].link, News2);
}

// ---- Add -------------------------------------------------------------------------------

TEST_F(MainWindowTest, AddReopensWithTheRejectedValuesThenAppends) {
  AddStreams({"existing"});
  Tick({0});
  TStream seenOnReopen;
  std::size_t messagesAtReopen = 0;
  // The click below blocks in the dialog's modal loop, so the steps that drive the dialog have to
  // be set up beforehand. They run in the order given, one each time the dialog is shown.
  TModalScript script;
  script
      .WhenShown(*Form2,
                 [] {
                   // This name is already in the catalogue, so the stream is refused and the
                   // dialog comes up again.
                   Form2->Edit1.SetText("existing");
                   Form2->Edit2.SetText("https://example.invalid/new");
                   Form2->SpinEdit2.SetValue(5);
                   Form2->RadioButton3.SetChecked(true);
                   Form2->Button1.Click();
                 })
      .WhenShown(*Form2, [&] {
        // Counted before anything else happens, to show that the refusal was told before the
        // dialog reopened.
        messagesAtReopen = messages_.Texts().size();
        Form2->ReadStream(seenOnReopen);
        // Changes the name alone. The link, the format and the time of the stream that is added
        // must therefore come from the first attempt.
        Form2->Edit1.SetText("fresh");
        Form2->Button1.Click();
      });
  Form1->Button1.Click();
  ASSERT_TRUE(script.Finished());

  EXPECT_EQ(messages_.Texts(), (Texts{AlreadyAdded}));
  EXPECT_EQ(messagesAtReopen, 1U);
  EXPECT_EQ(seenOnReopen.name, "existing");
  EXPECT_EQ(seenOnReopen.link, "https://example.invalid/new");
  // Minutes set to 5 and the other two fields still at 0 give "00:05:00".
  EXPECT_EQ(seenOnReopen.time, "00:05:00");
  EXPECT_EQ(seenOnReopen.format, "mkv");

  ASSERT_EQ(Names(), (Texts{"existing", "fresh"}));
  const TStream& added = Streams[1];
  EXPECT_EQ(added.link, "https://example.invalid/new");
  EXPECT_EQ(added.format, "mkv");
  EXPECT_EQ(added.time, "00:05:00");
  EXPECT_FALSE(added.fullDur);
  EXPECT_FALSE(added.monitor);
  EXPECT_EQ(added.status, "idle");
  EXPECT_EQ(LineTexts(), (Texts{"existing - idle", "fresh - idle"}));
  // Adding rebuilds the list: the tick on the old stream is kept and the new one starts without.
  EXPECT_EQ(LineTicks(), (TickList{true, false}));
  // The quotes make this match a whole JSON string, not part of a longer one.
  EXPECT_NE(StreamsJson().find("\"fresh\""), std::string::npos);
}

TEST_F(MainWindowTest, AddClosedWithoutAddChangesNothingAndKeepsTheTyping) {
  TModalScript script;
  script
      .WhenShown(*Form2,
                 [] {
                   Form2->Edit1.SetText("typed");
                   // The event a window manager sends when the user closes the window.
                   SendDeleteEvent(GTK_WIDGET(Form2->Window()));
                 })
      .WhenShown(*Form2, [] { SendDeleteEvent(GTK_WIDGET(Form2->Window())); });
  Form1->Button1.Click();
  EXPECT_FALSE(Form2->Accepted);
  // The second opening types nothing, so the text found afterwards can only be what the first one
  // left behind.
  Form1->Button1.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(Form2->Edit1.Text(), "typed");
  EXPECT_TRUE(Streams.empty());
  EXPECT_EQ(Form1->CheckListBox1.Count(), 0);
  EXPECT_TRUE(messages_.Texts().empty());
  EXPECT_FALSE(FileExists(Base() + "streams.json"));
}

// ---- Edit ------------------------------------------------------------------------------

TEST_F(MainWindowTest, EditWarnsFirstAndRefillsFromTheStoreAfterARefusal) {
  AddStreams({"first", "second", "third"});
  // Two ticks bring up the warning, and the stream edited is the first ticked one, at index 1, not
  // the first in the list.
  Tick({1, 2});
  std::vector<std::string> shownNames;
  std::vector<std::size_t> messagesWhenShown;
  // Stores the name and the number of messages so far each time the dialog appears, which fixes
  // the order of messages and dialogs.
  const auto record = [&] {
    shownNames.push_back(Form2->Edit1.Text());
    messagesWhenShown.push_back(messages_.Texts().size());
  };
  TModalScript script;
  script
      .WhenShown(*Form2,
                 [&] {
                   record();
                   Form2->Edit1.SetText("first");  // another stream's name
                   Form2->Edit2.SetText("https://example.invalid/changed");
                   Form2->Button1.Click();
                 })
      .WhenShown(*Form2, [&] {
        // Unlike a refused addition, a refused edit loses what was typed: the dialog is filled
        // from the stored stream again, so the changed link is gone.
        record();
        EXPECT_EQ(Form2->Edit2.Text(), "https://example.invalid/second");
        SendDeleteEvent(GTK_WIDGET(Form2->Window()));
      });
  Form1->Button7.Click();
  ASSERT_TRUE(script.Finished());
  // The whole round repeats after a refusal, including the warning. The counts below follow from
  // it: 1 message before the first showing, 3 before the second.
  EXPECT_EQ(messages_.Texts(), (Texts{SeveralToEdit, AlreadyAdded, SeveralToEdit}));
  EXPECT_EQ(shownNames, (Texts{"second", "second"}));
  EXPECT_EQ(messagesWhenShown, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(Names(), (Texts{"first", "second", "third"}));
  EXPECT_EQ(Streams[1].link, "https://example.invalid/second");
  EXPECT_FALSE(FileExists(Base() + "streams.json"));
}

TEST_F(MainWindowTest, EditKeepingTheNameCopiesFieldsAndKeepsTheRecordingState) {
  // The name stays the same in this edit, so the check for duplicates must not count the stream as
  // a clash with itself.
  AddStreams({"first", "second"});
  // The dialog has no fields for status and monitoring. An edit that replaced the whole stream
  // would reset both, even during a recording.
  Streams[0].status = "downloading";
  Streams[0].monitor = true;
  Form1->UpdateList(false);
  Tick({0});
  TModalScript script;
  script.WhenShown(*Form2, [] {
    Form2->Edit2.SetText("https://example.invalid/moved");
    Form2->CheckBox1.SetChecked(true);
    Form2->RadioButton2.SetChecked(true);
    Form2->Button1.Click();
  });
  Form1->Button7.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_TRUE(messages_.Texts().empty());
  const TStream& edited = Streams[0];
  EXPECT_EQ(edited.name, "first");
  EXPECT_EQ(edited.link, "https://example.invalid/moved");
  EXPECT_TRUE(edited.fullDur);
  // With full duration ticked, the stored time is a single space instead of hours, minutes and
  // seconds.
  EXPECT_EQ(edited.time, " ");
  EXPECT_EQ(edited.format, "ts");
  EXPECT_EQ(edited.status, "downloading");
  EXPECT_TRUE(edited.monitor);
  EXPECT_EQ(LineTexts(), (Texts{"first - downloading", "second - idle"}));
  EXPECT_EQ(LineTicks(), (TickList{true, false}));
  EXPECT_NE(StreamsJson().find("https://example.invalid/moved"), std::string::npos);
}

TEST_F(MainWindowTest, EditRenamesAndTheNextAddStartsWithTheEditedValues) {
  AddStreams({"old"});
  Tick({0});
  TModalScript script;
  script
      .WhenShown(*Form2,
                 [] {
                   Form2->Edit1.SetText("new");
                   Form2->Button1.Click();
                 })
      .WhenShown(*Form2, [] {
        // The dialog is the same object for both buttons and is not cleared between them, so an
        // addition opens with the values of the last edit.
        EXPECT_EQ(Form2->Edit1.Text(), "new");
        EXPECT_EQ(Form2->Edit2.Text(), "https://example.invalid/old");
        SendDeleteEvent(GTK_WIDGET(Form2->Window()));
      });
  Form1->Button7.Click();
  EXPECT_EQ(LineTexts(), (Texts{"new - idle"}));
  // A rebuild finds ticks by name, so a rename is the case where the tick could get lost. It has
  // to stay on the renamed stream.
  EXPECT_EQ(LineTicks(), (TickList{true}));
  Form1->Button1.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(Names(), (Texts{"new"}));
}

// ---- Remove ------------------------------------------------------------------------------

class RemoveTest : public MainWindowTest, public ::testing::WithParamInterface<int> {};

// Runs once for each way out of the box. Closing it without an answer must count as No.
TEST_P(RemoveTest, AsksAndRemovesOnlyOnYes) {
  const int answer = GetParam();
  AddStreams({"a", "b", "c", "d"});
  Tick({1, 3});
  TMessageDialogSeen seen;
  TModalScript script;
  script.WhenMessageDialog([&](GtkWidget* dialog) {
    // Read before it is answered, since the answer ends the dialog.
    seen = ReadMessageDialog(dialog);
    ClickResponse(dialog, answer);
  });
  Form1->Button2.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(seen.title, "Remove streams confirmation");
  EXPECT_EQ(seen.text, "Are you sure you want to remove the selected streams?");
  EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
  EXPECT_FALSE(seen.markup);
  // Exactly these two buttons, in whichever order the theme or platform places them.
  EXPECT_THAT(seen.responses, ::testing::UnorderedElementsAre(GTK_RESPONSE_YES, GTK_RESPONSE_NO));
  EXPECT_TRUE(messages_.Texts().empty());
  if (answer == GTK_RESPONSE_YES) {
    EXPECT_EQ(Names(), (Texts{"a", "c"}));
    EXPECT_EQ(LineTexts(), (Texts{"a - idle", "c - idle"}));
    EXPECT_EQ(LineTicks(), (TickList{false, false}));
    const std::string json = StreamsJson();
    // Finding c proves that the file was written. The check for b alone would also pass if there
    // were no file.
    EXPECT_NE(json.find("\"c\""), std::string::npos);
    EXPECT_EQ(json.find("\"b\""), std::string::npos);
  } else {
    EXPECT_EQ(Names(), (Texts{"a", "b", "c", "d"}));
    // After a refusal the ticks are still in place, so the user can go on with the same selection.
    EXPECT_EQ(LineTicks(), (TickList{false, true, false, true}));
    EXPECT_FALSE(FileExists(Base() + "streams.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, RemoveTest,
                         ::testing::Values(GTK_RESPONSE_YES, GTK_RESPONSE_NO,
                                           GTK_RESPONSE_DELETE_EVENT));

// ---- Scheduler, notifier and creation ------------------------------------------------------

TEST_F(MainWindowTest, StatusChangeFromAnotherThreadReplacesTextsAndKeepsTicks) {
  const TInstalledGuiQueue queue;
  Notifier->SetCallback([](bool redraw) { Form1->UpdateList(redraw); });
  AddStreams({"a", "b", "c"});
  Tick({0, 2});
  std::thread scheduler([] {
    LockStreams();
    Streams[1].status = "downloading";
    Streams[2].status = "checking";
    UnlockStreams();
    Notifier->Notify();
  });
  scheduler.join();
  ASSERT_TRUE(PumpUntil([&] { return !Notifier->pending; }));
  EXPECT_EQ(LineTexts(), (Texts{"a - idle", "b - downloading", "c - checking"}));
  EXPECT_EQ(LineTicks(), (TickList{true, false, true}));
}

TEST_F(MainWindowTest, FormCreateDrawsInstallsTheRedrawAndStartsTheScheduler) {
  TStream stream;
  stream.name = "loaded";
  stream.link = "https://example.invalid/loaded";
  // Put into the catalogue without a redraw of the test's own, so the line found later was drawn
  // by FormCreate.
  AppendStream(std::move(stream));
  Form1->FormCreate();
  EXPECT_TRUE(SchedulerRunning);
  // From here on no scheduler touches the streams, so the status below can be changed without the
  // lock and cannot be overwritten.
  StopScheduler();
  EXPECT_TRUE(SchedulerStopped);
  EXPECT_EQ(LineTexts(), (Texts{"loaded - idle"}));
  Streams[0].status = "monitoring";
  // Calling an empty callback would throw, so a missing one is reported here instead.
  ASSERT_TRUE(Notifier->callback);
  Notifier->callback(false);
  EXPECT_EQ(LineTexts(), (Texts{"loaded - monitoring"}));
}

}  // namespace
