// The main window's macro, field, New QSO and Log commands, written against a small window interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "integrations/log4om/log4om.h"
#include "macros/placeholders.h"
#include "settings/settings_store.h"

namespace keyspark {

/// What the commands need from the main window; all calls come on the user-interface thread.
class QsoWindow {
 public:
  virtual ~QsoWindow() = default;
  /// Each QSO entry's value(): its text without surrounding blanks, empty while the hint shows.
  virtual QsoValues qso_values() const = 0;
  /// Puts `text` into the entry of field `key`, replacing what it held.
  virtual void set_qso_entry(std::string_view key, std::string_view text) = 0;
  /// Empties every QSO entry so that the hints show again.
  virtual void clear_qso_entries() = 0;
  /// The clipboard's text; none when it holds no text.
  virtual std::optional<std::string> clipboard_text() = 0;
  /// Appends text at the end of the unsent text of the send-text editor.
  virtual void append_text(std::string_view text) = 0;
  /// Whether the transmit thread is on Hold.
  virtual bool held() const = 0;
  virtual void resume() = 0;
  virtual void focus_text() = 0;
  virtual void bell() = 0;
  virtual void save_soon() = 0;
  virtual void update_status() = 0;
  virtual void toast(std::string_view text, bool error) = 0;
};

/// Longest text that a paste puts into a QSO entry, in characters.
inline constexpr std::size_t PASTE_MAX = 40;

/// The commands of the QSO row, the macro keys and "Log", on the window's settings record.
class QsoActions {
 public:
  /// `settings` is the window's live record; `events` is the queue its poll drains;
  /// `start_thread` starts the background thread of each "Log" command.
  QsoActions(QsoWindow& window, SettingsRecord& settings, std::shared_ptr<EventQueue> events,
             ThreadStarter start_thread = start_detached_thread);

  /// Sends macro n (0 for F1 .. 11 for F12), expanded; also ends a Hold.
  void send_macro(int n);
  /// Appends non-empty text to the send text and ends a Hold; always gives the editor the focus.
  void _send_now(std::string_view text);
  /// Sends a QSO field's value and one blank; an empty call or location rings the bell instead.
  void send_field(std::string_view key);
  /// Puts the clipboard's first non-empty line, blanks squeezed, at most 40 characters, into a field.
  void paste_field(std::string_view key);
  /// Clears the QSO entries and counts the serial number up, stopping at 99999.
  void new_qso();
  /// The "Log" command: hands the call to Log4OM on a background thread and returns at once.
  void log_qso();
  /// Shows the outcome of a "logged" event.
  void _logged(std::string_view call, std::optional<bool> ok, const std::optional<std::string>& err);

  std::string field_text(std::string_view key) const;
  std::string expand(std::string_view text) const;
  std::string nr_text() const;

 private:
  QsoWindow& window_;
  SettingsRecord& settings_;
  std::shared_ptr<EventQueue> events_;
  ThreadStarter start_thread_;
};

}  // namespace keyspark
