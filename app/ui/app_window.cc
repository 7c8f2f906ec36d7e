// The main window: start-up, the widget tree, its bindings and the key dispatcher.
#include <algorithm>
#include <array>
#include <chrono>
#include <regex>
#include <set>

#include "base/text.h"
#include "keying/alphabet.h"
#include "keying/timing.h"
#include "settings/field_tables.h"
#include "ui/fonts.h"
#include "ui/keyspark_app.h"
#include "ui/macro_window.h"
#include "ui/setup_dialog.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

const std::map<std::string, int, std::less<>> SPEED_KEYS = {{"Prior", 5}, {"KP_Prior", 5}, {"Next", -5}, {"KP_Next", -5}};
const std::set<std::string, std::less<>> NAV_KEYS = {"Left",    "Right",   "Up",      "Down",     "Home",   "End",
                                                     "Prior",   "Next",    "KP_Left", "KP_Right", "KP_Up",  "KP_Down",
                                                     "KP_Home", "KP_End",  "KP_Prior", "KP_Next"};
const std::set<std::string, std::less<>> MODIFIER_KEYS = {
    "Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L",     "Alt_R",       "Meta_L",           "Meta_R", "Super_L",
    "Super_R", "Win_L",   "Win_R",     "Caps_Lock", "Num_Lock", "Scroll_Lock", "ISO_Level3_Shift", "App"};
constexpr unsigned kShift = 1, kControl = 4;
/// X11 reports the wheel as buttons 4 and 5: one notch up or down.
constexpr std::pair<const char*, const char*> WHEEL_BUTTONS[] = {{"<Button-4>", "::ks::wheel 120 %X %Y %s"},
                                                                 {"<Button-5>", "::ks::wheel -120 %X %Y %s"}};

/// The macro number of a key symbol F1 … F12, else none.
std::optional<int> function_key(std::string_view ks) {
  static const std::regex f("F([1-9]|1[0-2])");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(ks.begin(), ks.end(), m, f)) return std::nullopt;
  return std::stoi(m[1].str());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// Common options of the buttons of the top row and the QSO row.
std::vector<tk::Obj> small_button(std::string_view label) {
  return {"-text", label, "-font", font(TOP_BTN_FONT), "-takefocus", 0, "-pady", 0, "-padx", 4};
}

}  // namespace

KeysparkApp::KeysparkApp(tk::Interp& r, AppOptions opts) : root(r), options(std::move(opts)) {
  cfg_path = options.cfg_path.empty() ? settings_path(options.argv0) : options.cfg_path;
  LoadedSettings loaded = load_settings(cfg_path);
  settings = std::move(loaded.settings);
  load_warning = std::move(loaded.warning);

  events = std::make_shared<EventQueue>();
  waker = std::make_shared<GuiWaker>([this] { _drain_events(); });
  // The queue keeps the waker: a Log4OM worker may still post after the window has gone.
  events->set_notify([w = waker] { w->wake(); });
  keyer = std::make_unique<Keyer>(*events, options.clock);
  try {
    _build();
  } catch (...) {
    // Nothing half-built may stay behind: no command bound to this object, no timer, no keyed line.
    _teardown();
    throw;
  }
}

void KeysparkApp::_build() {
  keyer->set_speed(static_cast<int>(int_setting(settings, "lpm")),
                   static_cast<int>(int_setting(settings, "farnsworth_wpm")));
  keyer->set_timing(static_cast<double>(int_setting(settings, "ptt_lead_ms")),
                    static_cast<double>(int_setting(settings, "ptt_tail_ms")),
                    static_cast<double>(int_setting(settings, "max_tx_s")));
  actions = std::make_unique<QsoActions>(*this, settings, events);

  root({"wm", "title", ".", std::string(APP_NAME) + " " + std::string(VERSION) + "  -  " + std::string(CREDITS)});
  std::string geo = text_setting(settings, "geometry");
  if (!position_on_screen(geo)) geo = "900x440+120+120";
  (void)root.call({"wm", "geometry", ".", geo});

  _bind_keys();
  set_theme(text_setting(settings, "style"));
  style_ttk(root);
  _build_ui();
  apply_style(false);

  root({"update", "idletasks"});
  const long long min_w = std::max({520LL, std::stoll(root({"winfo", "reqwidth", qso_row}).str()) + 16,
                                    std::stoll(root({"winfo", "reqwidth", top_row}).str()) + 16});
  root({"wm", "minsize", ".", min_w, 240});

  keyer->start();
  if (!load_warning.empty()) _later(600, [this] { toast(load_warning); });
  if (!text_setting(settings, "port").empty() && !apply_ports(true)) {
    _later(400, [this] { toast(error_msg + ".\nPlease check the ports in Setup."); });
  }
  update_status();
  if (bool_setting(settings, "macro_open")) _later(200, [this] { toggle_macros(); });
  if (bool_setting(settings, "always_on_top")) (void)root.call({"wm", "attributes", ".", "-topmost", 1});
  _poll_job = root.after(10, [this] { poll(); });
  focus_text();
}

KeysparkApp::~KeysparkApp() { _teardown(); }

void KeysparkApp::_teardown() {
  waker->disarm();
  // The other windows first: their commands reach into this one.
  setup_dlg.reset();
  macro_win.reset();
  _ps_close();
  root.cancel(_ps_job);
  root.cancel(_poll_job);
  root.cancel(_save_job);
  for (auto& id : _jobs) root.cancel(id);
  // Bindings that fire after this point find no command (a background error), never a dead object.
  (void)root.call({"namespace", "delete", "::ks"});
  // Whatever ended the window, the transmitter is left unkeyed and the ports closed.
  keyer->clear();
  keyer->stop();
  keyer->join(0.5);
  keyer->key_up_safe();
  _close_ports();
}

void KeysparkApp::_later(int ms, std::function<void()> fn) {
  // Finished jobs are forgotten now and then, so the list stays short.
  std::erase_if(_jobs, [this](tk::Interp::TimerId id) { return !root.pending(id); });
  _jobs.push_back(root.after(ms, std::move(fn)));
}

double KeysparkApp::_monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void KeysparkApp::_bind_keys() {
  // One command per handler, called from constant binding scripts with Tk's substitutions.
  root.def("::ks::key", [this](auto a) { return on_key(tk::Interp::arg(a, 0), tk::Interp::arg(a, 1),
                                                        static_cast<unsigned>(tk::Interp::int_arg(a, 2))); });
  root.def("::ks::hold", [this](auto) {
    hold();
    return tk::Flow::stop;
  });
  root.def("::ks::speed", [this](auto a) {
    if (auto it = SPEED_KEYS.find(tk::Interp::arg(a, 0)); it != SPEED_KEYS.end()) change_speed(it->second);
    return tk::Flow::stop;
  });
  // Button commands: a "break" would be an error there; the key bindings add their own.
  root.def("::ks::new_qso", [this](auto) {
    actions->new_qso();
    return tk::Flow::go_on;
  });
  root.def("::ks::log_qso", [this](auto) {
    actions->log_qso();
    return tk::Flow::go_on;
  });
  root.def("::ks::map", [this](auto a) {
    if (tk::Interp::arg(a, 1) == ".") tk::Interp::arg(a, 0) == "unmap" ? _on_root_unmap() : _on_root_map();
    return tk::Flow::go_on;
  });
  root.def("::ks::close", [this](auto) {
    on_close();
    return tk::Flow::go_on;
  });
  root.def("::ks::focus_text", [this](auto) {
    focus_text();
    return tk::Flow::stop;
  });
  root.def("::ks::upper", [this](auto a) {
    if (HintEntry* e = HintEntry::at(tk::Interp::arg(a, 0))) e->upper_live();
    return tk::Flow::go_on;
  });
  root.def("::ks::upper_later", [this](auto a) {
    const std::string path = tk::Interp::arg(a, 0);
    root.after_idle([path] {
      if (HintEntry* e = HintEntry::at(path)) e->upper_live();
    });
    return tk::Flow::go_on;
  });
  root.def("::ks::paste_field", [this](auto a) {
    const std::string path = tk::Interp::arg(a, 0);
    for (const auto& [key, entry] : qso) {
      if (entry->path() == path) actions->paste_field(key);
    }
    return tk::Flow::stop;
  });
  root.def("::ks::send_field", [this](auto a) {
    actions->send_field(tk::Interp::arg(a, 0));
    return tk::Flow::go_on;
  });
  root.def("::ks::macro", [this](auto a) {
    if (auto n = function_key(tk::Interp::arg(a, 0))) actions->send_macro(*n - 1);
    return tk::Flow::stop;
  });
  root.def("::ks::clear", [this](auto) {
    clear();
    return tk::Flow::go_on;
  });
  root.def("::ks::setup", [this](auto) {
    open_setup();
    return tk::Flow::go_on;
  });
  root.def("::ks::macros", [this](auto) {
    toggle_macros();
    return tk::Flow::go_on;
  });
  root.def("::ks::spin_arrow", [this](auto) {
    _spin_changed(false);
    return tk::Flow::go_on;
  });
  root.def("::ks::spin_live", [this](auto) {
    _spin_changed(true);
    return tk::Flow::go_on;
  });
  root.def("::ks::spin_commit", [this](auto) {
    _spin_commit();
    return tk::Flow::go_on;
  });
  root.def("::ks::spin_enter", [this](auto) {
    _spin_commit();
    focus_text();
    return tk::Flow::stop;
  });
  root.def_value("::ks::spin_ok", [](auto a) {
    static const std::regex allowed(R"(\d{0,3}(\.\d?)?)");
    return tk::Obj(std::regex_match(tk::Interp::arg(a, 0), allowed) ? 1 : 0);
  });
  root.def("::ks::unit", [this](auto) {
    toggle_unit();
    return tk::Flow::go_on;
  });
  root.def("::ks::wheel", [this](auto a) {
    return on_wheel(static_cast<int>(tk::Interp::int_arg(a, 0)), static_cast<int>(tk::Interp::int_arg(a, 1)),
                    static_cast<int>(tk::Interp::int_arg(a, 2)), static_cast<unsigned>(tk::Interp::int_arg(a, 3)));
  });
  _bind_menus();
  root.def("::ks::ps_enter", [this](auto) {
    _ps_enter();
    return tk::Flow::go_on;
  });
  root.def("::ks::ps_leave", [this](auto) {
    _ps_leave();
    return tk::Flow::go_on;
  });
  root.def("::ks::ps_click", [this](auto) {
    _ps_leave();
    _ps_open();
    return tk::Flow::go_on;
  });
  root.def("::ks::text_menu", [this](auto a) {
    return text_menu(static_cast<int>(tk::Interp::int_arg(a, 0)), static_cast<int>(tk::Interp::int_arg(a, 1)),
                     static_cast<int>(tk::Interp::int_arg(a, 2)), static_cast<int>(tk::Interp::int_arg(a, 3)));
  });

  root({"wm", "protocol", ".", "WM_DELETE_WINDOW", "::ks::close"});
  root({"bind", ".", "<Unmap>", "+::ks::map unmap %W"});
  root({"bind", ".", "<Map>", "+::ks::map map %W"});
  root({"bind", ".", "<Escape>", "::ks::hold"});
  for (const char* ev : {"<Prior>", "<KP_Prior>", "<Next>", "<KP_Next>"}) root({"bind", ".", ev, "::ks::speed %K"});
  for (const char* ev : {"<Control-Shift-N>", "<Control-Shift-n>"}) root({"bind", ".", ev, "::ks::new_qso; break"});
  for (const char* ev : {"<Control-Shift-L>", "<Control-Shift-l>"}) root({"bind", ".", ev, "::ks::log_qso; break"});
}

void KeysparkApp::_build_ui() {
  const tk::Obj ui = font(UI_FONT);
  // Top row.
  root({"frame", top_row});
  root({"pack", top_row, "-side", "top", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({6, 3})});
  root({"frame", ".top.speed", "-relief", "groove", "-borderwidth", 2, "-padx", 6, "-pady", 2});
  root({"pack", ".top.speed", "-side", "left"});
  root({"label", ".top.speed.l", "-text", "Speed", "-font", ui});
  root({"spinbox", spin, "-width", 5, "-font", font({UI_FONT.family, 11, true}), "-justify", "right", "-from", LPM_MIN,
        "-to", LPM_MAX, "-increment", LPM_STEP, "-textvariable", lpm_var, "-command", "::ks::spin_arrow", "-validate",
        "key", "-validatecommand", "::ks::spin_ok %P"});
  root({"trace", "add", "variable", lpm_var, "write", "::ks::spin_live"});
  root({"bind", spin, "<Return>", "::ks::spin_enter"});
  root({"bind", spin, "<KP_Enter>", "::ks::spin_enter"});
  root({"bind", spin, "<FocusOut>", "+::ks::spin_commit"});
  for (const auto& [ev, script] : WHEEL_BUTTONS) root({"bind", spin, ev, script});
  root({"label", unit_label, "-text", "LPM", "-font", ui, "-width", 5, "-relief", "raised", "-borderwidth", 1, "-padx",
        2, "-cursor", "hand2"});
  set_label_role(unit_label, "button");
  root({"bind", unit_label, "<Button-1>", "::ks::unit"});
  tooltips.push_back(std::make_unique<Tooltip>(root, unit_label, "Click to switch between LPM and WPM"));
  root({"pack", ".top.speed.l", spin, unit_label, "-side", "left", "-padx", 2});

  auto button = [&](const char* path, std::string_view label, int width, const char* command) {
    std::vector<tk::Obj> words = {"button", path, "-width", width, "-command", command};
    for (auto& o : small_button(label)) words.push_back(o);
    root(words);
  };
  button(".top.clear", "Clear", 6, "::ks::clear");
  root({"pack", ".top.clear", "-side", "left", "-padx", tk::Obj::list({8, 3})});
  tooltips.push_back(std::make_unique<Tooltip>(
      root, ".top.clear", "Erase all text and stop the transmission immediately\n(also works in Hold)"));
  button(".top.setup", "Setup...", 7, "::ks::setup");
  root({"pack", ".top.setup", "-side", "left", "-padx", 3});
  tooltips.push_back(std::make_unique<Tooltip>(
      root, ".top.setup",
      "Keying and PTT ports and lines, PTT lead / tail time,\ntransmit time limit, My station (name, QTH, rig ...)"));
  button(".top.macros", "Macros...", 7, "::ks::macros");
  root({"pack", ".top.macros", "-side", "right"});
  tooltips.push_back(
      std::make_unique<Tooltip>(root, ".top.macros", "Open / close the macro window\n(F1 - F12 send the macros)"));
  root({"label", ps_label, "-text", "Prosigns", "-font", font(TOP_BTN_FONT), "-relief", "groove", "-borderwidth", 2,
        "-padx", 6, "-cursor", "hand2"});
  root({"pack", ps_label, "-side", "right", "-padx", tk::Obj::list({0, 6})});
  root({"bind", ps_label, "<Enter>", "::ks::ps_enter"});
  root({"bind", ps_label, "<Leave>", "::ks::ps_leave"});
  root({"bind", ps_label, "<Button-1>", "::ks::ps_click"});
  button(".top.newqso", "New QSO", 8, "::ks::new_qso");
  root({"pack", ".top.newqso", "-side", "right", "-padx", tk::Obj::list({0, 6})});
  tooltips.push_back(std::make_unique<Tooltip>(
      root, ".top.newqso", "Clear call / RST / name / located and count up NR\n(Ctrl+Shift+N)"));
  button(".top.log", "Log", 5, "::ks::log_qso");
  root({"pack", ".top.log", "-side", "right", "-padx", tk::Obj::list({0, 3})});
  tooltips.push_back(std::make_unique<Tooltip>(root, ".top.log",
                                               "Put the call into the QSO entry of Log4OM\n(Log4OM does the QRZ "
                                               "lookup; check and save there)   Ctrl+Shift+L"));

  // Status line, packed before the rows below it so that it stays visible when the window shrinks.
  root({"frame", ".status", "-relief", "sunken", "-borderwidth", 1});
  root({"pack", ".status", "-side", "bottom", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({3, 6})});
  int separators = 0;
  auto separator = [&](const char* side) {
    const std::string path = ".status.sep" + std::to_string(separators++);
    root({"frame", path, "-width", 2, "-borderwidth", 1, "-relief", "sunken"});
    root({"pack", path, "-side", side, "-fill", "y", "-padx", 6, "-pady", 2});
  };
  root({"label", st_speed, "-font", ui, "-anchor", "w"});
  root({"pack", st_speed, "-side", "left", "-padx", tk::Obj::list({6, 0})});
  separator("left");
  root({"label", st_port, "-font", ui, "-anchor", "e"});
  root({"pack", st_port, "-side", "right", "-padx", 6});
  separator("right");
  root({"label", st_nr, "-font", ui, "-anchor", "w"});
  root({"pack", st_nr, "-side", "right"});
  tooltips.push_back(std::make_unique<Tooltip>(root, st_nr,
                                               "Serial number {NR} for the macros\n(set in Setup, counts up with New QSO)"));
  separator("right");
  root({"label", st_buf, "-font", ui, "-anchor", "w", "-width", 18});
  root({"pack", st_buf, "-side", "right"});
  separator("right");
  root({"label", st_state, "-font", ui, "-anchor", "w"});
  set_label_role(st_state, "status");
  root({"pack", st_state, "-side", "left", "-fill", "x", "-expand", 1});

  // QSO row.
  root({"frame", qso_row});
  root({"pack", qso_row, "-side", "top", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({0, 3})});
  for (const QsoField& f : QSO_FIELDS) {
    const std::string key(f.key);
    const std::string entry = std::string(qso_row) + ".e_" + key, send = std::string(qso_row) + ".b_" + key;
    qso[key] = std::make_unique<HintEntry>(root, entry, std::string(f.hint),
                                           std::vector<tk::Obj>{"-width", f.width, "-font", font({MONO_FONT, 11})});
    root({"pack", entry, "-side", "left", "-padx", tk::Obj::list({0, 2}), "-ipady", 1});
    std::vector<tk::Obj> words = {"button", send, "-command", "::ks::send_field " + key};
    for (auto& o : small_button("Send")) words.push_back(o);
    root(words);
    root({"pack", send, "-side", "left", "-padx", tk::Obj::list({0, 6})});
    const std::string first_word(f.hint.substr(0, f.hint.find(' ')));
    const std::string how = f.empty_value.empty() ? "nothing" : "'" + std::string(f.empty_value) + "'";
    tooltips.push_back(std::make_unique<Tooltip>(root, send,
                                                 "Send the " + first_word + " field (empty field: sends " + how +
                                                     ")\nIn macros: " + std::string(f.placeholder)));
    tooltips.push_back(std::make_unique<Tooltip>(root, entry, "Right-click: paste the clipboard into this field"));
    root({"bind", entry, "<Return>", "::ks::focus_text"});
    root({"bind", entry, "<KeyRelease>", "+::ks::upper %W"});
    root({"bind", entry, "<<Paste>>", "+::ks::upper_later %W"});
    root({"bind", entry, "<Button-3>", "::ks::paste_field %W"});
    root({"bind", entry, "<Escape>", "::ks::hold"});
    for (const char* ev : {"<F1>", "<F2>", "<F3>", "<F4>", "<F5>", "<F6>", "<F7>", "<F8>", "<F9>", "<F10>", "<F11>",
                           "<F12>"}) {
      root({"bind", entry, ev, "::ks::macro %K"});
    }
  }

  // The editor.
  root({"frame", ".ed"});
  root({"pack", ".ed", "-side", "top", "-fill", "both", "-expand", 1, "-padx", 6});
  root({"ttk::scrollbar", ".ed.sb", "-orient", "vertical", "-command", tk::Obj::list({text, "yview"})});
  root({"pack", ".ed.sb", "-side", "right", "-fill", "y"});
  root({"text", text, "-wrap", "word", "-font", font(TEXT_FONT), "-undo", 0, "-foreground", T.pending, "-background",
        T.text_bg, "-insertbackground", T.fg, "-padx", 6, "-pady", 4, "-relief", "sunken", "-borderwidth", 1,
        "-yscrollcommand", tk::Obj::list({".ed.sb", "set"})});
  root({"pack", text, "-side", "left", "-fill", "both", "-expand", 1});
  root({text, "mark", "set", "tx", "1.0"});
  root({text, "mark", "gravity", "tx", "left"});
  root({"bind", text, "<Key>", "::ks::key %K %A %s"});
  // Tk prefers these virtual events to <Key> for the keys they stand for (Ctrl+V, Ctrl+W, Ctrl+Y,
  // Shift+Delete, Ctrl+Z …): they go to the same dispatcher, so the key decides, and the text
  // widget's own paste, cut and undo never run.
  for (const char* ev : {"<<Paste>>", "<<Cut>>", "<<Clear>>", "<<Undo>>", "<<Redo>>"}) {
    root({"bind", text, ev, "::ks::key %K %A %s"});
  }
  for (const char* ev : {"<<PasteSelection>>", "<Button-2>"}) root({"bind", text, ev, "break"});
  root({"bind", text, "<Button-3>", "::ks::text_menu %x %y %X %Y"});
  for (const auto& [ev, script] : WHEEL_BUTTONS) root({"bind", text, ev, script});
  // On the editor and the field themselves too: their class bindings would scroll first.
  for (const char* w : {text, spin, "all"}) root({"bind", w, "<MouseWheel>", "::ks::wheel %D %X %Y %s"});
  _style_text();
  _apply_unit();
}

tk::Flow KeysparkApp::on_key(std::string_view ks, std::string_view ch, unsigned state) {
  const bool ctrl = state & kControl, shift = state & kShift;
  if (ks == "Escape") {
    hold();
    return tk::Flow::stop;
  }
  if (auto it = SPEED_KEYS.find(ks); it != SPEED_KEYS.end()) {
    change_speed(it->second);
    return tk::Flow::stop;
  }
  if (ctrl && shift) {
    if (lower(ks) == "n") {
      actions->new_qso();
      return tk::Flow::stop;
    }
    if (lower(ks) == "l") {
      actions->log_qso();
      return tk::Flow::stop;
    }
  }
  if (keyer->held()) {
    if (MODIFIER_KEYS.count(ks)) return tk::Flow::stop;
    if (auto n = function_key(ks)) {
      actions->send_macro(*n - 1);
      return tk::Flow::stop;
    }
    if (!bool_setting(settings, "hold_edit")) {
      resume();
      return tk::Flow::stop;
    }
  }
  if (ctrl) {
    const std::string k = lower(ks);
    if (k == "a" && shift) {
      select_all();
      return tk::Flow::stop;
    }
    for (const ProsignKey& p : PROSIGN_KEYS) {
      if (k.size() == 1 && k[0] == p.key) {
        insert_text(p.text);
        return tk::Flow::stop;
      }
    }
    if (k == "v") {
      paste();
      return tk::Flow::stop;
    }
    if (k == "x") {
      cut();
      return tk::Flow::stop;
    }
    if (k == "c" || NAV_KEYS.count(ks)) return tk::Flow::go_on;
    return tk::Flow::stop;
  }
  if (MODIFIER_KEYS.count(ks) || NAV_KEYS.count(ks)) return tk::Flow::go_on;
  if (auto n = function_key(ks)) {
    actions->send_macro(*n - 1);
    return tk::Flow::stop;
  }
  if (ks == "Insert" && shift) {
    paste();
    return tk::Flow::stop;
  }
  if (ks == "BackSpace") {
    backspace();
    return tk::Flow::stop;
  }
  if (ks == "Delete" || ks == "KP_Delete") {
    delete_forward();
    return tk::Flow::stop;
  }
  if (ks == "Return" || ks == "KP_Enter") {
    insert_text("\n");
    return tk::Flow::stop;
  }
  const std::u32string c = utf8_to_u32(ch);
  if (c.size() == 1 && printable_char(c[0])) insert_text(ch);
  return tk::Flow::stop;
}

void KeysparkApp::focus_text() {
  (void)root.call({"focus", "-force", "."});
  (void)root.call({"focus", text});
}

bool KeysparkApp::position_on_screen(std::string_view geo) {
  static const std::regex pos("[+-](-?\\d+)[+-](-?\\d+)$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(geo.begin(), geo.end(), m, pos)) return false;
  long long x, y;
  try {
    x = std::stoll(m[1].str());
    y = std::stoll(m[2].str());
  } catch (const std::exception&) {
    return false;  // digits beyond any screen
  }
  // The X screen spans every monitor.
  const long long vw = std::stoll(root({"winfo", "screenwidth", "."}).str());
  const long long vh = std::stoll(root({"winfo", "screenheight", "."}).str());
  const long long vx = 0, vy = 0;
  if (!(vx - 50 <= x && x < vx + vw - 80)) return false;
  return vy - 10 <= y && y < vy + vh - 60;
}

void KeysparkApp::_on_root_unmap() {
  if (!macro_win) return;
  Result<tk::Obj> state = root.call({"wm", "state", "."});
  if (state.ok() && state->str() == "iconic") (void)root.call({"wm", "withdraw", MacroWindow::path});
}

void KeysparkApp::_on_root_map() {
  if (!macro_win) return;
  Result<tk::Obj> state = root.call({"wm", "state", MacroWindow::path});
  if (state.ok() && state->str() == "withdrawn") (void)root.call({"wm", "deiconify", MacroWindow::path});
}

void KeysparkApp::toggle_macros() {
  if (macro_win && macro_win->exists()) {
    settings["macro_pos"] = macro_win->position();
    macro_win.reset();
    settings["macro_open"] = false;
  } else {
    macro_win.reset();
    macro_win = std::make_unique<MacroWindow>(*this);
    settings["macro_open"] = true;
    if (bool_setting(settings, "always_on_top")) (void)root.call({"wm", "attributes", MacroWindow::path, "-topmost", 1});
  }
  save_soon();
  focus_text();
}

void KeysparkApp::open_setup() {
  if (setup_dlg && setup_dlg->open()) return;
  setup_dlg.reset();
  setup_dlg = std::make_unique<SetupDialog>(*this);
}

void KeysparkApp::apply_operating() {
  keyer->set_speed(static_cast<int>(int_setting(settings, "lpm")),
                   static_cast<int>(int_setting(settings, "farnsworth_wpm")));
  const int top = bool_setting(settings, "always_on_top") ? 1 : 0;
  (void)root.call({"wm", "attributes", ".", "-topmost", top});
  if (macro_win && macro_win->exists()) (void)root.call({"wm", "attributes", MacroWindow::path, "-topmost", top});
  save_soon();
  update_status();
}

void KeysparkApp::apply_style(bool save) {
  set_theme(text_setting(settings, "style"));
  style_ttk(root);
  theme_widget(root, ".");
  _style_text();
  if (macro_win && macro_win->exists()) macro_win->refresh();
  titlebar_style(root, ".");
  if (save) save_soon();
  update_status();
}

void KeysparkApp::toast(std::string_view t, bool error) { keyspark::toast(root, ".", t, error); }

QsoValues KeysparkApp::qso_values() const {
  QsoValues v;
  for (const auto& [key, entry] : qso) v[key] = entry->value();
  return v;
}

void KeysparkApp::set_qso_entry(std::string_view key, std::string_view t) {
  if (auto it = qso.find(key); it != qso.end()) it->second->set_value(t);
}

void KeysparkApp::clear_qso_entries() {
  for (auto& [key, entry] : qso) entry->clear();
}

std::optional<std::string> KeysparkApp::clipboard_text() {
  Result<tk::Obj> r = root.call({"clipboard", "get"});
  if (!r.ok()) return std::nullopt;  // empty clipboard, or not text
  return r->str();
}

void KeysparkApp::bell() { (void)root.call({"bell"}); }

}  // namespace keyspark
