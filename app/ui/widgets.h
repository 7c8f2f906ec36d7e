// Small widgets used by every window: the toast, the hint entry and the tooltip.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "ui/theme.h"
#include "ui/tk.h"

namespace keyspark {

/// Shows `msg` centred over the window `parent` for `ms` milliseconds: red when `error`, else blue.
/// A long message wraps, and one longer than a screenful is cut.
void toast(tk::Interp& root, const std::string& parent, std::string_view msg, bool error = true, int ms = TOAST_MS);

/// A toplevel's screen position: the corner of its frame, as Tk's "wm geometry" sets and reports it.
struct WindowPosition {
  long long x = 0, y = 0;
  /// "+x+y", the form the settings keep.
  std::string text() const;
};

/// The position part of a geometry ("900x440+120+-5", "+10+20"), if it has one.
std::optional<WindowPosition> geometry_position(std::string_view geometry);
/// Where the frame of the toplevel `path` stands now.
std::optional<WindowPosition> window_position(tk::Interp& root, const std::string& path);
/// `at` moved in from the right or bottom edge of the work area that a window of `width` × `height`
/// (without its frame) would reach past there. The frame is taken as wide as the main window's,
/// when that is on the screen; a window moved that is larger than the work area gets its top-left
/// corner inside.
WindowPosition inside_work_area(tk::Interp& root, WindowPosition at, long long width, long long height);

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
  void _set_showing(bool showing);
  void _forget();

  /// The hint entry at `path` in `root`'s windows while its widget lives (theme_widget colours
  /// its hint grey).
  static HintEntry* at(tk::Interp& root, const std::string& path);

 private:
  tk::Interp& root_;
  std::string path_;
  std::string hint_;
  bool showing_ = false;
  /// Ends with the widget: a hint entry whose widget has gone takes no more events.
  std::unique_ptr<tk::WindowScope> widget_;
};

/// Mouse-over help bubble: appears after `delay` ms, hides on leave, on any mouse button pressed
/// over the widget, and after `ms` ms.
class Tooltip {
 public:
  Tooltip(tk::Interp& root, std::string widget, std::string text, int delay = 500, int ms = TOAST_MS);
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
  /// The widget: its timers go with it.
  std::unique_ptr<tk::WindowScope> widget_;
  /// The bubble while it is shown.
  std::unique_ptr<tk::WindowScope> bubble_;
};

}  // namespace keyspark
