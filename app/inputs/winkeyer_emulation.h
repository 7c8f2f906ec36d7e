// Keyspark as a WinKeyer 3 for a logger: the device side of the host protocol, without any I/O.
// The logger's bytes go in (in any chunks); what Keyspark should do comes out as actions, and what
// the logger should read back (replies, echoes, status bytes) collects until it is taken. The owner
// feeds it from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "keying/devices/winkeyer/winkeyer_protocol.h"

namespace keyspark {

class WinkeyerEmulation {
 public:
  /// What host open answers: a WinKeyer 3.1.
  static constexpr std::uint8_t REVISION = 31;
  /// Host characters waiting to be keyed above which the logger is told to stop (XOFF), and at or
  /// below which it is told to go on: two thirds and one third of the chip's 128-byte buffer.
  static constexpr std::size_t XOFF_ABOVE = 85;
  static constexpr std::size_t XON_AT_OR_BELOW = 42;

  // ---- Actions for the program, in the order the host asked for them. ----

  /// Text for the end of the send text, in its own alphabet: letters upper-cased, prosigns in
  /// brackets, buffered speed changes as speed marks. Adjacent text of one feed comes as one Append.
  struct Append {
    std::string text;
  };
  /// Stop sending and drop what the host sent and is not keyed yet (0A).
  struct Clear {};
  struct Pause {
    bool on;
  };
  /// Drop `text` from the end of the send text: the last unit the host sent, not keyed yet (08).
  struct Backspace {
    std::string text;
  };
  /// A speed for Keyspark; 0: the host gave the speed back to the pot, that is Keyspark's own.
  struct SetSpeed {
    int wpm;
  };
  struct SetWeighting {
    int percent;
  };
  struct SetLeadTail {
    int lead_ms;
    int tail_ms;
  };
  /// Farnsworth character speed; 0: off.
  struct SetFarnsworth {
    int wpm;
  };
  /// Key down until told otherwise (0B 01), or up again (0B 00).
  struct Tune {
    bool on;
  };
  /// Buffered: PTT on or off when the text before it has been keyed.
  struct Ptt {
    bool on;
  };
  /// Buffered: key down for `seconds`.
  struct KeyFor {
    int seconds;
  };
  /// Buffered: a pause of `seconds` in the text.
  struct Wait {
    int seconds;
  };
  struct HostOpen {};
  struct HostClose {};
  /// The chip's reset: host mode ends, the host's settings are gone.
  struct Reset {};

  using Action = std::variant<Append, Clear, Pause, Backspace, SetSpeed, SetWeighting, SetLeadTail, SetFarnsworth,
                              Tune, Ptt, KeyFor, Wait, HostOpen, HostClose, Reset>;

  /// Keyspark's own speed in WPM: the speed "from the pot", what the pot reads when asked, and the
  /// speed buffered changes are measured from while the host has set none.
  explicit WinkeyerEmulation(int own_wpm = 20);

  /// Host bytes, split anywhere. Before host open only admin commands act; the rest is read past.
  std::vector<Action> feed(std::span<const std::uint8_t> bytes);

  /// Keyspark keyed `ch`; when it is the next character the host sent, it is echoed (if the mode
  /// asks for echoes).
  void keyed(char32_t ch);
  /// Keyspark started (true) or finished (false) keying.
  void busy(bool on);
  /// How many characters the host sent are still waiting to be keyed (the XOFF watermark).
  void host_text_pending(std::size_t count);
  /// The operator took over (Esc, Clear, typing): the host's text is gone; the host is told so.
  void operator_break_in();
  void set_own_speed(int wpm);
  /// The host let go of the line: the chip is closed and forgets the host, a command cut off
  /// halfway among it, and what waited for that host.
  void host_gone();
  /// Whether any of the host's text waits to be keyed (and echoed).
  bool host_text_waiting() const { return !units_.empty(); }

  /// The bytes for the host since the last call.
  winkeyer::Bytes take_to_host();

  bool host_open() const { return open_; }
  const winkeyer::ModeRegister& mode() const { return mode_; }

 private:
  // One character as the host sent it: the send-text characters Keyspark will report keyed, the
  // bytes to echo after each of them, and its send text (what a backspace takes away).
  struct Unit {
    std::u32string chars;
    std::vector<winkeyer::Bytes> echoes;
    std::string text;
    std::size_t done = 0;
  };

  void act(const winkeyer::HostItem& item, std::vector<Action>& out);
  void act_admin(const winkeyer::HostItem& item, std::vector<Action>& out);
  void act_command(const winkeyer::HostItem& item, std::vector<Action>& out);
  void text(std::uint8_t ch, std::vector<Action>& out);
  void append(std::string_view text, std::vector<Action>& out);
  void speed_change(int to_wpm, std::vector<Action>& out);
  void forget_host_text();
  void set_status(const winkeyer::Status& s);
  void reset_state();
  int current_wpm() const { return host_wpm_ > 0 ? host_wpm_ : own_wpm_; }

  winkeyer::HostParser parser_;
  winkeyer::Bytes to_host_;
  bool open_ = false;
  winkeyer::ModeRegister mode_;
  winkeyer::Status status_;
  int own_wpm_;
  int host_wpm_ = 0;  // 0: the pot
  int mark_wpm_ = 0;  // the speed marks written since the last clear, summed
  int pot_min_wpm_ = winkeyer::MIN_WPM;
  int pot_range_wpm_ = 30;
  std::size_t pending_ = 0;
  std::deque<Unit> units_;
  // What admin "get values" reads back, in the order of "load defaults".
  std::array<std::uint8_t, 15> values_{};
};

}  // namespace keyspark
