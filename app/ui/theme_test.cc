// The light and dark themes: readable colours, each interpreter's current theme, colouring classic widgets
// and the themed set.
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "ui/ui_test_env.h"
#include "ui/widgets.h"

namespace keyspark {
namespace {

using testing::make_root;
using testing::ManualClock;

// Tk returns the option in the spelling it was set with, so the result can be compared with a
// theme's "#rrggbb" text directly.
std::string cget(tk::Interp& tk, const std::string& path, const char* option) {
  return tk({path, "cget", option}).str();
}

/// WCAG contrast ratio of two "#rrggbb" colours.
double contrast(const std::string& a, const std::string& b) {
  // Relative luminance, from 0 for black to 1 for white, as the three weights add up to 1. Expects
  // the exact form "#rrggbb"; the callers make sure of it or pass colours taken from a theme.
  auto luminance = [](const std::string& c) {
    double l = 0.0;
    const double weight[3] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      // Channel i starts after the "#" and two digits for each channel before it: in "#1f4e8c"
      // channel 0 is "1f", which is 31, or about 0.122 of full scale.
      const double v = std::stoi(c.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16) / 255.0;
      // Undoes the sRGB curve, which is a straight line near black: 10/255 is about 0.0392 and
      // still divided by 12.92, while 11/255 already takes the power branch.
      l += weight[i] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return l;
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the lighter colour as the numerator makes the order of the arguments irrelevant. The
  // result runs from 1 for equal colours to 21 for black and white, 1.05 / 0.05.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The count is asserted so that a further theme cannot slip in without someone looking at this
// test; the flags and named colours below are checked for "light" and "dark" by name.
TEST(Theme, EveryTextIsReadableOnItsBackgroundInBothThemes) {
  ASSERT_EQ(THEMES.size(), 2u);
  // Lower case only, and regex_match needs the whole string to fit. A bad colour ends the test
  // here, before contrast() would try to read its digits.
  const std::regex colour("#[0-9a-f]{6}");
  for (const auto& [name, t] : THEMES) {
    // The list is written by hand: a colour added to Theme has to be added here and in palette()
    // below, or its form goes unchecked.
    for (const std::string* c :
         {&t.bg,         &t.fg,         &t.field_bg, &t.field_fg,  &t.text_bg,   &t.sent,      &t.pending,
          &t.current_bg, &t.current_fg, &t.hint,     &t.button_bg, &t.button_fg, &t.active_bg, &t.select_bg,
          &t.select_fg,  &t.trough,     &t.note,     &t.ok,        &t.warn,      &t.err,       &t.tip_bg,
          &t.tip_fg,     &t.hover,      &t.border,   &t.sb_active}) {
      ASSERT_TRUE(std::regex_match(*c, colour)) << name << ": " << *c;
    }
    struct Pair {
      const std::string& fg;
      const std::string& bg;
      double least;
      const char* what;
    };
    // Text the operator reads at a glance needs the contrast of body text; the greyed hint and
    // the status colours less, but must still stand apart from their ground.
    const Pair pairs[] = {
        {t.fg, t.bg, 4.5, "labels"},
        {t.field_fg, t.field_bg, 4.5, "entries"},
        {t.sent, t.text_bg, 4.5, "sent text"},
        {t.pending, t.text_bg, 3.0, "pending text"},
        {t.current_fg, t.current_bg, 4.5, "the character being sent"},
        {t.button_fg, t.button_bg, 4.5, "buttons"},
        {t.select_fg, t.select_bg, 3.0, "selected text"},
        {t.tip_fg, t.tip_bg, 4.5, "tooltips"},
        {t.hint, t.field_bg, 2.0, "hints in empty entries"},
        {t.ok, t.bg, 2.0, "the Sending state"},
        {t.warn, t.bg, 2.0, "the Hold state"},
        {t.err, t.bg, 2.0, "error states"},
    };
    // EXPECT and not ASSERT, so one run reports all the weak pairs of both themes. The lower
    // limits are needed: the light hint #8a8a8a on #ffffff reaches about 3.45, enough for 2.0 but
    // short of the 4.5 asked of body text.
    for (const Pair& p : pairs) {
      EXPECT_GE(contrast(p.fg, p.bg), p.least) << name << ": " << p.what << " " << p.fg << " on " << p.bg;
    }
    // Sent, pending and current text must be told apart from each other too.
    EXPECT_NE(t.sent, t.pending) << name;
    EXPECT_NE(t.current_bg, t.text_bg) << name;
  }
  EXPECT_FALSE(THEMES.at("light").dark);
  EXPECT_TRUE(THEMES.at("dark").dark);
  // The editor's named colours are the light theme's.
  const Theme& light = THEMES.at("light");
  // Guards against a change to the table alone: the editor's constants and the light theme would
  // then show different colours for the same text.
  EXPECT_EQ(light.sent, SENT_FG);
  EXPECT_EQ(light.pending, PENDING_FG);
  EXPECT_EQ(light.current_bg, CURRENT_BG);
  EXPECT_EQ(light.hint, HINT_FG);
}

TEST(Theme, SetThemeRefillsTheThemeInPlaceAndFallsBackToLight) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  const Theme& held = theme(tk);  // a reference taken before the switch sees the new values
  EXPECT_FALSE(held.dark) << "light at first";
  struct Case {
    const char* name;
    bool dark;
    const char* bg;
    const char* pending;
    const char* sb_active;
  };
  // Dark stands before each light row, so a light result is a real change and not what the
  // previous row left behind. "Dark" shows that names are case-sensitive, and "" takes the same
  // fallback as an unknown name.
  const Case cases[] = {
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"light", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"Dark", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_theme(tk, c.name);
    // Read through the reference from before the first switch. It would show stale values, or
    // dangle, if set_theme replaced the object and did not fill it.
    EXPECT_EQ(held.dark, c.dark);
    EXPECT_EQ(held.bg, c.bg);
    EXPECT_EQ(held.pending, c.pending);
    EXPECT_EQ(held.sb_active, c.sb_active);
    EXPECT_EQ(theme(tk).tip_bg, THEMES.at(c.dark ? "dark" : "light").tip_bg);
  }
}

TEST(Theme, EachInterpreterHasItsOwnThemeAndLabelRoles) {
  auto first = make_root();
  auto second = make_root();
  ASSERT_TRUE(first && second);
  // The same path in both interpreters, so a theme or role table shared between them would show up
  // as a wrong colour below.
  for (tk::Interp* tk : {first.get(), second.get()}) {
    (*tk)({"label", ".l"});
  }
  set_theme(*first, "dark");
  set_widget_role(*first, ".l", "note");
  EXPECT_TRUE(theme(*first).dark);
  EXPECT_FALSE(theme(*second).dark);
  theme_widget(*first, ".");
  theme_widget(*second, ".");
  // One label path, two results: the dark note colour #8cbcff where the role was set, the plain
  // light foreground #000000 in the other interpreter.
  EXPECT_EQ((*first)({".l", "cget", "-foreground"}).str(), THEMES.at("dark").note);
  EXPECT_EQ((*second)({".l", "cget", "-foreground"}).str(), THEMES.at("light").fg);
}

// Builds one tree with the classic classes that theme_widget knows, then colours it from the root
// in both themes and compares options with a table. One call on "." has to reach nested frames and
// the separate window .top alike.
TEST(Theme, ThemeWidgetColoursEveryClassicWidgetDownTheTree) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"frame", ".f"});
  for (const char* l : {".f.plain", ".f.field", ".f.button", ".f.note", ".f.status"}) tk({"label", l});
  set_widget_role(tk, ".f.field", "field");
  set_widget_role(tk, ".f.button", "button");
  set_widget_role(tk, ".f.note", "note");
  set_widget_role(tk, ".f.status", "status");
  // A colour that neither theme contains, so finding it unchanged at the end proves that
  // theme_widget never wrote the foreground of a "status" label.
  tk({".f.status", "configure", "-foreground", "#123456"});
  tk({"entry", ".f.e"});
  tk({".f.e", "insert", 0, "text"});
  // Makes an entry that is still empty and shows its hint. No role is set for it by hand here, so
  // the grey expected below also checks that HintEntry marks itself; .f.e, with real text, must
  // keep the normal colour.
  HintEntry hint(tk, ".f.h", "call");
  tk({"text", ".f.t"});
  tk({"button", ".f.b"});
  tk({"checkbutton", ".f.c"});
  tk({"radiobutton", ".f.r"});
  tk({"spinbox", ".f.s"});
  tk({"labelframe", ".lf"});
  tk({"toplevel", ".top"});
  tk({"label", ".top.l"});
  // A frame posing as a label lacks -foreground: its error is ignored and its child still coloured.
  tk({"frame", ".fake", "-class", "Label"});
  tk({"label", ".fake.child"});
  tk({"ttk::label", ".f.themed"});

  using C = std::string Theme::*;
  // The colour is a pointer to a member of Theme, not a value, so the same rows serve for
  // whichever theme is current.
  struct Case {
    const char* path;
    const char* option;
    C colour;
  };
  const Case cases[] = {
      {".", "-background", &Theme::bg},
      {".f", "-background", &Theme::bg},
      {".top", "-background", &Theme::bg},
      {".top.l", "-foreground", &Theme::fg},
      {".lf", "-background", &Theme::bg},
      {".lf", "-foreground", &Theme::fg},
      {".f.plain", "-background", &Theme::bg},
      {".f.plain", "-foreground", &Theme::fg},
      {".f.field", "-background", &Theme::field_bg},
      {".f.field", "-foreground", &Theme::field_fg},
      {".f.button", "-background", &Theme::button_bg},
      {".f.button", "-foreground", &Theme::button_fg},
      {".f.note", "-background", &Theme::bg},
      {".f.note", "-foreground", &Theme::note},
      {".f.status", "-background", &Theme::bg},
      {".fake.child", "-foreground", &Theme::fg},
      {".f.b", "-background", &Theme::button_bg},
      {".f.b", "-foreground", &Theme::button_fg},
      {".f.b", "-activebackground", &Theme::active_bg},
      {".f.b", "-activeforeground", &Theme::button_fg},
      {".f.b", "-highlightbackground", &Theme::bg},
      {".f.b", "-disabledforeground", &Theme::hint},
      {".f.c", "-background", &Theme::bg},
      {".f.c", "-activeforeground", &Theme::fg},
      {".f.c", "-selectcolor", &Theme::field_bg},
      {".f.r", "-foreground", &Theme::fg},
      {".f.r", "-disabledforeground", &Theme::hint},
      {".f.r", "-highlightbackground", &Theme::bg},
      {".f.e", "-background", &Theme::field_bg},
      {".f.e", "-foreground", &Theme::field_fg},
      {".f.e", "-insertbackground", &Theme::field_fg},
      {".f.e", "-selectbackground", &Theme::select_bg},
      {".f.e", "-selectforeground", &Theme::select_fg},
      {".f.e", "-disabledbackground", &Theme::bg},
      {".f.e", "-readonlybackground", &Theme::bg},
      {".f.e", "-highlightbackground", &Theme::border},
      {".f.e", "-highlightcolor", &Theme::select_bg},
      {".f.h", "-foreground", &Theme::hint},
      {".f.h", "-background", &Theme::field_bg},
      {".f.s", "-background", &Theme::field_bg},
      {".f.s", "-foreground", &Theme::field_fg},
      {".f.s", "-buttonbackground", &Theme::button_bg},
      {".f.s", "-readonlybackground", &Theme::bg},
      {".f.s", "-highlightcolor", &Theme::select_bg},
      {".f.t", "-background", &Theme::text_bg},
      {".f.t", "-foreground", &Theme::pending},
      {".f.t", "-insertbackground", &Theme::fg},
      {".f.t", "-selectbackground", &Theme::select_bg},
      {".f.t", "-highlightbackground", &Theme::border},
      {".f.t", "-highlightcolor", &Theme::border},
  };
  // Dark first: every expected value then differs from Tk's own defaults.
  for (const char* style : {"dark", "light"}) {
    set_theme(tk, style);
    theme_widget(tk, ".");
    for (const Case& c : cases) {
      // The member access c.colour binds before the .* operator, so this reads the field that the
      // row names from the current theme.
      EXPECT_EQ(cget(tk, c.path, c.option), theme(tk).*c.colour) << style << " " << c.path << " " << c.option;
    }
    EXPECT_EQ(cget(tk, ".f.status", "-foreground"), "#123456") << "left to the status line";
    EXPECT_EQ(cget(tk, ".f.themed", "-background"), "") << "themed widgets follow the ttk style";
  }
  struct Shape {
    const char* path;
    const char* relief;
    const char* border;
  };
  // The shape options are the same in both themes, so one check after the loop is enough. Tk's
  // classic default for these three is a sunken relief, so "flat" shows that the options were
  // really set.
  for (const Shape& s : {Shape{".f.e", "flat", "2"}, Shape{".f.s", "flat", "1"}, Shape{".f.t", "flat", "0"}}) {
    EXPECT_EQ(cget(tk, s.path, "-relief"), s.relief) << s.path;
    EXPECT_EQ(cget(tk, s.path, "-borderwidth"), s.border) << s.path;
    EXPECT_EQ(cget(tk, s.path, "-highlightthickness"), "1") << s.path;
  }
}

// The manual clock holds back the title bar step that theme_window schedules, so the test decides
// when it falls due and does not have to wait.
TEST(Theme, ThemeWindowColoursOnlyThatWindow) {
  auto clock = std::make_shared<ManualClock>();
  auto root = make_root(clock);
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"label", ".l"});
  tk({"toplevel", ".w"});
  tk({"label", ".w.l"});
  set_theme(tk, "dark");
  theme_window(tk, ".w");
  EXPECT_EQ(cget(tk, ".w", "-background"), theme(tk).bg);
  EXPECT_EQ(cget(tk, ".w.l", "-foreground"), theme(tk).fg);
  // The label outside .w was never coloured, so it keeps Tk's default foreground, which is not the
  // white of the dark theme.
  EXPECT_NE(cget(tk, ".l", "-foreground"), theme(tk).fg);
  // The title bar step is due later; the window may be gone by then.
  tk({"destroy", ".w"});
  // Exactly the delay that theme_window asks for. The step now meets a destroyed window and must
  // cope with it without an error.
  clock->advance(30);
}

/// Every colour that the themed styles of the program's widgets name, in their plain and in
/// their state-dependent settings.
std::set<std::string> ttk_colours(tk::Interp& tk) {
  std::set<std::string> out;
  const std::regex colour("#[0-9a-fA-F]{6}");
  // The same four styles that style_ttk sets; a style added there has to be added here to be
  // covered.
  for (const char* style : {"TCombobox", "TNotebook", "TNotebook.Tab", "Vertical.TScrollbar"}) {
    for (const char* how : {"configure", "map"}) {
      const std::string text = tk({"ttk::style", how, style}).str();
      // The iterator points into the searched string, so the reply is kept in a variable for the
      // length of the loop. Picking colours by pattern spares the test from parsing the nested
      // state lists, and the set drops repeats.
      for (std::sregex_iterator it(text.begin(), text.end(), colour), end; it != end; ++it) out.insert(it->str());
    }
  }
  return out;
}

// Equal colours merge into one entry: in the light theme fg, field_fg, sent, current_fg, button_fg
// and tip_fg are all #000000.
std::set<std::string> palette(const Theme& t) {
  return {t.bg,        t.fg,        t.field_bg,  t.field_fg,  t.text_bg,   t.sent,   t.pending, t.current_bg, t.current_fg,
          t.hint,      t.button_bg, t.button_fg, t.active_bg, t.select_bg, t.select_fg, t.trough, t.note,     t.ok,
          t.warn,      t.err,       t.tip_bg,    t.tip_fg,    t.hover,     t.border, t.sb_active};
}

TEST(Theme, ThemedWidgetsShowOnlyTheCurrentThemesColoursAfterEverySwitch) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"ttk::combobox", ".cb", "-state", "readonly", "-values", tk::Obj::list({"a", "b"})});
  // Stands in for the drop-down list: being a Listbox below a TCombobox, it matches the patterns
  // that style_ttk adds, and no list has to be opened.
  tk({"listbox", ".cb.list"});
  // Asks for the value ttk would use, with the state maps applied when a state is given; without
  // one it gives the plain setting.
  auto lookup = [&](const char* style, const char* option, const char* state = nullptr) {
    if (state) return tk({"ttk::style", "lookup", style, option, tk::Obj::list({state})}).str();
    return tk({"ttk::style", "lookup", style, option}).str();
  };
  // Light, dark, light again: a switch must leave nothing of the theme before.
  for (const char* style : {"light", "dark", "light"}) {
    set_theme(tk, style);
    // Has to follow set_theme, as it copies the colours of the theme that is current at the call.
    style_ttk(tk);
    const Theme& t = theme(tk);
    const std::set<std::string> own = palette(t);
    const std::set<std::string> other = palette(THEMES.at(std::string(style) == "dark" ? "light" : "dark"));
    const std::set<std::string> shown = ttk_colours(tk);
    std::size_t of_this_theme = 0;
    for (const std::string& c : shown) {
      of_this_theme += own.count(c);
      // Fails just for a colour that belongs to the other theme alone, such as #2d2d2d in a light
      // pass. One found in both, like #ffffff, proves nothing, and one found in neither may be
      // clam's own.
      EXPECT_TRUE(own.count(c) || !other.count(c)) << style << ": " << c << " is left from the other theme";
    }
    // Without this the loop above would also pass if no colours had been set at all. Distinct
    // colours are counted, since the set holds each once.
    EXPECT_GE(of_this_theme, 5u) << style << ": the themed widgets do not take this theme's colours";
    // What the operator reads in a read-only combo box and a selected tab stays readable.
    EXPECT_GE(contrast(lookup("TCombobox", "-selectforeground", "readonly"),
                       lookup("TCombobox", "-fieldbackground", "readonly")),
              4.5)
        << style;
    // The map sets both colours for a selected tab, and this looks them up together: changing just
    // one of them could leave light text on a light tab.
    EXPECT_GE(contrast(lookup("TNotebook.Tab", "-foreground", "selected"),
                       lookup("TNotebook.Tab", "-background", "selected")),
              4.5)
        << style;
    // The scroll bar's thumb stands out from its trough.
    EXPECT_NE(lookup("Vertical.TScrollbar", "-background"), lookup("Vertical.TScrollbar", "-troughcolor")) << style;
    // The drop-down list of a combo box is a classic widget: its colours come from the option
    // database, which must follow the switch too.
    EXPECT_EQ(tk({"option", "get", ".cb.list", "background", "Background"}).str(), t.field_bg) << style;
    // An option is looked up by its database name and class, which differ from the widget option
    // -selectforeground. On the second and third pass this also checks that the newest entry wins
    // over those of the earlier passes.
    EXPECT_EQ(tk({"option", "get", ".cb.list", "selectForeground", "Foreground"}).str(), t.select_fg) << style;
  }
}

}  // namespace
}  // namespace keyspark
