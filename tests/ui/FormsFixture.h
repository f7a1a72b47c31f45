// A fresh base directory, program state, settings and the three windows for each GUI test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "catalogue/Functionality.h"
#include "engine/Scheduler.h"
#include "support/ProgramState.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit4.h"

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_GTK();
    base_ = std::make_unique<TempBaseDir>();
    PrepareVideosDir();
    Settings = DefaultSettings();
    Settings.videosDir = DefaultVideosDir();
    CreateNotifier();
    form1_ = std::make_unique<TForm1>();
    form2_ = std::make_unique<TForm2>();
    form4_ = std::make_unique<TForm4>();
    Form1 = form1_.get();
    Form2 = form2_.get();
    Form4 = form4_.get();
    SetMainForm(Form1);
  }

  // The state goes back (the globals naming the windows too) while the windows are still
  // there for the actions that waited; the windows go before the directory.
  void TearDown() override {
    ResetProgramState();
    form4_.reset();
    form2_.reset();
    form1_.reset();
    ProcessPendingEvents();
    base_.reset();
  }

  // Adds streams named as given (link "https://example.invalid/<name>") and draws the list.
  void AddStreams(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      TStream stream;
      stream.name = name;
      stream.link = "https://example.invalid/" + name;
      stream.time = "00:10:00";
      // Moves the stream into the catalogue, so it must not be read afterwards.
      AppendStream(std::move(stream));
    }
    // Draws once, after all streams are in, so that the lines match the catalogue.
    Form1->UpdateList(true);
  }

  std::vector<bool> LineTicks() const {
    std::vector<bool> ticks;
    for (const TCheckLine& line : Form1->CheckListBox1.Lines()) ticks.push_back(line.checked);
    return ticks;
  }

  std::vector<std::string> LineTexts() const {
    std::vector<std::string> texts;
    for (const TCheckLine& line : Form1->CheckListBox1.Lines()) texts.push_back(line.text);
    return texts;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TStream& stream : Streams) names.push_back(stream.name);
    return names;
  }

  const std::string& Base() const { return base_->Path(); }

  // Before the capture, which it would otherwise remove.
  TFreshProgramState fresh_;
  MessageCapture messages_;

 private:
  std::unique_ptr<TempBaseDir> base_;
  std::unique_ptr<TForm1> form1_;
  std::unique_ptr<TForm2> form2_;
  std::unique_ptr<TForm4> form4_;
};
