// The main window: the stream list with its ticks and the action buttons.
#pragma once

#include <deque>
#include <functional>
#include <string>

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
  // The stream dialog for a new stream, until it is closed or gives an acceptable stream.
  void AskForNewStream();
  // Checks the dialog's stream and queues its addition; false when it was refused.
  bool SubmitNewStream();
  // The stream dialog, as it is filled, for a change of the entry `edited`; a refused change
  // starts over from the stored stream.
  void AskForEdit(TStreamId edited);
  // Checks the dialog's change of the entry `edited` and queues it; false when it was
  // refused.
  bool SubmitEdit(TStreamId edited);
  // A queued addition or change whose name was taken by an action ahead of it: the user is
  // told, and `askAgain` brings the dialog back with what was typed.
  void RefuseTakenName(std::function<void()> askAgain);
  // Runs the refusals that wait for the stream dialog, while it is free.
  void OfferRefusedAgain();

  std::function<void()> makeDialogs_;
  std::deque<std::function<void()>> refused_;
};

extern TForm1* Form1;

// The text of a stream's list line: file-safe name, " - ", status.
std::string StreamLineText(const TStream& stream);
