// The keying check: how long each line switch of the serial keying took and how far each edge
// was from its ideal time, over the last minutes, against the length of a dot at the current
// speed; and what to do about a USB serial adapter that delays every switch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keying/keying_stats.h"
#include "ui/tk.h"

namespace keyspark {

/// What the keying check reads from the program.
struct KeyingCheckSource {
  /// The element keyer's switch record.
  std::function<const KeyingStats&()> stats;
  /// A dot at the current speed, in seconds, and the speed in WPM.
  std::function<double()> dot;
  std::function<int()> wpm;
  /// The keying port's device name, as the settings hold it.
  std::function<std::string()> port;
  /// The adapter's latency timer in ms, where the system shows it.
  std::function<std::optional<int>(const std::string& port)> latency;
  /// Shown once in a run: the first time the switches are found slow.
  std::function<void(const std::string& text)> warn_once;
};

/// The advice for a p99 switch delay above a tenth of a dot; empty while the switches are fast
/// enough. `windows` names the driver setting, otherwise the sysfs file and its command.
std::string slow_switch_advice(double p99, double dot, int wpm, std::string_view port, std::optional<int> latency,
                               bool windows);
/// The short form for a toast.
std::string slow_switch_toast(double p99, double dot);

class KeyingCheckWindow {
 public:
  /// Opens the window over `parent` and draws it; `closed` runs when it has gone.
  KeyingCheckWindow(tk::Interp& root, KeyingCheckSource source, std::string parent, std::function<void()> closed);
  ~KeyingCheckWindow();
  KeyingCheckWindow(const KeyingCheckWindow&) = delete;
  KeyingCheckWindow& operator=(const KeyingCheckWindow&) = delete;

  /// Reads the switches recorded since the last refresh and draws everything again.
  void refresh();
  void close();
  bool open() const;
  /// Whether the last refresh found the switches too slow.
  bool warning() const { return warned_; }

  static constexpr const char* path = ".kcheck";
  static constexpr const char* plot = ".kcheck.plot";
  static constexpr const char* delay_label = ".kcheck.fig.delay";
  static constexpr const char* error_label = ".kcheck.fig.error";
  static constexpr const char* scale_label = ".kcheck.fig.scale";
  static constexpr const char* advice_label = ".kcheck.advice";
  static constexpr const char* close_button = ".kcheck.close";
  static constexpr int REFRESH_MS = 500;
  static constexpr int PLOT_W = 640, PLOT_H = 360;
  static constexpr std::size_t BINS = 20;

 private:
  void _build();
  void _draw(const SwitchStats& stats, double dot);
  void _schedule();
  void _dismantle();

  tk::Interp& root_;
  KeyingCheckSource source_;
  std::string parent_;
  std::function<void()> closed_cb_;
  std::unique_ptr<tk::WindowScope> scope_;
  bool closed_ = false;
  bool warned_ = false;
  /// The samples shown, oldest first, at most the ring's capacity; and the ring's count read last.
  std::vector<SwitchSample> samples_;
  std::uint64_t read_to_ = 0;
};

}  // namespace keyspark
