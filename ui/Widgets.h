// Our thin layer over the GTK 2 C API: fixed-size forms with controls at exact client
// positions, modal showing, message and confirmation boxes, and the directory chooser. Modal
// loops end on the quit request (ui/QuitSignals.h).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/QuitSignals.h"

// ---- Ownership of GLib objects ---------------------------------------------------------

struct TGObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using TGObjectPtr = std::unique_ptr<T, TGObjectUnref>;

// A widget that we hold and destroy on scope exit (toplevel windows, dialogs).
class TOwnedWidget {
 public:
  explicit TOwnedWidget(GtkWidget* widget = nullptr);
  ~TOwnedWidget();
  TOwnedWidget(const TOwnedWidget&) = delete;
  TOwnedWidget& operator=(const TOwnedWidget&) = delete;
  GtkWidget* get() const { return widget_; }

 private:
  GtkWidget* widget_;
};

// ---- Screen scaling ------------------------------------------------------------------

// Screen resolution in whole dots per inch / 96; 1.0 when it is 96 dpi or unknown.
double ScreenScale();
// How much larger than the 10 points the windows were laid out for the desktop's font is
// (12 points: 1.2); 1.0 for 10 points or less, a size in pixels, or no font at all.
double DesktopTextScale(const std::string& fontName);
// The desktop's text scale the windows follow (1.0 until set, so by the program's font).
double TextScale();
void SetTextScale(double scale);
// Pixels of the layout on this screen: times ScreenScale and TextScale.
int Scaled(int pixels);
// The top-left corner for a window of that size at (x, y), moved the least that keeps the
// whole window inside the work area of the monitor at (x, y); never resized.
std::pair<int, int> PlaceInWorkArea(int x, int y, int width, int height);

// ---- Forms ---------------------------------------------------------------------------

// A GtkWindow with fixed borders (not resizable, move/minimise/close only) and a GtkFixed
// client area of exact size. Closing it from the window manager hides it.
class TForm {
 public:
  TForm(const std::string& caption, int left, int top, int clientWidth, int clientHeight);
  ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  GtkWindow* Window() const { return GTK_WINDOW(window_.get()); }
  GtkWidget* Client() const { return client_; }
  std::string Caption() const;
  void SetCaption(const std::string& caption);

  void Show();
  void Hide();
  bool Visible() const;
  // Shows the form modally and runs a nested loop until it is hidden or quit is requested.
  void ShowModal();

  // Places a child in the client area; a width or height of -1 keeps the natural size.
  void Put(GtkWidget* widget, int left, int top, int width, int height);
  // Keyboard Tab order of the client's children.
  void SetTabOrder(std::initializer_list<GtkWidget*> widgets);
  // OnShow; OnClose runs when the window manager closes the form (after it is hidden).
  void OnShow(std::function<void()> handler);
  void OnClose(std::function<void()> handler);
  // Closes the form as its title bar's close button does.
  void Close();
  // Escape closes the form as its close button does (dialogs; not the main window).
  void CloseOnEscape();
  // The accessibility tree calls the form a dialog (a window manager still sees a normal
  // window, with its minimise button); shown modally, it is a modal one.
  void ShowsAsDialog();
  // Runs `work` once, in the GUI loop, as soon as the form's first paint is done: for what
  // need not delay the form's coming on screen. Never runs if the form goes first.
  void AfterFirstPaint(std::function<void()> work);

 private:
  TOwnedWidget window_;
  GtkWidget* client_;
  std::function<void()> onShow_;
  std::function<void()> onClose_;
  std::function<void()> afterFirstPaint_;
  gulong firstPaintHandler_ = 0;
  guint afterFirstPaintSource_ = 0;
  static gboolean DeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean EscapeCloses(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean FirstPainted(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean RunAfterFirstPaint(gpointer self);
};

// The window that dialogs are transient for: the innermost modal form, else the main form.
void SetMainForm(TForm* form);
GtkWindow* DialogParent();

// ---- Controls (owned by their form's window) -----------------------------------------

// Connects a handler; an exception escaping it is shown in a message box.
void ConnectSignal(gpointer instance, const char* signal, std::function<void()> handler);

struct TButton {
  TButton(TForm& form, const std::string& caption, int left, int top, int width, int height);
  void OnClick(std::function<void()> handler);
  void Click();
  std::string Caption() const;
  GtkWidget* widget;
};

// At least the given width; wider when the caption needs it.
struct TLabel {
  TLabel(TForm& form, const std::string& caption, int left, int top, int width, int height);
  std::string Caption() const;
  // Ties the label to the control it stands for: a screen reader names the control by the
  // caption and finds it labelled by this label.
  void Names(GtkWidget* control);
  // Ties the label, the caption of a group, to one control of the group: the control is
  // labelled by the caption first, then by `ownLabel` (its own label, which a reader says in
  // place of its name); its name stays. A reader says the caption with the control, or for
  // a radio button as the focus comes into the group.
  void Captions(GtkWidget* control, GtkWidget* ownLabel = nullptr);
  GtkWidget* widget;
};

struct TEdit {
  TEdit(TForm& form, int left, int top, int width, int height);
  std::string Text() const;
  void SetText(const std::string& text);
  // Runs when Enter is pressed in the edit.
  void OnEnter(std::function<void()> handler);
  GtkWidget* widget;
};

// An integer spin edit; typed text is committed on reading and clamped into the range.
struct TSpinEdit {
  TSpinEdit(TForm& form, int minValue, int maxValue, int initial, int left, int top, int width,
            int height);
  int Value() const;
  void SetValue(int value);
  void SetEnabled(bool enabled);
  // Runs when Enter is pressed in the edit, after the typed text is committed.
  void OnEnter(std::function<void()> handler);
  GtkWidget* widget;
};

struct TCheckBox {
  TCheckBox(TForm& form, const std::string& caption, int left, int top, int width, int height);
  bool Checked() const;
  void SetChecked(bool checked);
  // Runs on every change of the state, by the user or by SetChecked.
  void OnChange(std::function<void()> handler);
  std::string Caption() const;
  GtkWidget* widget;
};

// A radio group that can have none selected, which GTK's groups cannot show: a button that
// is in no window joins the group only to take the selection away, so that neither the
// screen nor the accessibility tree ever holds more than the visible buttons.
struct TRadioGroup {
  TRadioGroup();
  void ClearSelection();
  // The group's first button; the others join it.
  GtkWidget* first = nullptr;
  TOwnedWidget none;
};

struct TRadioButton {
  TRadioButton(TForm& form, TRadioGroup& group, const std::string& caption, int left, int top,
               int width, int height);
  bool Checked() const;
  // Unchecking the selected button leaves the group with none selected.
  void SetChecked(bool checked);
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  TRadioGroup* group;
  GtkWidget* widget;
};

// One line of a check-list: its text, its tick, and a hidden text kept with the line.
struct TCheckLine {
  std::string text;
  std::string data;
  bool checked = false;
};

// A list with a check box per line. Several lines may be highlighted; ticks are
// independent of highlighting. Lines are addressed by position. Space ticks or unticks the
// line under the keyboard cursor; coming in with Tab or Shift+Tab puts the cursor on a line
// (the one it was on, else the first). A line too long for the list is drawn shortened with
// "…" inside its text (see KeepWhole) and shows the whole line as a tooltip; the
// accessibility tree always has the whole line.
class TCheckListBox {
 public:
  TCheckListBox(TForm& form, int left, int top, int width, int height);
  int Count() const;
  void Clear();
  // Replaces every line.
  void SetLines(const std::vector<TCheckLine>& lines);
  // Replaces text and data of the first lines, keeping their ticks.
  void ReplaceTexts(const std::vector<TCheckLine>& lines);
  std::vector<TCheckLine> Lines() const;
  bool Checked(int index) const;
  void SetChecked(int index, bool checked);
  void SetAllChecked(bool checked);
  std::vector<int> CheckedIndices() const;
  // Toggles the tick as a click on the line's check box does.
  void ToggleByUser(int index);
  // A line that does not fit is shortened before the last occurrence of the separator, so
  // that the separator and what follows it stay whole; without one it loses its end. What
  // stands before the separator is drawn in its own direction (isolated), so that the line
  // reads in the same order whatever the script of that part.
  void KeepWhole(const std::string& separator) { keptSeparator_ = separator; }
  // The text the line at the path is drawn with in the room its cell has: the line itself
  // when it fits, else shortened as KeepWhole says (with the isolating marks KeepWhole adds).
  std::string ShownText(GtkTreePath* path) const;

  GtkWidget* widget;  // the scrolled window placed in the form
  GtkTreeView* view;
  GtkTreeViewColumn* tickColumn;
  GtkCellRenderer* toggleRenderer;
  GtkTreeViewColumn* textColumn;
  GtkCellRenderer* textRenderer;

 private:
  TGObjectPtr<GtkListStore> store_;
  // Texts and data as stored, so that an update can skip unchanged lines without reading
  // the model back. Only ticks change behind our back (the user's clicks).
  std::vector<std::string> texts_;
  std::vector<std::string> data_;
  std::string keptSeparator_;
  // A reader's object of each line (with a reader's toolkit module loaded; else none): its
  // tick cell, which has the focus on the line. It carries the line's text as its name and
  // the tick as its checked state, and tells a change of the line under the cursor as its
  // description; the text cells stay blank, so that the line is not read twice. Held here,
  // since GAIL makes a cell anew, unnamed, once no one holds it.
  std::vector<TGObjectPtr<AtkObject>> lineObjects_;
  int toldRow_ = -1;  // the line whose description tells its last change
  void MakeLineObjects();
  // The object of the line follows its new text; on the line under the cursor, while the
  // list has the focus, it tells the change.
  void TellChange(int index);
  static gboolean Entering(GtkWidget* view, GtkDirectionType direction, gpointer self);
  static void CursorMoved(GtkTreeView* view, gpointer self);
  GtkTreeModel* Model() const { return GTK_TREE_MODEL(store_.get()); }
  std::string LineText(GtkTreeIter* iter) const;
  // Pixels the text renderer has for the line at the path.
  int TextRoom(GtkTreePath* path) const;
  static void RenderLineText(GtkTreeViewColumn* column, GtkCellRenderer* cell, GtkTreeModel* model,
                             GtkTreeIter* iter, gpointer self);
  static gboolean KeyPress(GtkWidget* view, GdkEventKey* event, gpointer self);
  static gboolean QueryTooltip(GtkWidget* view, gint x, gint y, gboolean keyboardTip,
                               GtkTooltip* tooltip, gpointer self);
};

// ---- Dialog boxes --------------------------------------------------------------------

// Modal information box with OK; the text is shown as plain text. A text taller than the
// screen scrolls inside the box, which stays on the screen with its button.
void GtkMessageBox(const std::string& caption, const std::string& text);
// The same with the error icon.
void GtkErrorBox(const std::string& caption, const std::string& text);
// Modal warning box with Yes and No; true only for Yes.
bool AskYesNo(const std::string& caption, const std::string& text);
// Folder chooser; the chosen folder, or nothing when cancelled.
std::optional<std::string> SelectDirectory(const std::string& title,
                                           const std::string& startFolder);

// Runs one pass over every pending GTK event (tests and loops that wait).
void ProcessPendingEvents();
