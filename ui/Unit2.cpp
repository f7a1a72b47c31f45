#include "ui/Unit2.h"

TForm2* Form2 = nullptr;

TForm2::TForm2()
    : TForm("Add Stream", 1037, 452, 320, 321),
      Label1(*this, "Stream name", 24, 16, 78, 12),
      Edit1(*this, 24, 40, 267, 33),
      Label2(*this, "Stream link", 24, 80, 66, 12),
      Edit2(*this, 24, 96, 267, 33),
      Label3(*this, "Video duration", 24, 155, 83, 12),
      CheckBox1(*this, "Full duration", 144, 152, 105, 32),
      Label4(*this, "Hours", 24, 178, 36, 12),
      SpinEdit1(*this, 0, 23, 0, 24, 195, 56, 33),
      Label5(*this, "Minutes", 128, 179, 46, 12),
      SpinEdit2(*this, 0, 59, 0, 128, 195, 56, 33),
      Label6(*this, "Seconds", 240, 179, 51, 12),
      SpinEdit3(*this, 0, 59, 0, 240, 195, 56, 33),
      Label7(*this, "Video format", 24, 243, 74, 12),
      FormatGroup(),
      RadioButton1(*this, FormatGroup, "mp4", 128, 237, 59, 32),
      RadioButton2(*this, FormatGroup, "ts", 192, 237, 45, 32),
      RadioButton3(*this, FormatGroup, "mkv", 245, 237, 59, 32),
      Button1(*this, "ADD", 120, 275, 75, 33) {
  RadioButton1.SetChecked(true);
  SetTabOrder({Edit1.widget, SpinEdit1.widget, SpinEdit2.widget, SpinEdit3.widget, Button1.widget,
               CheckBox1.widget, RadioButton1.widget, RadioButton2.widget, RadioButton3.widget,
               Edit2.widget});
  Label1.Names(Edit1.widget);
  Label2.Names(Edit2.widget);
  Label4.Names(SpinEdit1.widget);
  Label5.Names(SpinEdit2.widget);
  Label6.Names(SpinEdit3.widget);
  Label3.Captions(CheckBox1.widget, gtk_bin_get_child(GTK_BIN(CheckBox1.widget)));
  Label3.Captions(SpinEdit1.widget, Label4.widget);
  Label3.Captions(SpinEdit2.widget, Label5.widget);
  Label3.Captions(SpinEdit3.widget, Label6.widget);
  for (TRadioButton* format : {&RadioButton1, &RadioButton2, &RadioButton3}) {
    Label7.Captions(format->widget);
  }
  OnShow([this] { FormShow(); });
  CloseOnEscape();
  ShowsAsDialog();
  Button1.OnClick([this] { Button1Click(); });
  CheckBox1.OnChange([this] { CheckBox1Change(); });
  // Enter in a field presses ADD, as in any GTK dialog.
  Edit1.OnEnter([this] { Button1.Click(); });
  Edit2.OnEnter([this] { Button1.Click(); });
  for (TSpinEdit* spin : {&SpinEdit1, &SpinEdit2, &SpinEdit3}) {
    spin->OnEnter([this] { Button1.Click(); });
  }
}

void TForm2::FormShow() {
  // Cleared at each showing, so that closing without ADD counts as a cancel even after an earlier
  // accepted run. The fields keep their contents, which lets a refused new stream be corrected
  // instead of retyped.
  Accepted = false;
  gtk_widget_grab_focus(Edit1.widget);
}

void TForm2::Button1Click() {
  Accepted = true;
  Hide();
}

void TForm2::CheckBox1Change() {
  const bool enabled = !CheckBox1.Checked();
  SpinEdit1.SetEnabled(enabled);
  SpinEdit2.SetEnabled(enabled);
  SpinEdit3.SetEnabled(enabled);
}

void TForm2::ReadStream(TStream& stream) {
  stream.name = Edit1.Text();
  stream.link = Edit2.Text();
  // mp4 is the fallback, so format is always one of the three names FillFromStream recognises.
  // monitor and status are left untouched for the caller.
  if (RadioButton2.Checked()) {
    stream.format = "ts";
  } else if (RadioButton3.Checked()) {
    stream.format = "mkv";
  } else {
    stream.format = "mp4";
  }
  stream.fullDur = CheckBox1.Checked();
  // With full duration ticked, time becomes a single space whatever the spin boxes hold;
  // FillFromStream tests fullDur first, so ParseTime is not given that space.
  stream.time =
      stream.fullDur ? " " : FormatTime(SpinEdit1.Value(), SpinEdit2.Value(), SpinEdit3.Value());
}

void TForm2::FillFromStream(const TStream& stream) {
  Edit1.SetText(stream.name);
  Edit2.SetText(stream.link);
  CheckBox1.SetChecked(stream.fullDur);
  const THms parts = stream.fullDur ? THms{} : ParseTime(stream.time);
  SpinEdit1.SetValue(parts.hours);
  SpinEdit2.SetValue(parts.minutes);
  SpinEdit3.SetValue(parts.seconds);
  if (stream.format == "mp4") {
    RadioButton1.SetChecked(true);
  } else if (stream.format == "ts") {
    RadioButton2.SetChecked(true);
  } else if (stream.format == "mkv") {
    RadioButton3.SetChecked(true);
  }
}
