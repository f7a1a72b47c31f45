// The stream dialog: name, link, duration and container format of one stream.
#pragma once

#include "catalogue/Functionality.h"
#include "ui/Widgets.h"

class TForm2 : public TForm {
 public:
  TForm2();

  TLabel Label1;
  TEdit Edit1;
  TLabel Label2;
  TEdit Edit2;
  TLabel Label3;
  TCheckBox CheckBox1;
  TLabel Label4;
  TSpinEdit SpinEdit1;
  TLabel Label5;
  TSpinEdit SpinEdit2;
  TLabel Label6;
  TSpinEdit SpinEdit3;
  TLabel Label7;
  TRadioGroup FormatGroup;
  TRadioButton RadioButton1;
  TRadioButton RadioButton2;
  TRadioButton RadioButton3;
  TButton Button1;

  // True when the dialog was closed with ADD; cleared each time it is shown.
  bool Accepted = false;

  void FormShow();
  void Button1Click();
  void CheckBox1Change();

  // name, link, format, fullDur and time as the controls give them.
  void ReadStream(TStream& stream);
  void FillFromStream(const TStream& stream);
};

extern TForm2* Form2;
