// The modal settings window: the keying output (the serial lines, a WinKeyer or the radio's own
// keyer), ports and lines, PTT timing, the Log4OM link, network keying, Keyspark as a WinKeyer for
// a logger, operating and safety options, the serial number and the operator's station texts,
// checked and applied at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keying/serial_port.h"
#include "settings/settings_store.h"
#include "ui/radio_models.h"
#include "ui/tk.h"

namespace keyspark {

/// What the setup dialog needs from the main window.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual tk::Interp& root() const = 0;
  virtual const SettingsRecord& settings() const = 0;
  /// Puts a checked record in force: timing, options, style, then the ports; `done` tells
  /// whether every port opened, once they are in place or failed.
  virtual void apply_setup(const SettingsRecord& record, std::function<void(bool ports_ok)> done) = 0;
  /// Key and PTT on for `ms` milliseconds.
  virtual void test_key(int ms) = 0;
  /// The serial ports present.
  virtual std::vector<PortInfo> list_ports() = 0;
  /// The radio models the CAT output can drive; empty where Hamlib is not built in.
  virtual std::vector<RadioModel> radio_models() = 0;
  /// The tab shown last in this run, and the one to remember.
  virtual std::optional<int> setup_tab() const = 0;
  virtual void set_setup_tab(int tab) = 0;
  /// Opens the keying check over the dialog.
  virtual void keying_check() {}
  /// The dialog has closed: its owner lets go of it once the current command has returned.
  virtual void setup_closed() = 0;
};

class SetupDialog {
 public:
  /// Builds, fills and shows the dialog over the host's window and takes the application's input.
  explicit SetupDialog(SetupHost& host);
  ~SetupDialog();
  SetupDialog(const SetupDialog&) = delete;
  SetupDialog& operator=(const SetupDialog&) = delete;

  /// Re-reads the serial ports and refills the port lists, keeping the chosen devices.
  void refresh(std::optional<std::string> select = std::nullopt, std::optional<std::string> select_ptt = std::nullopt);
  /// The device name of a port list text: `none_value` for it or the empty text, else its first word.
  static std::string _device(std::string_view v, std::string_view none_value);
  /// Keeps PTT off the keying line when both use the same port.
  void _sync_ptt_line();
  /// The warning under the network choice, shown for "All networks" only.
  void _sync_net_warning();
  /// The line under the emulation's device: what the logger opens, and whether Copy can copy it.
  void _sync_emulation_target();
  /// Puts what the logger opens on the clipboard (the Copy button).
  void copy_emulation_target();
  /// Shows the fields of the chosen output only, and the note on a radio that cannot key CW.
  void _sync_output();
  /// Refills the radio model list with the models the search text matches.
  void _filter_models();
  /// The radio model chosen now (Hamlib's number).
  int model() const { return model_id_; }
  /// Chooses a radio model as a click in the list does; false for one the list does not have.
  bool choose_model(int id);
  /// Checks everything and, when all of it is valid, puts it in force; `then` runs with whether
  /// the ports opened. False, with nothing stored, when the dialog must stay open.
  bool _apply(std::function<void(bool ports_ok)> then = {});
  void save();
  void test();
  /// Closes without applying (Cancel, Escape, the title bar's close button).
  void close();
  /// Whether the dialog's window is still there.
  bool open() const;

  static constexpr const char* path = ".setup";


  // Widget paths.
  static constexpr const char* tabs = ".setup.tabs";
  static constexpr const char* port_cb = ".setup.tabs.keying.key.port";
  static constexpr const char* ptt_cb = ".setup.tabs.keying.ptt.port";
  static constexpr const char* ptt_note = ".setup.tabs.keying.ptt.line.note";
  static constexpr const char* refresh_button = ".setup.tabs.keying.key.refresh";
  static constexpr const char* test_button = ".setup.buttons.test";
  static constexpr const char* check_button = ".setup.tabs.keying.key.check";
  static constexpr const char* save_button = ".setup.buttons.save";
  static constexpr const char* cancel_button = ".setup.buttons.cancel";
  /// The PTT line buttons by line ("RTS", "DTR").
  const std::map<std::string, std::string, std::less<>> ptt_radios{
      {"RTS", ".setup.tabs.keying.ptt.line.rts"}, {"DTR", ".setup.tabs.keying.ptt.line.dtr"}};

  // The Tcl variables behind the controls; the check buttons' hold 1 or 0.
  static constexpr const char* port_var = "::ks::setup::port_var";
  static constexpr const char* line_var = "::ks::setup::line_var";
  static constexpr const char* inv_var = "::ks::setup::inv_var";
  static constexpr const char* ptt_port_var = "::ks::setup::ptt_port_var";
  static constexpr const char* ptt_line_var = "::ks::setup::ptt_line_var";
  static constexpr const char* ptt_inv_var = "::ks::setup::ptt_inv_var";
  static constexpr const char* lead_var = "::ks::setup::lead_var";
  static constexpr const char* tail_var = "::ks::setup::tail_var";
  static constexpr const char* max_var = "::ks::setup::max_var";
  static constexpr const char* farns_var = "::ks::setup::farns_var";
  static constexpr const char* weight_var = "::ks::setup::weight_var";
  static constexpr const char* ratio_var = "::ks::setup::ratio_var";
  static constexpr const char* comp_var = "::ks::setup::comp_var";
  static constexpr const char* repeat_var = "::ks::setup::repeat_var";
  static constexpr const char* rc_var = "::ks::setup::rc_var";
  static constexpr const char* nr_var = "::ks::setup::nr_var";
  static constexpr const char* digits_var = "::ks::setup::digits_var";
  static constexpr const char* host_var = "::ks::setup::host_var";
  static constexpr const char* cut_var = "::ks::setup::cut_var";
  static constexpr const char* hold_edit_var = "::ks::setup::hold_edit_var";
  static constexpr const char* top_var = "::ks::setup::top_var";
  static constexpr const char* style_var = "::ks::setup::style_var";
  static constexpr const char* net_on_var = "::ks::setup::net_on_var";
  static constexpr const char* net_port_var = "::ks::setup::net_port_var";
  static constexpr const char* net_listen_var = "::ks::setup::net_listen_var";
  static constexpr const char* net_allow_var = "::ks::setup::net_allow_var";
  static constexpr const char* net_allow_entry = ".setup.tabs.keying.net.allow";
  // The keying output: the choice, then the groups of which only the chosen output's shows.
  static constexpr const char* output_var = "::ks::setup::output_var";
  /// The choice's buttons by the setting's value ("lines", "winkeyer", "hamlib").
  const std::map<std::string, std::string, std::less<>> output_radios{
      {"lines", ".setup.tabs.keying.out.kind.lines"},
      {"winkeyer", ".setup.tabs.keying.out.kind.winkeyer"},
      {"hamlib", ".setup.tabs.keying.out.kind.hamlib"}};
  static constexpr const char* key_group = ".setup.tabs.keying.key";
  static constexpr const char* ptt_group = ".setup.tabs.keying.ptt";
  static constexpr const char* winkeyer_group = ".setup.tabs.keying.wk";
  static constexpr const char* radio_group = ".setup.tabs.keying.cat";
  static constexpr const char* wk_port_cb = ".setup.tabs.keying.wk.port";
  static constexpr const char* wk_port_var = "::ks::setup::wk_port_var";
  static constexpr const char* wk_pot_var = "::ks::setup::wk_pot_var";
  static constexpr const char* wk_ptt_var = "::ks::setup::wk_ptt_var";
  /// The chosen radio model's name, the note under it, the search entry and the list it filters.
  static constexpr const char* model_label = ".setup.tabs.keying.cat.model";
  static constexpr const char* model_note = ".setup.tabs.keying.cat.note";
  static constexpr const char* model_search = ".setup.tabs.keying.cat.search";
  static constexpr const char* model_list = ".setup.tabs.keying.cat.list.models";
  static constexpr const char* model_search_var = "::ks::setup::model_search_var";
  static constexpr const char* radio_device_var = "::ks::setup::radio_device_var";
  static constexpr const char* radio_baud_cb = ".setup.tabs.keying.cat.baud.speed";
  static constexpr const char* radio_baud_var = "::ks::setup::radio_baud_var";
  static constexpr const char* radio_ptt_var = "::ks::setup::radio_ptt_var";
  /// The serial speed 0 as the list shows it.
  static constexpr const char* BAUD_DEFAULT = "Default";
  static constexpr const char* NO_MORSE_NOTE =
      "This radio cannot key CW from text: the serial lines key the CW, PTT goes by CAT.";
  /// The Hamlib choice and the model's place when the program has no Hamlib.
  static constexpr const char* NO_HAMLIB_CHOICE = "Radio (Hamlib CAT) - Hamlib is not available";
  static constexpr const char* NO_HAMLIB_MODEL = "Hamlib is not available in this build of Keyspark.";
  // Keyspark standing in for a WinKeyer: the switch, the device, and what the logger opens.
  static constexpr const char* emu_group = ".setup.tabs.loggers.emu";
  static constexpr const char* emu_on_var = "::ks::setup::emu_on_var";
  static constexpr const char* emu_device_var = "::ks::setup::emu_device_var";
  static constexpr const char* emu_device_entry = ".setup.tabs.loggers.emu.device";
  static constexpr const char* emu_target = ".setup.tabs.loggers.emu.target";
  static constexpr const char* emu_copy_button = ".setup.tabs.loggers.emu.copy";
  static constexpr const char* EMU_TARGET_LABEL = "Logger's port:";
  /// Shown while "All networks" is chosen.
  static constexpr const char* net_warning = ".setup.tabs.keying.net.warn";
  static constexpr const char* NET_WARNING_TEXT =
      "Every PC allowed here can key your transmitter over the network.";
  /// The variable of the station text of a settings key ("my_name" …).
  const std::string& station_var(std::string_view key) const { return station_vars.find(key)->second; }

 private:
  SetupHost& app;
  /// The station texts' variables by settings key.
  const std::map<std::string, std::string, std::less<>> station_vars;
  void _build();
  /// A label, a spin box over `var` and the unit text after it, in row `row` of `parent`.
  void _spin_row(const std::string& parent, int row, const std::string& name, const char* var, IntKey key);
  void _spin_row(const std::string& parent, int row, const std::string& name, const char* var, DoubleKey key);
  /// The label, spin box and unit of one row; the spin box shows `format` (empty: as typed).
  void _spin_row(const std::string& parent, int row, const std::string& name, const char* var, const DialogText& d,
                 const tk::Obj& lo, const tk::Obj& hi, const tk::Obj& step, std::string_view format);
  /// The two line buttons "RTS" and "DTR" over `var`, in a frame in columns 1 and 2 of `row`.
  std::string _line_radios(const std::string& parent, int row, const char* var);
  /// Fills one port list: `first`, then the ports found, selecting `want` (kept when not found).
  void _fill(const char* cb, const char* var, std::string_view first, const std::string& want,
             const std::vector<std::string>& ports);
  void _on_tab_changed();
  /// The radio group: the model, its note, the search and the list, the device, the speed, PTT.
  void _build_radio(const std::string& g);
  /// The model chosen from the list, after a click or a key in it.
  void _on_model_picked();
  /// The model of Hamlib's number `id`; none when the list does not have it.
  const RadioModel* _model_of(int id) const;
  /// A dialog grown by the fields of another output is moved up or left into the work area.
  void _keep_on_screen();
  /// Shows or hides a widget that grid placed.
  void _show(const std::string& w, bool shown);
  std::string get(const char* var) const;
  void set(const char* var, std::string_view value);
  /// Releases the grab and removes the window, the commands and the variables.
  void _dismantle();

  /// The window's commands, which go with it.
  std::unique_ptr<tk::WindowScope> scope_;
  bool closed_ = false;
  /// False once this object has gone: a port apply may end after the dialog.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  /// The tab on show, so that only the operator's changes are remembered.
  int shown_tab_ = 0;
  /// Every radio model, read once when the dialog opens.
  std::vector<RadioModel> models_;
  /// The indices into models_ of the rows the model list shows, in its order.
  std::vector<std::size_t> listed_;
  int model_id_ = 0;
  /// What Copy puts on the clipboard; empty while the logger opens something else.
  std::string emu_copy_;
};

}  // namespace keyspark
