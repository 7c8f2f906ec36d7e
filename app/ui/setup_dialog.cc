#include "ui/setup_dialog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <vector>

#include "settings/field_tables.h"
#include "settings/text_rules.h"
#include "ui/emulation_target.h"
#include "ui/fonts.h"
#include "core/port_manager.h"
#include "inputs/allow_list.h"
#include "settings/settings_schema.h"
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
constexpr const char* CMD_KCHECK = "::ks::setup::kcheck";
constexpr const char* CMD_NET = "::ks::setup::net";
constexpr const char* CMD_OUTPUT = "::ks::setup::output";
constexpr const char* CMD_FILTER = "::ks::setup::filter";
constexpr const char* CMD_MODEL = "::ks::setup::model";
constexpr const char* CMD_EMU = "::ks::setup::emu";
constexpr const char* CMD_COPY = "::ks::setup::copy";

constexpr const char* KEYING_TAB = ".setup.tabs.keying";
constexpr const char* STATION_TAB = ".setup.tabs.station";
constexpr const char* LOGGERS_TAB = ".setup.tabs.loggers";

std::map<std::string, std::string, std::less<>> make_station_vars() {
  std::map<std::string, std::string, std::less<>> vars;
  for (const StationField& f : STATION_FIELDS) vars.emplace(std::string(f.key), std::string(NS) + "::" + std::string(f.key));
  return vars;
}


bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// The words of a search text, lower case.
std::vector<std::string> words_of(std::string_view v) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size();) {
    while (i < v.size() && is_blank(v[i])) ++i;
    std::size_t end = i;
    while (end < v.size() && !is_blank(v[end])) ++end;
    if (end > i) out.push_back(lower(v.substr(i, end - i)));
    i = end;
  }
  return out;
}

/// How the model list and the chosen model name a radio.
std::string model_text(const RadioModel& m) { return m.manufacturer + " " + m.model; }

std::string baud_text(long long baud) { return baud == 0 ? SetupDialog::BAUD_DEFAULT : std::to_string(baud); }

}  // namespace

SetupDialog::SetupDialog(SetupHost& a) : app(a), station_vars(make_station_vars()) {
  try {
    _build();
  } catch (...) {
    // Nothing half-built may stay: no grab, no window, no command that points at this object.
    _dismantle();
    throw;
  }
}

SetupDialog::~SetupDialog() {
  *alive_ = false;
  if (!closed_) _dismantle();
}

std::string SetupDialog::get(const char* var) const { return app.root()({"set", var}).str(); }

void SetupDialog::set(const char* var, std::string_view value) { app.root()({"set", var, value}); }

void SetupDialog::_build() {
  tk::Interp& r = app.root();
  const Obj ui = font(UI_FONT);
  const SettingsRecord& s = app.settings();
  models_ = app.radio_models();

  // Withdrawn until it is placed, so it never shows up in the wrong place first.
  r({"toplevel", path, "-padx", 14, "-pady", 12});
  r({"wm", "withdraw", path});
  scope_ = std::make_unique<tk::WindowScope>(r, path);

  // Commands next: they create the namespace that the variables below live in. They all return
  // TCL_OK: a "break" from a button's -command or the window manager's protocol would be an error.
  scope_->def(CMD_REFRESH, [this](auto) {
    refresh();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_SAVE, [this](auto) {
    save();
    return tk::Flow::go_on;
  });
  // The Return key: saves, and no other binding of the key runs after it.
  scope_->def(CMD_SAVE_KEY, [this](auto) {
    save();
    return tk::Flow::stop;
  });
  scope_->def(CMD_TEST, [this](auto) {
    test();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_CLOSE, [this](auto) {
    close();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_SYNC, [this](auto) {
    _sync_ptt_line();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_NET, [this](auto) {
    _sync_net_warning();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_OUTPUT, [this](auto) {
    _sync_output();
    _keep_on_screen();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_FILTER, [this](auto) {
    _filter_models();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_MODEL, [this](auto) {
    _on_model_picked();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_EMU, [this](auto) {
    _sync_emulation_target();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_COPY, [this](auto) {
    copy_emulation_target();
    return tk::Flow::go_on;
  });
  scope_->def(CMD_TAB, [this](auto) {
    _on_tab_changed();
    return tk::Flow::go_on;
  });

  r({"wm", "title", path, std::string(APP_NAME) + " - Setup"});
  r({"wm", "transient", path, "."});
  r({"wm", "resizable", path, 0, 0});
  r({"wm", "protocol", path, "WM_DELETE_WINDOW", CMD_CLOSE});

  r({"ttk::notebook", tabs});
  r({"grid", tabs, "-row", 0, "-column", 0, "-sticky", "nsew"});
  r({"frame", KEYING_TAB, "-padx", 10, "-pady", 10});
  r({"frame", STATION_TAB, "-padx", 10, "-pady", 10});
  r({"frame", LOGGERS_TAB, "-padx", 10, "-pady", 10});
  // The group frames span the whole tab, which the widest tab sets.
  for (const char* tab : {KEYING_TAB, STATION_TAB, LOGGERS_TAB}) r({"grid", "columnconfigure", tab, 0, "-weight", 1});
  r({tabs, "add", KEYING_TAB, "-text", "  Keying and PTT  "});
  r({tabs, "add", STATION_TAB, "-text", "  Operating and my station  "});
  // The first tab is as tall as the screen allows with a radio's fields shown: more goes here.
  r({tabs, "add", LOGGERS_TAB, "-text", "  Loggers  "});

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

  // Tab 1: the keying output and its fields, PTT, Log4OM, network keying. Of the groups in rows 1
  // and 2 only those of the chosen output are shown (_sync_output).
  const TextSpec& output = spec(setting::OUTPUT);
  const std::string out = group(KEYING_TAB, "out", " Keying output ", 0);
  label(out, "l_kind", output.dialog.label, 0);
  r({"frame", out + ".kind"});
  r({"grid", out + ".kind", "-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  for (std::size_t i = 0; i < output.choices.size() && !output.choices[i].empty(); ++i) {
    const std::string& b = output_radios.find(output.choices[i])->second;
    const bool unavailable = output.choices[i] == "hamlib" && models_.empty();
    r({"radiobutton", b, "-text", unavailable ? std::string_view(NO_HAMLIB_CHOICE) : output.choice_labels[i], "-value",
       output.choices[i], "-variable", output_var, "-command", CMD_OUTPUT, "-font", ui, "-state",
       unavailable ? "disabled" : "normal"});
    save_on_return(b);
    r({"pack", b, "-side", "left", "-padx", Obj::list({0, 16})});
  }

  const std::string wk = group(KEYING_TAB, "wk", " WinKeyer ", 1);
  label(wk, "l_port", spec(setting::WINKEYER_PORT).dialog.label, 0);
  // Editable: a pty (/dev/pts/N) or a link to the device is typed in.
  r({"ttk::combobox", wk_port_cb, "-width", spec(setting::WINKEYER_PORT).dialog.width, "-textvariable", wk_port_var,
     "-font", ui});
  r({"grid", wk_port_cb, "-row", 0, "-column", 1, "-sticky", "w"});
  check(wk, "pot", spec(setting::WINKEYER_POT).dialog.label, wk_pot_var, 1, 2);
  check(wk, "ptt", spec(setting::WINKEYER_PTT).dialog.label, wk_ptt_var, 2, 2);

  _build_radio(group(KEYING_TAB, "cat", " Radio (Hamlib CAT) ", 1));

  const std::string key = group(KEYING_TAB, "key", " Keying (CW) ", 2);
  label(key, "l_port", "Keying port:", 0);
  port_combo(port_cb, port_var, 0);
  r({"button", refresh_button, "-text", "Refresh port lists", "-command", CMD_REFRESH, "-font", ui});
  r({"grid", refresh_button, "-row", 0, "-column", 2, "-sticky", "w", "-padx", Obj::list({8, 0})});
  label(key, "l_line", "Keying line:", 1);
  _line_radios(key, 1, line_var);
  check(key, "inv", "Invert keying line (key down = line inactive)", inv_var, 2, 2);
  scope_->def(CMD_KCHECK, [this](auto) {
    app.keying_check();
    return tk::Flow::go_on;
  });
  r({"button", check_button, "-text", "Keying check…", "-command", CMD_KCHECK, "-font", ui});
  r({"grid", check_button, "-row", 3, "-column", 1, "-sticky", "w", "-pady", Obj::list({4, 0})});

  const std::string ptt = group(KEYING_TAB, "ptt", " PTT ", 3);
  label(ptt, "l_port", "PTT port:", 0);
  port_combo(ptt_cb, ptt_port_var, 0);
  label(ptt, "l_line", "PTT line:", 1);
  _line_radios(ptt, 1, ptt_line_var);
  r({"label", ptt_note, "-text", "", "-font", ui, "-foreground", theme(r).note});
  set_widget_role(r, ptt_note, "note");
  r({"pack", ptt_note, "-side", "left"});
  check(ptt, "inv", "Invert PTT line (PTT on = line inactive)", ptt_inv_var, 2, 2);
  _spin_row(ptt, 4, "lead", lead_var, setting::PTT_LEAD_MS);
  _spin_row(ptt, 5, "tail", tail_var, setting::PTT_TAIL_MS);

  const std::string log = group(KEYING_TAB, "log", " Log4OM (Log button) ", 4);
  label(log, "l_host", "Log4OM PC:", 0);
  r({"entry", log + ".host", "-width", 16, "-textvariable", host_var, "-font", ui});
  r({"grid", log + ".host", "-row", 0, "-column", 1, "-sticky", "w"});
  r({"label", log + ".host_note", "-text", "(127.0.0.1 = this PC)", "-font", ui});
  r({"grid", log + ".host_note", "-row", 0, "-column", 2, "-sticky", "w", "-padx", 6});
  _spin_row(log, 1, "rc", rc_var, setting::LOG_RC_PORT);

  const std::string net = group(KEYING_TAB, "net", " Network keying (cwdaemon protocol) ", 5);
  check(net, "on", spec(setting::CWDAEMON_ENABLED).dialog.label, net_on_var, 0, 0);
  _spin_row(net, 1, "port", net_port_var, setting::CWDAEMON_PORT);
  const TextSpec& listen = spec(setting::CWDAEMON_LISTEN);
  label(net, "l_listen", listen.dialog.label, 2);
  const std::string where = net + ".listen";
  r({"frame", where});
  r({"grid", where, "-row", 2, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string b = where + (i == 0 ? ".local" : ".all");
    r({"radiobutton", b, "-text", listen.choice_labels[i], "-value", listen.choices[i], "-variable", net_listen_var,
       "-command", CMD_NET, "-font", ui});
    save_on_return(b);
    r({"pack", b, "-side", "left", "-padx", Obj::list({0, 16})});
  }
  const TextSpec& allow = spec(setting::CWDAEMON_ALLOW);
  label(net, "l_allow", allow.dialog.label, 3);
  r({"entry", net_allow_entry, "-width", allow.dialog.width, "-textvariable", net_allow_var, "-font", ui});
  r({"grid", net_allow_entry, "-row", 3, "-column", 1, "-sticky", "w"});
  r({"label", net + ".allow_note", "-text", allow.dialog.after, "-font", ui});
  r({"grid", net + ".allow_note", "-row", 3, "-column", 2, "-sticky", "w", "-padx", 6});
  r({"label", net_warning, "-text", "", "-font", ui, "-foreground", theme(r).err, "-justify", "left"});
  set_widget_role(r, net_warning, "error");
  r({"grid", net_warning, "-row", 4, "-column", 0, "-columnspan", 3, "-sticky", "w"});

  // Tab 2: operating options and the station texts.
  const std::string ops = group(STATION_TAB, "ops", " Operating and safety ", 0);
  _spin_row(ops, 0, "max", max_var, setting::MAX_TX_S);
  _spin_row(ops, 1, "farns", farns_var, setting::FARNSWORTH_WPM);
  _spin_row(ops, 2, "weight", weight_var, setting::WEIGHT);
  _spin_row(ops, 3, "ratio", ratio_var, setting::DAH_RATIO);
  _spin_row(ops, 4, "comp", comp_var, setting::COMPENSATION_MS);
  _spin_row(ops, 5, "repeat", repeat_var, setting::AUTO_CQ_INTERVAL_S);
  label(ops, "l_nr", "Serial number {NR}:", 6);
  const std::string nr = ops + ".nr";
  r({"frame", nr});
  r({"grid", nr, "-row", 6, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  const IntSpec& serial = spec(setting::SERIAL);
  const IntSpec& digits = spec(setting::SERIAL_DIGITS);
  r({"spinbox", nr + ".spin", "-from", serial.lo, "-to", serial.hi, "-increment", serial.dialog.step, "-width",
     serial.dialog.width, "-justify", "right", "-textvariable", nr_var, "-font", ui});
  r({"label", nr + ".l_next", "-text", serial.dialog.after, "-font", ui});
  r({"spinbox", nr + ".digits", "-from", digits.lo, "-to", digits.hi, "-increment", digits.dialog.step, "-width",
     digits.dialog.width, "-justify", "right", "-textvariable", digits_var, "-font", ui});
  r({"label", nr + ".l_digits", "-text", digits.dialog.after, "-font", ui});
  r({"pack", nr + ".spin", "-side", "left"});
  r({"pack", nr + ".l_next", nr + ".digits", nr + ".l_digits", "-side", "left", "-padx", 4});
  check(ops, "cut", "Cut numbers in {NR}  (0 = T, 9 = N)", cut_var, 7, 0);
  check(ops, "hold_edit", "In Hold: keys edit the text, ESC again resumes  (off: any key resumes)", hold_edit_var, 8,
        0);
  check(ops, "top", "Keep Keyspark always on top of other programs", top_var, 9, 0);
  label(ops, "l_style", "Window style:", 10);
  const std::string style = ops + ".style";
  r({"frame", style});
  r({"grid", style, "-row", 10, "-column", 1, "-columnspan", 2, "-sticky", "w"});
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

  // Tab 3: a logger that drives a WinKeyer opens Keyspark instead. The line below the device says
  // what to enter in the logger, as the operator types.
  const std::string emu = group(LOGGERS_TAB, "emu", " WinKeyer emulation ", 0);
  check(emu, "on", spec(setting::WINKEYER_EMULATION).dialog.label, emu_on_var, 0, 0);
  const TextSpec& emu_device = spec(setting::WINKEYER_EMULATION_DEVICE);
  label(emu, "l_device", emu_device.dialog.label, 1);
  r({"entry", emu_device_entry, "-width", emu_device.dialog.width, "-textvariable", emu_device_var, "-font", ui});
  r({"grid", emu_device_entry, "-row", 1, "-column", 1, "-sticky", "w"});
  label(emu, "l_target", EMU_TARGET_LABEL, 2);
  // A long path wraps within the entry's width instead of widening the dialog.
  r({"label", emu_target, "-text", "", "-font", ui, "-justify", "left", "-anchor", "w", "-wraplength",
     r({"winfo", "reqwidth", emu_device_entry})});
  r({"grid", emu_target, "-row", 2, "-column", 1, "-sticky", "w"});
  r({"button", emu_copy_button, "-text", "Copy", "-command", CMD_COPY, "-font", ui});
  r({"grid", emu_copy_button, "-row", 2, "-column", 2, "-sticky", "w", "-padx", Obj::list({8, 0})});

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
  set(line_var, s.get(setting::LINE));
  set(inv_var, flag(s.get(setting::INVERT)));
  set(ptt_line_var, s.get(setting::PTT_LINE));
  set(ptt_inv_var, flag(s.get(setting::PTT_INVERT)));
  set(lead_var, std::to_string(s.get(setting::PTT_LEAD_MS)));
  set(tail_var, std::to_string(s.get(setting::PTT_TAIL_MS)));
  set(max_var, std::to_string(s.get(setting::MAX_TX_S)));
  set(farns_var, std::to_string(s.get(setting::FARNSWORTH_WPM)));
  set(weight_var, std::to_string(s.get(setting::WEIGHT)));
  set(ratio_var, number_text(setting::DAH_RATIO, s.get(setting::DAH_RATIO)));
  set(comp_var, std::to_string(s.get(setting::COMPENSATION_MS)));
  set(repeat_var, std::to_string(s.get(setting::AUTO_CQ_INTERVAL_S)));
  set(rc_var, std::to_string(s.get(setting::LOG_RC_PORT)));
  set(nr_var, std::to_string(s.get(setting::SERIAL)));
  set(digits_var, std::to_string(s.get(setting::SERIAL_DIGITS)));
  set(host_var, s.get(setting::LOG_HOST));
  set(cut_var, flag(s.get(setting::CUT_NUMBERS)));
  set(hold_edit_var, flag(s.get(setting::HOLD_EDIT)));
  set(top_var, flag(s.get(setting::ALWAYS_ON_TOP)));
  set(style_var, s.get(setting::STYLE));
  for (const TextKey k : STATION_KEYS) set(station_vars.find(k.key())->second.c_str(), s.get(k));
  set(net_on_var, flag(s.get(setting::CWDAEMON_ENABLED)));
  set(net_port_var, std::to_string(s.get(setting::CWDAEMON_PORT)));
  set(net_listen_var, s.get(setting::CWDAEMON_LISTEN));
  set(net_allow_var, s.get(setting::CWDAEMON_ALLOW));
  _sync_net_warning();
  set(emu_on_var, flag(s.get(setting::WINKEYER_EMULATION)));
  set(emu_device_var, s.get(setting::WINKEYER_EMULATION_DEVICE));
  r({"trace", "add", "variable", emu_device_var, "write", CMD_EMU});
  _sync_emulation_target();
  set(output_var, s.get(setting::OUTPUT));
  set(wk_pot_var, flag(s.get(setting::WINKEYER_POT)));
  set(wk_ptt_var, flag(s.get(setting::WINKEYER_PTT)));
  set(radio_device_var, s.get(setting::HAMLIB_DEVICE));
  set(radio_baud_var, baud_text(s.get(setting::HAMLIB_BAUD)));
  set(radio_ptt_var, flag(s.get(setting::HAMLIB_PTT)));
  model_id_ = static_cast<int>(s.get(setting::HAMLIB_MODEL));
  set(model_search_var, "");
  r({"trace", "add", "variable", model_search_var, "write", CMD_FILTER});
  _filter_models();

  refresh(s.get(setting::PORT), s.get(setting::PTT_PORT));
  // The WinKeyer's port as stored: its list entry when it is present, else the name as typed.
  const std::string& wk_port = s.get(setting::WINKEYER_PORT);
  set(wk_port_var, wk_port);
  for (const Obj& entry : r({wk_port_cb, "cget", "-values"}).items()) {
    if (!wk_port.empty() && _device(entry.str(), "") == wk_port) set(wk_port_var, entry.str());
  }
  for (const char* var : {port_var, ptt_port_var, line_var}) {
    r({"trace", "add", "variable", var, "write", CMD_SYNC});
  }
  _sync_ptt_line();
  _sync_output();

  r({"update", "idletasks"});
  const int x = std::stoi(r({"winfo", "rootx", "."}).str()) + 60;
  const int y = std::stoi(r({"winfo", "rooty", "."}).str()) + 40;
  // Over a main window near the screen's edge the dialog's buttons would be off the screen.
  const WindowPosition at = inside_work_area(r, {x, y}, std::stoi(r({"winfo", "reqwidth", path}).str()),
                                             std::stoi(r({"winfo", "reqheight", path}).str()));
  r({"wm", "geometry", path, at.text()});

  // A tab that no longer exists leaves the first one.
  if (const std::optional<int> tab = app.setup_tab()) r.ignoring_errors({tabs, "select", *tab});
  shown_tab_ = std::stoi(r({tabs, "index", "current"}).str());
  r({"bind", tabs, "<<NotebookTabChanged>>", CMD_TAB});

  theme_window(r, path);
  r({"wm", "deiconify", path});
  // The grab needs a window on the screen.
  r({"update", "idletasks"});
  r({"grab", "set", path});
  // The first field of the output shown.
  const std::string kind = get(output_var);
  r({"focus", kind == "winkeyer" ? std::string(wk_port_cb) : kind == "hamlib" ? std::string(model_search) : port_cb});
}

void SetupDialog::_build_radio(const std::string& g) {
  tk::Interp& r = app.root();
  const Obj ui = font(UI_FONT);
  auto label = [&](const std::string& name, std::string_view text, int row) {
    r({"label", g + "." + name, "-text", text, "-font", ui});
    r({"grid", g + "." + name, "-row", row, "-column", 0, "-sticky", "w", "-pady", 3, "-padx", Obj::list({0, 8})});
  };
  auto after = [&](const std::string& name, std::string_view text, int row) {
    r({"label", g + "." + name, "-text", text, "-font", ui});
    r({"grid", g + "." + name, "-row", row, "-column", 2, "-sticky", "w", "-padx", 6});
  };
  const IntSpec& model = spec(setting::HAMLIB_MODEL);
  label("l_model", model.dialog.label, 0);
  r({"label", model_label, "-text", "", "-font", font({UI_FONT.family, UI_FONT.size, true})});
  r({"grid", model_label, "-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  // Under the model, at once: what keys the CW when the radio's keyer cannot.
  r({"label", model_note, "-text", "", "-font", ui, "-foreground", theme(r).note, "-justify", "left"});
  set_widget_role(r, model_note, "note");
  r({"grid", model_note, "-row", 1, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  label("l_search", "Search:", 2);
  r({"entry", model_search, "-width", 30, "-textvariable", model_search_var, "-font", ui});
  r({"grid", model_search, "-row", 2, "-column", 1, "-sticky", "w"});
  after("search_note", "(manufacturer, model or number)", 2);
  const std::string list = g + ".list";
  r({"frame", list});
  r({"grid", list, "-row", 3, "-column", 1, "-columnspan", 2, "-sticky", "w", "-pady", Obj::list({2, 4})});
  r({"listbox", model_list, "-height", 6, "-width", model.dialog.width, "-font", ui, "-exportselection", 0,
     "-activestyle", "none", "-selectmode", "browse", "-yscrollcommand", Obj::list({list + ".bar", "set"})});
  r({"ttk::scrollbar", list + ".bar", "-orient", "vertical", "-command", Obj::list({model_list, "yview"})});
  r({"pack", model_list, "-side", "left", "-fill", "y"});
  r({"pack", list + ".bar", "-side", "left", "-fill", "y"});
  r({"bind", model_list, "<<ListboxSelect>>", CMD_MODEL});

  const TextSpec& device = spec(setting::HAMLIB_DEVICE);
  label("l_device", device.dialog.label, 4);
  r({"entry", g + ".device", "-width", device.dialog.width, "-textvariable", radio_device_var, "-font", ui});
  r({"grid", g + ".device", "-row", 4, "-column", 1, "-sticky", "w"});
  after("device_note", device.dialog.after, 4);

  const IntSpec& baud = spec(setting::HAMLIB_BAUD);
  label("l_baud", baud.dialog.label, 5);
  const std::string speed = g + ".baud";
  r({"frame", speed});
  r({"grid", speed, "-row", 5, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  std::vector<Obj> rates;
  for (long long rate : baud.values) rates.emplace_back(baud_text(rate));
  r({"ttk::combobox", radio_baud_cb, "-state", "readonly", "-width", baud.dialog.width, "-values", Obj::list(rates),
     "-textvariable", radio_baud_var, "-font", ui});
  r({"label", speed + ".unit", "-text", std::string(baud.dialog.after) + "  (Default: the model's own)", "-font", ui});
  r({"pack", radio_baud_cb, "-side", "left"});
  r({"pack", speed + ".unit", "-side", "left", "-padx", 4});

  r({"checkbutton", g + ".ptt", "-text", spec(setting::HAMLIB_PTT).dialog.label, "-variable", radio_ptt_var,
     "-onvalue", 1, "-offvalue", 0, "-font", ui});
  r({"bind", g + ".ptt", "<Return>", CMD_SAVE_KEY});
  r({"grid", g + ".ptt", "-row", 6, "-column", 1, "-columnspan", 2, "-sticky", "w", "-pady", 2});
}

const RadioModel* SetupDialog::_model_of(int id) const {
  const auto it = std::find_if(models_.begin(), models_.end(), [id](const RadioModel& m) { return m.id == id; });
  return it == models_.end() ? nullptr : &*it;
}

void SetupDialog::_filter_models() {
  tk::Interp& r = app.root();
  const std::vector<std::string> words = words_of(get(model_search_var));
  listed_.clear();
  std::vector<Obj> insert{model_list, "insert", "end"};
  for (std::size_t i = 0; i < models_.size(); ++i) {
    const RadioModel& m = models_[i];
    const std::string text = model_text(m);
    const std::string haystack = lower(text + " " + std::to_string(m.id));
    // Every word typed, anywhere: "icom 73" finds the IC-7300 and the IC-730.
    if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) { return haystack.find(w) != std::string::npos; }))
      continue;
    listed_.push_back(i);
    insert.emplace_back(text);
  }
  r({model_list, "delete", 0, "end"});
  if (!listed_.empty()) r(insert);
  for (std::size_t row = 0; row < listed_.size(); ++row) {
    if (models_[listed_[row]].id != model_id_) continue;
    r({model_list, "selection", "set", static_cast<long long>(row)});
    r({model_list, "see", static_cast<long long>(row)});
  }
}

void SetupDialog::_on_model_picked() {
  const std::vector<Obj> picked = app.root()({model_list, "curselection"}).items();
  if (picked.empty()) return;
  const std::size_t row = std::stoul(picked.front().str());
  if (row >= listed_.size()) return;
  model_id_ = models_[listed_[row]].id;
  _sync_output();
  _keep_on_screen();
}

void SetupDialog::_keep_on_screen() {
  tk::Interp& r = app.root();
  r({"update", "idletasks"});
  const std::optional<WindowPosition> now = window_position(r, path);
  if (!now) return;
  const WindowPosition at = inside_work_area(r, *now, std::stoi(r({"winfo", "reqwidth", path}).str()),
                                             std::stoi(r({"winfo", "reqheight", path}).str()));
  if (at.x != now->x || at.y != now->y) r({"wm", "geometry", path, at.text()});
}

bool SetupDialog::choose_model(int id) {
  if (_model_of(id) == nullptr) return false;
  model_id_ = id;
  _filter_models();
  _sync_output();
  return true;
}

void SetupDialog::_show(const std::string& w, bool shown) {
  // grid remembers a removed widget's place and options.
  if (shown) app.root()({"grid", w});
  else app.root()({"grid", "remove", w});
}

void SetupDialog::_sync_output() {
  tk::Interp& r = app.root();
  const std::string kind = get(output_var);
  const RadioModel* m = _model_of(model_id_);
  const bool radio = kind == "hamlib";
  // A radio whose keyer takes no text: the lines key, so their fields are wanted as well.
  const bool lines_key = kind == "lines" || (radio && m != nullptr && !m->sends_morse);
  _show(winkeyer_group, kind == "winkeyer");
  _show(radio_group, radio);
  _show(key_group, lines_key);
  // PTT goes by the device's own output; the lead and the tail stay for every output.
  const std::string ptt(ptt_group);
  for (const char* row : {".l_port", ".port", ".l_line", ".line", ".inv"}) _show(ptt + row, kind == "lines");

  std::string name;
  if (models_.empty()) name = NO_HAMLIB_MODEL;
  else if (m == nullptr) name = "Model " + std::to_string(model_id_) + "  (not known to this Hamlib)";
  else name = model_text(*m) + "  (Hamlib " + std::to_string(m->id) + ")";
  r({model_label, "configure", "-text", name});
  const bool no_morse = m != nullptr && !m->sends_morse;
  r({model_note, "configure", "-text", no_morse ? NO_MORSE_NOTE : ""});
  // An empty note would leave a blank line under the model.
  _show(model_note, no_morse);
}

void SetupDialog::_spin_row(const std::string& parent, int row, const std::string& name, const char* var, IntKey key) {
  const IntSpec& k = spec(key);
  _spin_row(parent, row, name, var, k.dialog, k.lo, k.hi, k.dialog.step, "");
}

void SetupDialog::_spin_row(const std::string& parent, int row, const std::string& name, const char* var,
                            DoubleKey key) {
  const DoubleSpec& k = spec(key);
  // The arrows step on the grid the setting keeps, and show one digit after the point.
  _spin_row(parent, row, name, var, k.dialog, k.lo, k.hi, k.step, "%.1f");
}

void SetupDialog::_spin_row(const std::string& parent, int row, const std::string& name, const char* var,
                            const DialogText& d, const Obj& lo, const Obj& hi, const Obj& step,
                            std::string_view format) {
  const std::string_view label = d.label, unit = d.after;
  tk::Interp& r = app.root();
  const Obj ui = font(UI_FONT);
  r({"label", parent + ".l_" + name, "-text", label, "-font", ui});
  r({"grid", parent + ".l_" + name, "-row", row, "-column", 0, "-sticky", "w", "-pady", 3, "-padx", Obj::list({0, 8})});
  // Spin box and unit share one cell pair, so the unit follows the box rather than a wide combo box above.
  const std::string f = parent + "." + name;
  r({"frame", f});
  r({"grid", f, "-row", row, "-column", 1, "-columnspan", 2, "-sticky", "w"});
  r({"spinbox", f + ".spin", "-from", lo, "-to", hi, "-increment", step, "-width", d.width, "-justify", "right",
     "-textvariable", var, "-font", ui});
  if (!format.empty()) r({f + ".spin", "configure", "-format", format});
  r({"label", f + ".unit", "-text", unit, "-font", ui});
  r({"pack", f + ".spin", "-side", "left"});
  r({"pack", f + ".unit", "-side", "left", "-padx", 4});
}

std::string SetupDialog::_line_radios(const std::string& parent, int row, const char* var) {
  tk::Interp& r = app.root();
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
  for (const PortInfo& p : app.list_ports()) ports.push_back(p.device + "  -  " + p.description);
  _fill(port_cb, port_var, SIM_PORT, *select, ports);
  _fill(ptt_cb, ptt_port_var, NO_PTT, select_ptt->empty() ? std::string(NO_PTT) : *select_ptt, ports);
  // The WinKeyer's field is free text: the list offers the ports, the text typed stays.
  std::vector<Obj> wk_values;
  for (const std::string& entry : ports) wk_values.emplace_back(entry);
  app.root()({wk_port_cb, "configure", "-values", Obj::list(wk_values)});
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
  app.root()({cb, "configure", "-values", Obj::list(values)});
  set(var, pick);
}

void SetupDialog::_sync_ptt_line() {
  const std::string port = _device(get(port_var), SIM_PORT);
  const std::string pport = _device(get(ptt_port_var), NO_PTT);
  const std::string key_line = get(line_var);
  const bool same = pport != NO_PTT && pport != SIM_PORT && pport == port;
  for (const auto& [line, button] : ptt_radios) {
    app.root()({button, "configure", "-state", same && line == key_line ? "disabled" : "normal"});
  }
  if (same) {
    // Not watched, so this causes no second round.
    set(ptt_line_var, key_line == "RTS" ? "DTR" : "RTS");
    app.root()({ptt_note, "configure", "-text", "(same port as keying - " + key_line + " is used for keying)"});
  } else {
    app.root()({ptt_note, "configure", "-text", ""});
  }
}

void SetupDialog::_sync_net_warning() {
  const bool all = get(net_listen_var) == spec(setting::CWDAEMON_LISTEN).choices[1];
  app.root()({net_warning, "configure", "-text", all ? NET_WARNING_TEXT : ""});
}

void SetupDialog::_sync_emulation_target() {
  const LoggerTarget target = logger_target(get(emu_device_var));
  emu_copy_ = target.copy;
  app.root()({emu_target, "configure", "-text", target.text});
  app.root()({emu_copy_button, "configure", "-state", emu_copy_.empty() ? "disabled" : "normal"});
}

void SetupDialog::copy_emulation_target() {
  if (emu_copy_.empty()) return;
  tk::Interp& r = app.root();
  r({"clipboard", "clear", "-displayof", path});
  // "--": a text beginning with "-" is not an option.
  r({"clipboard", "append", "-displayof", path, "--", emu_copy_});
}

bool SetupDialog::_apply(std::function<void(bool ports_ok)> then) {
  // Everything is checked before anything is stored: a refusal leaves the settings as they were.
  static constexpr std::pair<IntKey, const char*> NUMBERS[] = {
      {setting::PTT_LEAD_MS, lead_var},   {setting::PTT_TAIL_MS, tail_var}, {setting::MAX_TX_S, max_var},
      {setting::FARNSWORTH_WPM, farns_var}, {setting::WEIGHT, weight_var}, {setting::COMPENSATION_MS, comp_var},
      {setting::AUTO_CQ_INTERVAL_S, repeat_var},
      {setting::SERIAL_DIGITS, digits_var}, {setting::SERIAL, nr_var},
      {setting::LOG_RC_PORT, rc_var}, {setting::CWDAEMON_PORT, net_port_var},
  };
  static_assert(std::size(NUMBERS) == SETUP_NUMBER_CHECKS.size());
  SettingsRecord s = app.settings();
  for (const auto& [key, var] : NUMBERS) {
    const Result<long long> v = check_number_text(key, get(var));
    if (!v.ok()) {
      toast(app.root(), path, v.error());
      return false;
    }
    s.set(key, *v);
  }
  if (const Result<double> ratio = check_number_text(setting::DAH_RATIO, get(ratio_var)); !ratio.ok()) {
    toast(app.root(), path, ratio.error());
    return false;
  } else {
    s.set(setting::DAH_RATIO, *ratio);
  }

  const std::string port = _device(get(port_var), SIM_PORT);
  std::string pport = _device(get(ptt_port_var), NO_PTT);
  if (pport == NO_PTT) pport.clear();
  const std::string line = get(line_var), ptt_line = get(ptt_line_var);
  if (ptt_on_keying_line(port, line, pport, ptt_line)) {
    toast(app.root(), path, std::string(PTT_ON_KEYING_LINE_MESSAGE));
    return false;
  }

  const std::string kind = get(output_var);
  const std::string wk_port = _device(get(wk_port_var), "");
  const std::string device = strip_space(get(radio_device_var));
  const std::string emu_device = strip_space(get(emu_device_var));
  // A device output without its device could not be opened at all.
  if (kind == "winkeyer" && wk_port.empty()) {
    toast(app.root(), path, "WinKeyer port: please choose the WinKeyer's port or type its device.");
    return false;
  }
  if (kind == "hamlib" && device.empty()) {
    toast(app.root(), path, "Radio device: please enter the radio's serial device, or host:port for NET rigctl.");
    return false;
  }

  // A text the record would refuse is refused here, with the field named, before anything is stored.
  std::vector<std::pair<std::string_view, std::string>> texts{
      {"Keying port", port}, {"PTT port", pport}, {"Log4OM PC", get(host_var)},
      {spec(setting::CWDAEMON_ALLOW).dialog.name, get(net_allow_var)},
      {spec(setting::WINKEYER_PORT).dialog.name, wk_port}, {spec(setting::HAMLIB_DEVICE).dialog.name, device},
      {spec(setting::WINKEYER_EMULATION_DEVICE).dialog.name, emu_device}};
  for (const StationField& f : STATION_FIELDS) {
    texts.emplace_back(f.label.substr(0, f.label.size() - 1), get(station_vars.find(f.key)->second.c_str()));
  }
  for (const auto& [field, text] : texts) {
    if (!usable_text(text)) {
      toast(app.root(), path, nul_refused_message(field));
      return false;
    }
  }
  // Who may key the transmitter: a mistyped entry is refused, never read as nobody or anybody.
  const std::string allow = strip_space(get(net_allow_var));
  if (const Result<AllowList> list = AllowList::parse(allow); !list.ok()) {
    toast(app.root(), path, std::string(spec(setting::CWDAEMON_ALLOW).dialog.name) + ": " + list.error());
    return false;
  }

  auto on = [this](const char* var) { return app.root()({"string", "is", "true", "-strict", get(var)}).str() == "1"; };
  // A name the emulation could never open is refused before anything is stored.
  if (const std::string problem = emulation_device_problem(emu_device, on(emu_on_var)); !problem.empty()) {
    toast(app.root(), path, std::string(spec(setting::WINKEYER_EMULATION_DEVICE).dialog.name) + ": " + problem);
    return false;
  }
  const std::string host = strip_space(get(host_var));
  s.set(setting::LOG_HOST, host.empty() ? std::string(spec(setting::LOG_HOST).def) : host);
  s.set(setting::PORT, port);
  s.set(setting::LINE, line);
  s.set(setting::INVERT, on(inv_var));
  s.set(setting::PTT_PORT, pport);
  s.set(setting::PTT_LINE, ptt_line);
  s.set(setting::PTT_INVERT, on(ptt_inv_var));
  for (const TextKey k : STATION_KEYS) s.set(k, strip_space(get(station_vars.find(k.key())->second.c_str())));
  s.set(setting::CUT_NUMBERS, on(cut_var));
  s.set(setting::HOLD_EDIT, on(hold_edit_var));
  s.set(setting::ALWAYS_ON_TOP, on(top_var));
  s.set(setting::STYLE, get(style_var));
  s.set(setting::CWDAEMON_ENABLED, on(net_on_var));
  s.set(setting::CWDAEMON_LISTEN, get(net_listen_var));
  s.set(setting::CWDAEMON_ALLOW, allow);
  // Every output's values are kept, so that switching back finds them as they were.
  s.set(setting::OUTPUT, kind);
  s.set(setting::WINKEYER_PORT, wk_port);
  s.set(setting::WINKEYER_POT, on(wk_pot_var));
  s.set(setting::WINKEYER_PTT, on(wk_ptt_var));
  s.set(setting::HAMLIB_MODEL, model_id_);
  s.set(setting::HAMLIB_DEVICE, device);
  const std::string baud = get(radio_baud_var);
  s.set(setting::HAMLIB_BAUD, baud == BAUD_DEFAULT ? 0 : parse_whole_number(baud).value_or(0));
  s.set(setting::HAMLIB_PTT, on(radio_ptt_var));
  s.set(setting::WINKEYER_EMULATION, on(emu_on_var));
  s.set(setting::WINKEYER_EMULATION_DEVICE, emu_device);

  app.apply_setup(s, std::move(then));
  return true;
}

void SetupDialog::save() {
  _apply([this, alive = alive_](bool ok) {
    if (ok && *alive) close();
  });
}

void SetupDialog::test() {
  _apply([this, alive = alive_](bool ok) {
    if (ok && *alive) app.test_key(2000);
  });
}

void SetupDialog::close() {
  if (closed_) return;
  _dismantle();
  // The main window lets go of this object later: this may be running inside one of its commands.
  app.setup_closed();
}

void SetupDialog::_dismantle() {
  closed_ = true;
  tk::Interp& r = app.root();
  // Each step may meet a window or a Tk that has already gone; none of that stops the others.
  r.ignoring_errors({"grab", "release", path});
  // The commands go with the window.
  if (scope_) {
    scope_->destroy();
  } else {
    r.ignoring_errors({"destroy", path});
  }
  r.ignoring_errors({"namespace", "delete", NS});
}

bool SetupDialog::open() const {
  if (closed_) return false;
  return scope_ && !scope_->destroyed();
}

void SetupDialog::_on_tab_changed() {
  const int index = std::stoi(app.root()({tabs, "index", "current"}).str());
  // The notebook also reports the tab it shows at the start; only a change is remembered.
  if (index == shown_tab_) return;
  shown_tab_ = index;
  app.set_setup_tab(index);
}

}  // namespace keyspark
