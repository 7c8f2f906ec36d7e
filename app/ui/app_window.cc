// The main window: start-up, the widget tree, its bindings and the key dispatcher.
#include <algorithm>
#include <array>
#include <cmath>
#include <regex>
#include <set>

#include "base/text.h"
#include "morse/alphabet.h"
#include "morse/timing.h"
#include "ui/window_platform.h"
#include "ui/fonts.h"
#include "ui/key_modifiers.h"
#include "keying/usb_latency.h"
#include "ui/keyspark_app.h"
#include "ui/macro_window.h"
#include "ui/setup_dialog.h"
#include "ui/theme.h"

namespace keyspark {

namespace {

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// Common options_ of the buttons of the top row and the QSO row.
std::vector<tk::Obj> small_button(std::string_view label) {
  return {"-text", label, "-font", font(TOP_BTN_FONT), "-takefocus", 0, "-pady", 0, "-padx", 4};
}

}  // namespace

KeysparkApp::KeysparkApp(tk::Interp& r, AppOptions opts) : root_(r), options_(std::move(opts)), scheduler_(r) {
  if (options_.ui_clock) root_.set_clock(options_.ui_clock);
  root_.on_background_error([&r = root_, earlier = root_.background_sink()](const std::string& m) {
    earlier(m);
    keyspark::toast(r, ".", m);
  });
  std::string cfg_path = options_.cfg_path.empty() ? settings_path(options_.argv0) : options_.cfg_path;
  LoadedRecord loaded = load_settings(cfg_path);
  load_warning_ = std::move(loaded.warning);

  waker_ = std::make_shared<GuiWaker>([this] { poll(); }, [this](const std::string& m) { root_.background_error(m); });
  CoreOptions core_options;
  core_options.open_port = options_.open_port;
  core_options.clock = options_.clock;
  // The queue and the port worker keep the waker_: a Log4OM worker may still post after the window has gone.
  core_options.wake = [w = waker_] { w->wake(); };
  core_ = std::make_unique<OperatingCore>(scheduler_, std::move(cfg_path), std::move(loaded.record), core_options);
  core_->set_view(this);
  core_->set_before_save([this](SettingsRecord& s) {
    // X11 reports a maximised window as "normal" and flags it as zoomed.
    const std::optional<tk::Obj> state = root_.ignoring_errors({"wm", "state", "."});
    const std::optional<tk::Obj> zoomed = root_.ignoring_errors({"wm", "attributes", ".", "-zoomed"});
    if (state && state->str() == "normal" && !(zoomed && zoomed->str() == "1")) {
      if (const std::optional<tk::Obj> geo = root_.ignoring_errors({"wm", "geometry", "."})) {
        s.set(setting::GEOMETRY, geo->str());
      }
    }
    if (macro_win_ && macro_win_->exists()) s.set(setting::MACRO_POS, macro_win_->position());
  });
  try {
    _build();
  } catch (...) {
    // Nothing half-built may stay behind: no command bound to this object, no timer, no keyed line.
    _teardown();
    throw;
  }
}

void KeysparkApp::_build() {
  scope_ = std::make_unique<tk::WindowScope>(root_, ".");
  actions_ = std::make_unique<QsoActions>(*this, core_->settings(), core_->events());
  speed_ = std::make_unique<SpeedControl>(root_, *core_, [this] { focus_text(); });
  status_ = std::make_unique<StatusBar>(root_);
  editor_ = std::make_unique<SendEditor>(root_, core_->queue(), static_cast<EditorHost&>(*this));
  qso_ = std::make_unique<QsoRow>(root_);
  prosigns_ = std::make_unique<ProsignMenus>(
      root_, *editor_, [this] { focus_text(); }, [this](std::string_view key, std::string_view t) { qso_->set(key, t); });

  root_({"wm", "title", ".", std::string(APP_NAME) + " " + std::string(VERSION) + "  -  " + std::string(CREDITS)});
  std::string geo = settings().get(setting::GEOMETRY);
  if (!position_on_screen(geo)) geo = std::string(spec(setting::GEOMETRY).def);
  root_.ignoring_errors({"wm", "geometry", ".", _inside_work_area(_fit_size(geo))});

  _bind_keys();
  set_theme(root_, settings().get(setting::STYLE));
  style_ttk(root_);
  _build_ui();
  apply_style(false);

  root_({"update", "idletasks"});
  const long long min_w = std::max({520LL, std::stoll(root_({"winfo", "reqwidth", QsoRow::path}).str()) + 16,
                                    std::stoll(root_({"winfo", "reqwidth", top_row}).str()) + 16});
  root_({"wm", "minsize", ".", min_w, 240});

  // Network keying starts with it.
  core_->start();
  if (!load_warning_.empty()) scope_->after(600, [this] { toast(load_warning_); });
  update_status();
  if (settings().get(setting::MACRO_OPEN)) scope_->after(200, [this] { toggle_macros(); });
  if (settings().get(setting::ALWAYS_ON_TOP)) root_.ignoring_errors({"wm", "attributes", ".", "-topmost", 1});
  poll_job_ = scope_->after(10, [this] { poll(); });
  focus_text();
}

KeysparkApp::~KeysparkApp() { _teardown(); }

void KeysparkApp::_teardown() {
  // Nothing from the network reaches a window that is going.
  if (core_) core_->stop_network();
  net_tip_.reset();
  waker_->disarm();
  // The other windows first: their commands reach into this one.
  keying_check_.reset();
  setup_dlg_.reset();
  macro_win_.reset();
  prosigns_.reset();
  root_.cancel(poll_job_);
  // Bindings that fire after this point find no command (a background error), never a dead object.
  scope_.reset();
  speed_.reset();
  // Whatever ended the window, the transmitter is left unkeyed and the ports closed_.
  core_->set_view(nullptr);
  core_.reset();
}

void KeysparkApp::_bind_keys() {
  // One command per handler, called from constant binding scripts with Tk's substitutions.
  scope_->def("::ks::key", [this](auto a) { return on_key(tk::Interp::arg(a, 0), tk::Interp::arg(a, 1),
                                                        static_cast<unsigned>(tk::Interp::int_arg(a, 2))); });
  scope_->def("::ks::hold", [this](auto) {
    hold();
    return tk::Flow::stop;
  });
  scope_->def("::ks::speed", [this](auto a) {
    change_speed(tk::Interp::arg(a, 0).find("Prior") != std::string::npos ? LPM_STEP : -LPM_STEP);
    return tk::Flow::stop;
  });
  // Button commands: a "break" would be an error there; the key bindings add their own.
  scope_->def("::ks::new_qso", [this](auto) {
    actions_->new_qso();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::log_qso", [this](auto) {
    actions_->log_qso();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::map", [this](auto a) {
    if (tk::Interp::arg(a, 1) == ".") tk::Interp::arg(a, 0) == "unmap" ? _on_root_unmap() : _on_root_map();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::close", [this](auto) {
    on_close();
    return tk::Flow::go_on;
  });
  // The session ends: nobody would answer a message box before the system ends the program.
  scope_->def("::ks::session_end", [this](auto) {
    on_close(CloseRequest::system);
    return tk::Flow::go_on;
  });
  scope_->def("::ks::focus_text", [this](auto) {
    focus_text();
    return tk::Flow::stop;
  });
  // F1 … F12 in a QSO field: Tk's binding for the key alone also fires with modifiers held.
  scope_->def("::ks::macro", [this](auto a) {
    const std::string ks = tk::Interp::arg(a, 0);
    const auto state = static_cast<unsigned>(tk::Interp::int_arg(a, 1));
    switch (function_key_use(ks, state, key_modifiers(root_), true)) {
      case FunctionKeyUse::macro: send_macro(*function_key(ks) - 1); break;
      case FunctionKeyUse::repeat: repeat_macro(*function_key(ks) - 1); break;
      case FunctionKeyUse::close_window: on_close(); break;
      case FunctionKeyUse::nothing: break;
    }
    return tk::Flow::stop;
  });
  scope_->def("::ks::clear", [this](auto) {
    clear();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::setup", [this](auto) {
    open_setup();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::macros", [this](auto) {
    toggle_macros();
    return tk::Flow::go_on;
  });
  scope_->def("::ks::wheel", [this](auto a) {
    return on_wheel(static_cast<int>(tk::Interp::int_arg(a, 0)), static_cast<int>(tk::Interp::int_arg(a, 1)),
                    static_cast<int>(tk::Interp::int_arg(a, 2)), static_cast<unsigned>(tk::Interp::int_arg(a, 3)));
  });
  scope_->def("::ks::text_menu", [this](auto a) {
    return prosigns_->text_menu(static_cast<int>(tk::Interp::int_arg(a, 0)), static_cast<int>(tk::Interp::int_arg(a, 1)),
                     static_cast<int>(tk::Interp::int_arg(a, 2)), static_cast<int>(tk::Interp::int_arg(a, 3)));
  });

  root_({"wm", "protocol", ".", "WM_DELETE_WINDOW", "::ks::close"});
  // Log-off and shut-down close the window in order too: key up, ports closed, settings saved.
  if (const std::optional<std::string> end = session_end_protocol()) {
    root_({"wm", "protocol", ".", *end, "::ks::session_end"});
  }
  root_({"bind", ".", "<Unmap>", "+::ks::map unmap %W"});
  root_({"bind", ".", "<Map>", "+::ks::map map %W"});
  root_({"bind", ".", "<Escape>", "::ks::hold"});
  for (const char* ev : {"<Prior>", "<KP_Prior>", "<Next>", "<KP_Next>"}) root_({"bind", ".", ev, "::ks::speed %K"});
  for (const char* ev : {"<Control-Shift-N>", "<Control-Shift-n>"}) root_({"bind", ".", ev, "::ks::new_qso; break"});
  for (const char* ev : {"<Control-Shift-L>", "<Control-Shift-l>"}) root_({"bind", ".", ev, "::ks::log_qso; break"});
}

void KeysparkApp::_build_ui() {
  const tk::Obj ui = font(UI_FONT);
  // Top row.
  root_({"frame", top_row});
  root_({"pack", top_row, "-side", "top", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({6, 3})});
  speed_->build(*scope_, tooltips_);
  for (const auto& [ev, script] : WHEEL_BUTTONS) root_({"bind", SpeedControl::spin, ev, script});

  auto button = [&](const char* path, std::string_view label, int width, const char* command) {
    std::vector<tk::Obj> words = {"button", path, "-width", width, "-command", command};
    for (auto& o : small_button(label)) words.push_back(o);
    root_(words);
  };
  button(".top.clear", "Clear", 6, "::ks::clear");
  root_({"pack", ".top.clear", "-side", "left", "-padx", tk::Obj::list({8, 3})});
  tooltips_.push_back(std::make_unique<Tooltip>(
      root_, ".top.clear", "Erase all text and stop the transmission immediately\n(also works in Hold)"));
  button(".top.setup", "Setup...", 7, "::ks::setup");
  root_({"pack", ".top.setup", "-side", "left", "-padx", 3});
  tooltips_.push_back(std::make_unique<Tooltip>(
      root_, ".top.setup",
      "Keying and PTT ports and lines, PTT lead / tail time,\ntransmit time limit, My station (name, QTH, rig ...)"));
  button(".top.macros", "Macros...", 7, "::ks::macros");
  root_({"pack", ".top.macros", "-side", "right"});
  tooltips_.push_back(std::make_unique<Tooltip>(
      root_, ".top.macros",
      "Open / close the macro window\n(F1 - F12 send the macros,\nShift+F1 - F12 repeat one until Esc)"));
  prosigns_->build(*scope_);
  button(".top.newqso", "New QSO", 8, "::ks::new_qso");
  root_({"pack", ".top.newqso", "-side", "right", "-padx", tk::Obj::list({0, 6})});
  tooltips_.push_back(std::make_unique<Tooltip>(
      root_, ".top.newqso", "Clear call / RST / name / located and count up NR\n(Ctrl+Shift+N)"));
  button(".top.log", "Log", 5, "::ks::log_qso");
  root_({"pack", ".top.log", "-side", "right", "-padx", tk::Obj::list({0, 3})});
  tooltips_.push_back(std::make_unique<Tooltip>(root_, ".top.log",
                                               "Put the call into the QSO entry of Log4OM\n(Log4OM does the QRZ "
                                               "lookup; check and save there)   Ctrl+Shift+L"));

  // Status line, packed before the rows below it so that it stays visible when the window shrinks.
  status_->build(*scope_, tooltips_);

  qso_->build(*scope_, *actions_, tooltips_);

  // The editor.
  editor_->build();
  const char* text = SendEditor::path;
  root_({"bind", text, "<Key>", "::ks::key %K %A %s"});
  // Tk prefers these virtual events to <Key> for the keys they stand for (Ctrl+V, Ctrl+W, Ctrl+Y,
  // Shift+Delete, Ctrl+Z …): they go to the same dispatcher, so the key decides, and the text
  // widget's own paste, cut and undo never run.
  for (const char* ev : {"<<Paste>>", "<<Cut>>", "<<Clear>>", "<<Undo>>", "<<Redo>>"}) {
    root_({"bind", text, ev, "::ks::key %K %A %s"});
  }
  for (const char* ev : {"<<PasteSelection>>", "<Button-2>"}) root_({"bind", text, ev, "break"});
  root_({"bind", text, "<Button-3>", "::ks::text_menu %x %y %X %Y"});
  for (const auto& [ev, script] : WHEEL_BUTTONS) root_({"bind", text, ev, script});
  // On the editor and the field themselves too: their class bindings would scroll first.
  for (const char* w : {text, SpeedControl::spin, "all"}) {
    root_({"bind", w, "<MouseWheel>", "::ks::wheel %D %X %Y %s"});
  }
  speed_->apply_unit();
}

namespace {

/// Which modifiers a key rule needs: `any`, none (`plain`, Shift allowed), Control (Shift
/// allowed), Control and Shift, or Shift without Control.
enum class Need { any, plain, ctrl, ctrl_shift, shift };

/// One row of the editor's keyboard map. Letters with Control are matched in lower case.
struct KeyRule {
  std::string_view key;
  Need need;
  void (*act)(KeysparkApp&);
};

bool matches(const KeyRule& r, std::string_view ks, std::string_view lower_ks, bool ctrl, bool shift) {
  switch (r.need) {
    case Need::any: return r.key == ks;
    case Need::plain: return !ctrl && r.key == ks;
    case Need::ctrl: return ctrl && r.key == lower_ks;
    case Need::ctrl_shift: return ctrl && shift && r.key == lower_ks;
    case Need::shift: return !ctrl && shift && r.key == ks;
  }
  return false;
}

/// Keys that act in every state, Hold included.
constexpr KeyRule ALWAYS_KEYS[] = {
    {"Escape", Need::any, [](KeysparkApp& a) { a.hold(); }},
    {"Prior", Need::any, [](KeysparkApp& a) { a.change_speed(LPM_STEP); }},
    {"KP_Prior", Need::any, [](KeysparkApp& a) { a.change_speed(LPM_STEP); }},
    {"Next", Need::any, [](KeysparkApp& a) { a.change_speed(-LPM_STEP); }},
    {"KP_Next", Need::any, [](KeysparkApp& a) { a.change_speed(-LPM_STEP); }},
    {"n", Need::ctrl_shift, [](KeysparkApp& a) { a.actions().new_qso(); }},
    {"l", Need::ctrl_shift, [](KeysparkApp& a) { a.actions().log_qso(); }},
};

/// Editing keys, after the Hold rules; the prosign keys (Control and a letter) come after
/// select-all and before paste and cut.
constexpr KeyRule SELECT_ALL_KEY = {"a", Need::ctrl_shift, [](KeysparkApp& a) { a.editor().select_all(); }};
constexpr KeyRule EDIT_KEYS[] = {
    {"v", Need::ctrl, [](KeysparkApp& a) { a.editor().paste(); }},
    {"x", Need::ctrl, [](KeysparkApp& a) { a.editor().cut(); }},
    {"Insert", Need::shift, [](KeysparkApp& a) { a.editor().paste(); }},
    {"BackSpace", Need::plain, [](KeysparkApp& a) { a.editor().backspace(); }},
    {"Delete", Need::plain, [](KeysparkApp& a) { a.editor().delete_forward(); }},
    {"KP_Delete", Need::plain, [](KeysparkApp& a) { a.editor().delete_forward(); }},
    {"Return", Need::plain, [](KeysparkApp& a) { a.editor().insert_text("\n"); }},
    {"KP_Enter", Need::plain, [](KeysparkApp& a) { a.editor().insert_text("\n"); }},
};

}  // namespace

tk::Flow KeysparkApp::on_key(std::string_view ks, std::string_view ch, unsigned state) {
  const bool ctrl = state & kControl, shift = state & kShift;
  const std::string lks = lower(ks);
  for (const KeyRule& r : ALWAYS_KEYS) {
    if (matches(r, ks, lks, ctrl, shift)) {
      r.act(*this);
      return tk::Flow::stop;
    }
  }
  const bool held = core_->queue().held();
  if (const std::optional<int> n = function_key(ks)) {
    // Control with an F-key sends only in Hold; Alt+F4 is the system's close key, never a macro.
    switch (function_key_use(ks, state, key_modifiers(root_), held)) {
      case FunctionKeyUse::macro: send_macro(*n - 1); break;
      case FunctionKeyUse::repeat: repeat_macro(*n - 1); break;
      case FunctionKeyUse::close_window: on_close(); break;
      case FunctionKeyUse::nothing: break;
    }
    return tk::Flow::stop;
  }
  if (held) {
    if (MODIFIER_KEYS.count(ks)) return tk::Flow::stop;
    if (!settings().get(setting::HOLD_EDIT)) {
      resume();
      return tk::Flow::stop;
    }
  }
  if (matches(SELECT_ALL_KEY, ks, lks, ctrl, shift)) {
    editor_->select_all();
    return tk::Flow::stop;
  }
  if (ctrl) {
    for (const ProsignKey& p : PROSIGN_KEYS) {
      if (lks.size() == 1 && lks[0] == p.key) {
        editor_->insert_text(p.text);
        return tk::Flow::stop;
      }
    }
  }
  for (const KeyRule& r : EDIT_KEYS) {
    if (matches(r, ks, lks, ctrl, shift)) {
      r.act(*this);
      return tk::Flow::stop;
    }
  }
  // Copy and moving the cursor are the text widget's own; every other Control key does nothing.
  if (ctrl) return lks == "c" || NAV_KEYS.count(ks) ? tk::Flow::go_on : tk::Flow::stop;
  if (MODIFIER_KEYS.count(ks) || NAV_KEYS.count(ks)) return tk::Flow::go_on;
  const std::u32string c = utf8_to_u32(ch);
  if (c.size() == 1 && printable_char(c[0])) editor_->insert_text(ch);
  return tk::Flow::stop;
}

void KeysparkApp::focus_text() {
  root_.ignoring_errors({"focus", "-force", "."});
  root_.ignoring_errors({"focus", SendEditor::path});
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
  long long vx = 0, vy = 0;
  long long vw = std::stoll(root_({"winfo", "screenwidth", "."}).str());
  long long vh = std::stoll(root_({"winfo", "screenheight", "."}).str());
  // Tk's screen is the primary monitor on Windows; a window may sit on any of them.
  if (const std::optional<DesktopRect> desk = virtual_desktop()) {
    vx = desk->x, vy = desk->y, vw = desk->width, vh = desk->height;
  }
  if (!(vx - 50 <= x && x < vx + vw - 80)) return false;
  return vy - 10 <= y && y < vy + vh - 60;
}

std::string KeysparkApp::_fit_size(const std::string& geo) {
  // X cannot make a window wider or higher than 32767 pixels, and a size from the file beyond the
  // screen only hides the window's edges: it is cut to the screen.
  static const std::regex size("^(\\d+)x(\\d+)");
  std::smatch m;
  if (!std::regex_search(geo, m, size)) return geo;
  const long long sw = std::stoll(root_({"winfo", "screenwidth", "."}).str());
  const long long sh = std::stoll(root_({"winfo", "screenheight", "."}).str());
  auto fit = [](const std::string& digits, long long most) {
    // More digits than a long long holds are beyond any screen too.
    return digits.size() > 6 ? most : std::min(std::stoll(digits), most);
  };
  return std::to_string(fit(m[1].str(), sw)) + "x" + std::to_string(fit(m[2].str(), sh)) + m.suffix().str();
}

std::string KeysparkApp::_inside_work_area(const std::string& geo) {
  // A window saved near the edge of a larger screen would open partly past this one's edge.
  static const std::regex size("^(\\d{1,6})x(\\d{1,6})");
  std::smatch m;
  const std::optional<WindowPosition> at = geometry_position(geo);
  if (!std::regex_search(geo, m, size) || !at) return geo;
  const WindowPosition p = inside_work_area(root_, *at, std::stoll(m[1].str()), std::stoll(m[2].str()));
  return m[1].str() + "x" + m[2].str() + p.text();
}

void KeysparkApp::_on_root_unmap() {
  if (!macro_win_) return;
  std::optional<tk::Obj> state = root_.ignoring_errors({"wm", "state", "."});
  if (state && state->str() == "iconic") root_.ignoring_errors({"wm", "withdraw", MacroWindow::path});
}

void KeysparkApp::_on_root_map() {
  if (!macro_win_) return;
  std::optional<tk::Obj> state = root_.ignoring_errors({"wm", "state", MacroWindow::path});
  if (state && state->str() == "withdrawn") root_.ignoring_errors({"wm", "deiconify", MacroWindow::path});
}

void KeysparkApp::toggle_macros() {
  if (macro_win_ && macro_win_->exists()) {
    const std::string pos = macro_win_->position();
    macro_win_.reset();
    change_settings([&](SettingsRecord& r) {
      r.set(setting::MACRO_POS, pos);
      r.set(setting::MACRO_OPEN, false);
    });
  } else {
    macro_win_.reset();
    macro_win_ = std::make_unique<MacroWindow>(*this);
    change_settings([](SettingsRecord& r) { r.set(setting::MACRO_OPEN, true); });
    if (settings().get(setting::ALWAYS_ON_TOP)) {
      root_.ignoring_errors({"wm", "attributes", MacroWindow::path, "-topmost", 1});
    }
  }
  save_soon();
  focus_text();
}

void KeysparkApp::open_setup() {
  if (setup_dlg_ && setup_dlg_->open()) return;
  setup_dlg_.reset();
  setup_dlg_ = std::make_unique<SetupDialog>(*this);
}

void KeysparkApp::apply_setup(const SettingsRecord& record, std::function<void(bool ports_ok)> done) {
  const bool style_changed = record.get(setting::STYLE) != settings().get(setting::STYLE);
  change_settings([&](SettingsRecord& s) { s = record; });
  apply_operating();
  if (style_changed) apply_style();
  core_->apply_network();
  core_->apply_emulation();
  apply_ports(false, std::move(done));
}

void KeysparkApp::setup_closed() {
  scope_->after(0, [this] {
    if (setup_dlg_ && !setup_dlg_->open()) setup_dlg_.reset();
  });
}

void KeysparkApp::keying_check() {
  if (keying_check_ && keying_check_->open()) {
    root_.ignoring_errors({"raise", KeyingCheckWindow::path});
    return;
  }
  keying_check_.reset();
  KeyingCheckSource source;
  source.stats = [this]() -> const KeyingStats& { return core_->keyer().keying_stats(); };
  source.dot = [this] { return core_->keyer().timing().uc; };
  source.wpm = [this] {
    const double dot = core_->keyer().timing().uc;
    return dot > 0 ? static_cast<int>(std::lround(1.2 / dot)) : 0;
  };
  source.port = [this] { return settings().get(setting::PORT); };
  source.latency = [](const std::string& port) { return usb_latency_timer_ms(port); };
  source.warn_once = [this](const std::string& text) {
    if (slow_switch_toasted_) return;
    slow_switch_toasted_ = true;
    keyspark::toast(root_, KeyingCheckWindow::path, text);
  };
  const std::string parent = setup_dlg_ && setup_dlg_->open() ? SetupDialog::path : ".";
  keying_check_ = std::make_unique<KeyingCheckWindow>(root_, std::move(source), parent, [this] {
    // Let go later: this may run inside one of the window's own commands.
    scope_->after(0, [this] {
      if (keying_check_ && !keying_check_->open()) keying_check_.reset();
    });
  });
}

void KeysparkApp::apply_operating() {
  core_->apply_timing();
  const int top = settings().get(setting::ALWAYS_ON_TOP) ? 1 : 0;
  root_.ignoring_errors({"wm", "attributes", ".", "-topmost", top});
  if (macro_win_ && macro_win_->exists()) root_.ignoring_errors({"wm", "attributes", MacroWindow::path, "-topmost", top});
  save_soon();
  update_status();
}

void KeysparkApp::settings_taken_from_file() {
  apply_operating();
  core_->apply_network();
  core_->apply_emulation();
  apply_style(false);
  speed_->apply_unit();
}

void KeysparkApp::apply_style(bool save) {
  set_theme(root_, settings().get(setting::STYLE));
  style_ttk(root_);
  theme_widget(root_, ".");
  editor_->style();
  if (macro_win_ && macro_win_->exists()) macro_win_->refresh();
  titlebar_style(root_, ".");
  if (save) save_soon();
  update_status();
}

void KeysparkApp::toast(std::string_view t, bool error) { keyspark::toast(root_, ".", t, error); }

std::optional<std::string> KeysparkApp::clipboard_text() {
  std::optional<tk::Obj> r = root_.ignoring_errors({"clipboard", "get"});
  if (!r) return std::nullopt;  // empty clipboard, or not text
  return r->str();
}

void KeysparkApp::bell() { root_.ignoring_errors({"bell"}); }

bool KeysparkApp::ask(const std::string& title, const std::string& question) {
  if (options_.ask) return options_.ask(title, question);
  return root_({"tk_messageBox", "-parent", ".", "-type", "yesno", "-icon", "question", "-title", title, "-message",
                question})
             .str() == "yes";
}

}  // namespace keyspark
