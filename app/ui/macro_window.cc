#include "ui/macro_window.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/text.h"
#include "macros/placeholders.h"
#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/key_modifiers.h"
#include "ui/theme.h"
#include "ui/window_platform.h"

namespace keyspark {

namespace {

// Rows, macros and function keys share this count, with indices from 0: row 0 is F1 and row 11 is
// F12.
constexpr int MACROS = 12;
// The header spells out this same namespace in edit_text_var and edit_name_var, so a change here
// must be made there too: teardown deletes the namespace by this name.
constexpr const char* NS = "::ks::macros";

constexpr const char* BUTTON_TIP =
    "Click to send, right mouse over text to edit\n"
    "{CALL} {RST} {NAME} {QTH}: fields of the main window\n"
    "{MY_NAME} {MY_QTH} {MY_COUNTRY} ... : Setup, My station";

constexpr const char* EDIT_HELP =
    "Other station (main window):  {CALL}  {RST} (empty = 599)  {NAME} (empty = OM)  {QTH}  {NR} (serial)\n"
    "My station (Setup):  {MY_NAME}  {MY_QTH}  {MY_COUNTRY}  {MY_ANTENNA}  {MY_RIG}  {POWER}  {WX}\n"
    "Prosigns: <SK> <AR> <BK> ...";

std::string cmd(std::string_view name) { return std::string(NS) + "::" + std::string(name); }

/// A binding script that calls one of this window's commands with the row number: built as a
/// list, so nothing of the settings ever becomes part of a script.
tk::Obj row_script(std::string_view name, int n) { return tk::Obj::list({cmd(name), n}); }

/// The row number argument of a command, checked: bindings pass constants, but a stray call must
/// not index past the macros.
int row_arg(std::span<Tcl_Obj* const> args) {
  // The range is checked on the wide value, before narrowing: 4294967296 cut to 32 bits first
  // would pass as row 0.
  const long long n = tk::Interp::int_arg(args, 0);
  if (n < 0 || n >= MACROS) throw tk::TclError("no macro " + std::to_string(n));
  return static_cast<int>(n);
}

// Only for display: leading spaces stay and the stored text is untouched. A macro made of spaces
// alone comes out empty, so refresh shows it as an empty one.
std::string strip_trailing_space(std::string_view s) {
  // Works on code points, so a space that takes several UTF-8 bytes is removed whole and no
  // character is split.
  std::u32string u = utf8_to_u32(s);
  while (!u.empty() && is_space(u.back())) u.pop_back();
  return u32_to_utf8(u);
}

// Counts code points, not bytes, so an accented letter of two UTF-8 bytes adds one to a label's
// width.
int chars(std::string_view s) { return static_cast<int>(utf8_to_u32(s).size()); }

// For numeric answers such as those of winfo, which may be negative; std::stoi throws if the text
// does not start with a number.
int int_of(const tk::Obj& o) { return std::stoi(o.str()); }

tk::Obj mono_font(bool italic) {
  if (italic) return tk::Obj::list({font_family(MONO_FONT), 11, "italic"});
  return font({MONO_FONT, 11});
}

}  // namespace

MacroWindow::MacroWindow(MacroHost& a) : app(a) {
  tk::Interp& root = app.root();
  try {
    root({"toplevel", path});
    root({"wm", "title", path, "Macros"});
    root({"wm", "resizable", path, 0, 0});
    scope_ = std::make_unique<tk::WindowScope>(root, path);

    // Commands behind the bindings; the row number comes as a constant word of the script.
    scope_->def(cmd("send"), [this](auto args) {
      app.send_macro(row_arg(args));
      return tk::Flow::go_on;  // a button's -command: "break" would be an error there
    });
    // "break" in every case: F10 would otherwise go on to Tk's menu traversal.
    scope_->def(cmd("key"), [this](auto args) {
      const int n = row_arg(args);
      const auto state = static_cast<unsigned>(tk::Interp::int_arg(args, 1));
      switch (function_key_use("F" + std::to_string(n + 1), state, key_modifiers(app.root()), true)) {
        case FunctionKeyUse::macro: app.send_macro(n); break;
        case FunctionKeyUse::repeat: app.repeat_macro(n); break;
        case FunctionKeyUse::close_window: {
          // As the close button: toggle_macros destroys this object.
          MacroHost& owner = app;
          owner.toggle_macros();
          break;
        }
        case FunctionKeyUse::nothing: break;
      }
      return tk::Flow::stop;
    });
    scope_->def(cmd("hold"), [this](auto) {
      app.hold();
      return tk::Flow::stop;
    });
    scope_->def(cmd("insert"), [this](auto args) {
      insert(row_arg(args));
      return tk::Flow::stop;
    });
    scope_->def(cmd("edit"), [this](auto args) {
      edit(row_arg(args));
      return tk::Flow::stop;
    });
    scope_->def(cmd("close"), [this](auto) {
      // toggle_macros destroys this object: nothing of it may be touched afterwards.
      MacroHost& owner = app;
      owner.toggle_macros();
      return tk::Flow::go_on;
    });
    scope_->def(cmd("edit::ok"), [this](auto) {
      _ok();
      return tk::Flow::go_on;
    });
    scope_->def(cmd("edit::cancel"), [this](auto) {
      _close_edit();
      return tk::Flow::go_on;
    });

    root({"wm", "protocol", path, "WM_DELETE_WINDOW", cmd("close")});
    root({"bind", path, "<Escape>", cmd("hold")});
    for (int i = 0; i < MACROS; ++i) {
      root({"bind", path, "<F" + std::to_string(i + 1) + ">", tk::Obj::list({cmd("key"), i, "%s"})});
    }

    const tk::Obj ui = font(UI_FONT);
    const Theme& T = theme(root);
    const tk::Obj name_font = font({UI_FONT.family, 10, true});
    for (int i = 0; i < MACROS; ++i) {
      const std::string row = std::to_string(i);
      const std::string button = std::string(path) + ".f" + row;
      const std::string name = std::string(path) + ".n" + row;
      const std::string text = std::string(path) + ".t" + row;
      root({"button", button, "-text", "F" + std::to_string(i + 1), "-width", 3, "-font", ui, "-takefocus", 0,
            "-command", row_script("send", i)});
      root({"grid", button, "-row", i, "-column", 0, "-padx", tk::Obj::list({4, 2}), "-pady", 1, "-sticky", "ns"});
      tips_.push_back(std::make_unique<Tooltip>(root, button, BUTTON_TIP));

      root({"label", name, "-anchor", "w", "-font", name_font, "-padx", 4, "-cursor", "hand2"});
      root({"grid", name, "-row", i, "-column", 1, "-padx", 2, "-pady", 1, "-sticky", "ew"});

      root({"label", text, "-anchor", "w", "-relief", "sunken", "-borderwidth", 1, "-background", T.field_bg,
            "-foreground", T.field_fg, "-font", mono_font(false), "-padx", 5, "-pady", 2, "-cursor", "hand2"});
      set_widget_role(root, text, "field");
      root({"grid", text, "-row", i, "-column", 2, "-padx", tk::Obj::list({2, 4}), "-pady", 1, "-sticky", "ew"});

      for (const std::string& w : {name, text}) {
        root({"bind", w, "<Button-1>", row_script("insert", i)});
        root({"bind", w, "<Button-3>", row_script("edit", i)});
      }
      names.push_back(name);
      labels.push_back(text);
    }

    theme_window(root, path);
    refresh();
    // Tk makes the main window the owner of every toplevel, which keeps this one above it; freed each
    // time it is mapped, once the native frame exists.
    if (windows_have_owners()) {
      scope_->def(cmd("map"), [this](auto args) {
        if (tk::Interp::arg(args, 0) == path) scope_->after(50, [this] { _detach_owner(); });
        return tk::Flow::go_on;
      });
      root({"bind", path, "<Map>", tk::Obj::list({cmd("map"), "%W"})});
    }

    // Placement: where it was, unless that is off the desktop now; else right of the main window.
    const std::string pos = app.settings().get(setting::MACRO_POS);
    root({"update", "idletasks"});
    std::optional<WindowPosition> at;
    if (pos.starts_with("+") && app.position_on_screen(pos)) at = geometry_position(pos);
    if (!at) {
      // Frame beside frame: the main window's client corner is inside its frame.
      const int root_x = int_of(root({"winfo", "rootx", "."})), root_y = int_of(root({"winfo", "rooty", "."}));
      const WindowPosition main = window_position(root, ".").value_or(WindowPosition{root_x, root_y});
      const long long left = std::max(0LL, root_x - main.x);
      at = WindowPosition{main.x + int_of(root({"winfo", "width", "."})) + 2 * left + 8, main.y};
    }
    const WindowPosition p = inside_work_area(root, *at, int_of(root({"winfo", "reqwidth", path})),
                                              int_of(root({"winfo", "reqheight", path})));
    root({"wm", "geometry", path, p.text()});
  } catch (...) {
    // No window and no command bound to a half-built object.
    _teardown();
    throw;
  }
}

MacroWindow::~MacroWindow() { _teardown(); }

// Runs from the timer set on each mapping. Failure is only reported, over the main window, and the
// macro window stays usable.
void MacroWindow::_detach_owner() {
  tk::Interp& root = app.root();
  const DetachOwner r = detach_owner(root, path);
  if (r.outcome == DetachOwner::Outcome::still_owned) {
    toast(root, ".", "Macro window: could not detach from the\nmain window (stays on top).");
  } else if (r.outcome == DetachOwner::Outcome::failed) {
    toast(root, ".", "Macro window detach failed:\n" + r.error);
  }
}

// Has to work at any stage of construction: without a scope_ the toplevel may or may not exist, so
// it is destroyed by path with errors ignored.
void MacroWindow::_teardown() {
  tk::Interp& root = app.root();
  // The dialog is a child of the window and goes with it; the commands go with the window.
  if (scope_) {
    scope_->destroy();
  } else {
    root.ignoring_errors({"destroy", path});
  }
  // Takes the nested edit namespace along, with the dialog's variables if it was still open.
  // Errors are ignored because the namespace does not exist when construction failed before the
  // first command.
  root.ignoring_errors({"namespace", "delete", NS});
  editing_ = -1;
}

void MacroWindow::refresh() {
  tk::Interp& root = app.root();
  std::vector<std::string> name_texts, texts;
  int name_width = 4, text_width = MIN_CHARS;
  const std::optional<int> repeat = app.repeating_macro();
  repeat_shown_ = repeat;
  for (int i = 0; i < MACROS; ++i) {
    // The labels show the start of a long name or text; the edit dialog shows all of it.
    name_texts.push_back(shown_text(app.settings().get(setting::MACRO_NAMES)[static_cast<std::size_t>(i)], SHOWN_NAME_CHARS));
    if (repeat && *repeat == i) name_texts.back() += REPEAT_MARK;
    texts.push_back(
        shown_text(strip_trailing_space(app.settings().get(setting::MACROS)[static_cast<std::size_t>(i)]), SHOWN_TEXT_CHARS));
    name_width = std::max(name_width, chars(name_texts.back()) + 1);
    text_width = std::max(text_width, chars(texts.back()) + 1);
  }
  const Theme& T = theme(root);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One width for every row, so the text column starts at the same place in all of them.
    root({names[i], "configure", "-text", name_texts[i], "-width", name_width});
    // The key of the repeating macro stays pressed in.
    const bool repeats = repeat && static_cast<std::size_t>(*repeat) == i;
    root({std::string(path) + ".f" + std::to_string(i), "configure", "-relief", repeats ? "sunken" : "raised"});
    if (!texts[i].empty()) {
      root({labels[i], "configure", "-text", texts[i], "-width", text_width, "-foreground", T.field_fg, "-background",
            T.field_bg, "-font", mono_font(false)});
    } else {
      root({labels[i], "configure", "-text", EMPTY_TEXT, "-width", text_width, "-foreground", T.note, "-background",
            T.field_bg, "-font", mono_font(true)});
    }
  }
  // Without a fixed size the window follows its content, shrinking as well as growing.
  root.ignoring_errors({"wm", "geometry", path, ""});
}

void MacroWindow::show_repeat() {
  if (app.repeating_macro() != repeat_shown_) refresh();
}

// Expects n from 0 to 11, which row_arg ensures for the bindings. The focus goes to the send text
// even if the expansion is empty and nothing is appended.
void MacroWindow::insert(int n) {
  const std::string text = app.expand(app.settings().get(setting::MACROS)[static_cast<std::size_t>(n)]);
  if (!text.empty()) app.append_text(text);
  app.focus_text();
}

void MacroWindow::edit(int n) {
  tk::Interp& root = app.root();
  // The dialog has a fixed widget path, and Tk refuses to create a second window under a path in
  // use.
  _close_edit();
  editing_ = n;
  const std::string number = std::to_string(n + 1);
  const std::string d = edit_path;
  // Set before the entries are created, so they show the stored values at once. The full text is
  // loaded here, not the shortened form on the label.
  root({"set", edit_text_var, app.settings().get(setting::MACROS)[static_cast<std::size_t>(n)]});
  root({"set", edit_name_var, app.settings().get(setting::MACRO_NAMES)[static_cast<std::size_t>(n)]});

  root({"toplevel", d, "-padx", 12, "-pady", 10});
  root({"wm", "title", d, "Edit macro " + number});
  root({"wm", "transient", d, path});
  root({"wm", "resizable", d, 0, 0});
  root({"wm", "protocol", d, "WM_DELETE_WINDOW", cmd("edit::cancel")});

  const tk::Obj ui = font(UI_FONT);
  root({"label", d + ".lname", "-text", "Name of macro F" + number + ":", "-font", ui});
  root({"pack", d + ".lname", "-side", "top", "-anchor", "w"});
  root({"entry", d + ".name", "-textvariable", edit_name_var, "-width", 20, "-font", font({UI_FONT.family, 10, true})});
  root({"pack", d + ".name", "-side", "top", "-anchor", "w", "-pady", tk::Obj::list({2, 8})});
  root({"label", d + ".ltext", "-text", "Text of macro F" + number + ":", "-font", ui});
  root({"pack", d + ".ltext", "-side", "top", "-anchor", "w"});
  root({"label", d + ".help", "-text", EDIT_HELP, "-font", ui, "-foreground", theme(root).note, "-justify", "left"});
  set_widget_role(root, d + ".help", "note");
  root({"pack", d + ".help", "-side", "top", "-anchor", "w"});
  root({"entry", d + ".text", "-textvariable", edit_text_var, "-width", 64, "-font", mono_font(false)});
  root({"pack", d + ".text", "-side", "top", "-anchor", "w", "-fill", "x", "-pady", 6});
  root({"frame", d + ".buttons"});
  root({"pack", d + ".buttons", "-side", "top", "-anchor", "e"});
  root({"button", d + ".buttons.save", "-text", "Save", "-width", 10, "-font", ui, "-command", cmd("edit::ok")});
  root({"button", d + ".buttons.cancel", "-text", "Cancel", "-width", 10, "-font", ui, "-command",
        cmd("edit::cancel")});
  root({"pack", d + ".buttons.save", d + ".buttons.cancel", "-side", "left", "-padx", 4});
  root({"bind", d, "<Return>", cmd("edit::ok")});
  root({"bind", d, "<Escape>", cmd("edit::cancel")});

  // Tk maps a new toplevel when idle, and a grab on a window not yet viewable fails, so this must
  // come before the grab below. It also brings the coordinates read next up to date.
  root({"update", "idletasks"});
  const int x = int_of(root({"winfo", "rootx", path})) + 20;
  const int y = int_of(root({"winfo", "rooty", labels[static_cast<std::size_t>(n)]}));
  root({"wm", "geometry", d, "+" + std::to_string(x) + "+" + std::to_string(y)});
  theme_window(root, d);
  // Makes the dialog modal within the application: clicks on the macro rows or the main window
  // have no effect until it closes. Destroying the dialog releases the grab.
  root({"grab", "set", d});
  root({"focus", "-force", d + ".text"});
  root({d + ".text", "icursor", "end"});
}

void MacroWindow::_ok() {
  // No dialog is open, so there is no macro to store to and the variables are unset.
  if (editing_ < 0) return;
  tk::Interp& root = app.root();
  const std::string text = root({"set", edit_text_var}).str();
  const std::vector<std::string> bad = unknown_placeholders(text);
  if (!bad.empty()) {
    toast(root, edit_path, unknown_placeholder_message(bad));
    return;
  }
  const auto n = static_cast<std::size_t>(editing_);
  const std::string name = strip_space(root({"set", edit_name_var}).str());
  // Both values are checked before either is stored, so a refusal changes no setting and leaves
  // the dialog open with the input in it.
  for (const auto& [field, value] : {std::pair{"Name", &name}, std::pair{"Text", &text}}) {
    if (!usable_text(*value)) {
      toast(root, edit_path, nul_refused_message(field));
      return;
    }
  }
  app.change_settings([&](SettingsRecord& r) {
    r.set(setting::MACROS, static_cast<std::size_t>(n), text);
    r.set(setting::MACRO_NAMES, static_cast<std::size_t>(n), name);
  });
  // After the change, since refresh reads the labels' contents back from the settings.
  refresh();
  _close_edit();
}

// Harmless with no dialog open, which is how edit usually calls it. Input not yet saved is
// dropped.
void MacroWindow::_close_edit() {
  tk::Interp& root = app.root();
  root.ignoring_errors({"destroy", edit_path});
  // Only after the destroy: a living entry sets its -textvariable again when it is unset.
  root.ignoring_errors({"unset", "-nocomplain", edit_text_var, edit_name_var});
  editing_ = -1;
}

std::string MacroWindow::position() const {
  // The frame's corner, as "wm geometry" places the window when it opens again: the client's
  // corner lies inside the frame, by its border and title bar.
  if (const std::optional<WindowPosition> p = window_position(app.root(), path)) return p->text();
  return "+" + app.root()({"winfo", "rootx", path}).str() + "+" + app.root()({"winfo", "rooty", path}).str();
}

// The Tk window can be destroyed while this object lives on, so having a scope_ is not enough.
bool MacroWindow::exists() const { return scope_ && !scope_->destroyed(); }

}  // namespace keyspark
