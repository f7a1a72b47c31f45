// Shows Kestrola's windows filled with a few streams, for scripts/screenshots.sh and
// scripts/screen-reader.sh. Usage: kestrola_screenshot_helper main|stream|settings. The main
// window's buttons open the real dialogs and message boxes. As the scheduler would, each
// SIGUSR1 moves "Falconry Live" between "monitoring" and "downloading", each SIGUSR2 "Coastal
// Cam" between "idle" and "downloading". Ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <string>

#include "KestrolaVersion.h"
#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"
#include "ui/Application.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

namespace {

// Fills one stream and hands it over to AppendStream. A time of exactly one space means full
// duration: " " sets fullDur, while "00:45:00" leaves it false, as an empty string would.
void AddSample(const char* name, const char* link, const char* status, const char* time) {
  TStream stream;
  stream.name = name;
  stream.link = link;
  stream.status = status;
  stream.time = time;
  stream.fullDur = std::string(time) == " ";
  AppendStream(std::move(stream));
}

// Which sample a signal moves on, and the status it rests in.
struct TStatusSwitch {
  std::size_t stream;
  const char* resting;
};

// A sample's recording starts or ends, and the list follows as after a pass.
gboolean NextStatus(gpointer data) {
  const auto* change = static_cast<const TStatusSwitch*>(data);
  TStream& stream = Streams[change->stream];
  stream.status = stream.status == change->resting ? "downloading" : change->resting;
  Form1->UpdateList(false);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string which = argc > 1 ? argv[1] : "main";
  InstallAppIcon();
  InstallAppFont();
  InstallQuitSignals();
  PrepareVideosDir();
  Settings = DefaultSettings();
  Settings.videosDir = "/home/kestrel/Videos/";
  AddSample("Morning Birdwatch", "https://example.com/birdwatch", "downloading", "01:30:00");
  AddSample("Falconry Live", "https://example.com/falconry", "monitoring", " ");
  AddSample("Evening News", "https://example.com/news", "idle", "00:45:00");
  AddSample("Chess Finals", "https://example.com/chess", "checking", "03:00:00");
  AddSample("Coastal Cam", "https://example.com/coast", "idle", "00:10:00");
  // Longer than the list is wide: the name is shortened, the status stays in view.
  AddSample("Kestrel Nest Cam at the Old Water Tower above the Northern Highlands Reservoir",
            "https://example.com/kestrels", "downloading", " ");

  const auto form1 = std::make_unique<TForm1>();
  Form1 = form1.get();
  Form1->UpdateList(true);
  Form1->CheckListBox1.SetChecked(0, true);
  Form1->CheckListBox1.SetChecked(2, true);
  Form1->SetCaption("Kestrola - " KESTROLA_VERSION " By Dovrane");
  const auto form2 = std::make_unique<TForm2>();
  const auto form4 = std::make_unique<TForm4>();
  Form2 = form2.get();
  Form4 = form4.get();
  SetMessageBox(AppMessageBox);
  SetErrorBox(AppErrorBox);
  TStatusSwitch falconry{1, "monitoring"};
  TStatusSwitch coastal{4, "idle"};
  g_unix_signal_add(SIGUSR1, NextStatus, &falconry);
  g_unix_signal_add(SIGUSR2, NextStatus, &coastal);
  TForm* shown = form1.get();
  if (which == "stream") {
    form2->FillFromStream(Streams[0]);
    shown = form2.get();
  } else if (which == "settings") {
    form4->FillFromSettings(Settings, NowFullTime());
    shown = form4.get();
  }
  RunMainLoop(*shown);
  Form1 = nullptr;
  Form2 = nullptr;
  Form4 = nullptr;
  return 0;
}
