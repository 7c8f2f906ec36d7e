// The light and dark themes: the table, each interpreter's current theme, colouring classic widgets
// and the themed set.
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <regex>

#include "ui/ui_test_env.h"
#include "ui/widgets.h"

namespace keyspark {
namespace {

using testing::make_root;
using testing::ManualClock;

std::string cget(tk::Interp& tk, const std::string& path, const char* option) {
  return tk({path, "cget", option}).str();
}

TEST(Theme, ThemesHoldTwentySixValuesWithTheNamedColours) {
  ASSERT_EQ(THEMES.size(), 2u);
  const std::regex colour("#[0-9a-f]{6}");
  for (const auto& [name, t] : THEMES) {
    for (const std::string* c :
         {&t.bg,         &t.fg,         &t.field_bg, &t.field_fg,  &t.text_bg,   &t.sent,      &t.pending,
          &t.current_bg, &t.current_fg, &t.hint,     &t.button_bg, &t.button_fg, &t.active_bg, &t.select_bg,
          &t.select_fg,  &t.trough,     &t.note,     &t.ok,        &t.warn,      &t.err,       &t.tip_bg,
          &t.tip_fg,     &t.hover,      &t.border,   &t.sb_active}) {
      EXPECT_TRUE(std::regex_match(*c, colour)) << name << ": " << *c;
    }
  }
  const Theme& light = THEMES.at("light");
  const Theme& dark = THEMES.at("dark");
  EXPECT_FALSE(light.dark);
  EXPECT_TRUE(dark.dark);
  // The light values that the editor also knows by name.
  EXPECT_EQ(SENT_FG, "#000000");
  EXPECT_EQ(PENDING_FG, "#0050d0");
  EXPECT_EQ(CURRENT_BG, "#fff2a8");
  EXPECT_EQ(HINT_FG, "#8a8a8a");
  EXPECT_EQ(light.sent, SENT_FG);
  EXPECT_EQ(light.pending, PENDING_FG);
  EXPECT_EQ(light.current_bg, CURRENT_BG);
  EXPECT_EQ(light.hint, HINT_FG);
  EXPECT_EQ(TOAST_MS, 3000);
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
  const Case cases[] = {
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"light", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"Dark", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
      {"dark", true, "#1e1e1e", "#5aa9ff", "#5a5a5a"}, {"", false, "#f0f0f0", "#0050d0", "#c8c8c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_theme(tk, c.name);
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
  for (tk::Interp* tk : {first.get(), second.get()}) {
    (*tk)({"label", ".l"});
  }
  set_theme(*first, "dark");
  set_label_role(*first, ".l", "note");
  EXPECT_TRUE(theme(*first).dark);
  EXPECT_FALSE(theme(*second).dark);
  theme_widget(*first, ".");
  theme_widget(*second, ".");
  EXPECT_EQ((*first)({".l", "cget", "-foreground"}).str(), THEMES.at("dark").note);
  EXPECT_EQ((*second)({".l", "cget", "-foreground"}).str(), THEMES.at("light").fg);
}

TEST(Theme, ThemeWidgetColoursEveryClassicWidgetDownTheTree) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"frame", ".f"});
  for (const char* l : {".f.plain", ".f.field", ".f.button", ".f.note", ".f.status"}) tk({"label", l});
  set_label_role(tk, ".f.field", "field");
  set_label_role(tk, ".f.button", "button");
  set_label_role(tk, ".f.note", "note");
  set_label_role(tk, ".f.status", "status");
  tk({".f.status", "configure", "-foreground", "#123456"});
  tk({"entry", ".f.e"});
  tk({".f.e", "insert", 0, "text"});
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
  for (const Shape& s : {Shape{".f.e", "flat", "2"}, Shape{".f.s", "flat", "1"}, Shape{".f.t", "flat", "0"}}) {
    EXPECT_EQ(cget(tk, s.path, "-relief"), s.relief) << s.path;
    EXPECT_EQ(cget(tk, s.path, "-borderwidth"), s.border) << s.path;
    EXPECT_EQ(cget(tk, s.path, "-highlightthickness"), "1") << s.path;
  }
}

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
  EXPECT_NE(cget(tk, ".l", "-foreground"), theme(tk).fg);
  // The title bar step is due later; the window may be gone by then.
  tk({"destroy", ".w"});
  clock->advance(30);
}

TEST(Theme, StyleTtkUsesClamWithTheColoursOfTheTheme) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"ttk::combobox", ".cb"});
  tk({"listbox", ".cb.list"});
  auto lookup = [&](const char* style, const char* option, const char* state = nullptr) {
    if (state) return tk({"ttk::style", "lookup", style, option, tk::Obj::list({state})}).str();
    return tk({"ttk::style", "lookup", style, option}).str();
  };
  using C = std::string Theme::*;
  struct Case {
    const char* style;
    const char* option;
    const char* state;
    C colour;
  };
  const Case cases[] = {
      {"TCombobox", "-fieldbackground", nullptr, &Theme::field_bg},
      {"TCombobox", "-background", nullptr, &Theme::button_bg},
      {"TCombobox", "-arrowcolor", nullptr, &Theme::fg},
      {"TCombobox", "-bordercolor", nullptr, &Theme::bg},
      {"TCombobox", "-fieldbackground", "readonly", &Theme::field_bg},
      {"TCombobox", "-selectforeground", "readonly", &Theme::field_fg},
      {"TCombobox", "-background", "active", &Theme::sb_active},
      {"TCombobox", "-background", "pressed", &Theme::sb_active},
      {"TCombobox", "-arrowcolor", "disabled", &Theme::hint},
      {"TNotebook", "-background", nullptr, &Theme::bg},
      {"TNotebook.Tab", "-background", nullptr, &Theme::button_bg},
      {"TNotebook.Tab", "-background", "selected", &Theme::bg},
      {"TNotebook.Tab", "-foreground", "selected", &Theme::fg},
      {"Vertical.TScrollbar", "-troughcolor", nullptr, &Theme::trough},
      {"Vertical.TScrollbar", "-lightcolor", nullptr, &Theme::button_bg},
      {"Vertical.TScrollbar", "-background", "pressed", &Theme::sb_active},
      {"Vertical.TScrollbar", "-darkcolor", "active", &Theme::sb_active},
      {"Vertical.TScrollbar", "-background", "disabled", &Theme::trough},
      {"Vertical.TScrollbar", "-arrowcolor", "disabled", &Theme::hint},
      {"Vertical.TScrollbar", "-bordercolor", "active", &Theme::trough},
  };
  for (const char* style : {"dark", "light"}) {
    set_theme(tk, style);
    style_ttk(tk);
    EXPECT_EQ(tk({"ttk::style", "theme", "use"}).str(), "clam");
    for (const Case& c : cases) {
      EXPECT_EQ(lookup(c.style, c.option, c.state), theme(tk).*c.colour)
          << style << " " << c.style << " " << c.option << " " << (c.state ? c.state : "");
    }
    EXPECT_EQ(lookup("Vertical.TScrollbar", "-arrowsize"), "14");
    EXPECT_EQ(lookup("Vertical.TScrollbar", "-relief"), "flat");
    EXPECT_EQ(lookup("TNotebook.Tab", "-padding"), "8 4");
    // The drop-down list of a combo box takes its colours from the option database.
    EXPECT_EQ(tk({"option", "get", ".cb.list", "background", "Background"}).str(), theme(tk).field_bg);
    EXPECT_EQ(tk({"option", "get", ".cb.list", "selectForeground", "Foreground"}).str(), theme(tk).select_fg);
  }
}

}  // namespace
}  // namespace keyspark
