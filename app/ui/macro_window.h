// The macro window: the twelve macros F1 … F12 with their names and texts; a click sends or
// inserts a macro, a right click edits it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <string_view>

#include "settings/settings_store.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

/// What the macro window needs from the main window.
class MacroHost {
 public:
  virtual ~MacroHost() = default;
  virtual tk::Interp& root() const = 0;
  virtual const SettingsRecord& settings() const = 0;
  /// Changes settings through the record's checking setters; saved a moment later.
  virtual void change_settings(const std::function<void(SettingsRecord&)>& fn) = 0;
  /// Sends macro n (0 for F1), expanded; also ends a Hold.
  virtual void send_macro(int n) = 0;
  /// Sends macro n again and again, expanded afresh each time (Shift with its F-key).
  virtual void repeat_macro(int n) = 0;
  /// The macro that repeats now, or none.
  virtual std::optional<int> repeating_macro() const = 0;
  /// A macro text with its placeholders replaced.
  virtual std::string expand(std::string_view text) const = 0;
  virtual void append_text(std::string_view text) = 0;
  virtual void hold() = 0;
  virtual void focus_text() = 0;
  virtual bool position_on_screen(std::string_view geo) = 0;
  /// Closes the macro window (which destroys it) or opens it.
  virtual void toggle_macros() = 0;
};

class MacroWindow {
 public:
  /// Builds, colours, fills and places the window.
  explicit MacroWindow(MacroHost& app);
  /// Destroys the window (with an open edit dialog) and its commands.
  ~MacroWindow();
  MacroWindow(const MacroWindow&) = delete;
  MacroWindow& operator=(const MacroWindow&) = delete;

  /// Writes names and texts from the settings into the labels and adapts the widths.
  void refresh();
  /// Marks the row of the macro that repeats, if it changed.
  void show_repeat();
  /// Inserts macro n's expanded text at the end of the send text; a Hold stays.
  void insert(int n);
  /// Opens the modal edit dialog for macro n.
  void edit(int n);
  /// The window's position as "+x+y".
  std::string position() const;
  /// Whether the window still exists on screen.
  bool exists() const;

  static constexpr const char* path = ".macros";
  /// The edit dialog while it is open.
  static constexpr const char* edit_path = ".macros.edit";
  /// The variables behind the edit dialog's two entries.
  static constexpr const char* edit_text_var = "::ks::macros::edit::text";
  static constexpr const char* edit_name_var = "::ks::macros::edit::name";
  static constexpr int MIN_CHARS = 18;
  /// The most characters a row shows of a macro's name and of its text.
  static constexpr std::size_t SHOWN_NAME_CHARS = 24;
  static constexpr std::size_t SHOWN_TEXT_CHARS = 100;
  /// What an empty macro's text label shows.
  static constexpr const char* EMPTY_TEXT = "(empty - right-click to edit)";
  /// After the name of the macro that repeats.
  static constexpr const char* REPEAT_MARK = " (repeats)";

 private:
  MacroHost& app;
  /// Widget paths of the twelve name labels and the twelve text labels.
  std::vector<std::string> names, labels;

  /// Save or Return in the edit dialog: stores the macro unless its text has unknown placeholders.
  void _ok();
  void _close_edit();
  /// Destroys the window and deletes its commands.
  void _teardown();
  /// Takes the main window away as this window's owner, where the system has owners.
  void _detach_owner();

  std::vector<std::unique_ptr<Tooltip>> tips_;
  /// The window's commands, which go with it.
  std::unique_ptr<tk::WindowScope> scope_;
  /// The macro the edit dialog is open for, or -1.
  int editing_ = -1;
  /// The macro marked as repeating, as the labels show it.
  std::optional<int> repeat_shown_;
};

}  // namespace keyspark
