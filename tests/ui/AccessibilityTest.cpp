// What a screen reader gets from the three windows: the accessibility tree GAIL builds from
// the real widgets in this process (loaded as a desktop with accessibility on loads it), and
// the keys every GTK dialog answers.
#include <atk/atk.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "FormsFixture.h"
#include "app/Hooks.h"
#include "catalogue/Functionality.h"
#include "ui/Application.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

namespace {

// Before GTK starts (GtkAvailable): the module list is read once, by gtk_init.
const bool gailRequested = g_setenv("GTK_MODULES", "gail", TRUE);

AtkObject* Accessible(GtkWidget* widget) { return gtk_widget_get_accessible(widget); }

std::string NameOf(AtkObject* object) {
  const gchar* name = atk_object_get_name(object);
  return name != nullptr ? name : "";
}

// The targets of the object's relation of that type.
std::vector<AtkObject*> RelationTargets(AtkObject* object, AtkRelationType type) {
  std::vector<AtkObject*> targets;
  AtkRelationSet* relations = atk_object_ref_relation_set(object);
  if (relations == nullptr) return targets;
  AtkRelation* relation = atk_relation_set_get_relation_by_type(relations, type);
  if (relation != nullptr) {
    GPtrArray* found = atk_relation_get_target(relation);
    for (guint i = 0; i < found->len; ++i) {
      targets.push_back(ATK_OBJECT(g_ptr_array_index(found, i)));
    }
  }
  g_object_unref(relations);
  return targets;
}

// Every object of the tree below the window's, depth first.
std::vector<AtkObject*> TreeOf(TForm& form) {
  std::vector<AtkObject*> found;
  std::vector<AtkObject*> pending = {Accessible(GTK_WIDGET(form.Window()))};
  while (!pending.empty()) {
    AtkObject* object = pending.back();
    pending.pop_back();
    found.push_back(object);
    const gint count = atk_object_get_n_accessible_children(object);
    for (gint i = 0; i < count; ++i) {
      AtkObject* child = atk_object_ref_accessible_child(object, i);
      if (child == nullptr) continue;
      pending.push_back(child);
      g_object_unref(child);  // the parent keeps its children
    }
  }
  return found;
}

class AccessibilityTest : public FormsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gailRequested);
    FormsTest::SetUp();
    // Without GAIL every accessible would be a no-op object, and the test would prove nothing.
    ASSERT_EQ(atk_object_get_role(Accessible(Form2->Edit1.widget)), ATK_ROLE_TEXT)
        << "GAIL is not loaded";
  }
};

TEST_F(AccessibilityTest, EveryFieldIsNamedByItsLabelAndLabelledByIt) {
  struct TCase {
    const char* window;
    TLabel* label;
    GtkWidget* control;
    AtkRole role;
    TLabel* group;  // the caption of the control's group, which labels it first
  };
  const std::vector<TCase> cases = {
      {"stream", &Form2->Label1, Form2->Edit1.widget, ATK_ROLE_TEXT, nullptr},
      {"stream", &Form2->Label2, Form2->Edit2.widget, ATK_ROLE_TEXT, nullptr},
      {"stream", &Form2->Label4, Form2->SpinEdit1.widget, ATK_ROLE_SPIN_BUTTON, &Form2->Label3},
      {"stream", &Form2->Label5, Form2->SpinEdit2.widget, ATK_ROLE_SPIN_BUTTON, &Form2->Label3},
      {"stream", &Form2->Label6, Form2->SpinEdit3.widget, ATK_ROLE_SPIN_BUTTON, &Form2->Label3},
      {"settings", &Form4->Label1, Form4->Edit1.widget, ATK_ROLE_TEXT, nullptr},
      {"settings", &Form4->Label3, Form4->SpinEdit1.widget, ATK_ROLE_SPIN_BUTTON, nullptr},
      {"settings", &Form4->Label4, Form4->SpinEdit2.widget, ATK_ROLE_SPIN_BUTTON, nullptr},
      {"settings", &Form4->Label5, Form4->SpinEdit3.widget, ATK_ROLE_SPIN_BUTTON, nullptr},
      {"main", &Form1->Label1, GTK_WIDGET(Form1->CheckListBox1.view), ATK_ROLE_TABLE, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.label->Caption());
    AtkObject* control = Accessible(c.control);
    AtkObject* label = Accessible(c.label->widget);
    EXPECT_EQ(atk_object_get_role(control), c.role);
    EXPECT_EQ(NameOf(control), c.label->Caption());
    std::vector<AtkObject*> labels = {label};
    if (c.group != nullptr) labels.insert(labels.begin(), Accessible(c.group->widget));
    EXPECT_EQ(RelationTargets(control, ATK_RELATION_LABELLED_BY), labels);
    EXPECT_EQ(RelationTargets(label, ATK_RELATION_LABEL_FOR), std::vector<AtkObject*>{control});
  }
}

// A group's caption labels each control of its group, before the control's own label where
// a reader reads labels in place of the name (spins, the check box); the control keeps its
// name. A reader says the caption as the focus comes into the group.
TEST_F(AccessibilityTest, EachGroupCaptionLabelsTheControlsOfItsGroup) {
  struct TCase {
    const char* window;
    TLabel* caption;
    std::vector<GtkWidget*> controls;
  };
  const std::vector<TCase> cases = {
      {"stream",
       &Form2->Label3,
       {Form2->CheckBox1.widget, Form2->SpinEdit1.widget, Form2->SpinEdit2.widget,
        Form2->SpinEdit3.widget}},
      {"stream",
       &Form2->Label7,
       {Form2->RadioButton1.widget, Form2->RadioButton2.widget, Form2->RadioButton3.widget}},
      {"settings",
       &Form4->Label2,
       {Form4->RadioButton1.widget, Form4->RadioButton2.widget, Form4->RadioButton3.widget,
        Form4->RadioButton4.widget}},
  };
  Form4->FillFromSettings(Settings, NowFullTime());  // the date captions as when opened
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.caption->Caption());
    AtkObject* caption = Accessible(c.caption->widget);
    std::vector<AtkObject*> group;
    for (GtkWidget* widget : c.controls) {
      AtkObject* control = Accessible(widget);
      group.push_back(control);
      SCOPED_TRACE(NameOf(control));
      const std::vector<AtkObject*> labels = RelationTargets(control, ATK_RELATION_LABELLED_BY);
      ASSERT_FALSE(labels.empty());
      EXPECT_EQ(labels.front(), caption);
      std::string read;
      for (AtkObject* label : labels) read += (read.empty() ? "" : " ") + NameOf(label);
      const std::string own =
          GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : NameOf(control);
      EXPECT_EQ(read, c.caption->Caption() + (GTK_IS_RADIO_BUTTON(widget) ? "" : " " + own));
      EXPECT_EQ(NameOf(control), own);
    }
    EXPECT_EQ(RelationTargets(caption, ATK_RELATION_LABEL_FOR), group);
  }
}

TEST_F(AccessibilityTest, ARadioGroupHoldsExactlyItsVisibleButtons) {
  struct TCase {
    const char* name;
    TForm* form;
    std::vector<TRadioButton*> buttons;
  };
  const std::vector<TCase> cases = {
      {"formats", Form2, {&Form2->RadioButton1, &Form2->RadioButton2, &Form2->RadioButton3}},
      {"date styles",
       Form4,
       {&Form4->RadioButton1, &Form4->RadioButton2, &Form4->RadioButton3, &Form4->RadioButton4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.form->Show();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(c.buttons.back()->widget); }));
    // With none selected and with one: the group is the same either way.
    for (const bool selectOne : {false, true}) {
      SCOPED_TRACE(selectOne ? "one selected" : "none selected");
      if (selectOne) {
        c.buttons.back()->SetChecked(true);
      } else {
        c.buttons.front()->group->ClearSelection();
      }
      std::set<AtkObject*> visible;
      for (TRadioButton* button : c.buttons) visible.insert(Accessible(button->widget));
      for (TRadioButton* button : c.buttons) {
        const std::vector<AtkObject*> members =
            RelationTargets(Accessible(button->widget), ATK_RELATION_MEMBER_OF);
        EXPECT_EQ(std::set<AtkObject*>(members.begin(), members.end()), visible);
        EXPECT_EQ(members.size(), c.buttons.size());
      }
      std::size_t radios = 0;
      for (AtkObject* object : TreeOf(*c.form)) {
        if (atk_object_get_role(object) != ATK_ROLE_RADIO_BUTTON) continue;
        ++radios;
        EXPECT_TRUE(visible.contains(object))
            << "a radio button no one sees: \"" << NameOf(object) << "\"";
      }
      EXPECT_EQ(radios, c.buttons.size());
    }
    c.form->Hide();
  }
}

// The two dialogs say that they are dialogs and, while shown modally, that the main window
// waits; the main window stays a frame. Each keeps its title as its name.
TEST_F(AccessibilityTest, TheDialogsAreModalDialogsAndTheMainWindowAFrame) {
  struct TCase {
    const char* name;
    TForm* form;
    AtkRole role;
    bool modal;
  };
  const std::vector<TCase> cases = {
      {"main", Form1, ATK_ROLE_FRAME, false},
      {"stream", Form2, ATK_ROLE_DIALOG, true},
      {"settings", Form4, ATK_ROLE_DIALOG, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    AtkObject* window = Accessible(GTK_WIDGET(c.form->Window()));
    bool wasModal = false;
    TModalScript script(std::chrono::seconds(3));
    script.WhenShown(*c.form, [&] {
      AtkStateSet* states = atk_object_ref_state_set(window);
      wasModal = atk_state_set_contains_state(states, ATK_STATE_MODAL);
      g_object_unref(states);
      c.form->Hide();
    });
    if (c.modal) {
      c.form->ShowModal();
    } else {
      c.form->Show();
    }
    EXPECT_TRUE(PumpUntil([&] { return script.Finished(); }));
    EXPECT_EQ(atk_role_get_name(atk_object_get_role(window)),
              std::string(atk_role_get_name(c.role)));
    EXPECT_EQ(NameOf(window), c.form->Caption());
    EXPECT_EQ(wasModal, c.modal);
  }
}

const std::string LongName =
    "Kestrel Nest Cam at the Old Water Tower above the Northern Highlands Reservoir with "
    "Commentary from the Ranger Station 2";

// The object a reader gets for a line: the cell of the table at the line and the column.
TGObjectPtr<AtkObject> CellAt(GtkTreeView* view, int row, int column) {
  return TGObjectPtr<AtkObject>(
      atk_table_ref_at(ATK_TABLE(Accessible(GTK_WIDGET(view))), row, column));
}

bool HasState(AtkObject* object, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(object);
  const bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

// The text a reader gets for a line: the name of its tick cell (column 0), the object that
// has the focus on the line. Its text cell (column 1) reads blank, so that the line is not
// read twice.
std::string LineRead(GtkTreeView* view, int row) {
  const TGObjectPtr<AtkObject> line = CellAt(view, row, 0);
  const TGObjectPtr<AtkObject> text = CellAt(view, row, 1);
  if (!line || !text) return "<no cell>";
  EXPECT_EQ(NameOf(text.get()), "") << "the text cell reads the line too";
  return NameOf(line.get());
}

TEST_F(AccessibilityTest, AListLineReadsWholeAndFollowsItsStatus) {
  AddStreams({LongName, "Short"});
  TForm1& f = *Form1;
  f.Show();
  GtkTreeView* view = f.CheckListBox1.view;
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  for (const char* status : {"idle", "checking", "downloading", "monitoring", "idle"}) {
    SCOPED_TRACE(status);
    Streams[0].status = status;
    Streams[1].status = status;
    f.UpdateList(false);
    ProcessPendingEvents();
    EXPECT_EQ(LineRead(view, 0), LongName + " - " + status);
    EXPECT_EQ(LineRead(view, 1), std::string("Short - ") + status);
  }
}

// The window as the window manager gives it the keyboard focus: GTK then tells the focused
// control, and GAIL the reader.
void GiveFocus(TForm& form) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(form.Window()))));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(form.Window()), event);
  gdk_event_free(event);
}

void PressKey(GtkWidget* toplevel, guint keyval, GdkModifierType state = GdkModifierType(0));

// The main window on screen with its focus, three streams, the middle one ticked and
// downloading; what the list's table tells a reader is recorded.
class ListFocusTest : public AccessibilityTest {
 protected:
  void SetUp() override {
    AccessibilityTest::SetUp();
    AddStreams({"Alpha News", "Bravo Sports", "Charlie Talk"});
    Streams[1].status = "downloading";
    Form1->UpdateList(false);
    Form1->CheckListBox1.SetChecked(1, true);
    Form1->Show();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(View())); }));
    GiveFocus(*Form1);
    table_ = Accessible(GTK_WIDGET(View()));
    activeId_ =
        g_signal_connect(table_, "active-descendant-changed",
                         G_CALLBACK(+[](AtkObject*, gpointer child, gpointer self) {
                           static_cast<ListFocusTest*>(self)->told_.push_back(ATK_OBJECT(child));
                         }),
                         this);
  }
  void TearDown() override {
    if (activeId_ != 0) g_signal_handler_disconnect(table_, activeId_);
    AccessibilityTest::TearDown();
  }

  GtkTreeView* View() const { return Form1->CheckListBox1.view; }

  // The line under the cursor, -1 for none.
  int CursorRow() const {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(View(), &path, nullptr);
    const int row = path != nullptr ? gtk_tree_path_get_indices(path)[0] : -1;
    if (path != nullptr) gtk_tree_path_free(path);
    return row;
  }

  // The object of the table that has the focus; null when none or more than one has it.
  AtkObject* Focused() const {
    AtkObject* focused = nullptr;
    int count = 0;
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 2; ++column) {
        const TGObjectPtr<AtkObject> cell = CellAt(View(), row, column);
        if (cell && HasState(cell.get(), ATK_STATE_FOCUSED)) {
          focused = cell.get();  // the table keeps its cells
          ++count;
        }
      }
    }
    return count == 1 ? focused : nullptr;
  }

  // Presses the key in the main window and lets GAIL's idle work run.
  void Press(guint keyval, GdkModifierType state = GdkModifierType(0)) {
    told_.clear();
    PressKey(GTK_WIDGET(Form1->Window()), keyval, state);
    PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  }

  AtkObject* table_ = nullptr;
  gulong activeId_ = 0;
  std::vector<AtkObject*> told_;  // the cells the table told the reader had become active
};

// Whatever has the focus on a line carries the line's text and its tick.
TEST_F(ListFocusTest, TheObjectWithTheFocusOnALineIsTheLineWithItsTick) {
  gtk_widget_grab_focus(Form1->Button6.widget);  // Stop Monitoring, before the list
  Press(GDK_KEY_Tab);
  struct TCase {
    guint key;
    int row;
    const char* read;
    bool checked;
  };
  const std::vector<TCase> cases = {
      {GDK_KEY_Down, 1, "Bravo Sports - downloading", true},
      {GDK_KEY_Down, 2, "Charlie Talk - idle", false},
      {GDK_KEY_Up, 1, "Bravo Sports - downloading", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.read);
    Press(c.key);
    ASSERT_EQ(CursorRow(), c.row);
    AtkObject* focused = Focused();
    ASSERT_NE(focused, nullptr) << "no one object has the focus";
    EXPECT_EQ(NameOf(focused), c.read);
    EXPECT_EQ(HasState(focused, ATK_STATE_CHECKED), c.checked);
    EXPECT_EQ(told_, std::vector<AtkObject*>{focused});
  }
  // Space ticks the line under the cursor: the same object says so.
  Press(GDK_KEY_space);
  EXPECT_FALSE(HasState(Focused(), ATK_STATE_CHECKED));
}

// A status change of the line under the cursor is told by the object that has the focus;
// the other lines' objects stay silent.
TEST_F(ListFocusTest, AStatusChangeIsToldByTheLineWithTheFocusOnly) {
  gtk_widget_grab_focus(Form1->Button6.widget);
  Press(GDK_KEY_Tab);
  Press(GDK_KEY_Down);
  ASSERT_EQ(CursorRow(), 1);
  AtkObject* focused = Focused();
  ASSERT_NE(focused, nullptr);
  // Every description a line's object is given while the statuses change.
  std::vector<std::pair<AtkObject*, std::string>> told;
  // Each cell is held while it is listened to: a cell nothing holds may go, and its handler
  // with it, before the disconnection at the end.
  std::vector<std::pair<TGObjectPtr<AtkObject>, gulong>> connections;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 2; ++column) {
      TGObjectPtr<AtkObject> cell = CellAt(View(), row, column);
      AtkObject* const listened = cell.get();
      connections.emplace_back(
          std::move(cell),
          g_signal_connect(listened, "property-change::accessible-description",
                           G_CALLBACK(+[](AtkObject* object, AtkPropertyValues*, gpointer to) {
                             const gchar* text = atk_object_get_description(object);
                             static_cast<decltype(told)*>(to)->emplace_back(
                                 object, text != nullptr ? text : "");
                           }),
                           &told));
    }
  }
  for (const char* status : {"monitoring", "downloading", "monitoring"}) {
    SCOPED_TRACE(status);
    told.clear();
    for (TStream& stream : Streams) stream.status = status;
    Form1->UpdateList(false);
    ProcessPendingEvents();
    EXPECT_EQ(told, (std::vector<std::pair<AtkObject*, std::string>>{{focused, status}}));
    EXPECT_EQ(NameOf(focused), std::string("Bravo Sports - ") + status);
  }
  for (const auto& [cell, id] : connections) g_signal_handler_disconnect(cell.get(), id);
}

// Tab or Shift+Tab into the list puts the cursor on a line, the first or the one it was on,
// and the list tells that line once; each arrow then moves one line.
TEST_F(ListFocusTest, EnteringTheListPutsTheCursorOnALine) {
  struct TCase {
    const char* name;
    GtkWidget* from;
    GdkModifierType state;
  };
  const std::vector<TCase> cases = {
      {"Tab", Form1->Button6.widget, GdkModifierType(0)},
      {"Shift+Tab", Form1->Button7.widget, GDK_SHIFT_MASK},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Form1->UpdateList(true);             // a rebuilt list has no cursor
    for (const int expected : {0, 2}) {  // the first line, then the one it was left on
      SCOPED_TRACE(expected);
      gtk_widget_grab_focus(c.from);
      ProcessPendingEvents();
      Press(c.state == 0 ? GDK_KEY_Tab : GDK_KEY_ISO_Left_Tab, c.state);
      ASSERT_TRUE(gtk_widget_has_focus(GTK_WIDGET(View())));
      EXPECT_EQ(CursorRow(), expected);
      AtkObject* focused = Focused();
      ASSERT_NE(focused, nullptr);
      const TGObjectPtr<AtkObject> line = CellAt(View(), expected, 0);
      EXPECT_EQ(focused, line.get());
      EXPECT_EQ(std::set<AtkObject*>(told_.begin(), told_.end()), std::set<AtkObject*>{focused});
      if (expected == 0) {
        for (const int next : {1, 2}) {
          Press(GDK_KEY_Down);
          EXPECT_EQ(CursorRow(), next);
        }
      }
    }
  }
}

// ---- Escape and Enter ----------------------------------------------------------------------

// A key pressed and let go in the window, as the X server delivers it to the focused window.
void PressKey(GtkWidget* toplevel, guint keyval, GdkModifierType state) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_default(), keyval, &keys, &count);
  const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.hardware_keycode = code;
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void PressKey(TForm& form, guint keyval) { PressKey(GTK_WIDGET(form.Window()), keyval); }

// Types the text into the edit that has the focus, key by key.
void TypeInto(GtkWidget* field, const std::string& text) {
  gtk_widget_grab_focus(field);
  gtk_editable_delete_text(GTK_EDITABLE(field), 0, -1);
  gint position = 0;
  gtk_editable_insert_text(GTK_EDITABLE(field), text.c_str(), -1, &position);
}

class DialogKeysTest : public FormsTest {
 protected:
  // Waits, after the flow that the key was to end has returned, until the script's last
  // step (the dialog gone) has run. Without the key doing its work the dialog stays up, the
  // step times out and ends every loop.
  static void ExpectEndedByTheKey(TModalScript& script) {
    EXPECT_TRUE(PumpUntil([&] { return script.Finished() || script.TimedOut(); },
                          std::chrono::seconds(30)));
    EXPECT_FALSE(script.TimedOut()) << "the key did not end the dialog";
  }

  static bool Gone(TForm& form) { return !form.Visible(); }
};

TEST_F(DialogKeysTest, EscapeClosesTheStreamDialogAndKeepsWhatWasTyped) {
  AddStreams({"stored"});
  struct TCase {
    const char* name;
    bool edit;  // Edit Stream on the ticked line, else Add Stream
  };
  for (const TCase c : {TCase{"add", false}, TCase{"edit", true}}) {
    SCOPED_TRACE(c.name);
    Form1->CheckListBox1.SetChecked(0, c.edit);
    std::string typedBack;
    TModalScript script(std::chrono::seconds(3));
    script
        .WhenShown(*Form2,
                   [&] {
                     TypeInto(Form2->Edit1.widget, std::string("typed in ") + c.name);
                     PressKey(*Form2, GDK_KEY_Escape);
                   })
        .Then([] { return Gone(*Form2); }, [] {});
    (c.edit ? Form1->Button7 : Form1->Button1).Click();
    ExpectEndedByTheKey(script);
    EXPECT_FALSE(Form2->Accepted);
    EXPECT_EQ(Names(), (std::vector<std::string>{"stored"}));
    // The next showing still holds the typed values.
    TModalScript again;
    again.WhenShown(*Form2, [&] {
      typedBack = Form2->Edit1.Text();
      SendDeleteEvent(GTK_WIDGET(Form2->Window()));
    });
    Form2->ShowModal();
    ASSERT_TRUE(again.Finished());
    EXPECT_EQ(typedBack, std::string("typed in ") + c.name);
  }
  EXPECT_TRUE(messages_.Texts().empty());
}

TEST_F(DialogKeysTest, EnterInAFieldOfTheStreamDialogPressesAddWithItsChecks) {
  struct TCase {
    const char* name;
    GtkWidget* field;
    std::string streamName;
    int minutes;
    std::string refusal;  // empty: accepted and added
  };
  const std::vector<TCase> cases = {
      {"name edit", Form2->Edit1.widget, "one", 10, ""},
      {"link edit, no name", Form2->Edit2.widget, "", 10, "Stream name can't be empty."},
      {"hours spin", Form2->SpinEdit1.widget, "two", 5, ""},
      {"seconds spin, no duration", Form2->SpinEdit3.widget, "three", 0,
       "Download time can't be 00:00:00."},
      {"name taken", Form2->Edit1.widget, "one", 10, "The stream entered is already added."},
  };
  std::vector<std::string> expected;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t toldBefore = messages_.Texts().size();
    std::string shownAgain = "<not shown again>";
    TModalScript script(std::chrono::seconds(3));
    script.WhenShown(*Form2, [&] {
      Form2->Edit1.SetText(c.streamName);
      Form2->Edit2.SetText("https://example.invalid/" + c.streamName);
      Form2->SpinEdit1.SetValue(0);
      Form2->SpinEdit2.SetValue(c.minutes);
      Form2->SpinEdit3.SetValue(0);
      gtk_widget_grab_focus(c.field);
      PressKey(*Form2, GDK_KEY_Return);
    });
    if (!c.refusal.empty()) {
      // Refused as ADD is refused: told, and the dialog is back with what was typed.
      script.Then([&] { return Form2->Visible() && messages_.Texts().size() > toldBefore; },
                  [&] {
                    shownAgain = Form2->Edit1.Text();
                    SendDeleteEvent(GTK_WIDGET(Form2->Window()));
                  });
    }
    script.Then([] { return Gone(*Form2); }, [] {});
    Form1->Button1.Click();
    ExpectEndedByTheKey(script);
    if (c.refusal.empty()) {
      expected.push_back(c.streamName);
      EXPECT_EQ(messages_.Texts().size(), toldBefore);
      EXPECT_EQ(Streams.back().time,
                "00:" + std::string(c.minutes < 10 ? "0" : "") + std::to_string(c.minutes) + ":00");
    } else {
      ASSERT_EQ(messages_.Texts().size(), toldBefore + 1);
      EXPECT_EQ(messages_.Texts().back(), c.refusal);
      EXPECT_EQ(shownAgain, c.streamName);
    }
    EXPECT_EQ(Names(), expected);
  }
}

TEST_F(DialogKeysTest, SettingsDialogEscapeSavesNothingAndEnterSaves) {
  const std::string settingsFile = Base() + "settings.txt";
  struct TCase {
    const char* name;
    GtkWidget* field;
    guint key;
    std::string typedTimeout;  // typed into the timeout spin, not yet committed
    bool saved;
    int timeout;
  };
  const std::vector<TCase> cases = {
      {"Escape in the directory edit", Form4->Edit1.widget, GDK_KEY_Escape, "30", false, 86400},
      {"Escape in a spin", Form4->SpinEdit1.widget, GDK_KEY_Escape, "40", false, 86400},
      {"Enter in the directory edit", Form4->Edit1.widget, GDK_KEY_Return, "50", true, 50},
      {"Enter in the timeout spin", Form4->SpinEdit3.widget, GDK_KEY_Return, "70", true, 70},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TModalScript script(std::chrono::seconds(3));
    script
        .WhenShown(*Form4,
                   [&] {
                     TypeInto(Form4->SpinEdit3.widget, c.typedTimeout);
                     gtk_widget_grab_focus(c.field);
                     PressKey(*Form4, c.key);
                   })
        .Then([] { return Gone(*Form4); }, [] {});
    Form1->Button12.Click();
    ExpectEndedByTheKey(script);
    EXPECT_EQ(Form4->Accepted, c.saved);
    EXPECT_EQ(std::ifstream(settingsFile).good(), c.saved);
    EXPECT_EQ(Settings.streamTimeout, c.timeout);
  }
  EXPECT_TRUE(messages_.Texts().empty());
}

// The boxes GTK itself runs answer Escape as they always did: the message is closed, the
// removal is not confirmed.
TEST_F(DialogKeysTest, EscapeInTheRemoveConfirmationKeepsTheStreams) {
  AddStreams({"kept"});
  Form1->CheckListBox1.SetChecked(0, true);
  bool asked = false;
  TModalScript script;
  script.WhenMessageDialog([&](GtkWidget* dialog) {
    asked = true;
    PressKey(dialog, GDK_KEY_Escape);
  });
  Form1->Button2.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_TRUE(asked);
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
}

// The program's message boxes close with Enter (OK) and with Escape.
TEST_F(DialogKeysTest, MessageBoxesCloseWithEnterOrEscape) {
  WireHooks(nullptr, nullptr);  // the plain message and error boxes, as after start-up
  for (const guint key : {GDK_KEY_Return, GDK_KEY_Escape}) {
    SCOPED_TRACE(gdk_keyval_name(key));
    bool shown = false;
    TModalScript script(std::chrono::seconds(3));
    script
        .WhenMessageDialog([&](GtkWidget* dialog) {
          shown = true;
          PressKey(dialog, key);
        })
        .Then([] { return VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty(); }, [] {});
    Form1->Button3.Click();  // nothing ticked: "Select some streams first."
    ExpectEndedByTheKey(script);
    EXPECT_TRUE(shown);
  }
}

// Tab takes the focus onto a box's text; Enter there answers the box with its default button
// too, as it does on the button: OK, and No in the removal confirmation.
TEST_F(DialogKeysTest, EnterOnAMessageBoxsTextPressesItsDefaultButton) {
  WireHooks(nullptr, nullptr);  // the plain message and error boxes, as after start-up
  AddStreams({"kept"});
  struct TCase {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<TCase> cases = {
      {"message", [] { Form1->Button3.Click(); }},  // nothing ticked
      {"error", [] { ShowError("The file could not be written."); }},
      {"removal confirmation",
       [] {
         Form1->CheckListBox1.SetChecked(0, true);
         Form1->Button2.Click();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool onText = false;
    TModalScript script(std::chrono::seconds(3));
    script
        .WhenMessageDialog([&](GtkWidget* dialog) {
          // Where Tab takes it (a selectable label takes the focus).
          GtkWidget* text = GTK_MESSAGE_DIALOG(dialog)->label;
          gtk_widget_grab_focus(text);
          onText = gtk_window_get_focus(GTK_WINDOW(dialog)) == text;
          PressKey(dialog, GDK_KEY_Return);
        })
        .Then([] { return VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty(); }, [] {});
    c.open();
    ExpectEndedByTheKey(script);
    EXPECT_TRUE(onText) << "the text takes no focus";
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
}

}  // namespace
