// The main window: one view and client of the operating core (which owns the settings, the
// transmit thread and the ports). It owns and wires the parts that own the window's state: the
// send editor, the speed control, the prosign menus, the QSO row and the status bar. Its members
// are defined by concern: app_window.cc (construction, layout, keys), app_ports.cc (the core's
// events, the status line, Hold and Clear), app_speed.cc (the wheel), app_lifecycle.cc (closing).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/result.h"
#include "base/version.h"
#include "core/operating_core.h"
#include "keying/keyer.h"
#include "keying/serial_port.h"
#include "inputs/net_keyer.h"
#include "macros/qso_actions.h"
#include "settings/settings_store.h"
#include "ui/gui_waker.h"
#include "ui/keying_check_window.h"
#include "ui/macro_window.h"
#include "ui/prosign_menus.h"
#include "ui/qso_row.h"
#include "ui/radio_models.h"
#include "ui/send_editor.h"
#include "ui/setup_dialog.h"
#include "ui/speed_control.h"
#include "ui/status_bar.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

inline constexpr std::string_view CREDITS = "by N0CALL & Ardenix";

/// What the main window takes from outside: where its settings live and how ports are opened.
/// Tests replace the port opener with doubles; the program uses the defaults.
struct AppOptions {
  /// The settings file; empty: found by settings_path() from `argv0`.
  std::string cfg_path;
  std::string argv0 = "keyspark";
  PortOpener open_port = keyspark::open_port;
  /// The transmit thread's clock; none: the real one.
  std::shared_ptr<KeyerClock> clock;
  /// The windows' clock (their timers and their reading of the time); none: the interpreter's.
  std::shared_ptr<tk::Clock> ui_clock;
  /// Asks the operator a yes/no question (title, text); none: Tk's message box.
  std::function<bool(const std::string& title, const std::string& text)> ask;
  /// The serial ports present, for the setup dialog; tests give a fixed list.
  std::function<std::vector<PortInfo>()> list_ports = keyspark::list_ports;
  /// The radio models the setup dialog offers for CAT keying; tests give a small table.
  std::function<std::vector<RadioModel>()> radio_models = keyspark::radio_models;
};

/// The core's timers on the interpreter's clock.
class TkScheduler : public Scheduler {
 public:
  explicit TkScheduler(tk::Interp& root) : root_(root) {}
  Id after(int ms, std::function<void()> fn) override { return root_.after(ms, std::move(fn)); }
  void cancel(Id& id) override { root_.cancel(id); }
  bool pending(Id id) const override { return root_.pending(id); }
  double now() const override { return root_.now(); }

 private:
  tk::Interp& root_;
};


/// The main window object. Everything runs on the GUI thread.
class KeysparkApp : public QsoWindow,
                    public SetupHost,
                    public MacroHost,
                    private CoreView,
                    private EditorHost {
 public:
  KeysparkApp(tk::Interp& root, AppOptions options = {});
  ~KeysparkApp() override;
  KeysparkApp(const KeysparkApp&) = delete;
  KeysparkApp& operator=(const KeysparkApp&) = delete;

  tk::Interp& root() const override { return root_; }
  const AppOptions& options() const { return options_; }
  /// The operating state this window shows and acts on.
  OperatingCore& core() { return *core_; }
  const OperatingCore& core() const { return *core_; }
  const SettingsRecord& settings() const override { return core_->settings(); }
  /// Changes settings through the record's checking setters; saved a moment later.
  void change_settings(const std::function<void(SettingsRecord&)>& fn) override { core_->change_settings(fn); }
  QsoActions& actions() { return *actions_; }

  // ---- window, layout and keys (app_window.cc) ----
  /// The editor's key handler: stop (Tk's "break") or go on to the text widget's own handling.
  tk::Flow on_key(std::string_view keysym, std::string_view ch, unsigned state);
  void focus_text() override;
  /// Whether the position part of a geometry string lies on the visible desktop.
  bool position_on_screen(std::string_view geo) override;
  void toggle_macros() override;
  void open_setup();
  /// Farnsworth speed, PTT times and always-on-top from the settings.
  void apply_operating();
  /// A text with its placeholders replaced (macros, QSO fields, station texts, serial number).
  std::string expand(std::string_view text) const override { return actions_->expand(text); }
  /// Sends macro n once; a repeating macro stops.
  void send_macro(int n) override;
  void repeat_macro(int n) override;
  std::optional<int> repeating_macro() const override { return core_->repeating_macro(); }
  MacroWindow* macro_window() { return macro_win_.get(); }
  SetupDialog* setup_dialog() { return setup_dlg_.get(); }
  /// The setup dialog's tab shown last in this run.
  std::optional<int> setup_tab() const override { return setup_tab_; }
  void set_setup_tab(int tab) override { setup_tab_ = tab; }
  void apply_setup(const SettingsRecord& record, std::function<void(bool ports_ok)> done) override;
  std::vector<PortInfo> list_ports() override { return options_.list_ports(); }
  std::vector<RadioModel> radio_models() override { return options_.radio_models(); }
  void setup_closed() override;
  /// Opens the keying check, or raises it when it is open already.
  void keying_check() override;
  KeyingCheckWindow* keying_check_window() { return keying_check_.get(); }
  /// Lets go of the setup dialog at once, as the window's teardown does.
  void discard_setup() { setup_dlg_.reset(); }

  // ---- speed (speed_control.cc; the wheel in app_speed.cc) ----
  SpeedControl& speed() { return *speed_; }
  void change_speed(int delta) { speed_->change_speed(delta); }
  /// Mouse wheel: `delta` as the event gives it, the pointer's screen position and the modifier state.
  tk::Flow on_wheel(int delta, int x_root, int y_root, unsigned state);

  // ---- the parts ----
  SendEditor& editor() { return *editor_; }
  ProsignMenus& prosigns() { return *prosigns_; }
  QsoRow& qso_row() { return *qso_; }
  void append_text(std::string_view text) override { editor_->append_text(text); }

  // ---- ports, status, hold and clear (app_ports.cc) ----
  /// (Re)opens the ports of the settings; `done` runs once they are in place or failed.
  void apply_ports(bool quiet = false, std::function<void(bool ok)> done = {});
  void update_status() override;
  void hold() override;
  void resume() override;
  void clear();
  void test_key(int ms) override;
  /// Handles what the transmit thread and the port worker have posted.
  void poll();
  /// Network keying, listening as the settings say.
  const NetKeyer& net_keyer() const { return core_->net_keyer(); }

  // ---- saving and closing (app_lifecycle.cc) ----
  void save_soon() override { core_->save_soon(); }
  Status save_now() { return core_->save_now(); }
  /// Who asks the window to close.
  enum class CloseRequest {
    operator_,  ///< the close button: a failed save is shown and waits for the operator
    system,     ///< a signal, a log-off or shut-down: nobody waits at the screen, the failure goes to stderr
  };
  void on_close(CloseRequest by = CloseRequest::operator_);
  /// Whether the orderly close has begun.
  bool closing() const { return closed_; }

  // ---- themes (app_window.cc) ----
  /// Schedules `fn` on the GUI thread after `ms` milliseconds, cancelled if the window goes first.
  void later(int ms, std::function<void()> fn) { scope_->after(ms, std::move(fn)); }
  void apply_style(bool save = true);
  void toast(std::string_view text, bool error = true) override;

  // ---- QsoWindow ----
  QsoValues qso_values() const override { return qso_->values(); }
  void set_qso_entry(std::string_view key, std::string_view text) override { qso_->set(key, text); }
  void clear_qso_entries() override { qso_->clear(); }
  std::optional<std::string> clipboard_text() override;
  bool held() const override { return core_->queue().held(); }
  void bell() override;

  static constexpr const char* top_row = ".top";

 private:
  // ---- CoreView ----
  void char_started() override;
  void char_sent() override;
  void chars_back() override;
  void status_changed() override { update_status(); }
  /// Another copy's saved settings came in: the window shows them like after Setup.
  void settings_taken_from_file() override;
  void logged(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err) override;
  // ---- EditorHost ----
  void text_changed() override { update_status(); }
  void operator_edited() override { core_->operator_edited(); }
  bool ask(const std::string& title, const std::string& question) override;
  long long lpm() const override { return settings().get(setting::LPM); }

  // ---- CoreView: what a device or a logger does (app_ports.cc) ----
  /// A device or a logger asks for a speed: the speed field moves there, as by the operator.
  void device_speed_wpm(int wpm) override;
  void text_appended(std::string_view text) override { editor_->show_appended(text); }
  void text_removed_at_end(std::size_t count) override { editor_->show_removed_at_end(count); }
  /// A logger's abort cleared the queue: as after the Clear button.
  void text_cleared() override;
  /// The port label's tooltip, made again when what it says has changed.
  void _net_tooltip();

  void _build_ui();
  void _bind_keys();
  /// A geometry with its size cut to the screen.
  std::string _fit_size(const std::string& geo);
  /// A geometry with its position moved inside the work area.
  std::string _inside_work_area(const std::string& geo);
  void _on_root_unmap();
  void _on_root_map();
  void _build();
  void _teardown();

  tk::Interp& root_;
  AppOptions options_;
  TkScheduler scheduler_;
  std::unique_ptr<OperatingCore> core_;
  std::string load_warning_;
  std::unique_ptr<QsoActions> actions_;
  std::unique_ptr<SpeedControl> speed_;
  std::unique_ptr<StatusBar> status_;
  std::unique_ptr<SendEditor> editor_;
  std::unique_ptr<QsoRow> qso_;
  std::unique_ptr<ProsignMenus> prosigns_;
  /// The main window's commands and timers.
  std::unique_ptr<tk::WindowScope> scope_;

  tk::Interp::TimerId poll_job_ = 0;
  /// Wakes the GUI thread when the transmit thread, a port worker or a Log4OM worker posts.
  std::shared_ptr<GuiWaker> waker_;
  bool closed_ = false;

  std::unique_ptr<Tooltip> net_tip_;
  std::string net_tip_text_;
  std::unique_ptr<MacroWindow> macro_win_;
  std::unique_ptr<SetupDialog> setup_dlg_;
  std::unique_ptr<KeyingCheckWindow> keying_check_;
  // The slow switches have been shown in a toast in this run.
  bool slow_switch_toasted_ = false;
  std::optional<int> setup_tab_;
  std::vector<std::unique_ptr<Tooltip>> tooltips_;
};

}  // namespace keyspark
