// The send-text editor: a text widget that is also the transmit queue. What it shows from the
// edit start to the end is always the keyer's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keying/send_text.h"
#include "keying/transmit_queue.h"
#include "ui/tk.h"

namespace keyspark {

/// A paste longer than this asks first.
inline constexpr std::size_t PASTE_WARN_CHARS = 300;
inline constexpr bool PENDING_UNDERLINE = true;

/// What the editor needs from the window around it.
class EditorHost {
 public:
  /// The pending text has changed (the status line shows its size).
  virtual void text_changed() = 0;
  /// The operator changed the text (typed, deleted, pasted, a macro), not a logger.
  virtual void operator_edited() {}
  virtual void bell() = 0;
  virtual std::optional<std::string> clipboard_text() = 0;
  /// Asks the operator a yes/no question.
  virtual bool ask(const std::string& title, const std::string& question) = 0;
  /// The speed, for the paste question's time estimate.
  virtual long long lpm() const = 0;

 protected:
  ~EditorHost() = default;
};

/// The editor owns its widget, the marks and tags that show sent, current and pending text, and
/// the count of characters shown as sent. Only the GUI thread touches it; edits reach the keyer
/// as splices, never by running code under the keyer's lock.
class SendEditor {
 public:
  SendEditor(tk::Interp& root, TransmitQueue& queue, EditorHost& host);
  SendEditor(const SendEditor&) = delete;
  SendEditor& operator=(const SendEditor&) = delete;

  /// Makes the widget and its scroll bar, filling the rest of the main window.
  void build();
  /// The tags' colours from the current theme.
  void style();

  /// Inserts at the cursor (at the end if the cursor is in the sent text, or with `at_end`).
  void insert_text(std::string_view text, bool at_end = false, bool move_cursor = true);
  void append_text(std::string_view text) { insert_text(text, true); }
  /// Shows text that went to the end of the queue from elsewhere (a logger), as the queue holds it:
  /// it is not spliced in again. The cursor stays where the operator left it (at the end, it stays
  /// at the end).
  void show_appended(std::string_view text);
  /// `count` characters went from the end of the queue: the widget's end follows.
  void show_removed_at_end(std::size_t count);
  void backspace();
  void delete_forward();
  void cut();
  void select_all();
  /// Pastes the clipboard, asking first when it is long.
  void paste();
  /// Empties the widget after the keyer's buffer was cleared.
  void clear();

  // What the transmit thread's events change.
  void char_started();
  void char_sent();
  void chars_back();

  /// The unsent text as the editor shows it when the keyer has taken `taken` characters since
  /// the last clear: from the edit start to the end.
  std::string pending_text(std::size_t taken);
  /// Characters shown as sent since the last clear.
  long long processed() const { return processed_; }

  static constexpr const char* path = ".ed.text";

 private:
  /// The editor index where the unsent text starts, for the keyer's view `v`.
  std::string _edit_start(const BufferView& v);
  /// Replaces the editor's range [a, b) (a at or after the edit start) by `text` in the keyer's
  /// buffer and then in the widget; false when the range lies before the edit start.
  bool _replace(const std::string& a, const std::string& b, std::string_view text);
  /// The selection's part after the edit start, deleted; false when there is none.
  bool _delete_selection();
  /// Tells the host, or rings the bell when nothing changed.
  void _changed(bool changed);

  tk::Interp& root_;
  TransmitQueue& queue_;
  EditorHost& host_;
  long long processed_ = 0;
  double last_typed_ = 0.0;
};

}  // namespace keyspark
