// The toast, the hint entry and the tooltip on a real Tk.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/theme.h"
#include "ui/ui_test_env.h"

namespace keyspark {
namespace {

using testing::make_root;
using testing::ManualClock;
using testing::pump_until;

/// A fresh Tk whose timers run on a manual clock.
class WidgetsTest : public ::testing::Test {
 protected:
  // The clock is made first because the interpreter takes it when it is built. A fatal assertion
  // in SetUp keeps GoogleTest from running the test body, and tk() relies on that: it dereferences
  // root_ with no check of its own.
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    root_ = make_root(clock_);
    ASSERT_TRUE(root_);
  }

  tk::Interp& tk() { return *root_; }
  std::string cget(const std::string& path, const char* option) { return tk()({path, "cget", option}).str(); }
  // The window must exist: Tk answers winfo on an unknown path with an error, and std::stoi throws
  // on text that is no number. Only "winfo exists", used below, takes a path that may be gone.
  int winfo(const char* what, const std::string& path) { return std::stoi(tk()({"winfo", what, path}).str()); }
  bool exists(const std::string& path) { return tk()({"winfo", "exists", path}).str() == "1"; }
  // Looks at direct children only, so a toplevel deeper in the tree is not found. Tcl's own list
  // commands take the result apart, which keeps any quoting in the list correct.
  std::vector<std::string> toplevels_of(const std::string& path) {
    std::vector<std::string> found;
    const tk::Obj children = tk()({"winfo", "children", path});
    const int n = std::stoi(tk()({"llength", children}).str());
    for (int i = 0; i < n; ++i) {
      std::string child = tk()({"lindex", children, i}).str();
      if (tk()({"winfo", "class", child}).str() == "Toplevel") found.push_back(child);
    }
    return found;
  }
  /// The one toast (or bubble) window that `path` holds.
  std::string only_toplevel(const std::string& path) {
    const auto found = toplevels_of(path);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // With no window the caller gets an empty path, with several the first, and the test has
    // already been marked as failed.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string() : found.front();
  }
  std::string label_in(const std::string& window) {
    const tk::Obj children = tk()({"winfo", "children", window});
    return tk()({"lindex", children, 0}).str();
  }
  // The target must be mapped before it can take the focus, so callers pack or place it first. The
  // fatal assertion here leaves only this helper; the calling test goes on after a failure.
  void give_focus(const std::string& path) {
    tk()({"focus", "-force", path});
    ASSERT_TRUE(pump_until(tk(), [&] { return tk()({"focus"}).str() == path; }));
    // Tk names the new focus at once but delivers <FocusIn> and <FocusOut> as queued events.
    tk()({"update"});
  }
  /// Without a window manager Tk reports "topmost" once the X server has the window's state.
  bool topmost(const std::string& path) {
    return pump_until(tk(), [&] { return tk()({"wm", "attributes", path, "-topmost"}).str() == "1"; });
  }
  /// A toplevel of this exact size and place, mapped.
  void place_window(const std::string& path, const std::string& geometry) {
    // Tk refuses a path already in use, so a test that loops has to destroy the window before the
    // next round.
    tk()({"toplevel", path});
    tk()({"wm", "geometry", path, geometry});
    // Both conditions are needed: Tk reports a width of 1 until a window has been given its real
    // size, and positions computed from that would be wrong.
    ASSERT_TRUE(pump_until(tk(), [&] { return winfo("ismapped", path) == 1 && winfo("width", path) > 1; }));
  }

  // Members are destroyed in reverse order, so the interpreter goes first and this handle keeps
  // the clock alive for timers cancelled on the way.
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<tk::Interp> root_;
};

// ---- toast ----

TEST_F(WidgetsTest, ToastColoursAndShowsItsTextLiterally) {
  // A trap for text evaluated as a script: if Tcl ever ran the message, [mark] would set ::ran to
  // 1. The unset $x and the lone brace would each raise an error of their own.
  tk()({"set", "::ran", 0});
  tk()({"proc", "::mark", {}, "set ::ran 1"});
  const std::string msg = "[mark] [exec true] $x {\nsecond line";
  struct Case {
    std::optional<bool> error;  // none: the default
    const char* background;
  };
  for (const Case& c : {Case{std::nullopt, "#b00020"}, Case{true, "#b00020"}, Case{false, "#1f4e8c"}}) {
    place_window(".p", "200x100+300+300");
    if (c.error) {
      toast(tk(), ".p", msg, *c.error);
    } else {
      toast(tk(), ".p", msg);
    }
    const std::string tw = only_toplevel(".p");
    const std::string label = label_in(tw);
    EXPECT_EQ(cget(label, "-background"), c.background);
    EXPECT_EQ(cget(label, "-foreground"), "white");
    EXPECT_EQ(cget(label, "-text"), msg);
    EXPECT_EQ(cget(label, "-padx"), "16");
    EXPECT_EQ(cget(label, "-pady"), "10");
    EXPECT_EQ(cget(label, "-justify"), "left");
    // The font stays a Tcl object and goes on as one argument, because a font description can be a
    // list of several words. "font actual" then resolves it to the size and weight in use.
    const tk::Obj font = tk()({label, "cget", "-font"});
    EXPECT_EQ(tk()({"font", "actual", font, "-size"}).str(), "11");
    EXPECT_EQ(tk()({"font", "actual", font, "-weight"}).str(), "bold");
    EXPECT_EQ(tk()({"wm", "overrideredirect", tw}).str(), "1");
    EXPECT_TRUE(topmost(tw));
    // The toast is a child of .p and goes with it, so the next round again finds exactly one
    // toplevel.
    tk()({"destroy", ".p"});
  }
  EXPECT_EQ(tk()({"set", "::ran"}).str(), "0");
}

TEST_F(WidgetsTest, AVeryLongToastWrapsAndIsCutWithinTheScreen) {
  // Error texts can quote outside input of any length; a one-line label that long ends the program.
  place_window(".p", "200x100+300+300");
  // There is no blank to break at, so wrapping has to happen between letters. Even at 5 pixels a
  // letter one line would be 100000 pixels wide, more than the 65535 an X window can have.
  toast(tk(), ".p", std::string(20000, 'X'));
  const std::string tw = only_toplevel(".p");
  // Tk works out requested sizes in idle callbacks; without this the two sizes read next could be
  // stale.
  tk()({"update", "idletasks"});
  EXPECT_LE(std::stoi(tk()({"winfo", "reqwidth", tw}).str()), std::stoi(tk()({"winfo", "screenwidth", "."}).str()));
  EXPECT_LE(std::stoi(tk()({"winfo", "reqheight", tw}).str()), std::stoi(tk()({"winfo", "screenheight", "."}).str()));
  const std::string shown = cget(label_in(tw), "-text");
  // size() counts bytes. Each X is one byte and the ellipsis three, so a result below 20000 means
  // at least four letters were dropped, not merely that a mark was added.
  EXPECT_LT(shown.size(), 20000u);
  EXPECT_TRUE(shown.ends_with("\u2026")) << shown.substr(shown.size() - 10);
  EXPECT_TRUE(tk().alive());
}

TEST(ShownText, CutsCharactersNotBytesAtTheEndOrInTheMiddle) {
  struct Case {
    std::string text;
    // The limit counts characters and includes the ellipsis: seven letters with a limit of 6 keep
    // five plus the mark. The umlauts take two bytes each, so a limit of 4 applied to bytes would
    // keep far less than ÄÖÜ. In the middle cut, 11 leaves five characters on either side of the
    // mark.
    std::size_t most;
    Cut cut;
    std::string shown;
  };
  const Case cases[] = {
      {"ABCDEF", 6, Cut::end, "ABCDEF"},
      {"ABCDEFG", 6, Cut::end, "ABCDE\u2026"},
      {"ÄÖÜÄÖÜÄ", 4, Cut::end, "ÄÖÜ\u2026"},
      {"/dev/serial/by-id/usb-port0", 11, Cut::middle, "/dev/\u2026port0"},
      {"", 3, Cut::middle, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.text, c.most, c.cut), c.shown) << c.text;
}

TEST_F(WidgetsTest, ToastIsCentredOverItsParentAndNeverOffScreen) {
  struct Case {
    const char* geometry;
    const char* why;
  };
  const Case cases[] = {
      {"400x300+500+400", "centred"},
      // Narrower than the toast: one of the two gives an odd negative difference, which rounds down.
      {"41x41+300+300", "narrower, odd"},
      {"42x42+300+300", "narrower, even"},
      {"40x20+0+0", "top-left corner: would be negative"},
      {"40x600+0+300", "left edge only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    place_window(".p", c.geometry);
    toast(tk(), ".p", "Port /dev/ttyUSB0 is busy", true, 60000);
    const std::string tw = only_toplevel(".p");
    // The requested size is used because the actual one may still be 1 just after the toast is
    // made.
    const int tw_w = winfo("reqwidth", tw), tw_h = winfo("reqheight", tw);
    const auto centre = [](int origin, int size, int toast_size) {
      // Integer division would round toward zero and miss by a pixel. With a parent 41 wide and a
      // toast 200 wide, the difference is -159: truncation gives -79, floor gives -80, so an
      // origin of 300 leads to 220.
      const int v = origin + static_cast<int>(std::floor((size - toast_size) / 2.0));
      // Each axis is clamped by itself. For the parent 40x600+0+300 and a toast of 200x40, x would
      // be -80 and becomes 0, while y stays centred at 300 + 280 = 580.
      return std::max(0, v);
    };
    // The parent's position is read back from Tk instead of taken from the geometry string, so the
    // expectation holds wherever the window really ended up.
    const int x = centre(winfo("rootx", ".p"), winfo("width", ".p"), tw_w);
    const int y = centre(winfo("rooty", ".p"), winfo("height", ".p"), tw_h);
    // The move reaches the X server after the toast was first mapped.
    EXPECT_TRUE(pump_until(tk(), [&] { return winfo("rootx", tw) == x && winfo("rooty", tw) == y; }))
        << "at " << winfo("rootx", tw) << "," << winfo("rooty", tw) << ", expected " << x << "," << y;
    tk()({"destroy", ".p"});
  }
}

// A second toast within the first one's time stands below it, never over it; when one goes the
// others close up, still centred. The same message again replaces the one shown.
TEST_F(WidgetsTest, ToastsShownTogetherStandInAColumnWithoutOverlapping) {
  place_window(".p", "600x400+300+200");
  toast(tk(), ".p", "Keying port /dev/ttyFAKE0 cannot be opened.\nPlease check the ports in Setup.", true, 3000);
  clock_->advance(500);
  toast(tk(), ".p", "Log: no call in the call field.", true, 3000);
  const std::vector<std::string> shown = toplevels_of(".p");
  ASSERT_EQ(shown.size(), 2u);
  struct Box {
    int x, y, w, h;
  };
  auto box = [&](const std::string& w) {
    return Box{winfo("rootx", w), winfo("rooty", w), winfo("reqwidth", w), winfo("reqheight", w)};
  };
  const int px = winfo("rootx", ".p"), py = winfo("rooty", ".p"), pw = winfo("width", ".p"), ph = winfo("height", ".p");
  // The moves reach the X server after the toasts were first mapped.
  EXPECT_TRUE(pump_until(tk(), [&] {
    const Box a = box(shown[0]), b = box(shown[1]);
    const bool apart = a.y + a.h <= b.y;
    const bool centred = a.x == px + (pw - a.w) / 2 && b.x == px + (pw - b.w) / 2;
    const int column = b.y + b.h - a.y;
    return apart && centred && std::abs(a.y - (py + (ph - column) / 2)) <= 1;
  })) << box(shown[0]).y << "+" << box(shown[0]).h << " / " << box(shown[1]).y;
  EXPECT_EQ(cget(label_in(shown[0]), "-text").substr(0, 11), "Keying port");
  EXPECT_EQ(cget(label_in(shown[1]), "-text"), "Log: no call in the call field.");

  // The first goes after its time; the second moves up to the middle and goes after its own.
  clock_->advance(2500);
  EXPECT_FALSE(exists(shown[0]));
  ASSERT_TRUE(exists(shown[1]));
  EXPECT_TRUE(pump_until(tk(), [&] { return winfo("rooty", shown[1]) == py + (ph - box(shown[1]).h) / 2; }));
  toast(tk(), ".p", "Log: no call in the call field.", true, 3000);
  EXPECT_EQ(toplevels_of(".p").size(), 1u) << "the same message is shown once";
  clock_->advance(2999);
  EXPECT_EQ(toplevels_of(".p").size(), 1u) << "and for its full time again";
  clock_->advance(1);
  EXPECT_TRUE(toplevels_of(".p").empty());

  // A burst of messages shows the latest few.
  for (int i = 0; i < 10; ++i) toast(tk(), ".p", "message " + std::to_string(i), true, 3000);
  const std::vector<std::string> burst = toplevels_of(".p");
  EXPECT_EQ(burst.size(), 4u);
  for (const std::string& w : burst) EXPECT_GE(std::stoi(cget(label_in(w), "-text").substr(8)), 6);
  clock_->advance(3000);
  EXPECT_TRUE(toplevels_of(".p").empty());
}

TEST_F(WidgetsTest, ToastGoesAwayByItselfAndSurvivesItsParent) {
  toast(tk(), ".", "short", true, 20);
  const std::string tw = only_toplevel(".");
  // The time limit is exact: the toast is still there at 19 ms and gone at 20. advance() runs the
  // due timers itself, so nothing has to be pumped before the next check.
  clock_->advance(19);
  EXPECT_TRUE(exists(tw));
  clock_->advance(1);
  EXPECT_FALSE(exists(tw));

  // A parent closed before the toast's time is up takes the toast along; the timer finds nothing.
  place_window(".p", "100x100+10+10");
  toast(tk(), ".p", "gone early", true, 20);
  tk()({"destroy", ".p"});
  clock_->advance(20);
  tk().update();
}

// Tk keeps every window name's last part for good: a new name for every toast would grow memory
// with each one. A gone toast's name is used again; toasts shown together have names of their own.
TEST_F(WidgetsTest, ToastsReuseTheNamesOfToastsThatHaveGone) {
  toast(tk(), ".", "first", true, 20);
  const std::string first = only_toplevel(".");
  clock_->advance(20);
  ASSERT_FALSE(exists(first));
  toast(tk(), ".", "second", true, 20);
  EXPECT_EQ(only_toplevel("."), first);
  // The second toast is still up and holds the first one's name, so this one must get another. If
  // it took the same name, it would replace the second and only one toplevel would be left.
  toast(tk(), ".", "third", true, 20);
  EXPECT_TRUE(exists(first));
  EXPECT_EQ(toplevels_of(".").size(), 2u) << "two toasts, two names";
  clock_->advance(20);
}

// ---- HintEntry ----

TEST_F(WidgetsTest, HintShowsWhileEmptyAndUnfocused) {
  // A second entry gives the focus somewhere to go, which is how .e is made to lose it.
  tk()({"entry", ".other"});
  HintEntry e(tk(), ".e", "call", {"-width", 12});
  tk()({"pack", ".e", ".other"});
  EXPECT_EQ(cget(".e", "-width"), "12");
  // The lookup by path returns the object itself and not a copy, so the addresses must match.
  EXPECT_EQ(HintEntry::at(tk(), ".e"), &e);
  EXPECT_TRUE(e.showing());
  EXPECT_EQ(tk()({".e", "get"}).str(), "call");
  EXPECT_EQ(cget(".e", "-foreground"), theme(tk()).hint);
  EXPECT_EQ(e.value(), "") << "never the hint";

  give_focus(".e");
  EXPECT_FALSE(e.showing());
  EXPECT_EQ(tk()({".e", "get"}).str(), "");
  EXPECT_EQ(cget(".e", "-foreground"), theme(tk()).field_fg);
  EXPECT_EQ(e.value(), "");

  give_focus(".other");
  EXPECT_TRUE(e.showing()) << "left empty: the hint again";
  EXPECT_EQ(tk()({".e", "get"}).str(), "call");

  give_focus(".e");
  // Typing goes straight into the widget, past set_value, so value() has to read the widget's
  // text. It strips blanks and tabs at both ends: "  dl1abc \t" becomes "dl1abc".
  tk()({".e", "insert", 0, "  dl1abc \t"});
  give_focus(".other");
  EXPECT_FALSE(e.showing()) << "text stays";
  EXPECT_EQ(e.value(), "dl1abc");
  EXPECT_EQ(cget(".e", "-foreground"), theme(tk()).field_fg);
}

TEST_F(WidgetsTest, HintTakesTheColourOfTheCurrentTheme) {
  // The theme is chosen before the entry is made, so the colour is checked as it is at
  // construction. The literal colours below tie this test to the dark theme's values; changing
  // those means changing them here too.
  set_theme(tk(), "dark");
  HintEntry e(tk(), ".e", "RST (599)");
  EXPECT_EQ(cget(".e", "-foreground"), "#9a9a9a");
  e.set_value("599");
  EXPECT_EQ(cget(".e", "-foreground"), "#ffffff");
}

TEST_F(WidgetsTest, SetValueAndClearShowTheHintOnlyWithoutFocus) {
  tk()({"entry", ".other"});
  HintEntry e(tk(), ".e", "name (OM)");
  tk()({"pack", ".e", ".other"});
  struct Case {
    const char* op;  // "set" or "clear"
    const char* text;
    bool focused;
    const char* shown;
    bool showing;
  };
  // The same operation has two outcomes for an empty text: without the focus the hint returns,
  // with it the field stays blank for typing. Text that is not empty is shown either way, and
  // characters special to Tcl stay literal.
  const Case cases[] = {
      {"set", "Hans", false, "Hans", false},
      {"set", "Hans", true, "Hans", false},
      {"set", "", false, "name (OM)", true},
      {"set", "", true, "", false},
      {"set", "[exec true] $x {", false, "[exec true] $x {", false},
      {"clear", "", false, "name (OM)", true},
      {"clear", "", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " '" + c.text + "'" + (c.focused ? " focused" : ""));
    // The focus is settled first, since moving it also changes the hint and set_value and clear
    // depend on where it is.
    give_focus(c.focused ? ".e" : ".other");
    // Known text is put in before each case, so an operation that did nothing would be noticed
    // even where the expected result is empty.
    e.set_value("previous");
    if (std::string(c.op) == "set") {
      e.set_value(c.text);
    } else {
      e.clear();
    }
    EXPECT_EQ(tk()({".e", "get"}).str(), c.shown);
    EXPECT_EQ(e.showing(), c.showing);
    EXPECT_EQ(cget(".e", "-foreground"), c.showing ? theme(tk()).hint : theme(tk()).field_fg);
    EXPECT_EQ(e.value(), c.showing ? "" : c.text);
  }
}

TEST_F(WidgetsTest, UpperLiveCapitalisesAndKeepsTheCursor) {
  HintEntry e(tk(), ".e", "call");
  struct Case {
    const char* typed;
    int cursor;
    const char* shown;
  };
  // The cursor has to come back after the text is rewritten. In "öz/p" position 1 is just behind
  // the ö, whereas byte 1 would fall inside that two-byte character.
  const Case cases[] = {
      {"dl1abc", 6, "DL1ABC"},  // cursor after the last character
      {"dl1abc", 3, "DL1ABC"},  // typing in the middle
      {"DL1ABC", 2, "DL1ABC"},  // nothing to change
      {"öz/p", 1, "ÖZ/P"},      // beyond ASCII, cursor counted in characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    e.set_value(c.typed);
    // The cursor is set after the text, because replacing an entry's text moves it.
    tk()({".e", "icursor", c.cursor});
    e.upper_live();
    EXPECT_EQ(tk()({".e", "get"}).str(), c.shown);
    EXPECT_EQ(tk()({".e", "index", "insert"}).str(), std::to_string(c.cursor));
  }
  // Without the focus, clear() brings the hint back into the widget as ordinary text. upper_live()
  // must tell it from typed text, or the field would read "CALL".
  e.clear();
  ASSERT_TRUE(e.showing());
  e.upper_live();
  EXPECT_EQ(tk()({".e", "get"}).str(), "call") << "the hint is never capitalised";
}

TEST_F(WidgetsTest, HintEntryLeavesItsWidgetWhenDestroyed) {
  tk()({"entry", ".other"});
  {
    // The inner block ends the object's life while the Tk entry lives on, the opposite order to
    // the next test.
    HintEntry e(tk(), ".e", "call");
    tk()({"pack", ".e", ".other"});
  }
  EXPECT_EQ(HintEntry::at(tk(), ".e"), nullptr);
  // The bindings stay on the widget and find no entry: no error, and no hint handling.
  give_focus(".e");
  give_focus(".other");
  EXPECT_EQ(tk()({".e", "get"}).str(), "call");
  // A new hint entry at a fresh widget of the same path works as before.
  tk()({"destroy", ".e"});
  HintEntry again(tk(), ".e", "qth");
  tk()({"pack", ".e"});
  give_focus(".e");
  EXPECT_FALSE(again.showing());
}

TEST_F(WidgetsTest, AHintEntryWhoseWidgetIsDestroyedTakesNoMoreEvents) {
  tk()({"entry", ".other"});
  HintEntry e(tk(), ".e", "call");
  tk()({"pack", ".e", ".other"});
  give_focus(".e");
  // Destroyed with the focus on it: the focus moves on, and no handler reaches a widget that has gone.
  tk()({"destroy", ".e"});
  tk().update();
  // The object is still in scope here, so it is the widget's destruction that ended the
  // registration, not the destructor. That destructor later runs with its widget already gone.
  EXPECT_EQ(HintEntry::at(tk(), ".e"), nullptr);
  give_focus(".other");
}

TEST(HintEntryInterpreters, EachInterpreterKeepsItsOwnEntries) {
  auto first = make_root();
  auto second = make_root();
  ASSERT_TRUE(first && second);
  // Both entries use the same path on purpose: a table keyed by path alone would return the second
  // entry for the first interpreter. They are declared after the interpreters and so are destroyed
  // before them.
  HintEntry a(*first, ".e", "call");
  HintEntry b(*second, ".e", "name");
  EXPECT_EQ(HintEntry::at(*first, ".e"), &a);
  EXPECT_EQ(HintEntry::at(*second, ".e"), &b);
}

TEST(HintEntryInterpreters, EachInterpreterGetsItsOwnHandlers) {
  // Tests make interpreters one after another; the command behind the bindings must exist in each.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The interpreter lives for one round only. Were the handler's command set up once per
    // process, the second round would have bindings without a command, and its hint would never
    // go.
    auto root = make_root();
    ASSERT_TRUE(root);
    HintEntry e(*root, ".e", "call");
    (*root)({"pack", ".e"});
    (*root)({"focus", "-force", ".e"});
    EXPECT_TRUE(pump_until(*root, [&] { return !e.showing(); }));
  }
}

// ---- Tooltip ----

class TooltipTest : public WidgetsTest {
 protected:
  void SetUp() override {
    WidgetsTest::SetUp();
    place_window(".w", "300x200+100+100");
    tk()({"button", ".w.b", "-text", "Send"});
    tk()({"place", ".w.b", "-x", 20, "-y", 30});
    ASSERT_TRUE(pump_until(tk(), [&] { return winfo("ismapped", ".w.b") == 1; }));
  }
  // By default "event generate" handles the event before it returns, so tests can check the result
  // at once.
  void generate(const char* event) { tk()({"event", "generate", ".w.b", event}); }
  bool shown(const Tooltip& t) { return !t.tip().empty() && exists(t.tip()); }
};

TEST_F(TooltipTest, BubbleAppearsAfterItsDelayBelowTheWidget) {
  for (const char* style : {"light", "dark"}) {
    SCOPED_TRACE(style);
    set_theme(tk(), style);
    Tooltip tip(tk(), ".w.b", "Send the call field\nIn macros: {CALL}", 10, 60000);
    generate("<Enter>");
    clock_->advance(9);
    EXPECT_TRUE(tip.tip().empty()) << "not before its delay";
    clock_->advance(1);
    ASSERT_TRUE(shown(tip));
    const std::string tw = tip.tip();
    const std::string label = label_in(tw);
    EXPECT_EQ(cget(label, "-text"), "Send the call field\nIn macros: {CALL}");
    EXPECT_EQ(cget(label, "-background"), theme(tk()).tip_bg);
    EXPECT_EQ(cget(label, "-foreground"), theme(tk()).tip_fg);
    EXPECT_EQ(cget(label, "-relief"), "solid");
    EXPECT_EQ(cget(label, "-borderwidth"), "1");
    EXPECT_EQ(cget(label, "-padx"), "6");
    EXPECT_EQ(cget(label, "-pady"), "3");
    EXPECT_EQ(cget(label, "-justify"), "left");
    EXPECT_EQ(tk()({"font", "actual", tk()({label, "cget", "-font"}), "-size"}).str(), "10");
    EXPECT_EQ(tk()({"wm", "overrideredirect", tw}).str(), "1");
    EXPECT_TRUE(topmost(tw));
    // The bubble belongs 10 pixels right of the widget's left edge and 4 below its bottom. A
    // button at 120,130 with a height of 30 puts it at 130,164.
    const int x = winfo("rootx", ".w.b") + 10, y = winfo("rooty", ".w.b") + winfo("height", ".w.b") + 4;
    EXPECT_TRUE(pump_until(tk(), [&] { return winfo("rootx", tw) == x && winfo("rooty", tw) == y; }))
        << "at " << winfo("rootx", tw) << "," << winfo("rooty", tw) << ", expected " << x << "," << y;
    generate("<Enter>");
    tk().update();
    EXPECT_EQ(tip.tip(), tw) << "one bubble at a time";
  }
  EXPECT_TRUE(toplevels_of(".w.b").empty()) << "the destructor takes the bubble away";
}

TEST_F(TooltipTest, BubbleHidesOnLeaveOnAnyClickAndAfterItsTime) {
  struct Case {
    const char* why;
    const char* event;  // none: wait for the lifetime
    int ms;
  };
  // The event rows have a long lifetime, so only the event can hide the bubble. In the last row
  // the 30 ms count from when the bubble appears, not from the pointer's arrival: shown at 5, it
  // is still there at 34 and gone at 35.
  const Case cases[] = {
      {"leave", "<Leave>", 60000},
      {"left click", "<ButtonPress-1>", 60000},
      {"right click", "<ButtonPress-3>", 60000},
      {"lifetime", nullptr, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Tooltip tip(tk(), ".w.b", "help", 5, c.ms);
    generate("<Enter>");
    clock_->advance(5);
    ASSERT_TRUE(shown(tip));
    // The name is kept because tip() is empty once the bubble hides, and the window itself must be
    // checked as well.
    const std::string tw = tip.tip();
    if (c.event) {
      generate(c.event);
    } else {
      clock_->advance(c.ms - 1);
      EXPECT_TRUE(shown(tip));
      clock_->advance(1);
    }
    EXPECT_TRUE(tip.tip().empty());
    EXPECT_FALSE(exists(tw));
    // Each press of the button is paired with its release, so that it does not stay pressed into
    // the next case.
    if (c.event && std::string(c.event) == "<ButtonPress-1>") generate("<ButtonRelease-1>");
  }
}

TEST_F(TooltipTest, AClickHidesTheBubbleAndStillReachesTheWidgetsOwnBindings) {
  // Like the speed unit label (a click switches the unit) and the QSO entries (a right click
  // pastes, and ends with "break").
  std::vector<std::string> clicks;
  // The handler writes to a local of this test by reference, while the command lives in the
  // interpreter, which outlasts the test body. No click may therefore reach it after the body
  // ends.
  tk().def("::ks_test::click", [&](tk::Interp::Args a) {
    clicks.push_back(tk::Interp::arg(a, 0));
    return tk::Flow::stop;
  });
  for (const char* w : {".w.l", ".w.e"}) {
    // One side is made a std::string so that the texts are compared; two plain character pointers
    // would compare addresses.
    tk()({w == std::string(".w.l") ? "label" : "entry", w});
    tk()({"place", w, "-x", 20, "-y", w == std::string(".w.l") ? 80 : 120});
    // These bindings exist before any Tooltip is attached, so the tooltip has to add its own
    // without replacing them.
    tk()({"bind", w, "<Button-1>", "::ks_test::click 1"});
    tk()({"bind", w, "<Button-3>", "::ks_test::click 3"});
  }
  ASSERT_TRUE(pump_until(tk(), [&] { return winfo("ismapped", ".w.e") == 1; }));
  struct Case {
    const char* widget;
    int button;
    const char* own;  // what the widget's own binding records, if it has one
  };
  const Case cases[] = {
      {".w.l", 1, "1"}, {".w.l", 3, "3"}, {".w.l", 2, nullptr}, {".w.e", 3, "3"}, {".w.e", 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.widget) + " button " + std::to_string(c.button));
    Tooltip tip(tk(), c.widget, "help", 5, 60000);
    tk()({"event", "generate", c.widget, "<Enter>"});
    clock_->advance(5);
    ASSERT_TRUE(shown(tip));
    clicks.clear();
    tk()({"event", "generate", c.widget, "<ButtonPress-" + std::to_string(c.button) + ">"});
    EXPECT_TRUE(tip.tip().empty()) << "the bubble stayed";
    // Comparing the whole list shows that the widget's own binding ran exactly once, or not at all
    // for button 2 on the label, which has none.
    EXPECT_EQ(clicks, c.own ? std::vector<std::string>{c.own} : std::vector<std::string>{});
    tk()({"event", "generate", c.widget, "<ButtonRelease-" + std::to_string(c.button) + ">"});
  }
}

TEST_F(TooltipTest, LeavingBeforeTheDelayShowsNothing) {
  Tooltip tip(tk(), ".w.b", "help", 20);
  generate("<Enter>");
  generate("<Leave>");
  clock_->advance(100);
  EXPECT_TRUE(tip.tip().empty());
  EXPECT_TRUE(toplevels_of(".w.b").empty());
}

TEST_F(TooltipTest, PendingBubbleOfAVanishedWidgetIsNoError) {
  Tooltip tip(tk(), ".w.b", "help", 10);
  generate("<Enter>");
  tk()({"destroy", ".w.b"});
  // Checked before the clock moves: the pending timer is cancelled by the widget's destruction,
  // rather than firing later and finding nothing.
  EXPECT_EQ(clock_->waiting(), 0u) << "the timer went with the widget";
  clock_->advance(100);
  EXPECT_TRUE(tip.tip().empty());
  // A widget that vanishes while its bubble shows takes the bubble along.
  tk()({"button", ".w.b"});
  tk()({"place", ".w.b", "-x", 20, "-y", 30});
  ASSERT_TRUE(pump_until(tk(), [&] { return winfo("ismapped", ".w.b") == 1; }));
  // The first tooltip is still in scope and was made for the same path, but its button is gone.
  // This one belongs to the new button that took over the name.
  Tooltip again(tk(), ".w.b", "help", 10);
  generate("<Enter>");
  clock_->advance(10);
  ASSERT_TRUE(shown(again));
  tk()({"destroy", ".w.b"});
  EXPECT_TRUE(again.tip().empty());
  // Both tooltip objects still exist while time passes, so a timer left behind and due by then
  // would run against a widget that has gone.
  clock_->advance(TOAST_MS);
  tk().update();
}

}  // namespace
}  // namespace keyspark
