#include "ui/Widgets.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "util/GuiSeams.h"

namespace {

TForm* mainForm = nullptr;
std::vector<TForm*> modalForms;  // innermost last
double textScale = 1.0;          // GUI thread only; set once before the first form

// Widget texts must be UTF-8; bytes from elsewhere (file names, errors) may not be.
std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(fixed);
  g_free(fixed);
  return result;
}

std::string TakeString(gchar* text) {
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

struct THandler {
  std::function<void()> fn;
};

void RunHandler(const std::function<void()>& fn) {
  // An exception must not unwind through GTK's C frames; show it like a general error.
  try {
    fn();
  } catch (const std::exception& error) {
    ShowError(error.what());
  } catch (...) {
    ShowError("Unknown error.");
  }
}

void HandlerTrampoline(gpointer /*instance*/, gpointer data) {
  RunHandler(static_cast<THandler*>(data)->fn);
}

void FreeHandler(gpointer data, GClosure* /*closure*/) { delete static_cast<THandler*>(data); }

void OnDialogResponse(GtkDialog* /*dialog*/, gint response, gpointer data) {
  *static_cast<std::optional<int>*>(data) = response;
}

// Runs a dialog modally in a loop of ours (so a quit request ends it too) and answers the
// response; a quit request answers GTK_RESPONSE_NONE.
int RunDialog(GtkWidget* dialog) {
  std::optional<int> response;
  const gulong responseId =
      g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), &response);
  // A dialog closed from the title bar answers GTK_RESPONSE_DELETE_EVENT and then would
  // destroy itself; its owner destroys it instead.
  const gulong deleteId = g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  while (!response && !QuitRequested()) gtk_main_iteration();
  g_signal_handler_disconnect(dialog, responseId);
  g_signal_handler_disconnect(dialog, deleteId);
  gtk_widget_hide(dialog);
  return response.value_or(GTK_RESPONSE_NONE);
}

// The largest scale a desktop font is followed to: beyond it no window fits any screen.
constexpr double MaxTextScale = 4.0;

void ApplySize(GtkWidget* widget, int width, int height) {
  gtk_widget_set_size_request(widget, width < 0 ? -1 : Scaled(width),
                              height < 0 ? -1 : Scaled(height));
}

enum { kCheckColumn, kTextColumn, kDataColumn, kColumnCount };

void OnToggled(GtkCellRendererToggle* /*renderer*/, gchar* path, gpointer self) {
  auto* list = static_cast<TCheckListBox*>(self);
  list->ToggleByUser(std::atoi(path));
}

struct TTreePathFree {
  void operator()(GtkTreePath* path) const { gtk_tree_path_free(path); }
};
using TTreePathPtr = std::unique_ptr<GtkTreePath, TTreePathFree>;

// GTK draws a spin edit's arrows into the top of the control, each half as high as the
// natural height; asking for the given height instead makes them fill the whole control.
void SpinRequestsItsHeight(GtkWidget* widget, GtkRequisition* requisition, gpointer /*data*/) {
  gint height = -1;
  gtk_widget_get_size_request(widget, nullptr, &height);
  requisition->height = std::max(requisition->height, height);
}

// GTK 2 draws tick boxes and radio buttons at the theme's size in pixels whatever the
// screen's resolution; above 96 dpi they grow as the text and the windows do. Once per
// process: the style reaches every check and radio button styled after it.
void ScaleIndicatorsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const double scale = ScreenScale() * TextScale();
    if (scale == 1.0) return;
    // The theme's sizes, from a button that is never shown.
    const TOwnedWidget probe(gtk_check_button_new());
    gtk_widget_ensure_style(probe.get());
    gint size = 0;
    gint spacing = 0;
    gtk_widget_style_get(probe.get(), "indicator-size", &size, "indicator-spacing", &spacing,
                         nullptr);
    const std::string rc =
        "style \"kestrola-scaled-indicators\" {\n"
        "  GtkCheckButton::indicator-size = " +
        std::to_string(std::lround(size * scale)) +
        "\n"
        "  GtkCheckButton::indicator-spacing = " +
        std::to_string(std::lround(spacing * scale)) +
        "\n}\n"
        "class \"GtkCheckButton\" style \"kestrola-scaled-indicators\"\n";
    gtk_rc_parse_string(rc.c_str());
  });
}

// GTK 2 makes a spin button's arrows as wide as its font's size read as pixels, so a font
// sized in points gives the same narrow arrows at every resolution. The same font sized in
// this screen's pixels looks just the same and makes the arrows as wide as the text is high.
void SpinArrowsFollowTheText(GtkWidget* spin) {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(name != nullptr ? name : "");
  g_free(name);
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
  const gint size = pango_font_description_get_size(font);
  if (size > 0 && !pango_font_description_get_size_is_absolute(font)) {
    pango_font_description_set_absolute_size(font, size * (dpi > 0 ? dpi : 96.0) / 72.0);
    gtk_widget_modify_font(spin, font);
  }
  pango_font_description_free(font);
}

// Width in pixels of the text in the widget's font.
int TextWidth(GtkWidget* widget, const std::string& text) {
  const TGObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(widget, text.c_str()));
  int width = 0;
  pango_layout_get_pixel_size(layout.get(), &width, nullptr);
  return width;
}

// First strong isolate and pop directional isolate: what lies between them takes its
// direction from its own first letter and leaves the rest of the line alone.
constexpr const char* IsolateStart = "\u2068";
constexpr const char* IsolateEnd = "\u2069";

// The line's own direction is the window's: Pango takes a paragraph's direction from its
// first strong letter even inside an isolate, so a mark of that direction comes first.
const char* DirectionMark(GtkWidget* widget) {
  return gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL ? "\u200f" : "\u200e";
}

// The text itself when it fits the room; else as much of its head as fits, "…", and the
// part from the last separator on (the end of the text when there is no separator). With a
// separator the head, shortened or not, is isolated.
std::string FittedText(GtkWidget* widget, const std::string& text, const std::string& separator,
                       int room) {
  const std::size_t cut = separator.empty() ? std::string::npos : text.rfind(separator);
  const bool isolated = cut != std::string::npos;
  const std::string head = isolated ? text.substr(0, cut) : text;
  const std::string rest = isolated ? text.substr(cut) : "";
  const auto drawn = [&](const std::string& shownHead) {
    return isolated ? DirectionMark(widget) + (IsolateStart + shownHead) + IsolateEnd + rest
                    : shownHead + rest;
  };
  std::string whole = drawn(head);
  if (TextWidth(widget, whole) <= room) return whole;
  const char* start = head.c_str();
  const auto withChars = [&](glong count) {
    return drawn(
        std::string(start, static_cast<const char*>(g_utf8_offset_to_pointer(start, count))) +
        "\u2026");
  };
  // The longest head, in whole characters, that fits with the tail.
  glong low = 0;
  glong high = g_utf8_strlen(start, -1);
  while (low < high) {
    const glong middle = (low + high + 1) / 2;
    if (TextWidth(widget, withChars(middle)) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return withChars(low);
}

// A text cell that draws and measures the line as it fits its room: `shown`, which the cell
// data function leaves for it just before; its own text, which is what the accessibility
// tree reads from it, stays blank (the line's reader object is its tick cell).
struct TLineRenderer {
  GtkCellRendererText parent;
  gchar* shown;
};
struct TLineRendererClass {
  GtkCellRendererTextClass parentClass;
};

G_DEFINE_TYPE(TLineRenderer, line_renderer, GTK_TYPE_CELL_RENDERER_TEXT)

// `shown` in the place of the cell's own text for one call of the parent class, without a
// notification: no one else sees it.
class TShownInPlace {
 public:
  explicit TShownInPlace(GtkCellRenderer* cell)
      : text_(GTK_CELL_RENDERER_TEXT(cell)), own_(text_->text) {
    gchar* shown = reinterpret_cast<TLineRenderer*>(cell)->shown;
    if (shown != nullptr) text_->text = shown;
  }
  ~TShownInPlace() { text_->text = own_; }
  TShownInPlace(const TShownInPlace&) = delete;
  TShownInPlace& operator=(const TShownInPlace&) = delete;

 private:
  GtkCellRendererText* text_;
  gchar* own_;
};

void LineRendererRender(GtkCellRenderer* cell, GdkDrawable* window, GtkWidget* widget,
                        GdkRectangle* background, GdkRectangle* area, GdkRectangle* expose,
                        GtkCellRendererState flags) {
  const TShownInPlace shown(cell);
  GTK_CELL_RENDERER_CLASS(line_renderer_parent_class)
      ->render(cell, window, widget, background, area, expose, flags);
}

void LineRendererGetSize(GtkCellRenderer* cell, GtkWidget* widget, GdkRectangle* area, gint* x,
                         gint* y, gint* width, gint* height) {
  const TShownInPlace shown(cell);
  GTK_CELL_RENDERER_CLASS(line_renderer_parent_class)
      ->get_size(cell, widget, area, x, y, width, height);
}

void LineRendererFinalize(GObject* object) {
  g_free(reinterpret_cast<TLineRenderer*>(object)->shown);
  G_OBJECT_CLASS(line_renderer_parent_class)->finalize(object);
}

void line_renderer_class_init(TLineRendererClass* type) {
  GTK_CELL_RENDERER_CLASS(type)->render = LineRendererRender;
  GTK_CELL_RENDERER_CLASS(type)->get_size = LineRendererGetSize;
  G_OBJECT_CLASS(type)->finalize = LineRendererFinalize;
}

void line_renderer_init(TLineRenderer* line) { line->shown = nullptr; }

void SetShownLine(GtkCellRenderer* cell, const std::string& shown) {
  auto* line = reinterpret_cast<TLineRenderer*>(cell);
  g_free(line->shown);
  line->shown = g_strdup(shown.c_str());
}

}  // namespace

// ---- Ownership -----------------------------------------------------------------------

TOwnedWidget::TOwnedWidget(GtkWidget* widget) : widget_(widget) {
  if (widget_ != nullptr) g_object_ref_sink(widget_);
}

TOwnedWidget::~TOwnedWidget() {
  if (widget_ == nullptr) return;
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
}

// ---- Scaling -------------------------------------------------------------------------

double ScreenScale() {
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
  // Whole dots per inch: without a set resolution GTK derives it from the screen's size in
  // whole millimetres (1200 px on 318 mm gives 95.85), and a "96 dpi" screen must scale by
  // exactly 1.
  const long wholeDpi = dpi > 0 ? std::lround(dpi) : 0;
  return wholeDpi > 0 ? static_cast<double>(wholeDpi) / 96.0 : 1.0;
}

double DesktopTextScale(const std::string& fontName) {
  PangoFontDescription* font = pango_font_description_from_string(fontName.c_str());
  const bool inPoints = !pango_font_description_get_size_is_absolute(font);
  const double points = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
  pango_font_description_free(font);
  if (!inPoints || points <= 10.0) return 1.0;
  return std::min(points / 10.0, MaxTextScale);
}

double TextScale() { return textScale; }

void SetTextScale(double scale) { textScale = scale; }

int Scaled(int pixels) {
  return static_cast<int>(std::lround(pixels * ScreenScale() * TextScale()));
}

// ---- Placing windows ------------------------------------------------------------------

namespace {

// The part of the monitor at the point that the desktop leaves to windows: the window
// manager's work area (_NET_WORKAREA; the first desktop's, desktops share one in practice)
// where it announces one.
GdkRectangle WorkAreaAt(GdkScreen* screen, int x, int y) {
  GdkRectangle monitor;
  gdk_screen_get_monitor_geometry(screen, gdk_screen_get_monitor_at_point(screen, x, y), &monitor);
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint bytes = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk_screen_get_root_window(screen),
                        gdk_atom_intern_static_string("_NET_WORKAREA"),
                        gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type, &format,
                        &bytes, &data)) {
    return monitor;
  }
  // Asked for in bytes of the wire (four 32-bit numbers), format 32 arrives as longs: the
  // first desktop's x, y, width and height.
  GdkRectangle area = monitor;
  if (format == 32 && bytes >= static_cast<gint>(4 * sizeof(long))) {
    const long* values = reinterpret_cast<const long*>(data);
    const GdkRectangle work{static_cast<int>(values[0]), static_cast<int>(values[1]),
                            static_cast<int>(values[2]), static_cast<int>(values[3])};
    if (!gdk_rectangle_intersect(&monitor, &work, &area)) area = monitor;
  }
  g_free(data);
  return area;
}

// The start of a span of the given length inside [areaStart, areaStart + areaLength): moved
// in from the far side first, so that a span longer than the area keeps its start visible.
int MovedInside(int start, int length, int areaStart, int areaLength) {
  return std::max(areaStart, std::min(start, areaStart + areaLength - length));
}

}  // namespace

std::pair<int, int> PlaceInWorkArea(int x, int y, int width, int height) {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return {x, y};
  const GdkRectangle area = WorkAreaAt(screen, x, y);
  return {MovedInside(x, width, area.x, area.width), MovedInside(y, height, area.y, area.height)};
}

void ProcessPendingEvents() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// ---- Forms ---------------------------------------------------------------------------

TForm::TForm(const std::string& caption, int left, int top, int clientWidth, int clientHeight)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), client_(gtk_fixed_new()) {
  ScaleIndicatorsOnce();  // before any control of the form is styled
  GtkWindow* window = Window();
  gtk_window_set_title(window, ValidUtf8(caption).c_str());
  gtk_window_set_resizable(window, FALSE);
  gtk_widget_set_size_request(client_, Scaled(clientWidth), Scaled(clientHeight));
  gtk_container_add(GTK_CONTAINER(window), client_);
  gtk_widget_show(client_);
  // A scaled place may lie partly off a small or high-resolution screen: moved in, never
  // shrunk, so that no control is out of reach.
  const auto [x, y] =
      PlaceInWorkArea(Scaled(left), Scaled(top), Scaled(clientWidth), Scaled(clientHeight));
  gtk_window_move(window, x, y);
  g_signal_connect(window, "delete-event", G_CALLBACK(DeleteEvent), this);
  ConnectSignal(window, "show", [this] {
    if (onShow_) onShow_();
  });
  // Window-manager hints need a GdkWindow: move, minimise and close only, no maximise.
  gtk_widget_realize(window_.get());
  GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
  gdk_window_set_functions(gdkWindow,
                           GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  gdk_window_set_decorations(gdkWindow, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE |
                                                        GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
}

TForm::~TForm() {
  if (afterFirstPaintSource_ != 0) g_source_remove(afterFirstPaintSource_);
  if (mainForm == this) mainForm = nullptr;
  std::erase(modalForms, this);
}

std::string TForm::Caption() const {
  const gchar* title = gtk_window_get_title(Window());
  return title != nullptr ? title : "";
}

void TForm::SetCaption(const std::string& caption) {
  gtk_window_set_title(Window(), ValidUtf8(caption).c_str());
}

void TForm::Show() { gtk_widget_show(window_.get()); }

void TForm::Hide() { gtk_widget_hide(window_.get()); }

bool TForm::Visible() const { return gtk_widget_get_visible(window_.get()); }

void TForm::ShowModal() {
  GtkWindow* parent = DialogParent();
  if (parent != nullptr && parent != Window()) gtk_window_set_transient_for(Window(), parent);
  gtk_window_set_modal(Window(), TRUE);
  modalForms.push_back(this);
  Show();
  while (Visible() && !QuitRequested()) gtk_main_iteration();
  std::erase(modalForms, this);
  Hide();
  gtk_window_set_modal(Window(), FALSE);
}

void TForm::Put(GtkWidget* widget, int left, int top, int width, int height) {
  gtk_fixed_put(GTK_FIXED(client_), widget, Scaled(left), Scaled(top));
  ApplySize(widget, width, height);
  gtk_widget_show(widget);
}

void TForm::SetTabOrder(std::initializer_list<GtkWidget*> widgets) {
  GList* chain = nullptr;
  for (GtkWidget* widget : widgets) chain = g_list_append(chain, widget);
  gtk_container_set_focus_chain(GTK_CONTAINER(client_), chain);
  g_list_free(chain);
}

void TForm::OnShow(std::function<void()> handler) { onShow_ = std::move(handler); }

void TForm::OnClose(std::function<void()> handler) { onClose_ = std::move(handler); }

void TForm::AfterFirstPaint(std::function<void()> work) {
  afterFirstPaint_ = std::move(work);
  if (firstPaintHandler_ == 0) {
    firstPaintHandler_ =
        g_signal_connect_after(window_.get(), "expose-event", G_CALLBACK(FirstPainted), this);
  }
}

gboolean TForm::FirstPainted(GtkWidget* widget, GdkEvent* /*event*/, gpointer self) {
  auto* form = static_cast<TForm*>(self);
  g_signal_handler_disconnect(widget, form->firstPaintHandler_);
  form->firstPaintHandler_ = 0;
  // An idle runs once the redraws that are due (the rest of this paint) are done.
  form->afterFirstPaintSource_ = g_idle_add(RunAfterFirstPaint, form);
  return FALSE;
}

gboolean TForm::RunAfterFirstPaint(gpointer self) {
  auto* form = static_cast<TForm*>(self);
  form->afterFirstPaintSource_ = 0;
  const std::function<void()> work = std::move(form->afterFirstPaint_);
  form->afterFirstPaint_ = nullptr;
  if (work) RunHandler(work);
  return G_SOURCE_REMOVE;
}

void TForm::Close() {
  Hide();
  if (onClose_) RunHandler(onClose_);
}

void TForm::CloseOnEscape() {
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(EscapeCloses), this);
}

void TForm::ShowsAsDialog() {
  // GAIL takes the modal state from the window itself (ShowModal).
  atk_object_set_role(gtk_widget_get_accessible(window_.get()), ATK_ROLE_DIALOG);
}

gboolean TForm::DeleteEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  static_cast<TForm*>(self)->Close();
  return TRUE;  // the form lives on; it is only hidden
}

gboolean TForm::EscapeCloses(GtkWidget* /*widget*/, GdkEventKey* event, gpointer self) {
  // Plain Escape only; with a modifier it stays the focused control's.
  if (event->keyval != GDK_KEY_Escape ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0) {
    return FALSE;
  }
  static_cast<TForm*>(self)->Close();
  return TRUE;
}

void SetMainForm(TForm* form) { mainForm = form; }

GtkWindow* DialogParent() {
  if (!modalForms.empty()) return modalForms.back()->Window();
  if (mainForm != nullptr && mainForm->Visible()) return mainForm->Window();
  return nullptr;
}

// ---- Controls ------------------------------------------------------------------------

void ConnectSignal(gpointer instance, const char* signal, std::function<void()> handler) {
  g_signal_connect_data(instance, signal, G_CALLBACK(HandlerTrampoline),
                        new THandler{std::move(handler)}, FreeHandler, GConnectFlags(0));
}

TButton::TButton(TForm& form, const std::string& caption, int left, int top, int width, int height)
    : widget(gtk_button_new_with_label(ValidUtf8(caption).c_str())) {
  form.Put(widget, left, top, width, height);
}

void TButton::OnClick(std::function<void()> handler) {
  ConnectSignal(widget, "clicked", std::move(handler));
}

void TButton::Click() { gtk_button_clicked(GTK_BUTTON(widget)); }

std::string TButton::Caption() const { return gtk_button_get_label(GTK_BUTTON(widget)); }

TLabel::TLabel(TForm& form, const std::string& caption, int left, int top, int width, int height)
    : widget(gtk_label_new(ValidUtf8(caption).c_str())) {
  gtk_misc_set_alignment(GTK_MISC(widget), 0.0F, 0.5F);
  form.Put(widget, left, top, width, height);
  // Labels size themselves to their caption: with a wider font than the layout was made
  // for, the text grows to the right instead of being cut off.
  GtkRequisition natural;
  gtk_widget_set_size_request(widget, -1, Scaled(height));
  gtk_widget_size_request(widget, &natural);
  gtk_widget_set_size_request(widget, std::max(Scaled(width), natural.width), Scaled(height));
}

std::string TLabel::Caption() const { return gtk_label_get_text(GTK_LABEL(widget)); }

void TLabel::Names(GtkWidget* control) {
  // The mnemonic widget gives both relations (labelled by, label for) in the tree; the name
  // is set as well, since GTK 2 names an entry or a list by nothing of its own.
  gtk_label_set_mnemonic_widget(GTK_LABEL(widget), control);
  atk_object_set_name(gtk_widget_get_accessible(control), gtk_label_get_text(GTK_LABEL(widget)));
}

void TLabel::Captions(GtkWidget* control, GtkWidget* ownLabel) {
  AtkObject* caption = gtk_widget_get_accessible(widget);
  AtkObject* accessible = gtk_widget_get_accessible(control);
  // Given explicitly, the own label too: GAIL adds a mnemonic label only to a control that
  // is labelled by nothing else.
  atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY, caption);
  if (ownLabel != nullptr) {
    atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY,
                                gtk_widget_get_accessible(ownLabel));
  }
  atk_object_add_relationship(caption, ATK_RELATION_LABEL_FOR, accessible);
}

TEdit::TEdit(TForm& form, int left, int top, int width, int height) : widget(gtk_entry_new()) {
  form.Put(widget, left, top, width, height);
}

std::string TEdit::Text() const { return gtk_entry_get_text(GTK_ENTRY(widget)); }

void TEdit::SetText(const std::string& text) {
  gtk_entry_set_text(GTK_ENTRY(widget), ValidUtf8(text).c_str());
}

void TEdit::OnEnter(std::function<void()> handler) {
  ConnectSignal(widget, "activate", std::move(handler));
}

TSpinEdit::TSpinEdit(TForm& form, int minValue, int maxValue, int initial, int left, int top,
                     int width, int height) {
  // Page size 0: GtkAdjustment clamps to upper - page_size.
  GtkObject* adjustment = gtk_adjustment_new(initial, minValue, maxValue, 1, 10, 0);
  widget = gtk_spin_button_new(GTK_ADJUSTMENT(adjustment), 1.0, 0);
  GtkSpinButton* spin = GTK_SPIN_BUTTON(widget);
  gtk_spin_button_set_numeric(spin, TRUE);
  gtk_spin_button_set_update_policy(spin, GTK_UPDATE_ALWAYS);
  g_signal_connect_after(widget, "size-request", G_CALLBACK(SpinRequestsItsHeight), nullptr);
  SpinArrowsFollowTheText(widget);
  form.Put(widget, left, top, width, height);
}

int TSpinEdit::Value() const {
  // Commits typed text; out-of-range numbers are clamped by the adjustment.
  gtk_spin_button_update(GTK_SPIN_BUTTON(widget));
  return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(widget));
}

void TSpinEdit::SetValue(int value) { gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget), value); }

void TSpinEdit::SetEnabled(bool enabled) { gtk_widget_set_sensitive(widget, enabled); }

void TSpinEdit::OnEnter(std::function<void()> handler) {
  // Value() commits what was typed when the handler reads it.
  ConnectSignal(widget, "activate", std::move(handler));
}

TCheckBox::TCheckBox(TForm& form, const std::string& caption, int left, int top, int width,
                     int height)
    : widget(gtk_check_button_new_with_label(ValidUtf8(caption).c_str())) {
  form.Put(widget, left, top, width, height);
}

bool TCheckBox::Checked() const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)); }

void TCheckBox::SetChecked(bool checked) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), checked);
}

void TCheckBox::OnChange(std::function<void()> handler) {
  ConnectSignal(widget, "toggled", std::move(handler));
}

std::string TCheckBox::Caption() const { return gtk_button_get_label(GTK_BUTTON(widget)); }

TRadioGroup::TRadioGroup() : none(gtk_radio_button_new(nullptr)) {}

void TRadioGroup::ClearSelection() {
  if (first == nullptr) return;
  GtkRadioButton* away = GTK_RADIO_BUTTON(none.get());
  gtk_radio_button_set_group(away, gtk_radio_button_get_group(GTK_RADIO_BUTTON(first)));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(away), TRUE);
  // Out again at once: the group keeps none selected, and holds only its visible buttons.
  gtk_radio_button_set_group(away, nullptr);
}

TRadioButton::TRadioButton(TForm& form, TRadioGroup& radioGroup, const std::string& caption,
                           int left, int top, int width, int height)
    : group(&radioGroup),
      widget(gtk_radio_button_new_with_label_from_widget(
          radioGroup.first != nullptr ? GTK_RADIO_BUTTON(radioGroup.first) : nullptr,
          ValidUtf8(caption).c_str())) {
  form.Put(widget, left, top, width, height);
  if (radioGroup.first == nullptr) radioGroup.first = widget;
  // GTK selects a group's first button, and a button that joins a group with none selected;
  // ours come unselected, and leave a selection as it was.
  if (Checked()) radioGroup.ClearSelection();
}

bool TRadioButton::Checked() const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget));
}

void TRadioButton::SetChecked(bool checked) {
  if (checked) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), TRUE);
  } else if (Checked()) {
    group->ClearSelection();
  }
}

std::string TRadioButton::Caption() const { return gtk_button_get_label(GTK_BUTTON(widget)); }

void TRadioButton::SetCaption(const std::string& caption) {
  gtk_button_set_label(GTK_BUTTON(widget), ValidUtf8(caption).c_str());
}

// ---- Check-list ----------------------------------------------------------------------

TCheckListBox::TCheckListBox(TForm& form, int left, int top, int width, int height)
    : widget(gtk_scrolled_window_new(nullptr, nullptr)),
      store_(gtk_list_store_new(kColumnCount, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING)) {
  view = GTK_TREE_VIEW(gtk_tree_view_new_with_model(Model()));
  gtk_tree_view_set_headers_visible(view, FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_MULTIPLE);

  toggleRenderer = gtk_cell_renderer_toggle_new();
  // The tick grows with the screen's resolution, as the check boxes' do.
  gint tickSize = 0;
  g_object_get(toggleRenderer, "indicator-size", &tickSize, nullptr);
  g_object_set(toggleRenderer, "activatable", TRUE, "indicator-size", Scaled(tickSize), nullptr);
  g_signal_connect(toggleRenderer, "toggled", G_CALLBACK(OnToggled), this);
  tickColumn =
      gtk_tree_view_column_new_with_attributes("", toggleRenderer, "active", kCheckColumn, nullptr);

  // The renderer gets the whole line and the line as it fits its room (RenderLineText).
  textRenderer = GTK_CELL_RENDERER(g_object_new(line_renderer_get_type(), nullptr));
  textColumn = gtk_tree_view_column_new();
  gtk_tree_view_column_pack_start(textColumn, textRenderer, TRUE);
  gtk_tree_view_column_set_cell_data_func(textColumn, textRenderer, RenderLineText, this, nullptr);

  // Fixed-height rows keep long lists cheap to update: no row needs measuring.
  gtk_tree_view_column_set_sizing(tickColumn, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(tickColumn, Scaled(24));
  gtk_tree_view_column_set_sizing(textColumn, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(textColumn, Scaled(40));
  gtk_tree_view_column_set_expand(textColumn, TRUE);
  gtk_tree_view_append_column(view, tickColumn);
  gtk_tree_view_append_column(view, textColumn);
  gtk_tree_view_set_fixed_height_mode(view, TRUE);
  g_signal_connect(view, "key-press-event", G_CALLBACK(KeyPress), this);
  // Before GAIL's handlers, which GAIL connects when the view's accessible is first asked for.
  g_signal_connect(view, "focus", G_CALLBACK(Entering), this);
  g_signal_connect(view, "cursor-changed", G_CALLBACK(CursorMoved), this);
  gtk_widget_set_has_tooltip(GTK_WIDGET(view), TRUE);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(QueryTooltip), this);

  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(widget);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(scrolled, GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  form.Put(widget, left, top, width, height);
}

int TCheckListBox::Count() const { return gtk_tree_model_iter_n_children(Model(), nullptr); }

void TCheckListBox::Clear() {
  lineObjects_.clear();
  toldRow_ = -1;
  gtk_list_store_clear(store_.get());
  texts_.clear();
  data_.clear();
}

void TCheckListBox::SetLines(const std::vector<TCheckLine>& lines) {
  // Detached from the view while rebuilding, so the view does not follow every insertion.
  gtk_tree_view_set_model(view, nullptr);
  Clear();
  for (const TCheckLine& line : lines) {
    GtkTreeIter iter;
    texts_.push_back(ValidUtf8(line.text));
    data_.push_back(line.data);
    gtk_list_store_insert_with_values(store_.get(), &iter, -1, kCheckColumn, line.checked,
                                      kTextColumn, texts_.back().c_str(), kDataColumn,
                                      line.data.c_str(), -1);
  }
  gtk_tree_view_set_model(view, Model());
  MakeLineObjects();
}

void TCheckListBox::MakeLineObjects() {
  lineObjects_.clear();
  AtkObject* table = gtk_widget_get_accessible(GTK_WIDGET(view));
  if (!ATK_IS_TABLE(table)) return;
  const gint tick = 0;  // the column of the ticks
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    AtkObject* line = atk_table_ref_at(ATK_TABLE(table), static_cast<gint>(i), tick);
    if (line != nullptr) {
      atk_object_set_name(line, texts_[i].c_str());
      // Set once to nothing: ATK tells no first setting, and every change must be told.
      atk_object_set_description(line, "");
    }
    lineObjects_.emplace_back(line);
  }
}

void TCheckListBox::TellChange(int index) {
  AtkObject* line =
      index < static_cast<int>(lineObjects_.size()) ? lineObjects_[index].get() : nullptr;
  if (line == nullptr) return;
  const std::string& text = texts_[index];
  atk_object_set_name(line, text.c_str());
  // Only the line a user waits on speaks: a reader announces a new description of the
  // object that has the focus, and says nothing of the others (nor of a new name of a cell).
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(view, &cursor, nullptr);
  const TTreePathPtr path(cursor);
  if (!path || gtk_tree_path_get_indices(path.get())[0] != index ||
      !gtk_widget_has_focus(GTK_WIDGET(view))) {
    return;
  }
  // What changed is what KeepWhole keeps whole (the status), else the whole line.
  const std::size_t cut = keptSeparator_.empty() ? std::string::npos : text.rfind(keptSeparator_);
  const std::string change =
      cut == std::string::npos ? text : text.substr(cut + keptSeparator_.size());
  atk_object_set_description(line, change.c_str());
  toldRow_ = index;
}

gboolean TCheckListBox::Entering(GtkWidget* view, GtkDirectionType /*direction*/, gpointer self) {
  auto* list = static_cast<TCheckListBox*>(self);
  if (gtk_widget_has_focus(view) || list->Count() == 0) return FALSE;
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(list->view, &cursor, nullptr);
  const TTreePathPtr kept(cursor);
  // GTK would put a cursor on the first line only as the focus arrives, unselected, and the
  // first arrow would then stay there; a line the cursor was on keeps it.
  if (!kept) {
    const TTreePathPtr first(gtk_tree_path_new_first());
    gtk_tree_view_set_cursor(list->view, first.get(), list->tickColumn, FALSE);
  }
  return FALSE;  // GTK goes on and gives the view the focus
}

void TCheckListBox::CursorMoved(GtkTreeView* /*view*/, gpointer self) {
  auto* list = static_cast<TCheckListBox*>(self);
  if (list->toldRow_ < 0) return;
  // A line left keeps no told change: the next one is told even if it is the same text.
  if (AtkObject* line = list->lineObjects_.at(list->toldRow_).get()) {
    atk_object_set_description(line, "");
  }
  list->toldRow_ = -1;
}

void TCheckListBox::ReplaceTexts(const std::vector<TCheckLine>& lines) {
  GtkTreeIter iter;
  gboolean more = gtk_tree_model_get_iter_first(Model(), &iter);
  for (std::size_t i = 0; more && i < lines.size() && i < texts_.size(); ++i) {
    std::string text = ValidUtf8(lines[i].text);
    // Only changed lines are written: each write makes the view re-examine the row.
    if (text != texts_[i] || lines[i].data != data_[i]) {
      gtk_list_store_set(store_.get(), &iter, kTextColumn, text.c_str(), kDataColumn,
                         lines[i].data.c_str(), -1);
      const bool textChanged = text != texts_[i];
      texts_[i] = std::move(text);
      data_[i] = lines[i].data;
      if (textChanged) TellChange(static_cast<int>(i));
    }
    more = gtk_tree_model_iter_next(Model(), &iter);
  }
}

std::vector<TCheckLine> TCheckListBox::Lines() const {
  std::vector<TCheckLine> lines;
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(Model(), &iter); more;
       more = gtk_tree_model_iter_next(Model(), &iter)) {
    gboolean checked = FALSE;
    gchar* text = nullptr;
    gchar* data = nullptr;
    gtk_tree_model_get(Model(), &iter, kCheckColumn, &checked, kTextColumn, &text, kDataColumn,
                       &data, -1);
    lines.push_back({TakeString(text), TakeString(data), checked != FALSE});
  }
  return lines;
}

bool TCheckListBox::Checked(int index) const {
  GtkTreeIter iter;
  if (!gtk_tree_model_iter_nth_child(Model(), &iter, nullptr, index)) return false;
  gboolean checked = FALSE;
  gtk_tree_model_get(Model(), &iter, kCheckColumn, &checked, -1);
  return checked != FALSE;
}

void TCheckListBox::SetChecked(int index, bool checked) {
  GtkTreeIter iter;
  if (!gtk_tree_model_iter_nth_child(Model(), &iter, nullptr, index)) return;
  gtk_list_store_set(store_.get(), &iter, kCheckColumn, checked, -1);
}

void TCheckListBox::SetAllChecked(bool checked) {
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(Model(), &iter); more;
       more = gtk_tree_model_iter_next(Model(), &iter)) {
    gtk_list_store_set(store_.get(), &iter, kCheckColumn, checked, -1);
  }
}

std::vector<int> TCheckListBox::CheckedIndices() const {
  std::vector<int> indices;
  GtkTreeIter iter;
  int index = 0;
  for (gboolean more = gtk_tree_model_get_iter_first(Model(), &iter); more;
       more = gtk_tree_model_iter_next(Model(), &iter), ++index) {
    gboolean checked = FALSE;
    gtk_tree_model_get(Model(), &iter, kCheckColumn, &checked, -1);
    if (checked) indices.push_back(index);
  }
  return indices;
}

void TCheckListBox::ToggleByUser(int index) { SetChecked(index, !Checked(index)); }

std::string TCheckListBox::LineText(GtkTreeIter* iter) const {
  gchar* text = nullptr;
  gtk_tree_model_get(Model(), iter, kTextColumn, &text, -1);
  return TakeString(text);
}

int TCheckListBox::TextRoom(GtkTreePath* path) const {
  // Before the list is on screen (when GTK measures the row height) any room will do.
  if (!gtk_widget_get_realized(GTK_WIDGET(view))) return std::numeric_limits<int>::max();
  GdkRectangle cell;
  gtk_tree_view_get_cell_area(view, path, textColumn, &cell);
  gint focusLineWidth = 0;
  gtk_widget_style_get(GTK_WIDGET(view), "focus-line-width", &focusLineWidth, nullptr);
  guint xpad = 0;
  g_object_get(textRenderer, "xpad", &xpad, nullptr);
  return cell.width - 2 * focusLineWidth - 2 * static_cast<int>(xpad);
}

std::string TCheckListBox::ShownText(GtkTreePath* path) const {
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter(Model(), &iter, path)) return "";
  return FittedText(GTK_WIDGET(view), LineText(&iter), keptSeparator_, TextRoom(path));
}

void TCheckListBox::RenderLineText(GtkTreeViewColumn* /*column*/, GtkCellRenderer* cell,
                                   GtkTreeModel* model, GtkTreeIter* iter, gpointer self) {
  const TTreePathPtr path(gtk_tree_model_get_path(model, iter));
  const auto* list = static_cast<TCheckListBox*>(self);
  SetShownLine(cell, list->ShownText(path.get()));
  // The line's reader object is its tick cell (MakeLineObjects); this cell reads blank.
  g_object_set(cell, "text", "", nullptr);
}

gboolean TCheckListBox::KeyPress(GtkWidget* /*view*/, GdkEventKey* event, gpointer self) {
  // Plain Space only: with Ctrl or Shift it keeps changing the highlight.
  if (event->keyval != GDK_KEY_space ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
    return FALSE;
  auto* list = static_cast<TCheckListBox*>(self);
  GtkTreePath* cursor = nullptr;
  gtk_tree_view_get_cursor(list->view, &cursor, nullptr);
  const TTreePathPtr path(cursor);
  if (!path) return FALSE;
  list->ToggleByUser(gtk_tree_path_get_indices(path.get())[0]);
  return TRUE;
}

gboolean TCheckListBox::QueryTooltip(GtkWidget* /*view*/, gint x, gint y, gboolean keyboardTip,
                                     GtkTooltip* tooltip, gpointer self) {
  auto* list = static_cast<TCheckListBox*>(self);
  GtkTreeModel* model = nullptr;
  GtkTreePath* found = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_view_get_tooltip_context(list->view, &x, &y, keyboardTip, &model, &found, &iter)) {
    return FALSE;
  }
  const TTreePathPtr path(found);
  const std::string text = list->LineText(&iter);
  // Only a shortened line needs it; a whole one would just be shown twice.
  const std::string unshortened = FittedText(GTK_WIDGET(list->view), text, list->keptSeparator_,
                                             std::numeric_limits<int>::max());
  if (list->ShownText(path.get()) == unshortened) return FALSE;
  gtk_tooltip_set_text(tooltip, text.c_str());
  gtk_tree_view_set_tooltip_row(list->view, tooltip, path.get());
  return TRUE;
}

// ---- Dialog boxes --------------------------------------------------------------------

namespace {

// Room kept above a box for the window manager's title bar, in pixels of the layout.
constexpr int TitleBarRoom = 48;

// A box taller than the work area it opens in would have its button off the screen: its
// text moves into a scrolled pane that leaves the box as tall as fits.
void FitOnScreen(GtkWidget* dialog) {
  GdkScreen* screen = gtk_widget_get_screen(dialog);
  const GdkRectangle area =
      WorkAreaAt(screen, gdk_screen_get_width(screen) / 2, gdk_screen_get_height(screen) / 2);
  const int tallest = area.height - Scaled(TitleBarRoom);
  GtkRequisition box;
  gtk_widget_size_request(dialog, &box);
  if (box.height <= tallest) return;
  GtkWidget* label = GTK_MESSAGE_DIALOG(dialog)->label;
  GtkRequisition text;
  gtk_widget_size_request(label, &text);
  GtkWidget* messages = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* pane = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(pane), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(messages), label);
  gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(pane), label);
  g_object_unref(label);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(pane))), GTK_SHADOW_NONE);
  gtk_box_pack_start(GTK_BOX(messages), pane, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(messages), pane, 0);
  GtkRequisition bar;
  gtk_widget_size_request(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(pane)), &bar);
  gtk_widget_set_size_request(pane, text.width + bar.width,
                              std::max(Scaled(TitleBarRoom), text.height - (box.height - tallest)));
  gtk_widget_show(pane);
}

// A modal message over the dialog parent, centred on it; without one (a message before the
// main window, such as "already running") centred on the screen instead of at its corner.
GtkWidget* NewMessageDialog(GtkMessageType type, GtkButtonsType buttons, const std::string& caption,
                            const std::string& text) {
  GtkWindow* parent = DialogParent();
  // "%s": the text is never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s",
                                             ValidUtf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ValidUtf8(caption).c_str());
  // Enter answers the box wherever the focus is, also on its text, which Tab reaches: OK,
  // and in a question the answer that changes nothing (the button that has the focus first).
  gtk_dialog_set_default_response(
      GTK_DIALOG(dialog), buttons == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_NO : GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // A word longer than a line (a long address) is broken too, not run off the screen.
  gtk_label_set_line_wrap_mode(GTK_LABEL(GTK_MESSAGE_DIALOG(dialog)->label), PANGO_WRAP_WORD_CHAR);
  FitOnScreen(dialog);
  return dialog;
}

void ShowMessageBox(GtkMessageType type, const std::string& caption, const std::string& text) {
  if (QuitRequested()) return;
  const TOwnedWidget dialog(NewMessageDialog(type, GTK_BUTTONS_OK, caption, text));
  RunDialog(dialog.get());
}

}  // namespace

void GtkMessageBox(const std::string& caption, const std::string& text) {
  ShowMessageBox(GTK_MESSAGE_INFO, caption, text);
}

void GtkErrorBox(const std::string& caption, const std::string& text) {
  ShowMessageBox(GTK_MESSAGE_ERROR, caption, text);
}

bool AskYesNo(const std::string& caption, const std::string& text) {
  if (QuitRequested()) return false;
  const TOwnedWidget dialog(
      NewMessageDialog(GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, caption, text));
  return RunDialog(dialog.get()) == GTK_RESPONSE_YES;
}

std::optional<std::string> SelectDirectory(const std::string& title,
                                           const std::string& startFolder) {
  if (QuitRequested()) return std::nullopt;
  const TOwnedWidget dialog(gtk_file_chooser_dialog_new(
      ValidUtf8(title).c_str(), DialogParent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
  if (RunDialog(dialog.get()) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* folder = gtk_file_chooser_get_filename(chooser);
  if (folder == nullptr) return std::nullopt;
  return TakeString(folder);
}
