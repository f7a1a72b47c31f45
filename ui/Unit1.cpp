#include "ui/Unit1.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/FileNames.h"
#include "engine/Scheduler.h"
#include "ui/StreamsAccess.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"
#include "ui/UpdateCheck.h"
#include "util/Files.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

TForm1* Form1 = nullptr;

namespace {

constexpr const char* NothingTicked = "Select some streams first.";
constexpr const char* NothingToEdit = "Select a stream to edit.";
constexpr const char* SeveralToEdit =
    "Since you selected more than one stream to edit, only the first will be edited.";
constexpr const char* RemoveCaption = "Remove streams confirmation";
constexpr const char* RemoveQuestion = "Are you sure you want to remove the selected streams?";
// Between the name and the status in a line of the list.
constexpr const char* StatusSeparator = " - ";

// StreamsLock for one scope.
class TStreamsGuard {
 public:
  TStreamsGuard() { LockStreams(); }
  ~TStreamsGuard() { UnlockStreams(); }
  TStreamsGuard(const TStreamsGuard&) = delete;
  TStreamsGuard& operator=(const TStreamsGuard&) = delete;
};

// A line keeps the identity of the stream it was drawn for, so that a rebuild and an action
// that waits find the ticked streams as the catalogue stood when the user saw it, whatever
// their names.
TCheckLine LineFor(const TStream& stream) {
  return {StreamLineText(stream), std::to_string(stream.id), false};
}

// The identity a line was drawn for (0, which no entry has, for a line drawn otherwise).
TStreamId LineStream(const TCheckLine& line) {
  TStreamId id = 0;
  std::from_chars(line.data.data(), line.data.data() + line.data.size(), id);
  return id;
}

// The streams of the ticked lines; when there are none the user is told, and the list is
// empty. An action that waits for a pass finds its streams by these when it runs: one that
// ran before it (a removal) may have moved them, and the list the user ticked still showed
// the catalogue as it was.
std::vector<TStreamId> TickedStreamsOrWarn(TForm1& form) {
  std::vector<TStreamId> ticked;
  for (const TCheckLine& line : form.CheckListBox1.Lines()) {
    if (line.checked) ticked.push_back(LineStream(line));
  }
  if (ticked.empty()) ShowMessage(NothingTicked);
  return ticked;
}

// The positions those streams have now, in the order given; one that has gone is left out.
IntArray PositionsOf(const std::vector<TStreamId>& ids) {
  std::unordered_map<TStreamId, std::int32_t> positions;
  positions.reserve(Streams.size());
  for (std::size_t i = 0; i < Streams.size(); ++i) {
    positions.emplace(Streams[i].id, static_cast<std::int32_t>(i));
  }
  IntArray found;
  for (const TStreamId id : ids) {
    if (const auto at = positions.find(id); at != positions.end()) AppendInt(found, at->second);
  }
  return found;
}

// Download and stop: each ticked stream under the lock, then the texts in place.
void ChangeTicked(TForm1& form, void (*change)(TStream&)) {
  std::vector<TStreamId> ticked = TickedStreamsOrWarn(form);
  if (ticked.empty()) return;
  WhenStreamsFree([&form, ticked = std::move(ticked), change] {
    for (const std::int32_t position : PositionsOf(ticked)) change(Streams[position]);
    form.UpdateList(false);
  });
}

// The list follows at the scheduler's next change.
void MonitorTicked(TForm1& form, void (*change)(TStream&)) {
  std::vector<TStreamId> ticked = TickedStreamsOrWarn(form);
  if (ticked.empty()) return;
  WhenStreamsFree([ticked = std::move(ticked), change] {
    for (const std::int32_t position : PositionsOf(ticked)) change(Streams[position]);
  });
}

}  // namespace

std::string StreamLineText(const TStream& stream) {
  return FileSafeName(stream) + StatusSeparator + stream.status;
}

TForm1::TForm1()
    : TForm("Kestrola", 630, 264, 500, 415),
      Button9(*this, "Supported sites", 0, 0, 110, 20),
      Button10(*this, "Download", 110, 0, 110, 20),
      Button11(*this, "Contact", 220, 0, 110, 20),
      Button12(*this, "Settings", 330, 0, 110, 20),
      Label1(*this, "Streams", 24, 40, 50, 17),
      CheckBox1(*this, "Select All", 192, 40, 79, 21),
      CheckListBox1(*this, 24, 59, 272, 328),
      Button1(*this, "Add Stream", 312, 59, 168, 40),
      Button7(*this, "Edit Stream", 312, 107, 168, 40),
      Button2(*this, "Remove Streams", 312, 155, 168, 40),
      Button3(*this, "Download Streams", 312, 203, 168, 40),
      Button5(*this, "Stop Downloading", 312, 251, 168, 40),
      Button4(*this, "Monitor Streams", 312, 299, 168, 40),
      Button6(*this, "Stop Monitoring", 312, 347, 168, 40) {
  SetTabOrder({Button1.widget, Button2.widget, Button3.widget, Button4.widget, Button5.widget,
               Button6.widget, CheckListBox1.widget, Button7.widget, CheckBox1.widget,
               Button9.widget, Button10.widget, Button11.widget, Button12.widget});
  // The list is the one place that shows a stream's state: a long name is shortened, never
  // the status.
  CheckListBox1.KeepWhole(StatusSeparator);
  Label1.Names(GTK_WIDGET(CheckListBox1.view));
  Button1.OnClick([this] { Button1Click(); });
  Button2.OnClick([this] { Button2Click(); });
  Button3.OnClick([this] { Button3Click(); });
  Button4.OnClick([this] { Button4Click(); });
  Button5.OnClick([this] { Button5Click(); });
  Button6.OnClick([this] { Button6Click(); });
  Button7.OnClick([this] { Button7Click(); });
  Button9.OnClick([this] { Button9Click(); });
  Button10.OnClick([this] { Button10Click(); });
  Button11.OnClick([this] { Button11Click(); });
  Button12.OnClick([this] { Button12Click(); });
  CheckBox1.OnChange([this] { CheckBox1Change(); });
}

void TForm1::UpdateList(bool redraw) {
  const TStreamsGuard guard;
  if (Streams.empty()) {
    CheckListBox1.Clear();
    return;
  }
  std::vector<TCheckLine> lines;
  lines.reserve(Streams.size());
  for (const TStream& stream : Streams) lines.push_back(LineFor(stream));

  // In place only while the lines still stand for the catalogue one to one.
  if (!redraw && static_cast<std::size_t>(CheckListBox1.Count()) == Streams.size()) {
    CheckListBox1.ReplaceTexts(lines);
    return;
  }
  std::unordered_set<TStreamId> ticked;
  for (const TCheckLine& line : CheckListBox1.Lines()) {
    if (line.checked) ticked.insert(LineStream(line));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].checked = ticked.contains(Streams[i].id);
  CheckListBox1.SetLines(lines);
}

IntArray TForm1::SelectedStreams() {
  IntArray selected;
  for (const int index : CheckListBox1.CheckedIndices()) AppendInt(selected, index);
  return selected;
}

void TForm1::FormCreate() {
  Notifier->SetCallback(
      [this](bool redraw) { WhenStreamsFree([this, redraw] { UpdateList(redraw); }); });
  UpdateList(true);
  StartScheduler();
}

void TForm1::SetDialogMaker(std::function<void()> make) { makeDialogs_ = std::move(make); }

void TForm1::MakeDialogs() {
  if (!makeDialogs_) return;
  makeDialogs_();
  makeDialogs_ = nullptr;  // kept until it succeeds: a failed attempt is made again
}

void TForm1::CheckBox1Change() { CheckListBox1.SetAllChecked(CheckBox1.Checked()); }

void TForm1::Button1Click() {
  MakeDialogs();
  AskForNewStream();
}

void TForm1::AskForNewStream() {
  do {
    Form2->ShowModal();  // a refused stream comes back with the values just typed
  } while (Form2->Accepted && !SubmitNewStream());
  OfferRefusedAgain();
}

bool TForm1::SubmitNewStream() {
  TStream stream;
  Form2->ReadStream(stream);
  stream.monitor = false;
  stream.status = "idle";
  if (!ValidateStream(Streams, stream, std::nullopt)) return false;
  auto added = std::make_shared<TStream>(std::move(stream));
  WhenStreamsFree([this, added] {
    // Checked again: an action that waited ahead of this one may have taken the name.
    if (NameTaken(Streams, *added, std::nullopt)) {
      RefuseTakenName([this, added] {
        Form2->FillFromStream(*added);
        AskForNewStream();
      });
      return;
    }
    AppendStream(std::move(*added));
    UpdateList(true);
    SaveStreams();
  });
  return true;
}

void TForm1::Button7Click() {
  MakeDialogs();
  for (;;) {
    const IntArray selected = SelectedStreams();
    if (selected.empty()) {
      ShowMessage(NothingToEdit);
      break;
    }
    if (selected.size() > 1) ShowMessage(SeveralToEdit);
    const TStream& stored = Streams[selected.front()];
    const TStreamId edited = stored.id;
    Form2->FillFromStream(stored);
    Form2->ShowModal();
    if (!Form2->Accepted || SubmitEdit(edited)) break;
    // Refused: start over from the selection and the stored stream.
  }
  OfferRefusedAgain();
}

void TForm1::AskForEdit(TStreamId edited) {
  for (;;) {
    Form2->ShowModal();
    if (!Form2->Accepted || SubmitEdit(edited)) break;
    const std::int32_t position = FindStreamById(edited);
    if (position < 0) break;  // removed meanwhile: nothing is left to edit
    Form2->FillFromStream(Streams[position]);
  }
  OfferRefusedAgain();
}

bool TForm1::SubmitEdit(TStreamId edited) {
  TStream candidate;
  Form2->ReadStream(candidate);
  if (!ValidateStream(Streams, candidate, edited)) return false;
  auto changed = std::make_shared<TStream>(std::move(candidate));
  WhenStreamsFree([this, changed, edited] {
    const std::int32_t position = FindStreamById(edited);
    if (position < 0) return;  // removed by an action that waited ahead of this one
    // Checked again: an action that waited ahead of this one may have taken the name.
    if (NameTaken(Streams, *changed, edited)) {
      RefuseTakenName([this, changed, edited] {
        if (FindStreamById(edited) < 0) return;  // removed since: nothing is left to edit
        Form2->FillFromStream(*changed);
        AskForEdit(edited);
      });
      return;
    }
    TStream& stream = Streams[position];
    stream.name = changed->name;
    stream.link = changed->link;
    stream.format = changed->format;
    stream.fullDur = changed->fullDur;
    stream.time = changed->time;
    UpdateList(false);
    SaveStreams();
  });
  return true;
}

void TForm1::RefuseTakenName(std::function<void()> askAgain) {
  // An action holds the lock and must not open a window: the message and the dialog come
  // once it is let go, from the GUI loop.
  QueueOnGuiThread([this, askAgain = std::move(askAgain)] {
    refused_.push_back([askAgain] {
      ShowMessage(StreamAlreadyAddedText);
      askAgain();
    });
    OfferRefusedAgain();
  });
}

void TForm1::OfferRefusedAgain() {
  // The stream dialog may be up for another stream just now; its flow offers these when the
  // dialog has closed.
  while (!refused_.empty() && !Form2->Visible()) {
    const std::function<void()> offer = std::move(refused_.front());
    refused_.pop_front();
    offer();
  }
}

void TForm1::Button2Click() {
  std::vector<TStreamId> ticked = TickedStreamsOrWarn(*this);
  if (ticked.empty()) return;
  if (!AskYesNo(RemoveCaption, RemoveQuestion)) return;
  WhenStreamsFree([this, ticked = std::move(ticked)] {
    const IntArray selected = PositionsOf(ticked);
    for (const std::int32_t position : selected) StopDownload(Streams[position]);
    Streams = WithoutStreams(Streams, selected);
    UpdateList(true);
    SaveStreams();
  });
}

void TForm1::Button3Click() { ChangeTicked(*this, StartDownload); }

void TForm1::Button5Click() { ChangeTicked(*this, StopDownload); }

void TForm1::Button4Click() { MonitorTicked(*this, StartMonitoring); }

void TForm1::Button6Click() { MonitorTicked(*this, StopMonitoring); }

void TForm1::Button12Click() {
  MakeDialogs();
  for (;;) {
    // Only this thread writes the settings, so it reads them without the lock.
    const TSettings stored = Settings;
    Form4->FillFromSettings(stored, NowFullTime());
    Form4->ShowModal();
    if (!Form4->Accepted) return;
    const std::int32_t timeout = Form4->SpinEdit3.Value();
    const std::int32_t minResolution = Form4->SpinEdit2.Value();
    const std::int32_t maxResolution = Form4->SpinEdit1.Value();
    const std::int32_t dateFormat = Form4->SelectedDateFormat();
    const std::string directory = Form4->Edit1.Text();
    if (!SettingsAcceptable(directory, maxResolution, minResolution)) continue;
    WhenStreamsFree([=] {
      // Checked again: the directory may have gone while the change waited for a pass. The
      // refusal is told once the lock is free, so that no pass waits for the user's answer.
      ApplySettings(
          directory, dateFormat, maxResolution, minResolution, timeout,
          [](const std::string& text) { QueueOnGuiThread([text] { ShowMessage(text); }); });
    });
    return;
  }
}

void TForm1::Button9Click() { OpenWebPage("/Supported/"); }

void TForm1::Button10Click() { OpenWebPage("/Downloads/"); }

void TForm1::Button11Click() { OpenWebPage("/Blogs/Contact/"); }
