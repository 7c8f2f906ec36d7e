// The speed field of the top row: the speed in LPM or WPM, its unit switch and its steps.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operating_core.h"
#include "ui/tk.h"
#include "ui/widgets.h"

namespace keyspark {

/// The speed field and its unit label; what it shows and takes always agrees with the core.
class SpeedControl {
 public:
  /// `focus_text` gives the editor the keyboard focus (Return in the field).
  SpeedControl(tk::Interp& root, OperatingCore& core, std::function<void()> focus_text);
  /// The field's variable goes; its commands went with the window's scope.
  ~SpeedControl();
  SpeedControl(const SpeedControl&) = delete;
  SpeedControl& operator=(const SpeedControl&) = delete;

  /// Makes the field's commands in `scope` and its widgets in the top row; its tooltip goes to `tips`.
  void build(tk::WindowScope& scope, std::vector<std::unique_ptr<Tooltip>>& tips);
  bool wpm_mode() const;
  /// A speed in letters per minute as the field shows it in the current unit.
  std::string fmt(int lpm) const;
  /// A typed speed in the current unit as letters per minute; none unless it is a number.
  std::optional<int> parse(std::string_view s) const;
  void toggle_unit();
  /// Page Up / Page Down, the field's arrows and the wheel: a step within the speed range.
  void change_speed(int delta);
  /// Shows the unit and the speed of the settings.
  void apply_unit();

  static constexpr const char* frame = ".top.speed";
  static constexpr const char* spin = ".top.speed.spin";
  static constexpr const char* unit_label = ".top.speed.unit";
  static constexpr const char* lpm_var = "::ks::lpm_var";

 private:
  void _spin_changed(bool live);
  void _spin_commit();
  void _set_lpm(int v);

  tk::Interp& root_;
  OperatingCore& core_;
  std::function<void()> focus_text_;
  /// While the unit changes, the field's trace must not apply the value it is given.
  bool switching_ = false;
};

}  // namespace keyspark
