// The main window: the send-text editor that is also the transmit queue, the QSO row, the status
// line, and the window's side of the ports and the event poll. Its members are defined in several
// files by concern: app_window.cc (construction, layout, keys), app_editing.cc (the editing model),
// app_ports.cc (ports, poll, status, hold and clear), app_lifecycle.cc (saving and closing).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/events.h"
#include "base/result.h"
#include "keying/keyer.h"
#include "keying/serial_port.h"
#include "settings/qso_actions.h"
#include "settings/settings_store.h"
#include "ui/gui_waker.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

inline constexpr std::string_view VERSION = "1.7.5";
inline constexpr std::string_view CREDITS = "by N0CALL & Ardenix";
inline constexpr std::string_view SIM_PORT = "(none - simulation, no output)";
inline constexpr std::string_view NO_PTT = "(none - no PTT)";
/// A paste longer than this asks first.
inline constexpr std::size_t PASTE_WARN_CHARS = 300;
inline constexpr bool PENDING_UNDERLINE = true;

/// What the main window takes from outside: where its settings live and how ports are opened.
/// Tests replace the port opener with doubles; the program uses the defaults.
struct AppOptions {
  /// The settings file; empty: found by settings_path() from `argv0`.
  std::string cfg_path;
  std::string argv0 = "keyspark";
  std::function<Result<std::shared_ptr<SerialPort>>(const std::string& name, bool rts, bool dtr)> open_port =
      keyspark::open_port;
  /// The transmit thread's clock; none: the real one.
  std::shared_ptr<KeyerClock> clock;
  /// Asks the operator a yes/no question (title, text); none: Tk's message box.
  std::function<bool(const std::string& title, const std::string& text)> ask;
  /// The serial ports present, for the setup dialog; tests give a fixed list.
  std::function<std::vector<PortInfo>()> list_ports = keyspark::list_ports;
};

class MacroWindow;
class SetupDialog;

/// The main window object. Everything runs on the GUI thread, except the transmit thread it owns.
class KeysparkApp : public QsoWindow {
 public:
  KeysparkApp(tk::Interp& root, AppOptions options = {});
  ~KeysparkApp() override;
  KeysparkApp(const KeysparkApp&) = delete;
  KeysparkApp& operator=(const KeysparkApp&) = delete;

  // ---- window, layout and keys (app_window.cc) ----
  void _build_ui();
  /// The editor's key handler: stop (Tk's "break") or go on to the text widget's own handling.
  tk::Flow on_key(std::string_view keysym, std::string_view ch, unsigned state);
  void focus_text() override;
  /// Whether the position part of a geometry string lies on the visible desktop.
  bool position_on_screen(std::string_view geo);
  void _on_root_unmap();
  void _on_root_map();
  void toggle_macros();
  void open_setup();
  /// Farnsworth speed and always-on-top from the settings.
  void apply_operating();
  /// A text with its placeholders replaced (macros, QSO fields, station texts, serial number).
  std::string expand(std::string_view text) const { return actions->expand(text); }

  // ---- speed control (app_speed.cc) ----
  bool _wpm_mode() const;
  std::string _fmt(int lpm) const;
  std::optional<int> _parse(std::string_view s) const;
  void _apply_unit();
  void toggle_unit();
  void _spin_changed(bool live = false);
  void _spin_commit();
  void _set_lpm(int v);
  void change_speed(int delta);
  /// Mouse wheel: `delta` as the event gives it, the pointer's screen position and the modifier state.
  tk::Flow on_wheel(int delta, int x_root, int y_root, unsigned state);

  // ---- prosign popup and context menu (app_menus.cc) ----
  void _ps_enter();
  void _ps_leave();
  void _ps_open();
  bool _ps_inside(const std::string& widget, int x, int y);
  void _ps_poll();
  void _ps_pick(std::string_view ps);
  void _ps_close();
  /// Builds the prosign menu (with the editing entries when `with_edit`) and returns its path.
  std::string _prosign_menu(bool with_edit);
  struct Word {
    std::string word, start, end;
  };
  std::optional<Word> word_at(int x, int y);
  tk::Flow text_menu(int x, int y, int x_root, int y_root);
  void word_to_field(std::string_view key, std::string_view word);

  // ---- the editing model (app_editing.cc) ----
  /// Runs `op(es)` under the keyer's lock and mirrors the editable text into its buffer.
  bool _edit(const std::function<bool(const std::string& es)>& op);
  bool _delete_selection(const std::string& es);
  static std::string _clean(std::string_view text);
  void insert_text(std::string_view text, bool at_end = false);
  void append_text(std::string_view text) override;
  void backspace();
  void delete_forward();
  void cut();
  void select_all();
  void paste();
  void _style_text();

  // ---- ports, poll, status, hold and clear (app_ports.cc) ----
  bool apply_ports(bool quiet = false);
  void _close_ports();
  std::pair<bool, bool> _inactive_levels(const std::string& name);
  void _port_failed(const std::string& msg);
  static std::string _short(std::string_view e);
  void _try_reopen();
  void poll();
  /// Takes every event from the queue and shows it; runs as soon as an event is posted, and
  /// from poll.
  void _drain_events();
  void update_status() override;
  void hold();
  void _hold_check();
  void resume() override;
  void clear();
  std::string resume_hint();
  void test_key(int ms);

  // ---- saving and closing (app_lifecycle.cc) ----
  void save_soon() override;
  std::optional<std::string> save_now();
  void on_close();

  // ---- themes (app_window.cc) ----
  /// Schedules `fn` on the GUI thread after `ms` milliseconds, cancelled if the window goes first.
  void later(int ms, std::function<void()> fn) { _later(ms, std::move(fn)); }
  void apply_style(bool save = true);
  void toast(std::string_view text, bool error = true) override;

  // ---- QsoWindow ----
  QsoValues qso_values() const override;
  void set_qso_entry(std::string_view key, std::string_view text) override;
  void clear_qso_entries() override;
  std::optional<std::string> clipboard_text() override;
  bool held() const override { return keyer->held(); }
  void bell() override;

  // ---- state, named as the windows' Parts name it ----
  tk::Interp& root;
  AppOptions options;
  std::string cfg_path;
  Settings settings;
  std::string load_warning;
  std::shared_ptr<EventQueue> events;
  std::unique_ptr<Keyer> keyer;
  std::unique_ptr<QsoActions> actions;
  long long processed = 0;
  double last_typed = 0.0;

  std::shared_ptr<SerialPort> port_obj;
  std::shared_ptr<SerialPort> ptt_obj;
  /// Ports opened by the last apply_ports with the inactive levels they were opened with.
  std::vector<std::tuple<std::shared_ptr<SerialPort>, bool, bool>> _open_ports;
  std::string port_name;
  std::string error_msg;
  double last_reopen = 0.0;

  tk::Interp::TimerId _save_job = 0;
  std::optional<std::string> _last_save_err;
  tk::Interp::TimerId _poll_job = 0;
  /// Wakes the GUI thread when the transmit thread or a Log4OM worker posts an event.
  std::shared_ptr<GuiWaker> waker;
  bool closed = false;

  std::unique_ptr<MacroWindow> macro_win;
  std::unique_ptr<SetupDialog> setup_dlg;
  /// The setup dialog's tab shown last in this run.
  std::optional<int> setup_tab;
  bool _switching = false;
  std::string ps_popup;
  tk::Interp::TimerId _ps_job = 0;
  double _ps_closed = 0.0;
  int _ps_outside = 0;
  tk::Interp::TimerId _ps_poll_job = 0;
  /// The word the context menu offers to the QSO fields.
  std::string _menu_word;
  static constexpr const char* lpm_var = "::ks::lpm_var";

  // Widget paths.
  static constexpr const char* top_row = ".top";
  static constexpr const char* qso_row = ".qso";
  static constexpr const char* text = ".ed.text";
  static constexpr const char* spin = ".top.speed.spin";
  static constexpr const char* unit_label = ".top.speed.unit";
  static constexpr const char* ps_label = ".top.ps";
  static constexpr const char* st_speed = ".status.speed";
  static constexpr const char* st_state = ".status.state";
  static constexpr const char* st_buf = ".status.buf";
  static constexpr const char* st_port = ".status.port";
  static constexpr const char* st_nr = ".status.nr";
  /// The QSO entries by field key.
  std::map<std::string, std::unique_ptr<HintEntry>, std::less<>> qso;
  std::vector<std::unique_ptr<Tooltip>> tooltips;

 private:
  void _bind_keys();
  void _bind_menus();
  double _monotonic() const;
  /// Runs `fn` after `ms` milliseconds unless the window has gone by then.
  void _later(int ms, std::function<void()> fn);
  void _build();
  void _teardown();
  std::vector<tk::Interp::TimerId> _jobs;
};

/// Whether a character is kept for sending: printable, in the Basic Multilingual Plane.
bool printable_char(char32_t c);

}  // namespace keyspark
