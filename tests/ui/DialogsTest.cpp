// The stream dialog's conversions and handlers, and the settings flow of the main window's
// "Settings" button driven inside the settings dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FormsFixture.h"
#include "engine/FileNames.h"
#include "ui/Application.h"
#include "util/GuiSeams.h"
#include "util/Timers.h"

namespace {

using Texts = std::vector<std::string>;

// ---- Stream dialog -----------------------------------------------------------------------

class StreamDialogTest : public FormsTest {};

// The dialog's controls are set directly and ReadStream must turn them into the stream's fields.
// Hours, minutes and seconds become zero-padded text, so 2, 5, 0 reads as "02:05:00", while full
// duration stores a single space as the time whatever the spins hold.
TEST_F(StreamDialogTest, ReadsTheControlsIntoAStream) {
  struct TCase {
    const char* name;
    int hours, minutes, seconds;
    bool fullDur;
    // A pointer to member, so a row can name a radio button without holding an object;
    // Form2->*c.format picks the button from the current dialog.
    TRadioButton TForm2::* format;
    std::string time;
    std::string formatText;
  };
  const std::vector<TCase> cases = {
      {"seconds only", 0, 0, 7, false, &TForm2::RadioButton1, "00:00:07", "mp4"},
      {"largest", 23, 59, 59, false, &TForm2::RadioButton2, "23:59:59", "ts"},
      {"two hours five", 2, 5, 0, false, &TForm2::RadioButton3, "02:05:00", "mkv"},
      {"zero is read as typed", 0, 0, 0, false, &TForm2::RadioButton1, "00:00:00", "mp4"},
      {"full duration ignores the spins", 1, 2, 3, true, &TForm2::RadioButton3, " ", "mkv"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer spaces are deliberate: name and link must come back exactly as typed, without
    // trimming.
    Form2->Edit1.SetText("  spaced name ");
    Form2->Edit2.SetText(" https://example.invalid/x ");
    Form2->SpinEdit1.SetValue(c.hours);
    Form2->SpinEdit2.SetValue(c.minutes);
    Form2->SpinEdit3.SetValue(c.seconds);
    Form2->CheckBox1.SetChecked(c.fullDur);
    (Form2->*c.format).SetChecked(true);
    // A fresh stream per row, so a field ReadStream failed to set can't pass on the previous row's
    // value.
    TStream stream;
    Form2->ReadStream(stream);
    EXPECT_EQ(stream.name, "  spaced name ");
    EXPECT_EQ(stream.link, " https://example.invalid/x ");
    EXPECT_EQ(stream.time, c.time);
    EXPECT_EQ(stream.fullDur, c.fullDur);
    EXPECT_EQ(stream.format, c.formatText);
  }
}

// The opposite direction: a stream's fields are spread over the controls. The rows share one
// dialog and their order matters, because the unknown format row expects the button that the row
// before it selected.
TEST_F(StreamDialogTest, FillsFromAStoredStream) {
  struct TCase {
    const char* name;
    bool fullDur;
    std::string time, format;
    int hours, minutes, seconds;
    bool spinsEnabled;
    TRadioButton TForm2::* selected;
  };
  const std::vector<TCase> cases = {
      {"timed mkv", false, "01:02:03", "mkv", 1, 2, 3, true, &TForm2::RadioButton3},
      {"full duration ts", true, " ", "ts", 0, 0, 0, false, &TForm2::RadioButton2},
      // An unknown format keeps the previous choice (ts from the case above).
      {"unknown format", false, "10:00:00", "flv", 10, 0, 0, true, &TForm2::RadioButton2},
      {"timed mp4", false, "00:30:00", "mp4", 0, 30, 0, true, &TForm2::RadioButton1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no row expects, so the hours must really be written by the fill. In the full
    // duration row the time is a space and the spins must drop to 0, not keep 9 or the earlier
    // row's minutes and seconds.
    Form2->SpinEdit1.SetValue(9);
    TStream stream;
    stream.name = std::string("name of ") + c.name;
    stream.link = "https://example.invalid/stored";
    stream.fullDur = c.fullDur;
    stream.time = c.time;
    stream.format = c.format;
    Form2->FillFromStream(stream);
    EXPECT_EQ(Form2->Edit1.Text(), stream.name);
    EXPECT_EQ(Form2->Edit2.Text(), stream.link);
    EXPECT_EQ(Form2->CheckBox1.Checked(), c.fullDur);
    EXPECT_EQ(Form2->SpinEdit1.Value(), c.hours);
    EXPECT_EQ(Form2->SpinEdit2.Value(), c.minutes);
    EXPECT_EQ(Form2->SpinEdit3.Value(), c.seconds);
    for (TSpinEdit* spin : {&Form2->SpinEdit1, &Form2->SpinEdit2, &Form2->SpinEdit3}) {
      // GTK answers with a gboolean, hence the comparison with FALSE before it is matched against
      // a bool.
      EXPECT_EQ(gtk_widget_is_sensitive(spin->widget) != FALSE, c.spinsEnabled);
    }
    EXPECT_TRUE((Form2->*c.selected).Checked());
    // Filling from an existing stream leaves the dialog worded for adding.
    EXPECT_EQ(Form2->Caption(), "Add Stream");
    EXPECT_EQ(Form2->Button1.Caption(), "ADD");
  }
}

TEST_F(StreamDialogTest, FullDurationDisablesTheSpinsAndKeepsTheirValues) {
  Form2->SpinEdit1.SetValue(4);
  Form2->SpinEdit2.SetValue(5);
  Form2->SpinEdit3.SetValue(6);
  // Two rounds, so that switching back and switching again are covered as well as the first
  // change. The values are checked in both states: disabling must not reset 4, 5, 6.
  for (const bool full : {true, false, true, false}) {
    Form2->CheckBox1.SetChecked(full);
    for (TSpinEdit* spin : {&Form2->SpinEdit1, &Form2->SpinEdit2, &Form2->SpinEdit3}) {
      EXPECT_EQ(gtk_widget_is_sensitive(spin->widget) != FALSE, !full);
    }
    EXPECT_EQ(Form2->SpinEdit1.Value(), 4);
    EXPECT_EQ(Form2->SpinEdit2.Value(), 5);
    EXPECT_EQ(Form2->SpinEdit3.Value(), 6);
  }
}

// Each row goes in as single insertions, the way keys arrive, and the result is then brought into
// range. "7.6" loses its point, becomes 76 and is cut to 23; "-4" is raised to 0; "abc" leaves the
// field empty, which reads as 0.
TEST_F(StreamDialogTest, TypedSpinTextIsReadAsAWholeNumberInRange) {
  struct TCase {
    const char* typed;
    int value;
  };
  // Hours, 0 to 23. Typed key by key into an emptied field: what the field refuses
  // (letters, a decimal point) never gets in.
  const std::vector<TCase> cases = {{"12", 12},  {"99", 23},  {"-4", 0},
                                    {"1a2", 12}, {"7.6", 23}, {"abc", 0}};
  GtkEditable* field = GTK_EDITABLE(Form2->SpinEdit1.widget);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.typed);
    // Starting from 5 shows that an empty field reads as 0 and does not fall back to the last
    // value.
    Form2->SpinEdit1.SetValue(5);
    // An end position of -1 means up to the end of the text.
    gtk_editable_delete_text(field, 0, -1);
    for (const char* key = c.typed; *key != '\0'; ++key) {
      // gtk_editable_insert_text takes the place to insert at and moves this variable past what it
      // inserted, but leaves the cursor alone. The cursor is therefore set by hand, or the next
      // character would go in at the old place.
      gint position = gtk_editable_get_position(field);
      gtk_editable_insert_text(field, key, 1, &position);
      gtk_editable_set_position(field, position);
    }
    // Read with no Enter or change of focus in between, so Value has to take account of text that
    // was just typed.
    EXPECT_EQ(Form2->SpinEdit1.Value(), c.value);
  }
}

// Both flags start as true, so the false seen inside the dialog must come from the showing itself,
// and a script that did not run would fail the check.
TEST_F(StreamDialogTest, EachShowingClearsAcceptedAndFocusesTheName) {
  Form2->Accepted = true;
  GtkWidget* focusWhenShown = nullptr;
  bool acceptedWhenShown = true;
  TModalScript script;
  // The script is set up before ShowModal because that call returns only once the dialog is
  // closed; the click on Button1 inside the step is what accepts and closes it.
  script.WhenShown(*Form2, [&] {
    focusWhenShown = gtk_window_get_focus(Form2->Window());
    acceptedWhenShown = Form2->Accepted;
    Form2->Button1.Click();
  });
  Form2->ShowModal();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(focusWhenShown, Form2->Edit1.widget);
  EXPECT_FALSE(acceptedWhenShown);
  EXPECT_TRUE(Form2->Accepted);
  EXPECT_FALSE(Form2->Visible());
}

TEST_F(StreamDialogTest, StartsEmptyWithMp4) {
  EXPECT_EQ(Form2->Edit1.Text(), "");
  EXPECT_EQ(Form2->Edit2.Text(), "");
  EXPECT_FALSE(Form2->CheckBox1.Checked());
  EXPECT_TRUE(Form2->RadioButton1.Checked());
  EXPECT_FALSE(Form2->RadioButton2.Checked() || Form2->RadioButton3.Checked());
  EXPECT_FALSE(Form2->Accepted);
}

// ---- Settings flow -----------------------------------------------------------------------

// The program makes its dialogs after the main window's first paint; a click that needs one
// sooner makes them then and there, once.
TEST_F(StreamDialogTest, AClickBeforeTheDialogsAreMadeMakesThemFirst) {
  // The fixture still owns both dialogs. Clearing the globals imitates the time before they are
  // made, and the maker below just puts the same pointers back.
  TForm2* const streamDialog = Form2;
  TForm4* const settingsDialog = Form4;
  Form2 = nullptr;
  Form4 = nullptr;
  int made = 0;
  Form1->SetDialogMaker([&] {
    ++made;
    Form2 = streamDialog;
    Form4 = settingsDialog;
  });
  TModalScript script;
  script.WhenShown(*streamDialog, [&] { SendDeleteEvent(GTK_WIDGET(streamDialog->Window())); })
      .WhenShown(*settingsDialog, [&] { SendDeleteEvent(GTK_WIDGET(settingsDialog->Window())); });
  Form1->Button1.Click();
  // Checked between the clicks: the first one makes both dialogs, so the settings button finds its
  // dialog ready and the count stays at 1.
  EXPECT_EQ(made, 1);
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Form2, streamDialog);
  EXPECT_EQ(Form4, settingsDialog);
}

// Drives the settings dialog through the main window's Button12. The stored values set here all
// differ from the defaults (directory "videos/", style 0, 720, 0, 60), so a test can tell which of
// the two sets a control or a setting holds.
class SettingsFlowTest : public FormsTest {
 protected:
  // The base SetUp goes first: it creates the base directory and puts the defaults into Settings,
  // which would overwrite the values below.
  void SetUp() override {
    FormsTest::SetUp();
    // The directory has to exist, since saving refuses a path that does not.
    ASSERT_EQ(mkdir((Base() + "stored").c_str(), 0755), 0);
    Settings.videosDir = Base() + "stored/";
    Settings.dateFormat = 2;
    Settings.maxResolution = 1080;
    Settings.minResolution = 360;
    Settings.streamTimeout = 120;
  }

  // What the dialog shows, read when it is shown.
  struct TShown {
    Texts captions;
    int selected = -1;  // -1: none
    std::string directory;
    int maxResolution = 0, minResolution = 0, timeout = 0;
    GtkWidget* focus = nullptr;
  };
  // The index of the checked button is also the date style number, so stored style 2 shows as the
  // third button. With none checked, selected stays at -1.
  static TShown ReadShown() {
    TShown shown;
    const std::vector<TRadioButton*> radios = {&Form4->RadioButton1, &Form4->RadioButton2,
                                               &Form4->RadioButton3, &Form4->RadioButton4};
    for (std::size_t i = 0; i < radios.size(); ++i) {
      shown.captions.push_back(radios[i]->Caption());
      if (radios[i]->Checked()) shown.selected = static_cast<int>(i);
    }
    shown.directory = Form4->Edit1.Text();
    shown.maxResolution = Form4->SpinEdit1.Value();
    shown.minResolution = Form4->SpinEdit2.Value();
    shown.timeout = Form4->SpinEdit3.Value();
    shown.focus = gtk_window_get_focus(Form4->Window());
    return shown;
  }

  // Has to match the values in SetUp; the tests that close, cancel or are refused rely on it.
  void ExpectStoredUnchanged() const {
    EXPECT_EQ(Settings.videosDir, Base() + "stored/");
    EXPECT_EQ(Settings.dateFormat, 2);
    EXPECT_EQ(Settings.maxResolution, 1080);
    EXPECT_EQ(Settings.minResolution, 360);
    EXPECT_EQ(Settings.streamTimeout, 120);
  }

  // Each test has its own fresh base directory, so a file found here was written by the test that
  // is running.
  bool SettingsFileExists() const { return std::ifstream(Base() + "settings.txt").good(); }
};

TEST_F(SettingsFlowTest, ShowsTodayAndTheStoredValuesAndDefaultsThenCloseStoresNothing) {
  TShown shown;
  TShown afterDefaults;
  TModalScript script;
  script.WhenShown(*Form4, [&] {
    shown = ReadShown();
    // Button3 puts the defaults into the controls and nothing else. Closing the window afterwards
    // must leave Settings and the file alone.
    Form4->Button3.Click();
    afterDefaults = ReadShown();
    SendDeleteEvent(GTK_WIDGET(Form4->Window()));
  });
  const TFullTime today = NowFullTime();
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());

  Texts dates;
  // Styles 0 to 3 in button order, so comparing the whole vector checks the order of the captions
  // as well as their text.
  for (int style = 0; style < 4; ++style) {
    dates.push_back(DateText(today.day, today.month, today.year, style));
  }
  EXPECT_EQ(shown.captions, dates);
  EXPECT_EQ(shown.selected, 2);
  EXPECT_EQ(shown.directory, Base() + "stored/");
  EXPECT_EQ(shown.maxResolution, 1080);
  EXPECT_EQ(shown.minResolution, 360);
  EXPECT_EQ(shown.timeout, 120);
  EXPECT_EQ(shown.focus, Form4->Edit1.widget);

  EXPECT_EQ(afterDefaults.directory, Base() + "videos/");
  EXPECT_EQ(afterDefaults.selected, 0);
  EXPECT_EQ(afterDefaults.maxResolution, 720);
  EXPECT_EQ(afterDefaults.minResolution, 0);
  EXPECT_EQ(afterDefaults.timeout, 60);

  EXPECT_FALSE(Form4->Accepted);
  ExpectStoredUnchanged();
  EXPECT_FALSE(SettingsFileExists());
  EXPECT_TRUE(messages_.Texts().empty());
}

TEST_F(SettingsFlowTest, DefaultsThenSaveStoresAndWritesThem) {
  TModalScript script;
  script.WhenShown(*Form4, [] {
    Form4->Button3.Click();
    // Button2 saves: it takes what the controls now show into Settings and writes the file.
    Form4->Button2.Click();
  });
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(Settings.videosDir, Base() + "videos/");
  EXPECT_EQ(Settings.dateFormat, 0);
  EXPECT_EQ(Settings.maxResolution, 720);
  EXPECT_EQ(Settings.minResolution, 0);
  EXPECT_EQ(Settings.streamTimeout, 60);
  EXPECT_TRUE(SettingsFileExists());
  EXPECT_TRUE(messages_.Texts().empty());
}

// A refused save gives one message and shows the dialog again within the same click on Button12.
// The script therefore has two steps for the same form, one for each showing.
TEST_F(SettingsFlowTest, RefusedValuesReopenWithTheStoredOnes) {
  struct TCase {
    const char* name;
    std::string directory;
    int maxResolution, minResolution;
    std::string message;
  };
  const std::vector<TCase> cases = {
      {"missing directory", "/nonexistent/kestrola/dir", 1080, 360,
       "The given directory does not exist."},
      {"maximum below minimum", "", 240, 480,
       "Maximum resolution should be equal or greater than minimum resolution."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up over the rows, so each row counts from where it began.
    const std::size_t before = messages_.Texts().size();
    TShown reopened;
    TModalScript script;
    script
        .WhenShown(*Form4,
                   [&] {
                     // An empty directory in the table means the stored one is left in place, so
                     // that the second row is refused for 240 being below 480 and for nothing
                     // else.
                     if (!c.directory.empty()) Form4->Edit1.SetText(c.directory);
                     // Style and timeout are changed to valid values too, which shows that the
                     // reopened dialog drops every edit and not just the refused one.
                     Form4->RadioButton4.SetChecked(true);
                     Form4->SpinEdit1.SetValue(c.maxResolution);
                     Form4->SpinEdit2.SetValue(c.minResolution);
                     Form4->SpinEdit3.SetValue(30);
                     Form4->Button2.Click();
                   })
        .WhenShown(*Form4, [&] {
          reopened = ReadShown();
          SendDeleteEvent(GTK_WIDGET(Form4->Window()));
        });
    Form1->Button12.Click();
    ASSERT_TRUE(script.Finished());
    // Stops the test here if no message came, since back() on an empty vector is undefined.
    ASSERT_EQ(messages_.Texts().size(), before + 1);
    EXPECT_EQ(messages_.Texts().back(), c.message);
    EXPECT_EQ(reopened.directory, Base() + "stored/");
    EXPECT_EQ(reopened.selected, 2);
    EXPECT_EQ(reopened.maxResolution, 1080);
    EXPECT_EQ(reopened.minResolution, 360);
    EXPECT_EQ(reopened.timeout, 120);
    ExpectStoredUnchanged();
  }
  EXPECT_FALSE(SettingsFileExists());
}

TEST_F(SettingsFlowTest, StoredStyleOutOfRangeSelectsNoneAndSavesStyleZero) {
  // Outside the four styles 0 to 3, so no button matches. Saving with none selected stores 0,
  // while the directory stays as it was.
  Settings.dateFormat = 7;
  int selectedWhenShown = 0;
  TModalScript script;
  script.WhenShown(*Form4, [&] {
    selectedWhenShown = ReadShown().selected;
    Form4->Button2.Click();
  });
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(selectedWhenShown, -1);
  EXPECT_EQ(Settings.dateFormat, 0);
  EXPECT_EQ(Settings.videosDir, Base() + "stored/");
  EXPECT_TRUE(SettingsFileExists());
}

// A change that waits for a scheduler pass checks its directory again when it runs; one gone
// meanwhile is told once the lock is free, so that no pass waits for the user's answer.
TEST_F(SettingsFlowTest, ADirectoryGoneWhileWaitingForAPassIsToldWithoutTheLock) {
  const TInstalledGuiQueue queue;
  const std::string chosen = Base() + "chosen";
  ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
  // Held in an optional so that reset() can end the pass at a chosen moment, after the directory
  // has been removed.
  std::optional<TPassHoldingStreamsLock> pass;
  pass.emplace();
  std::vector<std::string> told;
  bool lockFreeWhenTold = false;
  // Takes the place of the fixture's capture, because the state of the lock has to be sampled at
  // the moment of the message; by the end of the test it would be free anyway.
  SetMessageBox([&](const std::string& text) {
    told.push_back(text);
    lockFreeWhenTold = StreamsLockFree();
  });
  TModalScript script;
  script.WhenShown(*Form4, [&] {
    Form4->Edit1.SetText(chosen);
    Form4->Button2.Click();
  });
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  // The order is the point of the test: the directory exists when Save checks it, is removed while
  // the change waits, and is gone when the end of the pass lets the change run.
  ASSERT_EQ(rmdir(chosen.c_str()), 0);
  pass.reset();
  // The message arrives through the GUI queue, so events are pumped until it does, for at most 30
  // seconds.
  EXPECT_TRUE(PumpUntil([&] { return !told.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(told, (std::vector<std::string>{"The given directory does not exist."}));
  EXPECT_TRUE(lockFreeWhenTold);
  ExpectStoredUnchanged();
  EXPECT_FALSE(SettingsFileExists());
}

// The slash is added on saving: "videos" typed under the base directory is stored as "videos/".
TEST_F(SettingsFlowTest, DirectoryWithoutSlashIsStoredWithOne) {
  TModalScript script;
  script.WhenShown(*Form4, [&] {
    Form4->Edit1.SetText(Base() + "videos");
    Form4->Button2.Click();
  });
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  EXPECT_EQ(Settings.videosDir, Base() + "videos/");
}

// Opens the folder chooser twice from inside the settings dialog. The first is cancelled and must
// leave the edit alone; the second moves to another folder and accepts it. Each Then step pairs a
// condition to wait for with the action that follows.
TEST_F(SettingsFlowTest, SelectPutsTheChosenFolderIntoTheEdit) {
  ASSERT_EQ(mkdir((Base() + "videos/picked").c_str(), 0755), 0);
  struct TChooserSeen {
    std::string title;
    std::string folder;
  };
  std::vector<TChooserSeen> seen;
  // Looked up afresh on each call, as the first chooser is gone by the time the second opens; null
  // means none is visible.
  const auto chooser = [] {
    const auto dialogs = VisibleDialogs(GTK_TYPE_FILE_CHOOSER_DIALOG);
    return dialogs.empty() ? nullptr : dialogs.front();
  };
  const auto record = [&](GtkWidget* dialog) {
    // GTK returns a newly allocated string that the caller frees, or null when there is no current
    // folder, which must not reach std::string.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    seen.push_back({gtk_window_get_title(GTK_WINDOW(dialog)), folder != nullptr ? folder : ""});
    g_free(folder);
  };
  TModalScript script;
  script.WhenShown(*Form4, [] { Form4->Button1.Click(); })
      .Then([&] { return chooser() != nullptr; },
            [&] {
              GtkWidget* dialog = chooser();
              record(dialog);
              ClickResponse(dialog, GTK_RESPONSE_CANCEL);
            })
      .Then([&] { return chooser() == nullptr && Form4->Edit1.Text() == Base() + "stored/"; },
            [] { Form4->Button1.Click(); })
      .Then([&] { return chooser() != nullptr; },
            [&] {
              GtkWidget* dialog = chooser();
              record(dialog);
              // The chooser changes folder asynchronously, so the next step waits until it reports
              // the new one; accepting sooner could return the old folder.
              gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                                  (Base() + "videos/picked").c_str());
            })
      .Then(
          [&] {
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser()));
            const bool moved = folder != nullptr && Base() + "videos/picked" == folder;
            g_free(folder);
            return moved;
          },
          [&] { ClickResponse(chooser(), GTK_RESPONSE_ACCEPT); })
      .Then([&] { return chooser() == nullptr; },
            [] { SendDeleteEvent(GTK_WIDGET(Form4->Window())); });
  Form1->Button12.Click();
  ASSERT_TRUE(script.Finished());
  ASSERT_EQ(seen.size(), 2U);
  for (const TChooserSeen& s : seen) {
    EXPECT_EQ(s.title, "Select Videos Directory");
    // Both openings start in "videos" although the edit shows "stored/".
    EXPECT_EQ(s.folder, Base() + "videos");
  }
  // The edit gets the chooser's path as it is, without a final slash.
  EXPECT_EQ(Form4->Edit1.Text(), Base() + "videos/picked");
  ExpectStoredUnchanged();  // closed without Save
}

}  // namespace
