#include "ui/theme.h"

#include <utility>
#include <vector>

#include "ui/fonts.h"

namespace keyspark {

const std::map<std::string, Theme, std::less<>> THEMES = {
    {"light",
     Theme{
         .dark = false,
         .bg = "#f0f0f0",
         .fg = "#000000",
         .field_bg = "#ffffff",
         .field_fg = "#000000",
         .text_bg = "#ffffff",
         .sent = std::string(SENT_FG),
         .pending = std::string(PENDING_FG),
         .current_bg = std::string(CURRENT_BG),
         .current_fg = "#000000",
         .hint = std::string(HINT_FG),
         .button_bg = "#e1e1e1",
         .button_fg = "#000000",
         .active_bg = "#cce4ff",
         .select_bg = "#0078d7",
         .select_fg = "#ffffff",
         .trough = "#e6e6e6",
         .note = "#1f4e8c",
         .ok = "#006400",
         .warn = "#b35900",
         .err = "#b00020",
         .tip_bg = "#ffffe0",
         .tip_fg = "#000000",
         .hover = "#cce4ff",
         .border = "#7a7a7a",
         .sb_active = "#c8c8c8",
     }},
    {"dark",
     Theme{
         .dark = true,
         .bg = "#1e1e1e",
         .fg = "#ffffff",
         .field_bg = "#2d2d2d",
         .field_fg = "#ffffff",
         .text_bg = "#141414",
         .sent = "#ffffff",
         .pending = "#5aa9ff",
         .current_bg = "#8a6a00",
         .current_fg = "#ffffff",
         .hint = "#9a9a9a",
         .button_bg = "#3c3c3c",
         .button_fg = "#ffffff",
         .active_bg = "#4a5f7a",
         .select_bg = "#264f78",
         .select_fg = "#ffffff",
         .trough = "#2a2a2a",
         .note = "#8cbcff",
         .ok = "#5ad66b",
         .warn = "#ffb347",
         .err = "#ff6b6b",
         .tip_bg = "#3a3a3a",
         .tip_fg = "#ffffff",
         .hover = "#264f78",
         .border = "#6a6a6a",
         .sb_active = "#5a5a5a",
     }},
};

namespace {

/// What the styles keep for one interpreter: its current theme and the roles of its classic widgets.
struct Styles {
  Theme current = THEMES.at("light");
  std::map<std::string, std::string, std::less<>> roles;
};

Styles& styles(tk::Interp& root) { return root.data<Styles>("keyspark::styles"); }

std::string_view role_of(tk::Interp& root, const std::string& path) {
  const auto& roles = styles(root).roles;
  auto it = roles.find(path);
  return it == roles.end() ? std::string_view() : std::string_view(it->second);
}

using Options = std::vector<std::pair<const char*, tk::Obj>>;

/// The options theme_widget sets on a widget of Tk class `cls`; empty for classes it leaves alone.
Options options_for(tk::Interp& root, const std::string& cls, const std::string& path) {
  const Theme& T = theme(root);
  if (cls == "Toplevel" || cls == "Frame") return {{"-background", T.bg}};
  if (cls == "Labelframe") return {{"-background", T.bg}, {"-foreground", T.fg}};
  if (cls == "Label") {
    const std::string_view role = role_of(root, path);
    if (role == "field") return {{"-background", T.field_bg}, {"-foreground", T.field_fg}};
    if (role == "button") return {{"-background", T.button_bg}, {"-foreground", T.button_fg}};
    if (role == "note") return {{"-background", T.bg}, {"-foreground", T.note}};
    if (role == "error") return {{"-background", T.bg}, {"-foreground", T.err}};
    // The status colour is update_status's business.
    if (role == "status") return {{"-background", T.bg}};
    return {{"-background", T.bg}, {"-foreground", T.fg}};
  }
  if (cls == "Button") {
    return {{"-background", T.button_bg},       {"-foreground", T.button_fg},   {"-activebackground", T.active_bg},
            {"-activeforeground", T.button_fg}, {"-highlightbackground", T.bg}, {"-disabledforeground", T.hint}};
  }
  if (cls == "Checkbutton" || cls == "Radiobutton") {
    return {{"-background", T.bg},         {"-foreground", T.fg},        {"-activebackground", T.bg},
            {"-activeforeground", T.fg},   {"-selectcolor", T.field_bg}, {"-disabledforeground", T.hint},
            {"-highlightbackground", T.bg}};
  }
  if (cls == "Entry") {
    const bool showing = role_of(root, path) == "hint";
    return {{"-background", T.field_bg},
            {"-foreground", showing ? T.hint : T.field_fg},
            {"-insertbackground", T.field_fg},
            {"-selectbackground", T.select_bg},
            {"-selectforeground", T.select_fg},
            {"-disabledbackground", T.bg},
            {"-readonlybackground", T.bg},
            {"-relief", "flat"},
            {"-borderwidth", 2},
            {"-highlightthickness", 1},
            {"-highlightbackground", T.border},
            {"-highlightcolor", T.select_bg}};
  }
  if (cls == "Spinbox") {
    return {{"-background", T.field_bg},
            {"-foreground", T.field_fg},
            {"-buttonbackground", T.button_bg},
            {"-insertbackground", T.field_fg},
            {"-selectbackground", T.select_bg},
            {"-selectforeground", T.select_fg},
            {"-readonlybackground", T.bg},
            {"-relief", "flat"},
            {"-borderwidth", 1},
            {"-highlightthickness", 1},
            {"-highlightbackground", T.border},
            {"-highlightcolor", T.select_bg}};
  }
  if (cls == "Listbox") {
    return {{"-background", T.field_bg},
            {"-foreground", T.field_fg},
            {"-selectbackground", T.select_bg},
            {"-selectforeground", T.select_fg},
            {"-disabledforeground", T.hint},
            {"-relief", "flat"},
            {"-borderwidth", 1},
            {"-highlightthickness", 1},
            {"-highlightbackground", T.border},
            {"-highlightcolor", T.select_bg}};
  }
  if (cls == "Text") {
    return {{"-background", T.text_bg},
            {"-foreground", T.pending},
            {"-insertbackground", T.fg},
            {"-selectbackground", T.select_bg},
            {"-selectforeground", T.select_fg},
            {"-relief", "flat"},
            {"-borderwidth", 0},
            {"-highlightthickness", 1},
            {"-highlightbackground", T.border},
            {"-highlightcolor", T.border}};
  }
  return {};
}

}  // namespace

const Theme& theme(tk::Interp& root) { return styles(root).current; }

void set_theme(tk::Interp& root, std::string_view name) {
  auto it = THEMES.find(name);
  styles(root).current = it != THEMES.end() ? it->second : THEMES.at("light");
}

void style_ttk(tk::Interp& root) {
  const Theme& T = theme(root);
  // Without "clam" the default theme stays; the colours below still apply.
  root.ignoring_errors({"ttk::style", "theme", "use", "clam"});
  auto style = [&root](const char* how, const char* name, const Options& options) {
    std::vector<tk::Obj> words{"ttk::style", how, name};
    for (const auto& [option, value] : options) {
      words.emplace_back(option);
      words.push_back(value);
    }
    root(words);
  };
  // A state map is a list of state and value, state and value...: the first state that applies wins.
  using L = tk::Obj;
  style("configure", "TCombobox",
        {{"-fieldbackground", T.field_bg},
         {"-background", T.button_bg},
         {"-foreground", T.field_fg},
         {"-arrowcolor", T.fg},
         {"-bordercolor", T.bg},
         {"-lightcolor", T.bg},
         {"-darkcolor", T.bg}});
  style("map", "TCombobox",
        {{"-fieldbackground", L::list({"readonly", T.field_bg})},
         {"-foreground", L::list({"readonly", T.field_fg})},
         {"-selectbackground", L::list({"readonly", T.field_bg})},
         {"-selectforeground", L::list({"readonly", T.field_fg})},
         {"-background", L::list({"active", T.sb_active, "pressed", T.sb_active})},
         {"-arrowcolor", L::list({"disabled", T.hint})}});
  style("configure", "TNotebook", {{"-background", T.bg}, {"-bordercolor", T.bg}});
  style("configure", "TNotebook.Tab",
        {{"-background", T.button_bg},
         {"-foreground", T.button_fg},
         {"-padding", L::list({8, 4})},
         {"-font", font(UI_FONT)}});
  style("map", "TNotebook.Tab",
        {{"-background", L::list({"selected", T.bg})}, {"-foreground", L::list({"selected", T.fg})}});
  style("configure", "Vertical.TScrollbar",
        {{"-background", T.button_bg},
         {"-troughcolor", T.trough},
         {"-arrowcolor", T.fg},
         {"-bordercolor", T.trough},
         {"-lightcolor", T.button_bg},
         {"-darkcolor", T.button_bg},
         {"-gripcount", 0},
         {"-relief", "flat"},
         {"-arrowsize", 14}});
  const L bar = L::list({"pressed", T.sb_active, "active", T.sb_active, "disabled", T.trough});
  style("map", "Vertical.TScrollbar",
        {{"-background", bar},
         {"-lightcolor", bar},
         {"-darkcolor", bar},
         {"-arrowcolor", L::list({"disabled", T.hint})},
         {"-bordercolor", L::list({"active", T.trough, "pressed", T.trough})}});
  root({"option", "add", "*TCombobox*Listbox.background", T.field_bg});
  root({"option", "add", "*TCombobox*Listbox.foreground", T.field_fg});
  root({"option", "add", "*TCombobox*Listbox.selectBackground", T.select_bg});
  root({"option", "add", "*TCombobox*Listbox.selectForeground", T.select_fg});
}

void theme_widget(tk::Interp& root, const std::string& path) {
  // The main window's class is the program's name (see Interp::create); it is a toplevel.
  const std::string cls = path == "." ? std::string("Toplevel") : root({"winfo", "class", path}).str();
  if (const Options options = options_for(root, cls, path); !options.empty()) {
    std::vector<tk::Obj> words{path, "configure"};
    for (const auto& [name, value] : options) {
      words.emplace_back(name);
      words.push_back(value);
    }
    // A widget that rejects one of the options stays as it is; the rest of the tree is still coloured.
    root.ignoring_errors(words);
  }
  for (const tk::Obj& child : root({"winfo", "children", path}).items()) theme_widget(root, child.str());
}

void theme_window(tk::Interp& root, const std::string& path) {
  theme_widget(root, path);
  // The native frame exists only once the window has been mapped.
  root.after(30, [&root, path] { titlebar_style(root, path); });
}

void set_widget_role(tk::Interp& root, const std::string& path, std::string_view role) {
  if (role.empty()) {
    styles(root).roles.erase(path);
    return;
  }
  styles(root).roles[path] = std::string(role);
}

}  // namespace keyspark
