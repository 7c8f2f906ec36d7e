// The macro window: the twelve macros F1 … F12 with their names and texts; a click sends or
// inserts a macro, a right click edits it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

class KeysparkApp;

class MacroWindow {
 public:
  /// Builds, colours, fills and places the window.
  explicit MacroWindow(KeysparkApp& app);
  /// Destroys the window (with an open edit dialog) and its commands.
  ~MacroWindow();
  MacroWindow(const MacroWindow&) = delete;
  MacroWindow& operator=(const MacroWindow&) = delete;

  /// Writes names and texts from the settings into the labels and adapts the widths.
  void refresh();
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
  /// What an empty macro's text label shows.
  static constexpr const char* EMPTY_TEXT = "(empty - right-click to edit)";

  KeysparkApp& app;
  /// Widget paths of the twelve name labels and the twelve text labels.
  std::vector<std::string> names, labels;

 private:
  /// Registers a command of this window; the destructor deletes it again.
  void _def(const std::string& name, tk::Interp::Handler fn);
  /// Save or Return in the edit dialog: stores the macro unless its text has unknown placeholders.
  void _ok();
  void _close_edit();
  /// Destroys the window and deletes its commands.
  void _teardown();

  std::vector<std::unique_ptr<Tooltip>> tips_;
  std::vector<std::string> commands_;
  /// The macro the edit dialog is open for, or -1.
  int editing_ = -1;
};

}  // namespace keyspark
