// The status line at the bottom of the main window.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status_line.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

/// Five labels that show the status texts of the operating core; what they say is decided by
/// status_texts(), which needs no window. A line too narrow for the full texts shows shorter ones,
/// leaving out the least needed first, so that the state and the port stay readable.
class StatusBar {
 public:
  explicit StatusBar(tk::Interp& root) : root_(root) {}
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  /// Makes the labels, packed at the bottom of the main window; the tooltip goes to `tips`. The
  /// line fits its texts again whenever its width changes, through a command of `scope`.
  void build(tk::WindowScope& scope, std::vector<std::unique_ptr<Tooltip>>& tips);
  /// Shows the texts of `s` that fit the line, the state in its colour of the current theme.
  void show(const StatusSnapshot& s);
  /// The state while the test key is down.
  void show_test();

  static constexpr const char* frame = ".status";
  static constexpr const char* speed_label = ".status.speed";
  static constexpr const char* state_label = ".status.state";
  static constexpr const char* buffer_label = ".status.buf";
  static constexpr const char* port_label = ".status.port";
  static constexpr const char* nr_label = ".status.nr";

 private:
  /// Shows the fullest texts of the last snapshot that fit the line's width now.
  void _fit();
  void _apply(const StatusTexts& t);
  /// Sets one option of a label unless it has that value already (no redraw for nothing).
  void _set(const char* label, const char* option, const std::string& value);
  /// The width the packed cells of `container` ask for, with their padding.
  int _wanted(const std::string& container);

  tk::Interp& root_;
  std::optional<StatusSnapshot> shown_;
  /// What each label's options were last set to.
  std::map<std::string, std::string> set_;
};

}  // namespace keyspark
