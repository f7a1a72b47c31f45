#include "ui/Unit4.h"

#include <array>

#include "engine/FileNames.h"

TForm4* Form4 = nullptr;

namespace {

constexpr const char* SelectDirectoryTitle = "Select Videos Directory";
constexpr const char* SelectDirectoryStart = "videos/";  // "./videos/" under the base directory

}  // namespace

TForm4::TForm4()
    : TForm("Settings", 594, 361, 320, 364),
      Label1(*this, "Videos Directory", 24, 32, 102, 17),
      Edit1(*this, 24, 48, 208, 30),
      Button1(*this, "Select", 240, 48, 59, 25),
      Label2(*this, "Date Format", 24, 96, 78, 17),
      DateGroup(),
      RadioButton1(*this, DateGroup, "RadioButton1", 24, 120, -1, 21),
      RadioButton2(*this, DateGroup, "RadioButton2", 24, 144, -1, 21),
      RadioButton3(*this, DateGroup, "RadioButton3", 168, 120, -1, 21),
      RadioButton4(*this, DateGroup, "RadioButton4", 168, 144, -1, 21),
      Label3(*this, "Maximum resolution", 24, 184, 126, 17),
      SpinEdit1(*this, 0, 5000, 0, 24, 208, 80, 28),
      Label4(*this, "Minimum resolution", 168, 184, 123, 17),
      SpinEdit2(*this, 0, 5000, 0, 168, 208, 80, 28),
      Label5(*this, "Stream timeout (in seconds)", 24, 256, 171, 17),
      SpinEdit3(*this, 5, 86400, 86400, 24, 280, 80, 28),
      Button2(*this, "Save", 64, 328, 80, 25),
      Button3(*this, "Defaults", 174, 328, 80, 25) {
  SetTabOrder({Edit1.widget, Button1.widget, RadioButton2.widget, RadioButton3.widget,
               RadioButton1.widget, RadioButton4.widget, Button2.widget, Button3.widget,
               SpinEdit1.widget, SpinEdit2.widget, SpinEdit3.widget});
  Label1.Names(Edit1.widget);
  Label3.Names(SpinEdit1.widget);
  Label4.Names(SpinEdit2.widget);
  Label5.Names(SpinEdit3.widget);
  for (TRadioButton* style : {&RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4}) {
    Label2.Captions(style->widget);
  }
  OnShow([this] { FormShow(); });
  CloseOnEscape();
  ShowsAsDialog();
  // Enter in a field presses Save, as in any GTK dialog.
  Edit1.OnEnter([this] { Button2.Click(); });
  for (TSpinEdit* spin : {&SpinEdit1, &SpinEdit2, &SpinEdit3}) {
    spin->OnEnter([this] { Button2.Click(); });
  }
  Button1.OnClick([this] { Button1Click(); });
  Button2.OnClick([this] { Button2Click(); });
  Button3.OnClick([this] { Button3Click(); });
}

void TForm4::FormShow() {
  // Cleared on each show, so an earlier Save cannot make a later close from the title bar look
  // accepted.
  Accepted = false;
  gtk_widget_grab_focus(Edit1.widget);
}

void TForm4::Button1Click() {
  const auto folder = SelectDirectory(SelectDirectoryTitle, BaseDir() + SelectDirectoryStart);
  // A cancelled chooser returns no folder and leaves the typed directory as it was.
  if (folder) Edit1.SetText(*folder);
}

void TForm4::Button2Click() {
  Accepted = true;
  // Hiding ends the loop in ShowModal, which runs while the form is visible.
  Hide();
}

void TForm4::Button3Click() {
  Edit1.SetText(DefaultVideosDir());
  RadioButton1.SetChecked(true);
  SpinEdit1.SetValue(720);
  SpinEdit2.SetValue(0);
  SpinEdit3.SetValue(60);
}

void TForm4::FillFromSettings(const TSettings& settings, const TFullTime& today) {
  const std::array<TRadioButton*, 4> radios = {&RadioButton1, &RadioButton2, &RadioButton3,
                                               &RadioButton4};
  for (std::int32_t style = 0; style < 4; ++style) {
    radios[style]->SetCaption(DateText(today.day, today.month, today.year, style));
  }
  // Cleared first so that an out-of-range format, such as 4, leaves no style selected;
  // SelectedDateFormat then answers 0.
  DateGroup.ClearSelection();
  if (settings.dateFormat >= 0 && settings.dateFormat < 4) {
    radios[settings.dateFormat]->SetChecked(true);
  }
  // The spins clamp to their constructor ranges: a streamTimeout of 0 shows as 5.
  SpinEdit1.SetValue(settings.maxResolution);
  SpinEdit2.SetValue(settings.minResolution);
  SpinEdit3.SetValue(settings.streamTimeout);
  Edit1.SetText(settings.videosDir);
}

std::int32_t TForm4::SelectedDateFormat() const {
  if (RadioButton2.Checked()) return 1;
  if (RadioButton3.Checked()) return 2;
  if (RadioButton4.Checked()) return 3;
  return 0;
}
