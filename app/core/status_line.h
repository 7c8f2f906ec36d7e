// The five texts of the status line as a function of what the operator's station is doing.
#pragma once

#include <cstddef>
#include <string>

namespace keyspark {

/// Everything the status line shows, read at one moment.
struct StatusSnapshot {
  int lpm = 60;
  int farnsworth_wpm = 0;
  std::size_t pending = 0;
  double pending_seconds = 0.0;
  std::string nr;
  bool test_active = false;
  bool held = false;
  bool hold_edit = true;
  std::string error;
  bool ready = false;
  bool busy = false;
  /// The keying port at the last apply, the settings' lines, and which ports are open.
  std::string port_name;
  std::string line;
  bool invert = false;
  bool keying_open = false;
  std::string ptt_port;
  std::string ptt_line;
  bool ptt_invert = false;
  bool ptt_open = false;
  /// The device output that keys instead of the lines ("WK3 /dev/ttyUSB0", "CAT IC-7300
  /// /dev/ttyUSB1"); empty for the lines, which the port cell names by their ports.
  std::string output_label;
  /// What that device reports of itself ("Paddle"); shown in place of Idle or Transmitting.
  std::string output_note;
  /// The UDP port that loggers key through; 0 when network keying is off.
  int net_port = 0;
  /// Keyspark standing in for a WinKeyer: off, waiting for a logger, a logger has it open, or its
  /// line failed.
  enum class Emulation { off, waiting, host, failed };
  Emulation emulation = Emulation::off;
  /// The speed marks' change of the speed now, in WPM.
  int mark_wpm = 0;
  /// Seconds before a repeating macro's next round, while it waits; 0 otherwise.
  int repeat_in_s = 0;
};

/// The state label's colour, by the role of the theme colour.
enum class StateColour { fg, ok, warn, err };

/// The most characters the status line shows of a port's name; a longer one is cut in its middle.
inline constexpr std::size_t PORT_NAME_CHARS = 32;
/// The most characters the status line shows of a device output's label; a longer one is cut in
/// its middle, so that both its kind and the end of its device's name stay.
inline constexpr std::size_t OUTPUT_LABEL_CHARS = 48;
/// The most characters the status line shows of a device's note.
inline constexpr std::size_t OUTPUT_NOTE_CHARS = 40;
/// The most characters the status line shows of an error: enough for both ports' "cannot be
/// opened" with their names cut to PORT_NAME_CHARS.
inline constexpr std::size_t STATE_ERROR_CHARS = 128;

/// What a status line too narrow for the full texts leaves out, the least needed first; each step
/// also leaves out what the steps before it did. The state, the serial number and the port names
/// stay whole.
enum class StatusCut {
  none,
  buffer_width,  ///< the buffer's cell no longer keeps room for a long count
  speed_extras,  ///< the Farnsworth and speed-mark notes
  speed_word,    ///< "Speed: "
  speed,         ///< the whole speed cell: the speed field above shows the speed too
  buffer_time,   ///< the time the buffer takes to send
  net,           ///< the port cell's "Net UDP" and "WK emu" notes: the cell's tooltip tells them too
};
inline constexpr StatusCut STATUS_CUT_MOST = StatusCut::net;

struct StatusTexts {
  /// An empty speed: the cell is left out.
  std::string speed, state, buffer, nr, port;
  /// Whether the buffer's cell keeps its fixed width (so that it does not jump as the count grows).
  bool buffer_fixed_width = true;
  StateColour colour = StateColour::fg;
  /// During a test key-down the state label keeps what the test shows.
  bool state_unchanged = false;
};

/// The general number format: six significant digits, no trailing zeros (300.0 gives 300).
std::string general_number(double v);
/// How Hold is ended: "ESC to resume", or "press any key to resume" without edit in Hold.
std::string resume_hint(bool hold_edit);
/// The texts of `s`, with what `cut` leaves out left out.
StatusTexts status_texts(const StatusSnapshot& s, StatusCut cut = StatusCut::none);

}  // namespace keyspark
