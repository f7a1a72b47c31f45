#include "UiTestSupport.h"

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "catalogue/Functionality.h"

bool GtkAvailable() {
  // The static runs the lambda on the first call only, so a failed start is remembered and not
  // tried again.
  static const bool available = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // Xvfb reports 100 dpi; the tests pin the 96 dpi the windows were laid out for, so
    // that positions and sizes compare 1:1 (the scaling itself has its own test).
    gtk_settings_set_long_property(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024,
                                   "kestrola-tests");
    return true;
  }();
  return available;
}

bool PumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // Events are handled before each look, so the predicate judges their effects.
        ProcessPendingEvents();
        return predicate();
      },
      timeout);
}

std::vector<GtkWidget*> VisibleDialogs(GType type) {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = static_cast<GtkWidget*>(item->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) {
      found.push_back(widget);
    }
  }
  // Only the list belongs to the caller. The widgets in it carry no extra reference, so a returned
  // pointer is good only while its dialog lives.
  g_list_free(toplevels);
  return found;
}

std::string MessageDialogText(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

namespace {

// The primary label: the first label of the dialog's message area, also when a long text
// has it in a scrolled pane there.
// The labels under the widget, breadth first: in a box, in the order they are packed.
std::vector<GtkWidget*> LabelsUnder(GtkWidget* root) {
  std::vector<GtkWidget*> labels;
  std::vector<GtkWidget*> pending = {root};
  while (!pending.empty()) {
    GtkWidget* widget = pending.front();
    pending.erase(pending.begin());
    if (GTK_IS_LABEL(widget)) labels.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item != nullptr; item = item->next) {
      pending.push_back(GTK_WIDGET(item->data));
    }
    g_list_free(children);
  }
  return labels;
}

std::string ShownMessage(GtkWidget* dialog) {
  for (GtkWidget* label :
       LabelsUnder(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)))) {
    // The secondary label is there too, hidden while there is no secondary text.
    if (gtk_widget_get_visible(label)) {
      return pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(label)));
    }
  }
  return "";
}

}  // namespace

std::string StatusWindowLine(GtkWindow* window) {
  // The name and version come first, the line last.
  const std::vector<GtkWidget*> labels = LabelsUnder(GTK_WIDGET(window));
  return labels.empty() ? "" : gtk_label_get_text(GTK_LABEL(labels.back()));
}

TMessageDialogSeen ReadMessageDialog(GtkWidget* dialog) {
  TMessageDialogSeen seen;
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  seen.title = title != nullptr ? title : "";
  seen.text = MessageDialogText(dialog);
  seen.shown = ShownMessage(dialog);
  // GTK writes a gboolean, which is an int, so the bool member cannot be handed over directly.
  gboolean markup = TRUE;
  g_object_get(dialog, "message-type", &seen.type, "use-markup", &markup, nullptr);
  seen.markup = markup != FALSE;
  GList* buttons =
      gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  for (GList* item = buttons; item != nullptr; item = item->next) {
    seen.responses.push_back(
        gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), GTK_WIDGET(item->data)));
  }
  g_list_free(buttons);
  return seen;
}

void ClickResponse(GtkWidget* dialog, int response) {
  if (response == GTK_RESPONSE_DELETE_EVENT) {
    SendDeleteEvent(dialog);
    return;
  }
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (button != nullptr) {
    gtk_button_clicked(GTK_BUTTON(button));
  } else {
    // With no button to click, the response is emitted directly, so a waiting gtk_dialog_run still
    // ends.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }
}

void SendDeleteEvent(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference to this window, so the event needs one of its own. The widget
  // must already be realized to have a GdkWindow.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TModalScript::TModalScript(std::chrono::milliseconds stepTimeout)
    : stepTimeout_(stepTimeout), stepStart_(std::chrono::steady_clock::now()) {
  source_ = g_timeout_add(10, Tick, this);
}

// Both sources hold a bare pointer to the script, so neither may outlive it.
TModalScript::~TModalScript() {
  if (source_ != 0) g_source_remove(source_);
  if (actSource_ != 0) g_source_remove(actSource_);
}

TModalScript& TModalScript::Then(std::function<bool()> ready, std::function<void()> act) {
  steps_.push_back({std::move(ready), std::move(act)});
  return *this;
}

TModalScript& TModalScript::WhenShown(TForm& form, std::function<void()> act) {
  return Then([&form] { return form.Visible(); }, std::move(act));
}

TModalScript& TModalScript::WhenMessageDialog(std::function<void(GtkWidget*)> act) {
  return Then([] { return !VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).empty(); },
              [act = std::move(act)] { act(VisibleDialogs(GTK_TYPE_MESSAGE_DIALOG).front()); });
}

gboolean TModalScript::Tick(gpointer self) {
  auto* script = static_cast<TModalScript*>(self);
  const auto now = std::chrono::steady_clock::now();
  // While an act is queued, current_ is occupied and the next step has to wait.
  if (script->steps_.empty() || script->actSource_ != 0) return G_SOURCE_CONTINUE;
  if (script->steps_.front().ready()) {
    script->current_ = std::move(script->steps_.front().act);
    script->steps_.pop_front();
    // Acted from an idle call of its own: an act that opens a modal loop must not block
    // this timer, which drives the steps inside that loop.
    script->actSource_ = g_idle_add(RunAct, script);
  } else if (now - script->stepStart_ > script->stepTimeout_) {
    // Readiness is tested first, so a step that becomes ready late still runs. The remaining steps
    // are dropped, and timedOut_ keeps Finished false although the queue is now empty.
    script->timedOut_ = true;
    script->steps_.clear();
    RequestQuit();  // ends every modal loop so the test can report instead of hanging
  }
  return G_SOURCE_CONTINUE;
}

gboolean TModalScript::RunAct(gpointer self) {
  auto* script = static_cast<TModalScript*>(self);
  // Cleared before the act, so that Tick can start the next step inside a modal loop the act
  // opens, and the destructor does not remove a source that has already ended.
  script->actSource_ = 0;
  ++script->done_;
  script->stepStart_ = std::chrono::steady_clock::now();
  // Moved to a local because a nested loop may let Tick store the next act in current_ while this
  // one is still running.
  const std::function<void()> act = std::move(script->current_);
  act();
  return G_SOURCE_REMOVE;
}

bool StreamsLockFree() {
  // The async policy forces another thread. On the calling thread a recursive mutex it already
  // holds would look free.
  return std::async(std::launch::async,
                    [] {
                      if (!StreamsLock.try_lock()) return false;
                      StreamsLock.unlock();
                      return true;
                    })
      .get();
}

// Returns only once the thread has the lock, so the caller must not hold StreamsLock itself or the
// wait never ends.
TPassHoldingStreamsLock::TPassHoldingStreamsLock() {
  thread_ = std::thread([this] {
    const std::lock_guard<std::recursive_mutex> lock(StreamsLock);
    held_ = true;
    // 3000 waits of 10 ms make the 30 s limit, and a release is noticed after about one wait.
    for (int waited = 0; waited < 3000 && !release_; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Said before the lock goes: a click that waited for it returns only afterwards.
    released_ = true;
  });
  while (!held_) std::this_thread::yield();
}

TPassHoldingStreamsLock::~TPassHoldingStreamsLock() {
  // Without the release, the join could last until the 30 s limit.
  Release();
  thread_.join();
}
