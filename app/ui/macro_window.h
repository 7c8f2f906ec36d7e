// The macro window: the twelve macros F1 … F12 with their names and texts; a click sends or
// inserts a macro, a right click edits it.
#pragma once

#include <string>
#include <vector>

#include "ui/tk.h"

namespace keyspark {

class KeysparkApp;

class MacroWindow {
 public:
  /// Builds, colours, fills and places the window.
  explicit MacroWindow(KeysparkApp& app);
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
  static constexpr int MIN_CHARS = 18;

  KeysparkApp& app;
  /// Widget paths of the twelve name labels and the twelve text labels.
  std::vector<std::string> names, labels;
};

}  // namespace keyspark
