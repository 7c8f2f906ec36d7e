// The status line at the bottom of the main window.
#pragma once

#include <memory>
#include <vector>

#include "core/status_line.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

/// Five labels that show the status texts of the operating core; what they say is decided by
/// status_texts(), which needs no window.
class StatusBar {
 public:
  explicit StatusBar(tk::Interp& root) : root_(root) {}
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  /// Makes the labels, packed at the bottom of the main window; the tooltip goes to `tips`.
  void build(std::vector<std::unique_ptr<Tooltip>>& tips);
  /// Shows `t`, the state in its colour of the current theme.
  void show(const StatusTexts& t);
  /// The state while the test key is down.
  void show_test();

  static constexpr const char* speed_label = ".status.speed";
  static constexpr const char* state_label = ".status.state";
  static constexpr const char* buffer_label = ".status.buf";
  static constexpr const char* port_label = ".status.port";
  static constexpr const char* nr_label = ".status.nr";

 private:
  tk::Interp& root_;
};

}  // namespace keyspark
