// The main window: the stream list with its ticks and the action buttons.
#pragma once

#include <functional>

#include "catalogue/Functionality.h"
#include "ui/Widgets.h"
#include "util/Arrays.h"

class TForm1 : public TForm {
 public:
  // Builds the window and its controls; the creator runs FormCreate afterwards.
  TForm1();

  TButton Button9;
  TButton Button10;
  TButton Button11;
  TButton Button12;
  TLabel Label1;
  TCheckBox CheckBox1;
  TCheckListBox CheckListBox1;
  TButton Button1;
  TButton Button7;
  TButton Button2;
  TButton Button3;
  TButton Button5;
  TButton Button4;
  TButton Button6;

  // Rebuilds the list (true) or replaces the texts of its lines in place (false).
  void UpdateList(bool redraw);
  // Positions of the ticked lines, ascending; they are catalogue indices.
  IntArray SelectedStreams();

  void FormCreate();
  // Form2 and Form4 are made by `make`, which the program calls after this window's first
  // paint; a handler that needs one before that calls it first (MakeDialogs).
  void SetDialogMaker(std::function<void()> make);
  void MakeDialogs();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button9Click();
  void Button10Click();
  void Button11Click();
  void Button12Click();
  void CheckBox1Change();

 private:
  std::function<void()> makeDialogs_;
};

extern TForm1* Form1;

// The text of a stream's list line: file-safe name, " - ", status.
std::string StreamLineText(const TStream& stream);
