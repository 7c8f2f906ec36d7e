// The light and dark styles: the colour themes, each interpreter's current theme, and colouring
// of widgets.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ui/tk.h"

namespace keyspark {

/// One colour theme; colours are "#rrggbb".
struct Theme {
  bool dark;
  std::string bg, fg, field_bg, field_fg, text_bg, sent, pending, current_bg, current_fg, hint, button_bg, button_fg,
      active_bg, select_bg, select_fg, trough, note, ok, warn, err, tip_bg, tip_fg, hover, border, sb_active;
};

/// "light" and "dark".
extern const std::map<std::string, Theme, std::less<>> THEMES;

inline constexpr int TOAST_MS = 3000;
/// The light theme's colours that the editor knows by name.
inline constexpr std::string_view PENDING_FG = "#0050d0";
inline constexpr std::string_view SENT_FG = "#000000";
inline constexpr std::string_view CURRENT_BG = "#fff2a8";
inline constexpr std::string_view HINT_FG = "#8a8a8a";

/// The current theme of the windows of `root` ("light" at first): refilled in place by
/// set_theme, never replaced, so a reference taken once always reads the current style.
const Theme& theme(tk::Interp& root);
/// Fills the current theme from the theme `name`; an unknown name gives "light".
void set_theme(tk::Interp& root, std::string_view name);
/// Styles the themed widget set ("clam") from the current theme.
void style_ttk(tk::Interp& root);
/// Colours a widget and all its children (child windows included) from the current theme, by
/// their Tk class.
void theme_widget(tk::Interp& root, const std::string& path);
/// Dark or light title bar; nothing to do on X11.
void titlebar_style(tk::Interp& root, const std::string& path);
/// Colours a newly created window and its title bar.
void theme_window(tk::Interp& root, const std::string& path);
/// Gives a classic widget a role for theme_widget: a label "field", "button", "note" or "status",
/// an entry "hint" while it shows its grey hint; "" takes the role away.
void set_widget_role(tk::Interp& root, const std::string& path, std::string_view role);

}  // namespace keyspark
