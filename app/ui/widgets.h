// Small widgets used by every window: the toast, the hint entry and the tooltip.
#pragma once

#include <string>
#include <string_view>

#include "ui/tk.h"

namespace keyspark {

/// Shows `msg` centred over the window `parent` for `ms` milliseconds: red when `error`, else blue.
void toast(tk::Interp& root, const std::string& parent, std::string_view msg, bool error = true, int ms = 3000);

/// A one-line entry that shows a grey hint text while it is empty and not focused.
class HintEntry {
 public:
  /// Creates the entry `path` with `options` (pairs of option name and value).
  HintEntry(tk::Interp& root, std::string path, std::string hint, const std::vector<tk::Obj>& options = {});
  ~HintEntry();
  HintEntry(const HintEntry&) = delete;
  HintEntry& operator=(const HintEntry&) = delete;

  const std::string& path() const { return path_; }
  const std::string& hint() const { return hint_; }
  bool showing() const { return showing_; }
  /// The text without surrounding blanks; "" while the hint shows.
  std::string value() const;
  void set_value(std::string_view text);
  void clear();
  /// Capitals while typing: the text in upper case, the cursor where it was.
  void upper_live();
  void _show_hint();
  void _focus_in();

  /// The hint entry at `path`, if there is one (theme_widget colours its hint grey).
  static HintEntry* at(const std::string& path);

 private:
  tk::Interp& root_;
  std::string path_;
  std::string hint_;
  bool showing_ = false;
};

/// Mouse-over help bubble: appears after 500 ms, hides on leave or after 3 s.
class Tooltip {
 public:
  Tooltip(tk::Interp& root, std::string widget, std::string text, int delay = 500, int ms = 3000);
  ~Tooltip();
  Tooltip(const Tooltip&) = delete;
  Tooltip& operator=(const Tooltip&) = delete;

  void _schedule();
  void _cancel();
  void _show();
  void _hide();
  const std::string& widget() const { return w_; }
  /// The bubble's window path while it is shown, else empty.
  const std::string& tip() const { return tip_; }

 private:
  tk::Interp& root_;
  std::string w_;
  std::string text_;
  int delay_;
  int ms_;
  std::string tip_;
  tk::Interp::TimerId job_ = 0;
  int serial_;
};

}  // namespace keyspark
