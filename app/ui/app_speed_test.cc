// The speed field, its unit switch, Page Up / Page Down and the wheel, on the real window.
#include <gtest/gtest.h>

#include "ui/app_fixture.h"

namespace keyspark {
namespace {

using testing::AppTest;

// Changes the speed in every way the window offers, by typing, arrow buttons, page keys, wheel and
// unit switch, and checks that all places showing or using it agree. The speed is kept in LPM,
// between 25 and 400, whatever unit the field shows; one WPM is 5 LPM. Valid input applies while
// it is typed, and the rest is clamped on Return, on loss of focus or on a unit switch. The
// helpers send real Tk events, so bindings and the input filter take part.
class SpeedTest : public AppTest {
 protected:
  std::string field() { return tk()({SpeedControl::spin, "get"}).str(); }
  int lpm() { return stored()["lpm"].get<int>(); }
  /// The speed as every part of the program sees it: setting, thread and status line agree.
  void expect_speed(int v, const std::string& where) {
    EXPECT_EQ(lpm(), v) << where;
    EXPECT_EQ(app->core().keyer().timing().lpm, v) << where;
    // rfind from position 0 can match only at the start, so this is a test for a prefix; the WPM
    // part that follows stays unchecked.
    EXPECT_EQ(label(StatusBar::speed_label).rfind("Speed: " + std::to_string(v) + " LPM", 0), 0u)
        << where << ": " << label(StatusBar::speed_label);
  }
  void focus_field() {
    tk()({"focus", "-force", SpeedControl::spin});
    ASSERT_TRUE(pump([&] { return tk()({"focus"}).str() == SpeedControl::spin; }));
  }
  /// Keys typed into the field through its own bindings (and so its input filter).
  void type_in_field(const std::string& keys) {
    for (char c : keys) {
      // Tk names the full stop "period"; digits and letters are their own keysyms.
      const std::string ks = c == '.' ? "period" : std::string(1, c);
      tk()({"event", "generate", SpeedControl::spin, "<KeyPress>", "-keysym", ks, "-when", "now"});
    }
  }
  void clear_field() {
    // Selecting everything and pressing BackSpace empties the field through its bindings, in one
    // edit, so no shorter number is left to apply on the way.
    tk()({SpeedControl::spin, "selection", "range", 0, "end"});
    tk()({"event", "generate", SpeedControl::spin, "<KeyPress>", "-keysym", "BackSpace", "-when", "now"});
  }
  /// A wheel notch with the pointer over `widget`'s middle.
  void wheel(const char* widget, int button, unsigned state = 0) {
    // Brings the layout up to date first, since the position on the screen is computed from it.
    root->update();
    const long long x = std::stoll(tk()({"winfo", "rootx", widget}).str()) +
                        std::stoll(tk()({"winfo", "width", widget}).str()) / 2;
    const long long y = std::stoll(tk()({"winfo", "rooty", widget}).str()) +
                        std::stoll(tk()({"winfo", "height", widget}).str()) / 2;
    // Buttons 4 and 5 are the wheel under X11. The root coordinates matter most: the wheel handler
    // looks up the widget under them and does not go by the one that got the event.
    tk()({"event", "generate", widget, "<Button-" + std::to_string(button) + ">", "-rootx", x, "-rooty", y, "-x", 2,
          "-y", 2, "-state", static_cast<int>(state), "-when", "now"});
  }
};

TEST_F(SpeedTest, TypingInTheFieldAppliesValidSpeedsAtOnceAndCommitsTheRest) {
  struct Case {
    const char* unit;
    std::string typed;
    int live;         // the speed while the text stands in the field
    int committed;    // after Return
    std::string shown;  // the field after Return
  };
  // Each keystroke is judged alone. "500" passes through 5, too low, then 50, which applies, then
  // 500, too high, so 50 stays until Return clamps to 400. "12.7" is 63.5 LPM, rounded to 64 and
  // shown as 64 / 5 = 12.8.
  const Case cases[] = {
      {"WPM", "15", 75, 75, "15"},
      {"WPM", "1", 60, 25, "5"},  // 5 LPM is below the range: nothing until the commit, which clamps
      {"WPM", "12.5", 62, 62, "12.4"},  // halves go to the even neighbour
      {"WPM", "12.7", 64, 64, "12.8"},
      {"WPM", "99", 45, 400, "80"},  // 9 WPM applies, 99 is out of range until the commit clamps it
      {"LPM", "120", 120, 120, "120"},
      {"LPM", "500", 50, 400, "400"},
      {"LPM", "", 60, 60, "60"},  // nothing typed: the stored speed comes back
      {"LPM", ".", 60, 60, "60"},
      {"LPM", "62.5", 62, 62, "62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " '" + c.typed + "'");
    // Every case begins at 60 LPM, which is therefore the live speed wherever nothing typed was
    // valid.
    start({{"speed_unit", c.unit}, {"lpm", 60}});
    focus_field();
    clear_field();
    type_in_field(c.typed);
    // Rewriting the field in the middle of typing would spoil the digits still to come.
    EXPECT_EQ(field(), c.typed) << "the field keeps what is typed";
    expect_speed(c.live, "while typing");
    tk()({"event", "generate", SpeedControl::spin, "<KeyPress>", "-keysym", "Return", "-when", "now"});
    EXPECT_EQ(field(), c.shown);
    expect_speed(c.committed, "after Return");
    EXPECT_TRUE(pump([&] { return tk()({"focus"}).str() == SendEditor::path; })) << "Return goes back to the editor";
    TearDown();
  }
}

TEST_F(SpeedTest, TheInputFilterRefusesWhatCannotBeASpeed) {
  start({{"lpm", 60}});
  focus_field();
  struct Case {
    std::string typed, kept;
  };
  // At most three digits before the point and one after it, a single point, no letters and no
  // sign. A refused key leaves the field as it was, and the keys after it still count.
  const Case cases[] = {{"1234", "123"}, {"12.34", "12.3"}, {"a1b", "1"}, {"1..2", "1.2"}, {"-5", "5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    clear_field();
    // Typed here and not through type_in_field, which has no keysym for the minus sign.
    for (char ch : c.typed) {
      const std::string ks = ch == '.' ? "period" : ch == '-' ? "minus" : std::string(1, ch);
      tk()({"event", "generate", SpeedControl::spin, "<KeyPress>", "-keysym", ks, "-when", "now"});
    }
    EXPECT_EQ(field(), c.kept);
  }
}

TEST_F(SpeedTest, ArrowButtonsPageKeysAndTheWheelStepWithinTheLimits) {
  struct Step {
    // An arrow button ("up", "down"), a wheel turn with or without Ctrl, or else the keysym of a
    // key.
    const char* how;
    int expect;
    std::string shown;
  };
  struct Case {
    const char* unit;
    int from;
    std::vector<Step> steps;
  };
  // A plain step is 5 LPM and a Ctrl step 1 LPM, in either unit. Steps do not snap to multiples of
  // five: 35 goes to 36 with Ctrl, shown as 7.2 WPM, and a plain step down then gives 31. At 25
  // and 400 a step outwards changes nothing.
  const Case cases[] = {
      {"LPM", 25, {{"up", 30, "30"}, {"up", 35, "35"}, {"down", 30, "30"}}},
      {"WPM", 25, {{"up", 30, "6"}, {"up", 35, "7"}, {"ctrl-wheel-up", 36, "7.2"}, {"wheel-down", 31, "6.2"}}},
      {"WPM", 60, {{"ctrl-wheel-up", 61, "12.2"}}},
      {"LPM", 400, {{"Prior", 400, "400"}, {"wheel-up", 400, "400"}, {"Next", 395, "395"}}},
      {"LPM", 25, {{"Next", 25, "25"}, {"KP_Next", 25, "25"}, {"KP_Prior", 30, "30"}, {"down", 25, "25"}}},
      {"LPM", 100, {{"wheel-up", 105, "105"}, {"ctrl-wheel-down", 104, "104"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " from " + std::to_string(c.from));
    start({{"speed_unit", c.unit}, {"lpm", c.from}});
    for (const Step& s : c.steps) {
      const std::string how = s.how;
      if (how == "up" || how == "down") {
        tk()({SpeedControl::spin, "invoke", how == "up" ? "buttonup" : "buttondown"});
      } else if (how.find("wheel") != std::string::npos) {
        // Button 4 turns up and 5 down; 4u is the Control bit of the event state.
        wheel(SpeedControl::spin, how.ends_with("up") ? 4 : 5, how.starts_with("ctrl") ? 4u : 0u);
      } else {
        press(how);
      }
      EXPECT_EQ(field(), s.shown) << how;
      expect_speed(s.expect, how);
    }
    TearDown();
  }
}

TEST_F(SpeedTest, TheWheelScrollsTheEditorAndLeavesOtherWidgetsAlone) {
  start({{"lpm", 100}});
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "LINE " + std::to_string(i) + "\n";
  app->editor().insert_text(lines);
  // Starting from the middle leaves room to scroll in both directions.
  tk()({SendEditor::path, "yview", "moveto", 0.5});
  root->update();
  // "@0,0" is the character in the top left corner. An index such as "95.0" is line and column,
  // and stoi stops at the point, so the comparisons below work on line numbers.
  const std::string top = tk()({SendEditor::path, "index", "@0,0"}).str();
  wheel(SendEditor::path, 5);
  const std::string after_down = tk()({SendEditor::path, "index", "@0,0"}).str();
  EXPECT_EQ(std::stoi(after_down), std::stoi(top) + 3) << "three lines per notch";
  wheel(SendEditor::path, 4);
  EXPECT_EQ(tk()({SendEditor::path, "index", "@0,0"}).str(), top);
  EXPECT_EQ(lpm(), 100) << "the editor's wheel is no speed control";
  // <MouseWheel> over the editor: the same three lines, once (not Tk's own scroll as well).
  {
    root->update();
    const long long ex = std::stoll(tk()({"winfo", "rootx", SendEditor::path}).str()) + 20;
    const long long ey = std::stoll(tk()({"winfo", "rooty", SendEditor::path}).str()) + 20;
    // A delta of -120 is one notch down and must move as far as button 5 did.
    tk()({"event", "generate", SendEditor::path, "<MouseWheel>", "-delta", -120, "-rootx", ex, "-rooty", ey, "-when",
          "now"});
    root->update();
    EXPECT_EQ(std::stoi(tk()({SendEditor::path, "index", "@0,0"}).str()), std::stoi(top) + 3);
    tk()({"event", "generate", SendEditor::path, "<MouseWheel>", "-delta", 120, "-rootx", ex, "-rooty", ey, "-when",
          "now"});
    root->update();
    EXPECT_EQ(tk()({SendEditor::path, "index", "@0,0"}).str(), top);
  }

  // <MouseWheel> over a widget that is neither: nothing of the speed or the text moves.
  root->update();
  const long long x = std::stoll(tk()({"winfo", "rootx", ".top.clear"}).str()) + 3;
  const long long y = std::stoll(tk()({"winfo", "rooty", ".top.clear"}).str()) + 3;
  tk()({"event", "generate", ".top.clear", "<MouseWheel>", "-delta", 120, "-rootx", x, "-rooty", y, "-when", "now"});
  // Over the Clear button the handler finds neither the field nor the editor and passes the event
  // on.
  EXPECT_EQ(lpm(), 100);
  EXPECT_EQ(tk()({SendEditor::path, "index", "@0,0"}).str(), top);
  // The same event over the field changes the speed; its size does not matter.
  const long long sx = std::stoll(tk()({"winfo", "rootx", SpeedControl::spin}).str()) + 3;
  const long long sy = std::stoll(tk()({"winfo", "rooty", SpeedControl::spin}).str()) + 3;
  // Three notches' worth in one event still make a single step, 100 to 95, because only the sign
  // of the delta is used.
  tk()({"event", "generate", SpeedControl::spin, "<MouseWheel>", "-delta", -360, "-rootx", sx, "-rooty", sy, "-when",
        "now"});
  expect_speed(95, "MouseWheel over the field");
}

TEST_F(SpeedTest, TheUnitSwitchShowsTheSameSpeedAndIsSaved) {
  start({{"lpm", 70}});
  EXPECT_EQ(label(SpeedControl::unit_label), "LPM");
  tk()({"event", "generate", SpeedControl::unit_label, "<Button-1>", "-when", "now"});
  EXPECT_EQ(label(SpeedControl::unit_label), "WPM");
  // 70 LPM / 5 = 14 WPM; the switch converts what is shown and leaves the stored speed alone.
  EXPECT_EQ(field(), "14");
  tk()({"event", "generate", SpeedControl::unit_label, "<Button-1>", "-when", "now"});
  EXPECT_EQ(field(), "70") << "and back";
  tk()({"event", "generate", SpeedControl::unit_label, "<Button-1>", "-when", "now"});
  tk()({SpeedControl::spin, "invoke", "buttonup"});
  expect_speed(75, "one step in WPM is 5 LPM");

  // A half-typed value is made final in the old unit before the switch.
  focus_field();
  clear_field();
  // 3 WPM would be 15 LPM, below the range, so it has not been applied yet when the switch is
  // clicked. Read in the new unit it would mean 3 LPM.
  type_in_field("3");
  tk()({"event", "generate", SpeedControl::unit_label, "<Button-1>", "-when", "now"});
  EXPECT_EQ(label(SpeedControl::unit_label), "LPM");
  EXPECT_EQ(field(), "25");
  expect_speed(25, "3 WPM is clamped to 5 WPM");

  // Reads the file afresh on each call, as saving lags behind the change; both values must match
  // in the same reading.
  auto saved = [&](int v, const char* unit) {
    const nlohmann::ordered_json s = load_settings(dir.file("Keyspark.json")).record.to_json();
    return s["lpm"] == v && s["speed_unit"] == unit;
  };
  ASSERT_TRUE(pump([&] { return saved(25, "LPM"); }));
  tk()({"event", "generate", SpeedControl::unit_label, "<Button-1>", "-when", "now"});
  ASSERT_TRUE(pump([&] { return saved(25, "WPM"); }));

  // A restart opens in the saved unit.
  TearDown();
  // Builds the window directly on the file just saved, so speed and unit can come only from there.
  // The empty port list keeps the machine's own ports out of it.
  root = testing::make_root();
  AppOptions o;
  o.cfg_path = dir.file("Keyspark.json");
  o.list_ports = [] { return std::vector<PortInfo>{}; };
  app = std::make_unique<KeysparkApp>(*root, o);
  EXPECT_EQ(label(SpeedControl::unit_label), "WPM");
  // The saved 25 LPM, shown in the saved unit: 25 / 5 = 5.
  EXPECT_EQ(field(), "5");
}

TEST_F(SpeedTest, LeavingTheFieldCommitsIt) {
  start({{"lpm", 60}});
  focus_field();
  clear_field();
  type_in_field("9");
  expect_speed(60, "9 LPM is out of range while typing");
  tk()({"focus", "-force", SendEditor::path});
  // The commit hangs on the loss of focus, which Tk may report later, so the field is watched
  // until it changes.
  ASSERT_TRUE(pump([&] { return field() == "25"; })) << field();
  expect_speed(25, "clamped when the field loses the focus");
}

}  // namespace
}  // namespace keyspark
