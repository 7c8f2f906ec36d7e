#include "ui/setup_dialog.h"

#include <array>
#include <limits>
#include <vector>

#include "settings/field_tables.h"
#include "settings/text_rules.h"
#include "ui/fonts.h"
#include "ui/keyspark_app.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace keyspark {

namespace {

using tk::Obj;

// The dialog's commands and variables live in one namespace, so closing removes them all at once.
constexpr const char* NS = "::ks::setup";
constexpr const char* CMD_REFRESH = "::ks::setup::refresh";
constexpr const char* CMD_SAVE = "::ks::setup::save";
constexpr const char* CMD_SAVE_KEY = "::ks::setup::save_key";
constexpr const char* CMD_TEST = "::ks::setup::test";
constexpr const char* CMD_CLOSE = "::ks::setup::close";
constexpr const char* CMD_SYNC = "::ks::setup::sync";
constexpr const char* CMD_TAB = "::ks::setup::tab";
constexpr std::array COMMANDS = {CMD_REFRESH, CMD_SAVE, CMD_SAVE_KEY, CMD_TEST, CMD_CLOSE, CMD_SYNC, CMD_TAB};

constexpr const char* KEYING_TAB = ".setup.tabs.keying";
constexpr const char* STATION_TAB = ".setup.tabs.station";

std::map<std::string, std::string, std::less<>> make_station_vars() {
  std::map<std::string, std::string, std::less<>> vars;
  for (const StationField& f : STATION_FIELDS) vars.emplace(std::string(f.key), std::string(NS) + "::" + std::string(f.key));
  return vars;
}

/// A number field of the dialog with the name its error message uses and its range.
struct NumberField {
  const char* var;
  const char* name;
  int lo, hi;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

SetupDialog::SetupDialog(KeysparkApp& a) : app(a), station_vars(make_station_vars()) {
  try {
    _build();
  } catch (...) {
    // Nothing half-built may stay: no grab, no window, no command that points at this object.
    _dismantle();
    throw;
  }
}

SetupDialog::~SetupDialog() {
  if (!closed_) _dismantle();
}

std::string SetupDialog::get(const char* var) const { return app.root({"set", var}).str(); }

void SetupDialog::set(const char* var, std::string_view value) { app.root({"set", var, value}); }

void SetupDialog::_build() {
  tk::Interp& r = app.root;
  const Obj ui = font(UI_FONT);
  const Settings& s = app.settings;

  // Commands first: they create the namespace that the variables below live in. They all return
  // TCL_OK: a "break" from a button's -command or the window manager's protocol would be an error.
  r.def(CMD_REFRESH, [this](auto) {
    refresh();
    return tk::Flow::go_on;
  });
  r.def(CMD_SAVE, [this](auto) {
    save();
    return tk::Flow::go_on;
  });
  // The Return key: saves, and no other binding of the key runs after it.
  r.def(CMD_SAVE_KEY, [this](auto) {
    save();
    return tk::Flow::stop;
  });
  r.def(CMD_TEST, [this](auto) {
    test();
    return tk::Flow::go_on;
  });
  r.def(CMD_CLOSE, [this](auto) {
    close();
    return tk::Flow::go_on;
  });
  r.def(CMD_SYNC, [this](auto) {
    _sync_ptt_line();
    return tk::Flow::go_on;
  });
  r.def(CMD_TAB, [this](auto) {
    _on_tab_changed();
    return tk::Flow::go_on;
  });

  // Withdrawn until it is placed, so it never shows up in the wrong place first.
  r({"toplevel", path, "-padx", 14, "-pady", 12});
  r({"wm", "withdraw", path});
  r({"wm", "title", path, std::string(APP_NAME) + " - Setup"});
  r({"wm", "transient", path, "."});
  r({"wm", "resizable", path, 0, 0});
  r({"wm", "protocol", path, "WM_DELETE_WINDOW", CMD_CLOSE});

  r({"ttk::notebook", tabs});
  r({"grid", tabs, "-row", 0, "-column", 0, "-sticky", "nsew"});
  r({"frame", KEYING_TAB, "-padx", 10, "-pady", 10});
  r({"frame", STATION_TAB, "-padx", 10, "-pady", 10});
  // The group frames span the whole tab, which the wider of the two tabs sets.
  for (const char* tab : {KEYING_TAB, STATION_TAB}) r({"grid", "columnconfigure", tab, 0, "-weight", 1});
  r({tabs, "add", KEYING_TAB, "-text", "  Keying and PTT  "});
  r({tabs, "add", STATION_TAB, "-text", "  Operating and my station  "});

  auto group = [&](const char* tab, const char* name, std::string_view title, int row) {
    const std::string g = std::string(tab) + "." + name;
    r({"labelframe", g, "-text", title, "-padx", 10, "-pady", 6, "-font", ui});
    r({"grid", g, "-row", row, "-column", 0, "-sticky", "ew", "-pady", row == 0 ? Obj(0) : Obj::list({10, 0})});
    // Width beyond what the rows need goes after the last column, so a text after a control
    // stays next to it however wide the rows spanning both columns are.
    r({"grid", "columnconfigure", g, 2, "-weight", 1});
    return g;
  };
  auto label = [&](const std::string& g, const std::string& name, std::string_view text, int row) {
    r({"label", g + "." + name, "-text", text, "-font", ui});
    r({"grid", g + "." + name, "-row", row, "-column", 0, "-sticky", "w", "-pady", 3, "-padx", Obj::list({0, 8})});
  };
  // On X11 Return also toggles the focused check or radio button; here it only saves.
  auto save_on_return = [&](const std::string& w) { r({"bind", w, "<Return>", CMD_SAVE_KEY}); };
  auto check = [&](const std::string& g, const std::string& name, std::string_view text, const char* var, int row,
                   int pady) {
    r({"checkbutton", g + "." + name, "-text", text, "-variable", var, "-onvalue", 1, "-offvalue", 0, "-font", ui});
    save_on_return(g + "." + name);
    r({"grid", g + "." + name, "-row", row, "-column", 1, "-columnspan", 2, "-sticky", "w", "-pady", pady});
  };
  auto port_combo = [&](const char* cb, const char* var, int row) {
    r({"ttk::combobox", cb, "-state", "readonly", "-width", 42, "-textvariable", var, "-font", ui});
    r({"grid", cb, "-row", row, "-column", 1, "-sticky", "w"});
  };

  // Tab 1: keying, PTT, Log4OM.
  const std::string key = group(KEYING_TAB, "key", " Keying (CW) ", 0);
  label(key, "l_port", "Keying port:", 0);
  port_combo(port_cb, port_var, 0);
  r({"button", refresh_button, "-text", "Refresh port lists", "-command", CMD_REFRESH, "-font", ui});
  r({"grid", refresh_button, "-row", 0, "-column", 2, "-sticky", "w", "-padx", Obj::list({8, 0})});
  label(key, "l_line", "Keying line:", 1);
  _line_radios(key, 1, line_var);
  check(key, "inv", "Invert keying line (key down = line inactive)", inv_var, 2, 2);

  const std::string ptt = group(KEYING_TAB, "ptt", " PTT ", 1);
  label(ptt, "l_port", "PTT port:", 0);
  port_combo(ptt_cb, ptt_port_var, 0);
  label(ptt, "l_line", "PTT line:", 1);
  _line_radios(ptt, 1, ptt_line_var);
  r({"label", ptt_note, "-text", "", "-font", ui, "-foreground", T.note});
  set_label_role(ptt_note, "note");
  r({"pack", ptt_note, "-side", "left"});
  check(ptt, "inv", "Invert PTT line (PTT on = line inactive)", ptt_inv_var, 2, 2);
  _spin_row(ptt, 4, "lead", "PTT lead time:", lead_var, 0, 2000, 10, "ms  (PTT on before the first element)");
  _spin_row(ptt, 5, "tail", "PTT tail time:", tail_var, 0, 5000, 50, "ms  (PTT stays on after the last element)");

  const std::string log = group(KEYING_TAB, "log", " Log4OM (Log button) ", 2);
  label(log, "l_host", "Log4OM PC:", 0);
  r({"entry", log + ".host", "-width", 16, "-textvariable", host_var, "-font", ui});
  r({"grid", log + ".host", "-row", 0, "-column", 1, "-sticky", "w"});
  r({"label", log + ".host_note", "-text", "(127.0.0.1 = this PC)", "-font", ui});
  r({"grid", log + ".host_note", "-row", 0, "-column", 2, "-sticky", "w", "-padx", 6});
  _spin_row(log, 1, "rc", "Remote control port:", rc_var, 1, 65535, 1,
            "UDP  (Log4OM inbound REMOTE_CONTROL, default 2241)");

  // Tab 2: operating options and the station texts.
  const std::string ops = group(STATION_TAB, "ops", " Operating and safety ", 0);
  _spin_row(ops, 0, "max", "Transmit time limit:", max_var, 0, 3600, 30,
            "s  (continuous sending, then Hold; 0 = no limit)");
  _spin_row(ops, 1, "farns", "Farnsworth:", farns_var, 0, 80, 1,
            "WPM character speed  (0 = off; used only if faster than the speed field)");
  label(ops, "l_nr", "Serial number {NR}:", 2);
  const std::string nr = ops + ".nr";
  r({"frame", nr});
  r({"grid", nr, "-row", 2, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  r({"spinbox", nr + ".spin", "-from", 1, "-to", 99999, "-increment", 1, "-width", 6, "-justify", "right",
     "-textvariable", nr_var, "-font", ui});
  r({"label", nr + ".l_next", "-text", "next number (New QSO counts up)      digits:", "-font", ui});
  r({"spinbox", nr + ".digits", "-from", 1, "-to", 5, "-increment", 1, "-width", 3, "-justify", "right",
     "-textvariable", digits_var, "-font", ui});
  r({"label", nr + ".l_digits", "-text", "(3 = 001)", "-font", ui});
  r({"pack", nr + ".spin", "-side", "left"});
  r({"pack", nr + ".l_next", nr + ".digits", nr + ".l_digits", "-side", "left", "-padx", 4});
  check(ops, "cut", "Cut numbers in {NR}  (0 = T, 9 = N)", cut_var, 3, 0);
  check(ops, "hold_edit", "In Hold: keys edit the text, ESC again resumes  (off: any key resumes)", hold_edit_var, 4,
        0);
  check(ops, "top", "Keep Keyspark always on top of other programs", top_var, 5, 0);
  label(ops, "l_style", "Window style:", 6);
  const std::string style = ops + ".style";
  r({"frame", style});
  r({"grid", style, "-row", 6, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  for (const auto& [name, text] : {std::pair{"light", "Light style"}, std::pair{"dark", "Dark style"}}) {
    r({"radiobutton", style + "." + name, "-text", text, "-value", name, "-variable", style_var, "-font", ui});
    save_on_return(style + "." + name);
    r({"pack", style + "." + name, "-side", "left", "-padx", Obj::list({0, 16})});
  }

  const std::string my = group(STATION_TAB, "my", " My station (text for the macros) ", 1);
  int row = 0;
  for (const StationField& f : STATION_FIELDS) {
    const std::string k(f.key);
    label(my, "l_" + k, f.label, row);
    r({"entry", my + ".e_" + k, "-width", 30, "-font", font({MONO_FONT, 11}), "-textvariable", station_vars.at(k)});
    r({"grid", my + ".e_" + k, "-row", row, "-column", 1, "-sticky", "w", "-pady", 2});
    r({"label", my + ".x_" + k, "-font", ui,
       "-text", "replaces " + std::string(f.placeholder) + "   (" + std::string(f.example) + ")"});
    r({"grid", my + ".x_" + k, "-row", row, "-column", 2, "-sticky", "w", "-padx", Obj::list({8, 0})});
    ++row;
  }

  // The button row below the tabs.
  r({"frame", ".setup.buttons"});
  r({"grid", ".setup.buttons", "-row", 1, "-column", 0, "-sticky", "ew", "-pady", Obj::list({12, 0})});
  r({"button", test_button, "-text", "Test: key + PTT for 2 seconds", "-command", CMD_TEST, "-font", ui});
  r({"pack", test_button, "-side", "left"});
  r({"button", cancel_button, "-text", "Cancel", "-width", 10, "-command", CMD_CLOSE, "-font", ui});
  r({"pack", cancel_button, "-side", "right", "-padx", 4});
  r({"button", save_button, "-text", "Save", "-width", 10, "-command", CMD_SAVE, "-font", ui});
  r({"pack", save_button, "-side", "right", "-padx", 4});

  r({"bind", path, "<Return>", CMD_SAVE_KEY});
  r({"bind", path, "<Escape>", CMD_CLOSE});

  // Values after the widgets: a spin box clamps its variable into its range when it is created.
  auto flag = [](bool on) { return on ? "1" : "0"; };
  set(line_var, text_setting(s, "line"));
  set(inv_var, flag(bool_setting(s, "invert")));
  set(ptt_line_var, text_setting(s, "ptt_line"));
  set(ptt_inv_var, flag(bool_setting(s, "ptt_invert")));
  set(lead_var, std::to_string(int_setting(s, "ptt_lead_ms")));
  set(tail_var, std::to_string(int_setting(s, "ptt_tail_ms")));
  set(max_var, std::to_string(int_setting(s, "max_tx_s")));
  set(farns_var, std::to_string(int_setting(s, "farnsworth_wpm")));
  set(rc_var, std::to_string(int_setting(s, "log_rc_port")));
  set(nr_var, std::to_string(int_setting(s, "serial")));
  set(digits_var, std::to_string(int_setting(s, "serial_digits")));
  set(host_var, text_setting(s, "log_host"));
  set(cut_var, flag(bool_setting(s, "cut_numbers")));
  set(hold_edit_var, flag(bool_setting(s, "hold_edit")));
  set(top_var, flag(bool_setting(s, "always_on_top")));
  set(style_var, text_setting(s, "style"));
  for (const auto& [k, var] : station_vars) set(var.c_str(), text_setting(s, k));

  refresh(text_setting(s, "port"), text_setting(s, "ptt_port"));
  for (const char* var : {port_var, ptt_port_var, line_var}) {
    r({"trace", "add", "variable", var, "write", CMD_SYNC});
  }
  _sync_ptt_line();

  r({"update", "idletasks"});
  const int x = std::stoi(r({"winfo", "rootx", "."}).str()) + 60;
  const int y = std::stoi(r({"winfo", "rooty", "."}).str()) + 40;
  r({"wm", "geometry", path, "+" + std::to_string(x) + "+" + std::to_string(y)});

  // A tab that no longer exists leaves the first one.
  if (app.setup_tab) (void)r.call({tabs, "select", *app.setup_tab});
  shown_tab_ = std::stoi(r({tabs, "index", "current"}).str());
  r({"bind", tabs, "<<NotebookTabChanged>>", CMD_TAB});

  theme_window(r, path);
  r({"wm", "deiconify", path});
  // The grab needs a window on the screen.
  r({"update", "idletasks"});
  r({"grab", "set", path});
  r({"focus", port_cb});
}

void SetupDialog::_spin_row(const std::string& parent, int row, const std::string& name, std::string_view label,
                            const char* var, int lo, int hi, int step, std::string_view unit) {
  tk::Interp& r = app.root;
  const Obj ui = font(UI_FONT);
  r({"label", parent + ".l_" + name, "-text", label, "-font", ui});
  r({"grid", parent + ".l_" + name, "-row", row, "-column", 0, "-sticky", "w", "-pady", 3, "-padx", Obj::list({0, 8})});
  // Spin box and unit share one cell pair, so the unit follows the box rather than a wide combo box above.
  const std::string f = parent + "." + name;
  r({"frame", f});
  r({"grid", f, "-row", row, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  r({"spinbox", f + ".spin", "-from", lo, "-to", hi, "-increment", step, "-width", 6, "-justify", "right",
     "-textvariable", var, "-font", ui});
  r({"label", f + ".unit", "-text", unit, "-font", ui});
  r({"pack", f + ".spin", "-side", "left"});
  r({"pack", f + ".unit", "-side", "left", "-padx", 4});
}

std::string SetupDialog::_line_radios(const std::string& parent, int row, const char* var) {
  tk::Interp& r = app.root;
  const std::string f = parent + ".line";
  r({"frame", f});
  r({"grid", f, "-row", row, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  for (const char* line : {"RTS", "DTR"}) {
    const std::string b = f + "." + (line == std::string_view("RTS") ? "rts" : "dtr");
    r({"radiobutton", b, "-text", line, "-value", line, "-variable", var, "-font", font(UI_FONT)});
    r({"bind", b, "<Return>", CMD_SAVE_KEY});
    r({"pack", b, "-side", "left", "-padx", Obj::list({0, 16})});
  }
  return f;
}

std::string SetupDialog::_device(std::string_view v, std::string_view none_value) {
  if (v.empty() || v == none_value) return std::string(none_value);
  std::size_t start = 0;
  while (start < v.size() && is_blank(v[start])) ++start;
  std::size_t end = start;
  while (end < v.size() && !is_blank(v[end])) ++end;
  // A text of blanks only names no device.
  if (start == end) return std::string(none_value);
  return std::string(v.substr(start, end - start));
}

void SetupDialog::refresh(std::optional<std::string> select, std::optional<std::string> select_ptt) {
  if (!select) select = _device(get(port_var), SIM_PORT);
  if (!select_ptt) select_ptt = _device(get(ptt_port_var), NO_PTT);
  std::vector<std::string> ports;
  for (const PortInfo& p : app.options.list_ports()) ports.push_back(p.device + "  -  " + p.description);
  _fill(port_cb, port_var, SIM_PORT, *select, ports);
  _fill(ptt_cb, ptt_port_var, NO_PTT, select_ptt->empty() ? std::string(NO_PTT) : *select_ptt, ports);
}

void SetupDialog::_fill(const char* cb, const char* var, std::string_view first, const std::string& want,
                        const std::vector<std::string>& ports) {
  std::vector<Obj> values{first};
  std::string pick(first);
  for (const std::string& entry : ports) {
    values.emplace_back(entry);
    if (_device(entry, "") == want) pick = entry;  // the last match wins
  }
  // A configured port that is unplugged stays visible and chosen.
  if (!want.empty() && want != first && pick == first) {
    pick = want + "  -  (not available)";
    values.emplace_back(pick);
  }
  app.root({cb, "configure", "-values", Obj::list(values)});
  set(var, pick);
}

void SetupDialog::_sync_ptt_line() {
  const std::string port = _device(get(port_var), SIM_PORT);
  const std::string pport = _device(get(ptt_port_var), NO_PTT);
  const std::string key_line = get(line_var);
  const bool same = pport != NO_PTT && pport != SIM_PORT && pport == port;
  for (const auto& [line, button] : ptt_radios) {
    app.root({button, "configure", "-state", same && line == key_line ? "disabled" : "normal"});
  }
  if (same) {
    // Not watched, so this causes no second round.
    set(ptt_line_var, key_line == "RTS" ? "DTR" : "RTS");
    app.root({ptt_note, "configure", "-text", "(same port as keying - " + key_line + " is used for keying)"});
  } else {
    app.root({ptt_note, "configure", "-text", ""});
  }
}

bool SetupDialog::_apply() {
  static constexpr NumberField NUMBERS[] = {
      {lead_var, "PTT lead time", 0, 2000},
      {tail_var, "PTT tail time", 0, 5000},
      {max_var, "Transmit time limit", 0, 3600},
      {farns_var, "Farnsworth speed", 0, 80},
      {digits_var, "Serial number digits", 1, 5},
      {nr_var, "Serial number", 1, 99999},
      {rc_var, "Log4OM remote control port", 1, 65535},
  };
  std::map<std::string_view, long long> n;
  for (const NumberField& f : NUMBERS) {
    const std::optional<long long> v = parse_whole_number(get(f.var));
    if (!v || *v < f.lo || *v > f.hi) {
      toast(app.root, path,
            std::string(f.name) + ": please enter a number " + std::to_string(f.lo) + " ... " + std::to_string(f.hi));
      return false;
    }
    n[f.var] = *v;
  }

  Settings& s = app.settings;
  s["log_rc_port"] = n[rc_var];
  const std::string host = strip_space(get(host_var));
  s["log_host"] = host.empty() ? std::string("127.0.0.1") : host;

  const std::string port = _device(get(port_var), SIM_PORT);
  std::string pport = _device(get(ptt_port_var), NO_PTT);
  if (pport == NO_PTT) pport.clear();
  const std::string line = get(line_var), ptt_line = get(ptt_line_var);
  if (!pport.empty() && pport == port && ptt_line == line) {
    toast(app.root, path, "PTT and keying are on the same port:\nplease use the other line (RTS / DTR) for PTT.");
    return false;
  }

  auto on = [this](const char* var) { return app.root({"string", "is", "true", "-strict", get(var)}).str() == "1"; };
  s["ptt_lead_ms"] = n[lead_var];
  s["ptt_tail_ms"] = n[tail_var];
  s["max_tx_s"] = n[max_var];
  s["port"] = port;
  s["line"] = line;
  s["invert"] = on(inv_var);
  s["ptt_port"] = pport;
  s["ptt_line"] = ptt_line;
  s["ptt_invert"] = on(ptt_inv_var);
  for (const auto& [k, var] : station_vars) s[k] = strip_space(get(var.c_str()));
  s["farnsworth_wpm"] = n[farns_var];
  s["serial_digits"] = n[digits_var];
  s["serial"] = n[nr_var];
  s["cut_numbers"] = on(cut_var);
  s["hold_edit"] = on(hold_edit_var);
  s["always_on_top"] = on(top_var);

  const std::string style = get(style_var);
  const bool style_changed = text_setting(s, "style") != style;
  s["style"] = style;

  app.apply_operating();
  if (style_changed) app.apply_style();
  app.keyer->set_timing(static_cast<double>(n[lead_var]), static_cast<double>(n[tail_var]),
                        static_cast<double>(n[max_var]));
  return app.apply_ports();
}

void SetupDialog::save() {
  if (_apply()) close();
}

void SetupDialog::test() {
  if (_apply()) app.test_key(2000);
}

void SetupDialog::close() {
  if (closed_) return;
  _dismantle();
  // The main window lets go of this object later: this may be running inside one of its commands.
  app.later(0, [&a = app] {
    if (a.setup_dlg && !a.setup_dlg->open()) a.setup_dlg.reset();
  });
}

void SetupDialog::_dismantle() {
  closed_ = true;
  tk::Interp& r = app.root;
  // Each step may meet a window or a Tk that has already gone; none of that stops the others.
  (void)r.call({"grab", "release", path});
  (void)r.call({"destroy", path});
  for (const char* cmd : COMMANDS) r.undef(cmd);
  (void)r.call({"namespace", "delete", NS});
}

bool SetupDialog::open() const {
  if (closed_) return false;
  Result<Obj> exists = app.root.call({"winfo", "exists", path});
  return exists.ok() && exists->str() == "1";
}

void SetupDialog::_on_tab_changed() {
  const int index = std::stoi(app.root({tabs, "index", "current"}).str());
  // The notebook also reports the tab it shows at the start; only a change is remembered.
  if (index == shown_tab_) return;
  shown_tab_ = index;
  app.setup_tab = index;
}

}  // namespace keyspark
