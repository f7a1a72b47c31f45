// The settings dialog: videos directory, date style, resolutions and stream timeout.
#pragma once

#include <cstdint>

#include "catalogue/Functionality.h"
#include "ui/Widgets.h"
#include "util/Timers.h"

class TForm4 : public TForm {
 public:
  TForm4();

  TLabel Label1;
  TEdit Edit1;
  TButton Button1;
  TLabel Label2;
  TRadioGroup DateGroup;
  TRadioButton RadioButton1;
  TRadioButton RadioButton2;
  TRadioButton RadioButton3;
  TRadioButton RadioButton4;
  TLabel Label3;
  TSpinEdit SpinEdit1;
  TLabel Label4;
  TSpinEdit SpinEdit2;
  TLabel Label5;
  TSpinEdit SpinEdit3;
  TButton Button2;
  TButton Button3;

  // True when the dialog was closed with "Save"; cleared each time it is shown.
  bool Accepted = false;

  void FormShow();
  void Button1Click();
  void Button2Click();
  void Button3Click();

  // Date captions of the given day, the style selected, spins and directory from settings.
  void FillFromSettings(const TSettings& settings, const TFullTime& today);
  // The selected style: 0 for RadioButton1 up to 3 for RadioButton4; 0 when none is.
  std::int32_t SelectedDateFormat() const;
};

extern TForm4* Form4;
