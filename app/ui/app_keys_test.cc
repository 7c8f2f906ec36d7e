// The main window's keys: every key press goes through Tk's event path to on_key, which decides.
#include <gtest/gtest.h>

#include "ui/app_fixture.h"
#include "ui/key_modifiers.h"

namespace keyspark {
namespace {

using testing::AppTest;

// The typed lower case comes out as capitals in both the editor and the keyer's buffer. With
// nothing being sent, the buffer still holds the whole text, so the two can be compared in full.
TEST_F(AppTest, TypedLettersBecomePendingCapitalsAndTheKeyerBufferHoldsThem) {
  start();  // no port: nothing is sent, the text waits
  type("cq de n0call");
  EXPECT_EQ(editor_text(), "CQ DE N0CALL");
  EXPECT_EQ(app->core().keyer().buffer().text, U"CQ DE N0CALL");
  const std::string tags = tk()({SendEditor::path, "tag", "names", "1.3"}).str();
  EXPECT_NE(tags.find("pend"), std::string::npos);
  EXPECT_EQ(tk()({SendEditor::path, "tag", "cget", "pend", "-underline"}).str(), "1");
  EXPECT_EQ(label(StatusBar::state_label), "Status: No COM port - open Setup");
  expect_editor_matches_buffer();
}

TEST_F(AppTest, KeyDispatch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, unsigned>> keys;
    std::string text;  // the editor afterwards
  };
  // Modifier bits of an X key event, combined with |: ctrl | shift is 5. The state travels with
  // the key press itself, so no separate Shift or Control press is generated.
  constexpr unsigned shift = 1, ctrl = 4;
  const Case cases[] = {
      {"ctrl+a inserts AR", {{"a", ctrl}}, "<AR>"},
      {"ctrl+shift+a selects, typing replaces", {{"e", 0}, {"e", 0}, {"A", ctrl | shift}, {"t", 0}}, "T"},
      {"ctrl+s inserts SK", {{"s", ctrl}}, "<SK>"},
      {"ctrl+z does nothing", {{"e", 0}, {"z", ctrl}}, "E"},
      // Tk maps these to its cut and paste events; the dispatcher still decides.
      {"ctrl+w inserts AS, not a cut", {{"e", 0}, {"A", ctrl | shift}, {"w", ctrl}}, "<AS>"},
      {"ctrl+y does nothing", {{"e", 0}, {"y", ctrl}}, "E"},
      {"shift+delete deletes forward", {{"e", 0}, {"t", 0}, {"Left", 0}, {"Delete", shift}}, "E"},
      {"ctrl+c copies, inserts nothing", {{"e", 0}, {"c", ctrl}}, "E"},
      {"insert alone does nothing", {{"Insert", 0}}, ""},
      {"return inserts a line break", {{"e", 0}, {"Return", 0}, {"t", 0}}, "E\nT"},
      {"keypad enter too", {{"e", 0}, {"KP_Enter", 0}}, "E\n"},
      {"backspace deletes", {{"e", 0}, {"t", 0}, {"BackSpace", 0}}, "E"},
      {"left then delete", {{"e", 0}, {"t", 0}, {"Left", 0}, {"Delete", 0}}, "E"},
      {"left then type in the middle", {{"e", 0}, {"t", 0}, {"Left", 0}, {"a", 0}}, "EAT"},
      {"tab inserts nothing", {{"Tab", 0}}, ""},
      {"F13 is no macro key", {{"F13", 0}}, ""},
      {"a lone shift inserts nothing", {{"Shift_L", 0}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty port name nothing is keyed, so the typed text stays unsent and the deletions
    // in the table can reach it.
    start({{"port", ""}});
    for (const auto& [ks, state] : c.keys) press(ks, state);
    EXPECT_EQ(editor_text(), c.text);
    expect_editor_matches_buffer();
    // The window must go before the next start(), which replaces the interpreter that the old app
    // still refers to. The fixture calls TearDown once more after the test, when both pointers are
    // already empty.
    TearDown();
  }
}

TEST_F(AppTest, FunctionKeysSendMacrosAndPageKeysChangeTheSpeed) {
  start({{"macros", {"F1 TEXT", "", "", "", "", "", "", "", "", "", "", "LAST"}}});
  press("F1");
  EXPECT_EQ(editor_text(), "F1 TEXT");
  // F12 takes the last of the twelve macros. Its text joins the earlier one with no space added
  // between them.
  press("F12");
  EXPECT_EQ(editor_text(), "F1 TEXTLAST");
  press("Prior");
  EXPECT_EQ(stored()["lpm"], 65);
  // A speed change has to reach the keyer's timing as well as the settings, so both are read.
  EXPECT_EQ(app->core().keyer().timing().lpm, 65);
  // Steps of 5 from the default 60: one Prior gave 65, two Next give 60 and then 55. The label's
  // WPM is a fifth of that, 11.
  press("Next");
  press("Next");
  EXPECT_EQ(stored()["lpm"], 55);
  EXPECT_EQ(label(StatusBar::speed_label), "Speed: 55 LPM / 11 WPM");
}

// Tk's binding for F4 also fires with Alt held, and Alt+F4 is the system's close key: an F-key
// with Alt, Super or AltGr sends nothing. Num Lock leaves the macros alone, Shift sends the macro
// again and again; Control sends only in Hold. The QSO fields follow the same rule.
TEST_F(AppTest, FunctionKeysWithModifiersSendOnlyWhereTheyMeanAMacro) {
  constexpr unsigned shift = 1, ctrl = 4, alt = 8, num_lock = 16, super = 64, altgr = 128;
  struct Case {
    const char* name;
    unsigned state;
    bool held;
    bool sends;
  };
  const Case cases[] = {
      {"alone", 0, false, true},
      {"shift", shift, false, true},
      {"num lock on", num_lock, false, true},
      {"alt", alt, false, false},
      {"alt with num lock", alt | num_lock, false, false},
      {"alt in hold", alt, true, false},
      {"alt+shift", alt | shift, false, false},
      {"ctrl", ctrl, false, false},
      {"ctrl in hold", ctrl, true, true},
      {"super", super, false, false},
      {"altgr", altgr, true, false},
  };
  const std::string qso_call = std::string(QsoRow::path) + ".e_call";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"port", ""}, {"macros", {"", "", "", "F4 TEXT", "", "", "", "", "", "", "", ""}}});
    press("e");  // no port: the text waits, and a Hold stays
    if (c.held) app->hold();
    ASSERT_EQ(app->core().keyer().held(), c.held);
    press("F4", c.state);
    EXPECT_EQ(editor_text(), c.sends ? "EF4 TEXT" : "E") << "in the editor";
    EXPECT_EQ(app->core().repeating_macro() == 3, c.state == shift) << "in the editor";
    tk()({"focus", "-force", qso_call});
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == qso_call; }));
    tk()({"event", "generate", qso_call, "<KeyPress>", "-keysym", "F4", "-state", static_cast<int>(c.state), "-when",
          "now"});
    const bool sends_in_field = c.sends || (c.state == ctrl);  // the field's binding is on the key alone
    EXPECT_EQ(editor_text(), std::string("E") + (c.sends ? "F4 TEXT" : "") + (sends_in_field ? "F4 TEXT" : ""))
        << "in a QSO field";
    EXPECT_EQ(app->core().repeating_macro() == 3, c.state == shift) << "in a QSO field";
    EXPECT_TRUE(tk().alive()) << "on X11 the window manager closes windows, never the program";
    EXPECT_FALSE(app->closing());
    expect_editor_matches_buffer();
    TearDown();
  }
}

// Where Alt+F4 reaches the program (Windows), it closes the main window as its close button does:
// key up, ports closed, settings saved, window gone, and no macro keyed on the way.
TEST_F(AppTest, AltF4ClosesTheMainWindowInOrderWhereTheSystemLeavesItToTheProgram) {
  const KeyModifiers win = KeyModifiers::of("win32");
  for (const bool in_field : {false, true}) {
    SCOPED_TRACE(in_field ? "in a QSO field" : "in the editor");
    start({{"port", "/dev/ttyUSB0"}, {"macros", {"", "", "", "F4 TEXT", "", "", "", "", "", "", "", ""}}});
    set_key_modifiers(tk(), win);
    // Num Lock is Tk's Mod1 on Windows, the bit of Alt on X11: with it the key still sends.
    press("F4", 8);
    EXPECT_EQ(editor_text(), "F4 TEXT");
    press("F4", win.alt | win.control);
    EXPECT_EQ(editor_text(), "F4 TEXT") << "Ctrl+Alt+F4 is no close key";
    const std::size_t taken = app->core().keyer().buffer().text.size();
    const std::string target = in_field ? std::string(QsoRow::path) + ".e_call" : std::string(SendEditor::path);
    tk()({"focus", "-force", target});
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == target; }));
    tk()({"event", "generate", target, "<KeyPress>", "-keysym", "F4", "-state", static_cast<int>(win.alt), "-when",
          "now"});
    EXPECT_TRUE(app->closing());
    EXPECT_FALSE(tk().alive());
    EXPECT_LE(app->core().keyer().buffer().text.size(), taken) << "nothing more was queued";
    ASSERT_TRUE(shelf.ports.count("/dev/ttyUSB0"));
    EXPECT_TRUE(shelf.ports["/dev/ttyUSB0"]->is_closed());
    const nlohmann::json saved = nlohmann::json::parse(testing::read_file(dir.file("Keyspark.json")));
    EXPECT_EQ(saved["macros"][3], "F4 TEXT");
    TearDown();
  }
}

TEST_F(AppTest, InHoldKeysResumeOrEditByTheSetting) {
  for (const bool hold_edit : {false, true}) {
    SCOPED_TRACE(hold_edit ? "hold_edit on" : "hold_edit off");
    // At 25 LPM the four letters take long enough for Escape to arrive while text is still
    // waiting.
    start({{"port", std::string(SIM_PORT)}, {"hold_edit", hold_edit}, {"lpm", 25}});
    type("tttt");
    // Wait for real keying first: a hold with nothing pending ends by itself.
    ASSERT_TRUE(pump([&] { return app->core().keyer().busy(); }));
    press("Escape");
    EXPECT_TRUE(app->core().keyer().held());
    EXPECT_EQ(label(StatusBar::state_label),
              std::string("Status: Hold - ") + (hold_edit ? "ESC to resume" : "press any key to resume") +
                  ", Clear to discard");
    press("Shift_L");
    EXPECT_TRUE(app->core().keyer().held()) << "a lone Shift neither resumes nor edits";
    if (!hold_edit) {
      // A known clipboard text, so that a paste would show in the editor.
      tk()({"clipboard", "clear"});
      tk()({"clipboard", "append", "--", "PASTE"});
      const std::string text_before = editor_text();
      press("v", 4);
      EXPECT_FALSE(app->core().keyer().held()) << "Ctrl+V resumes";
      EXPECT_EQ(editor_text(), text_before) << "and pastes nothing";
      // Ctrl+V ended the hold, so hold again for the plain key below.
      press("Escape");
      ASSERT_TRUE(app->core().keyer().held());
    }
    const std::string before = editor_text();
    press("e");
    if (hold_edit) {
      EXPECT_TRUE(app->core().keyer().held());
      EXPECT_EQ(editor_text(), before + "E");
      press("Escape");
      EXPECT_FALSE(app->core().keyer().held()) << "a second Escape resumes";
    } else {
      EXPECT_FALSE(app->core().keyer().held());
      EXPECT_EQ(editor_text(), before) << "the key resumes and inserts nothing";
    }
    expect_editor_matches_buffer();
    // Each setting gets a fresh window, because start() writes the settings file and builds the
    // app from it.
    TearDown();
  }
}

TEST_F(AppTest, TextsWithTclSyntaxAreShownAndKeyedLiterally) {
  // An unknown placeholder such as {A} is dropped by the macro expansion; braces are typed below.
  const std::string hostile = "[EXEC TOUCH X] $ENV(HOME) \\ \"Q\"";
  // Tcl's special characters arrive by four routes: a macro, a setting, typed keys and the
  // clipboard. Evaluated as a script, the pasted [exit 3] would end the process.
  start({{"macros", {hostile, "", "", "", "", "", "", "", "", "", "", ""}}, {"my_name", "[EXIT]"}});
  tk()({"set", "::env(KS_MARK)", "untouched"});
  press("F1");
  type("[$x]");
  tk()({"clipboard", "clear"});
  tk()({"clipboard", "append", "--", "{PASTED} [exit 3]"});
  // The clipboard keeps its lower case; the capitals in the expected text come from the insertion.
  EXPECT_EQ(app->clipboard_text().value_or("none"), "{PASTED} [exit 3]");
  press("v", 4);
  const std::string expected = hostile + "[$X]{PASTED} [EXIT 3]";
  EXPECT_EQ(editor_text(), expected);
  EXPECT_EQ(u32_to_utf8(app->core().keyer().buffer().text), expected);
  EXPECT_EQ(tk()({"set", "::env(KS_MARK)"}).str(), "untouched");
  EXPECT_TRUE(tk().alive());
  expect_editor_matches_buffer();
}

}  // namespace
}  // namespace keyspark
